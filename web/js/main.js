// Main page start-up, loaded after every region's script: waits for the
// service inside the desktop program, runs the editor check and shows the
// tree. The editor check runs whenever the service answered, also over an
// empty library that shows a first-launch hint, so an editor keeps edit mode
// and Import on a device whose library is still empty.
//
// Window-level name: refreshFirstLaunchHint (the settings dialog, after a
// registration).

(function () {
  'use strict';

  const MAX_WAIT_MS = 90000;
  const POLL_MS = 500;

  const { sleep, setReloadBusy } = window.OmbrelPage;

  // Shows a message in the tree area as centred muted text: a first line and,
  // optionally, a second line of [text, bold?] parts.
  function showTreeMessage(first, second) {
    const tree = document.getElementById('treeContainer');
    const box = document.createElement('div');
    box.className = 'tree-message';
    const line1 = document.createElement('div');
    line1.textContent = first;
    box.appendChild(line1);
    if (second) {
      const line2 = document.createElement('div');
      for (const [text, bold] of second) {
        const part = document.createElement(bold ? 'b' : 'span');
        part.textContent = text;
        line2.appendChild(part);
      }
      box.appendChild(line2);
    }
    tree.replaceChildren(box);
  }

  // Shows the first-launch hint that a healthy reply over an empty library
  // calls for; false when the library has documents (no hint).
  function showFirstLaunchHint(health) {
    if (health.documents !== 0) return false;
    if (health.registered !== true) {
      showTreeMessage('Device not registered.',
        [['Go to ', false], ['Settings → Access', true], [' to register this device and download the archive.', false]]);
    } else {
      showTreeMessage('Archive not yet downloaded.',
        [['Go to ', false], ['Settings → Sync', true], [' to download the archive.', false]]);
    }
    return true;
  }

  // After a change of the device's state (a registration): while the tree
  // area holds one of start-up's messages, it shows what start-up would show
  // now, the other hint or the tree; a loaded tree stays as it is.
  async function refreshFirstLaunchHint() {
    if (!document.querySelector('#treeContainer > .tree-message')) return;
    let health;
    try {
      health = await (await fetch(API_BASE + '/api/health')).json();
    } catch (e) {
      return;
    }
    if (!health || health.status !== 'healthy' || showFirstLaunchHint(health)) return;
    await refreshTree();
  }

  // Waits for the service inside the desktop program. Resolves 'ready' when it
  // is ready with documents, 'empty' when it answered over an empty library
  // (a first-launch hint is then shown) and 'down' when it never answered
  // (the time-out text is then shown).
  async function waitForBackend() {
    const tree = document.getElementById('treeContainer');
    const started = Date.now();
    while (Date.now() - started < MAX_WAIT_MS) {
      tree.textContent = 'Starting backend… ' + Math.round((Date.now() - started) / 1000) + 's';
      let health = null;
      try {
        const res = await fetch(API_BASE + '/api/health');
        health = await res.json();
      } catch (e) {
        health = null;
      }
      if (health && health.status === 'healthy') return showFirstLaunchHint(health) ? 'empty' : 'ready';
      await sleep(POLL_MS);
    }
    showTreeMessage('Backend failed to start. Click reload to retry.');
    return 'down';
  }

  async function init() {
    setReloadBusy(true);
    try {
      const service = inDesktopShell ? await waitForBackend() : 'ready';
      if (service === 'down') return;
      await _initEditorMode();
      if (service === 'empty') return;  // the hint stays in the tree area
      const tree = document.getElementById('treeContainer');
      tree.textContent = 'Loading tree…';
      try {
        state.tree = await fetchTree();
        renderTree(state.tree);
      } catch (e) {
        tree.textContent = 'Error loading tree: ' + (e && e.message ? e.message : String(e));
      }
    } finally {
      setReloadBusy(false);
    }
  }

  window.refreshFirstLaunchHint = refreshFirstLaunchHint;
  init();
})();

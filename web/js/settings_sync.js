// Settings dialog, Sync tab: the first archive download, the editor token,
// and the shared database's status, push and pull.
//
// Adds buildSync to OmbrelSettings. Window-level names: loadDbSyncStatus,
// streamProgress.
(function () {
  'use strict';

  const DS = window.OmbrelSettings;
  const {
    $, make, button, withId, errorMessage, setStatus, section, statusLine, dialog, secretField, postKey,
    refusalText, ensureBuilt, resetSecret, TOKEN_HINT_ACTIVE, TOKEN_HINT_NONE,
  } = DS;
  const { fetchJson, callIfDefined } = window.OmbrelPage;

  const ARCHIVE_FIRST_POLL_MS = 1000;
  const ARCHIVE_POLL_MS = 1500;
  const ARCHIVE_TIMEOUT_MS = 1800000;
  const RELOAD_DELAY_MS = 1500;
  const GB = 1073741824;
  const MB = 1048576;
  const FORCE_PUSH_CONFIRM = "Force Full Push replaces the cloud database with this device's copy. Continue?";
  const ENDED_EARLY = 'The operation ended before it finished.';

  function buildSync() {
    const panel = make('div', 'settings-panel');
    panel.dataset.panel = 'sync';

    const archive = withId(section('Archive Download'), 'archiveSection');
    archive.hidden = true;
    archive.appendChild(make('div', 'settings-hint', 'Download the full archive database to this device for the first time.'));
    const archiveBtn = button('archiveBtn', 'Download Archive', 'btn-primary');
    const track = withId(make('div', 'archive-track'), 'archiveTrack');
    track.hidden = true;
    track.appendChild(withId(make('div', 'archive-bar'), 'archiveBar'));
    const label = withId(make('div', 'archive-label'), 'archiveLabel');
    label.hidden = true;
    archive.append(archiveBtn, track, label, statusLine('archiveStatus'));
    panel.appendChild(archive);

    const sync = section('Database Sync');
    const token = secretField('tokenInput', 'tokenEye', 'Editor Token', 'Enter token to enable push…', 'Show / hide token');
    sync.appendChild(token.wrap);
    sync.appendChild(withId(make('div', 'settings-hint', TOKEN_HINT_NONE), 'tokenHint'));
    const tokenRow = make('div', 'settings-actions');
    const tokenSave = button('tokenSaveBtn', 'Save', 'btn-primary');
    tokenRow.append(tokenSave, statusLine('tokenStatus'));
    sync.appendChild(tokenRow);

    sync.appendChild(statusLine('syncStatus'));
    sync.appendChild(withId(make('div', 'settings-status sync-version'), 'syncVersion'));
    const buttons = make('div', 'settings-actions');
    const push = button('pushBtn', 'Push to Cloud', 'btn-primary');
    push.hidden = true;
    const force = button('forcePushBtn', 'Force Full Push', 'settings-minor');
    force.title = 'Ignore op_log and push the full DB — use for recovery or after upgrading';
    force.hidden = true;
    const pull = button('pullBtn', 'Full Sync (? GB)');
    pull.hidden = true;
    buttons.append(push, force, pull);
    sync.appendChild(buttons);
    sync.appendChild(statusLine('syncProgress'));
    panel.appendChild(sync);

    archiveBtn.addEventListener('click', () => startArchiveDownload());
    tokenSave.addEventListener('click', () => saveEditorToken());
    push.addEventListener('click', () => runSyncStream('push'));
    force.addEventListener('click', () => runSyncStream('force'));
    pull.addEventListener('click', () => runSyncStream('pull'));
    return panel;
  }

  // ---- Sync: editor token ----

  async function saveEditorToken() {
    const input = $('tokenInput');
    const status = $('tokenStatus');
    const token = input.value.trim();
    if (!token) { setStatus(status, 'Please enter a token.'); return; }
    const failure = await postKey('editor_token', token, 'Save failed');
    if (failure !== null) { setStatus(status, failure); return; }
    setStatus(status, 'Saved. Editor access active.');
    resetSecret('tokenInput', 'tokenEye');
    $('tokenHint').textContent = TOKEN_HINT_ACTIVE;
    try {
      await callIfDefined('_initEditorMode');
    } catch (e) {
      // The editor check keeps the page's mode when it fails.
    }
    loadDbSyncStatus();
  }

  // ---- Sync: archive download ----

  async function applyArchiveRule() {
    let health;
    try {
      health = await fetchJson(API_BASE + '/api/health');
    } catch (e) {
      return;
    }
    if (health && typeof health.documents === 'number') $('archiveSection').hidden = health.documents !== 0;
  }

  function resetArchiveButton(label) {
    const btn = $('archiveBtn');
    btn.textContent = label;
    btn.disabled = false;
    dialog.archiveRunning = false;
  }

  async function startArchiveDownload() {
    if (dialog.archiveRunning) return;
    dialog.archiveRunning = true;
    const btn = $('archiveBtn');
    const status = $('archiveStatus');
    btn.disabled = true;
    btn.textContent = 'Downloading…';
    $('archiveTrack').hidden = false;
    $('archiveLabel').hidden = false;
    setStatus(status, '');
    try {
      await fetchJson(API_BASE + '/api/bootstrap-download', { method: 'POST' });
    } catch (e) {
      setStatus(status, 'Error: ' + errorMessage(e), 'error');
      resetArchiveButton('Download Archive');
      return;
    }
    const startedAt = Date.now();
    const poll = async () => {
      let data = null;
      try {
        data = await fetchJson(API_BASE + '/api/bootstrap-progress');
      } catch (e) {
        data = null;
      }
      if (data && typeof data === 'object') {
        const total = Number(data.total) || 0;
        const pct = total ? (Number(data.pct) || 0) : 0;
        $('archiveBar').style.width = Math.max(0, Math.min(pct, 100)) + '%';
        const mb = ((Number(data.downloaded) || 0) / 1000000).toFixed(1);
        const totalMb = total ? (total / 1000000).toFixed(0) : '?';
        $('archiveLabel').textContent = `${mb} MB of ${totalMb} MB (${pct}%)`;
        if (data.done === true) {
          setStatus(status, '✓ Archive downloaded successfully.', 'success');
          resetArchiveButton('Download Archive');
          callIfDefined('refreshTree');
          return;
        }
        if (data.error && data.active !== true) {
          setStatus(status, 'Download failed: ' + String(data.error), 'error');
          resetArchiveButton('Retry');
          return;
        }
      }
      if (Date.now() - startedAt >= ARCHIVE_TIMEOUT_MS) {
        setStatus(status, 'Timed out. Try again.', 'error');
        resetArchiveButton('Retry');
        return;
      }
      setTimeout(poll, ARCHIVE_POLL_MS);
    };
    setTimeout(poll, ARCHIVE_FIRST_POLL_MS);
  }

  // ---- Sync: status ----

  function publishedDate(uploadedAt) {
    if (uploadedAt == null || uploadedAt === '') return 'unknown';
    const date = new Date(uploadedAt);
    return isNaN(date.getTime()) ? String(uploadedAt) : date.toLocaleString();
  }

  // Keeps the running stream's button disabled whatever a status reload shows.
  function holdStreamButton() {
    if (dialog.streamButton) dialog.streamButton.disabled = true;
  }

  // Shows the shared database's state. With `keepProgress` the progress line
  // keeps the outcome of the stream that just ended.
  async function loadDbSyncStatus(options) {
    ensureBuilt();
    const keepProgress = !!(options && options.keepProgress) || dialog.streamButton !== null;
    applyArchiveRule();
    const seq = ++dialog.statusSeq;
    const status = $('syncStatus');
    const version = $('syncVersion');
    const push = $('pushBtn');
    const force = $('forcePushBtn');
    const pull = $('pullBtn');
    status.textContent = 'Checking…';
    version.textContent = '';
    if (!keepProgress) $('syncProgress').textContent = '';
    push.hidden = true;
    force.hidden = true;
    pull.hidden = true;

    let data;
    try {
      const res = await fetch(API_BASE + '/api/admin/db-status');
      data = await res.json();
      if (!data || typeof data !== 'object') throw new Error('not an object');
    } catch (e) {
      if (seq === dialog.statusSeq) status.textContent = 'Could not check cloud status.';
      return;
    }
    if (seq !== dialog.statusSeq) return;

    const editor = data.is_editor === true;
    if (editor) {
      push.hidden = false;
      push.disabled = false;
      force.hidden = false;
      force.disabled = false;
    }
    if (data.exists === true) {
      const size = Number(data.size) || 0;
      status.textContent = 'Cloud DB last published: ' + publishedDate(data.uploadedAt) +
        (size !== 0 ? ' (' + (size / GB).toFixed(2) + ' GB)' : '');
      const lv = Number(data.local_version) || 0;
      const sv = Number(data.version) || 0;
      let line = lv > 0 && sv > 0 ? `Local: v${lv}  ·  Cloud: v${sv}` : '';
      if (data.has_local_changes === true) line += '  ·  ⚠ Unpushed local changes';
      version.textContent = line;

      const info = data.patch_info;
      pull.hidden = false;
      pull.disabled = false;
      if (info && typeof info === 'object' && info.up_to_date !== true && info.patches_available === true) {
        const count = Number(info.patch_count) || 0;
        pull.textContent = 'Apply ' + count + (count === 1 ? ' Patch' : ' Patches') +
          ' (' + ((Number(info.total_patch_size) || 0) / MB).toFixed(1) + ' MB)';
      } else if (lv > 0 && lv === sv) {
        if (editor) pull.hidden = true;
        pull.textContent = 'Up to date';
        pull.disabled = true;
      } else {
        pull.textContent = 'Full Sync (' + (size !== 0 ? (size / GB).toFixed(2) : '?') + ' GB)';
      }
    } else {
      status.textContent = editor ? 'No cloud DB yet. Push to publish.' : 'No cloud DB available.';
    }
    holdStreamButton();
  }

  // ---- Sync: push and pull streams ----

  // POSTs to `path` with no body and hands each event of the reply's stream
  // to `onEvent`; an event that the handler fails on is skipped. A reply
  // outside 2xx fails with its detail (or its status).
  async function streamProgress(path, onEvent) {
    const res = await fetch(API_BASE + path, { method: 'POST' });
    if (!res.ok) {
      const detail = await refusalText(res, null);
      throw new Error(detail != null ? detail : 'HTTP ' + res.status);
    }
    await window.OmbrelStream.readEvents(res, (event) => {
      try { onEvent(event); } catch (e) { /* skipped */ }
    });
  }

  const STREAMS = {
    push: { path: '/api/admin/db-push', button: 'pushBtn', start: 'Starting…', done: '✓ Published to cloud.' },
    force: { path: '/api/admin/db-force-push', button: 'forcePushBtn', start: 'Starting full push…', done: '✓ Full DB published to cloud.' },
    pull: { path: '/api/admin/db-pull', button: 'pullBtn', start: 'Starting…' },
  };

  async function runSyncStream(kind) {
    if (dialog.streamButton) return;
    const spec = STREAMS[kind];
    if (kind === 'force' && !(await appConfirm(FORCE_PUSH_CONFIRM))) return;
    const btn = $(spec.button);
    const progress = $('syncProgress');
    btn.disabled = true;
    dialog.streamButton = btn;
    progress.textContent = spec.start;
    let outcome = null;    // 'done' or 'error' once the stream has told its end
    let reload = false;
    try {
      await streamProgress(spec.path, (ev) => {
        if (outcome !== null || !ev || typeof ev !== 'object') return;
        const message = ev.message == null ? '' : String(ev.message);
        if (ev.type === 'status') {
          progress.textContent = message;
        } else if (ev.type === 'progress' && kind === 'pull') {
          progress.textContent = 'Downloading ' + ev.pct + '%…';
        } else if (ev.type === 'error') {
          outcome = 'error';
          progress.textContent = 'Error: ' + message;
        } else if (ev.type === 'done') {
          outcome = 'done';
          if (kind === 'pull') {
            progress.textContent = message.includes('patch') ? '✓ Patches applied. Reloading…' : '✓ Done. Reloading…';
            reload = true;
          } else {
            progress.textContent = spec.done;
          }
        }
      });
      if (outcome === null) progress.textContent = 'Error: ' + ENDED_EARLY;
    } catch (e) {
      progress.textContent = 'Error: ' + errorMessage(e);
    } finally {
      dialog.streamButton = null;
      btn.disabled = false;
    }
    if (reload) {
      setTimeout(() => window.location.reload(), RELOAD_DELAY_MS);
    } else if (outcome === 'done') {
      loadDbSyncStatus({ keepProgress: true });
    }
  }

  DS.buildSync = buildSync;
  Object.assign(window, { loadDbSyncStatus, streamProgress });
})();

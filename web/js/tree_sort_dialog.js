// The order dialog of a ticked folder: asks the service for a suggested
// order of its children, lets the user edit it and applies it.

(function () {
  'use strict';

  const { send, sendOk, messageOf, parentOf, reloadLevel, folderName } = window.OmbrelTreeEdit;

  // ---- The order dialog ----

  let sortFolder = null;  // the folder the dialog was last opened for
  let sortOpening = 0;    // counts openings; a suggestion for an older one is dropped
  let sortOpen = false;

  function sortElements() {
    return {
      overlay: document.getElementById('sortOverlay'),
      title: document.getElementById('sortTitle'),
      status: document.getElementById('sortStatus'),
      text: document.getElementById('sortText'),
      apply: document.getElementById('sortApplyBtn'),
    };
  }

  function setSortStatus(text, busy) {
    const { status } = sortElements();
    status.replaceChildren();
    if (busy) {
      const spin = document.createElement('span');
      spin.className = 'sort-spinner';
      spin.textContent = '↻';
      status.append(spin, ' ');
    }
    status.append(text);
  }

  function closeSortDialog() {
    sortOpen = false;
    sortElements().overlay.classList.remove('open');
  }

  async function openSortChildrenDialog() {
    const folders = [...state.checkedFolders];
    if (folders.length === 0) return;
    const depth = (p) => p.split('/').length;
    let path = folders[0];
    for (const p of folders) if (depth(p) < depth(path)) path = p;

    const el = sortElements();
    const mine = ++sortOpening;
    sortFolder = path;
    sortOpen = true;
    el.title.textContent = 'Sort children — ' + folderName(path);
    setSortStatus('Asking Haiku for a suggested order…', true);
    el.text.value = '';
    el.text.disabled = true;
    el.apply.disabled = true;
    el.overlay.classList.add('open');

    let names = null;
    let fallback = false;
    let failure = null;
    try {
      const data = await sendOk('POST', '/api/ai_sort_suggest', { folder_path: path }, 'Request failed');
      names = Array.isArray(data && data.names) ? data.names : [];
      fallback = !!(data && data.fallback === true);
    } catch (e) {
      failure = messageOf(e);
    }
    if (mine !== sortOpening || !sortOpen) return;  // closed or opened again meanwhile
    if (failure !== null) {
      setSortStatus('Error: ' + failure, false);
    } else {
      el.text.value = names.join('\n');
      setSortStatus(fallback
        ? 'Warning: AI response was too long to parse — showing original order. Edit as needed, then click Apply.'
        : 'AI-suggested order shown below. Edit as needed, then click Apply.', false);
    }
    el.text.disabled = false;
    el.apply.disabled = false;
  }

  async function applySortOrder() {
    const el = sortElements();
    const path = sortFolder;
    const names = el.text.value.split('\n').map((l) => l.trim()).filter((l) => l !== '');
    let reply;
    try {
      reply = await send('POST', '/api/apply_sort_order', { folder_path: path, ordered_names: names });
    } catch (e) {
      return;  // nothing was sent; the dialog stays open
    }
    if (!reply.ok) {
      await appAlert('Error applying sort order.');
      return;
    }
    closeSortDialog();
    await reloadLevel(parentOf(path));
  }

  function wire() {
    const el = sortElements();
    document.getElementById('sortCancelBtn').addEventListener('click', closeSortDialog);
    document.getElementById('sortCloseBtn').addEventListener('click', closeSortDialog);
    el.apply.addEventListener('click', applySortOrder);
  }

  Object.assign(window, { openSortChildrenDialog });

  wire();
})();

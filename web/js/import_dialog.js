// Import dialog of the main page: its frame (the box, the selection of
// folders and files, the opening) and the helpers its parts share. Each part
// is a script of its own, loaded right after this one, that adds its work to
// OmbrelImport:
//   import_destination.js  the destination picked from the library tree
//   import_run.js          the run: the files' POST, each folder's index
//                          stream, the progress bar and the result
//   import_to_folder.js    the tree's per-folder file import (its "+")
//
// The dialog takes folders and files chosen through the shell's native
// dialogs and a destination picked from the library tree. Files go first, in
// one POST /api/import-files; then each folder runs through the stream POST
// /api/index with a progress bar. One run at a time: reopening the dialog
// during a run shows that run. Items whose step completed leave the
// selection, so "Import" after a failure sends only the rest. Names, paths
// and server texts go in as text; no inline handlers or style attributes.
//
// Window-level names: openImportModal, renderSelectionList, OmbrelImport.
(function () {
  'use strict';

  const ROOT_LABEL = 'Root (top level)';

  // The parts' work, filled in by their scripts.
  const DI = {};

  const $ = (id) => document.getElementById(id);

  const make = window.OmbrelPage.el;

  function button(id, label, className) {
    const b = make('button', 'btn ' + (className || ''), label);
    b.type = 'button';
    if (id) b.id = id;
    return b;
  }

  function lastSegments(p) {
    const parts = String(p).split('/').filter((s) => s !== '');
    return { name: parts.length ? parts[parts.length - 1] : String(p), parent: parts.length > 1 ? parts[parts.length - 2] : '' };
  }

  // The message of a refused reply: its detail (a validation list joins its
  // entries' messages with "; "), else `fallback`.
  async function refusalText(res, fallback) {
    const { detail } = await window.OmbrelStream.replyDetail(res);
    return detail != null ? detail : fallback;
  }

  function shellOpen() {
    return window.inDesktopShell && window.shellBridge && window.shellBridge.dialog &&
      typeof window.shellBridge.dialog.open === 'function' ? window.shellBridge.dialog : null;
  }

  // The dialog's answer as a list of paths (null, one path or a list).
  function chosenPaths(answer) {
    if (answer == null) return [];
    return (Array.isArray(answer) ? answer : [answer]).filter((p) => typeof p === 'string' && p !== '');
  }

  // ---- Dialog state ----

  const dialog = {
    built: false,
    items: [],          // { type: 'folder' | 'file', path }
    running: false,
    finished: false,    // a run succeeded: Import stays disabled until reopened
    treeLoaded: false,
  };

  // ---- Building the dialog ----

  function buildDialog() {
    const overlay = $('importOverlay');
    const box = make('div', 'modal-box import-box');
    const header = make('div', 'import-header');
    header.appendChild(make('h2', 'import-title', 'Import Documents'));
    const close = button('importCloseBtn', '✕', 'import-close');
    close.title = 'Close';
    header.appendChild(close);
    box.appendChild(header);

    const items = make('div', 'import-section');
    const itemsHead = make('div', 'import-section-head');
    itemsHead.appendChild(make('span', 'import-section-title', 'Files & Folders'));
    const addWrap = make('div', 'import-add');
    const add = button('importAddBtn', 'Add…');
    const menu = make('div', 'import-add-menu');
    menu.id = 'importAddMenu';
    const addFolders = button('importAddFolders', '📁 Folders', 'import-add-item');
    const addFiles = button('importAddFiles', '📄 Files', 'import-add-item');
    menu.append(addFolders, addFiles);
    addWrap.append(add, menu);
    itemsHead.appendChild(addWrap);
    items.appendChild(itemsHead);
    const list = make('div', 'import-selection');
    list.id = 'importSelectionList';
    items.appendChild(list);
    items.appendChild(make('div', 'import-hint',
      'Supported formats: .html, .rtf. New items are added; duplicates are skipped.'));
    box.appendChild(items);

    const dest = make('div', 'import-section');
    dest.appendChild(make('div', 'import-section-title', 'Destination in Document Tree'));
    const display = make('div', 'import-dest-display');
    display.id = 'importDestDisplay';
    const chevron = make('span', 'import-dest-chevron', '▶');
    const label = make('span', 'import-dest-label', ROOT_LABEL);
    label.id = 'importDestLabel';
    display.append(chevron, label);
    const tree = make('div', 'import-dest-tree');
    tree.id = 'importDestTree';
    tree.hidden = true;
    const hidden = make('input');
    hidden.type = 'hidden';
    hidden.id = 'importDestPath';
    dest.append(display, tree, hidden);
    box.appendChild(dest);

    const start = button('importStartBtn', 'Import', 'btn-primary import-start');
    const actions = make('div', 'modal-buttons');
    actions.appendChild(start);
    box.appendChild(actions);

    const progress = make('div', 'import-progress');
    progress.id = 'importProgress';
    progress.hidden = true;
    const barTrack = make('div', 'import-progress-track');
    const bar = make('div', 'import-progress-bar');
    bar.id = 'importProgressBar';
    barTrack.appendChild(bar);
    const text = make('div', 'import-progress-text', 'Initialising…');
    text.id = 'importProgressText';
    progress.append(barTrack, text);
    box.appendChild(progress);

    const success = make('div', 'import-result import-success');
    success.id = 'importSuccess';
    success.hidden = true;
    const successText = make('div', 'import-result-text');
    successText.id = 'importSuccessText';
    const done = button('importDoneBtn', 'Done', 'btn-primary');
    success.append(successText, done);
    box.appendChild(success);

    const error = make('div', 'import-result import-error');
    error.id = 'importError';
    error.hidden = true;
    error.appendChild(make('div', 'import-result-title', 'Import failed'));
    const errorText = make('div', 'import-result-text');
    errorText.id = 'importErrorText';
    error.appendChild(errorText);
    box.appendChild(error);

    overlay.replaceChildren(box);

    close.addEventListener('click', () => {
      menu.classList.remove('open');
      overlay.classList.remove('open');
    });
    add.addEventListener('click', (e) => {
      e.stopPropagation();
      if (!dialog.running) menu.classList.toggle('open');
    });
    document.addEventListener('click', (e) => {
      if (!addWrap.contains(e.target)) menu.classList.remove('open');
    });
    addFolders.addEventListener('click', () => { menu.classList.remove('open'); pickItems('folder'); });
    addFiles.addEventListener('click', () => { menu.classList.remove('open'); pickItems('file'); });
    display.addEventListener('click', DI.toggleDestTree);
    start.addEventListener('click', () => DI.startImport());
    done.addEventListener('click', () => {
      overlay.classList.remove('open');
      if (typeof window.refreshTree === 'function') window.refreshTree();
    });
    dialog.built = true;
  }

  // ---- Selection ----

  async function pickItems(type) {
    const native = shellOpen();
    if (!native || dialog.running) return;
    const options = type === 'folder'
      ? { directory: true, multiple: true, title: 'Select Folder(s) to Import' }
      : { multiple: true, filters: [{ name: 'Documents', extensions: ['html', 'rtf'] }], title: 'Select Files to Import' };
    let answer;
    try {
      answer = await native.open(options);
    } catch (e) {
      console.error('Import picker failed:', e);
      return;
    }
    for (const p of chosenPaths(answer)) {
      if (!dialog.items.some((i) => i.path === p)) dialog.items.push({ type, path: p });
    }
    renderSelectionList();
  }

  function renderSelectionList() {
    const list = $('importSelectionList');
    if (!list) return;
    list.replaceChildren();
    if (!dialog.items.length) {
      list.appendChild(make('div', 'import-empty', 'No items selected'));
    }
    for (const item of dialog.items) {
      const row = make('div', 'import-item');
      row.appendChild(make('span', 'import-item-icon', item.type === 'folder' ? '📁' : '📄'));
      const { name, parent } = lastSegments(item.path);
      const names = make('span', 'import-item-names');
      const nameEl = make('span', 'import-item-name', name);
      nameEl.title = item.path;
      names.appendChild(nameEl);
      if (parent) names.appendChild(make('span', 'import-item-parent', parent));
      row.appendChild(names);
      const remove = make('button', 'import-item-remove', '✕');
      remove.type = 'button';
      remove.title = 'Remove';
      remove.disabled = dialog.running;
      remove.addEventListener('click', () => {
        if (dialog.running) return;
        dialog.items = dialog.items.filter((i) => i !== item);
        renderSelectionList();
      });
      row.appendChild(remove);
      list.appendChild(row);
    }
    updateControls();
  }

  function updateControls() {
    const start = $('importStartBtn');
    if (start) start.disabled = dialog.running || dialog.finished || !dialog.items.length;
    const add = $('importAddBtn');
    if (add) add.disabled = dialog.running;
  }

  // ---- Opening ----

  function openImportModal() {
    if (!dialog.built) buildDialog();
    const overlay = $('importOverlay');
    if (dialog.running) {
      // One run at a time: show the run in progress as it stands.
      overlay.classList.add('open');
      return;
    }
    dialog.items = [];
    dialog.finished = false;
    dialog.treeLoaded = false;
    $('importDestPath').value = '';
    $('importDestLabel').textContent = ROOT_LABEL;
    const tree = $('importDestTree');
    tree.hidden = true;
    tree.replaceChildren();
    document.querySelector('#importDestDisplay .import-dest-chevron').classList.remove('open');
    $('importProgress').hidden = true;
    DI.setBar(0);
    DI.setText('Initialising…');
    $('importSuccess').hidden = true;
    $('importError').hidden = true;
    $('importAddMenu').classList.remove('open');
    renderSelectionList();
    overlay.classList.add('open');
  }

  Object.assign(DI, {
    ROOT_LABEL, dialog, $, make, button, lastSegments, refusalText, shellOpen, chosenPaths, renderSelectionList,
  });
  Object.assign(window, { openImportModal, renderSelectionList, OmbrelImport: DI });
})();

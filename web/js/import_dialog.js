// Import dialog of the main page and the tree's per-folder file import.
//
// The dialog takes folders and files chosen through the shell's native
// dialogs and a destination picked from the library tree. Files go first, in
// one POST /api/import-files; then each folder runs through the stream POST
// /api/index with a progress bar. One run at a time: reopening the dialog
// during a run shows that run. Items whose step completed leave the
// selection, so "Import" after a failure sends only the rest. Names, paths
// and server texts go in as text; no inline handlers or style attributes.
//
// Window-level names: openImportModal, importFilesToFolder, renderSelectionList,
// loadDestChildren, setDestSelected, importFolder.
(function () {
  'use strict';

  const ROOT_LABEL = 'Root (top level)';
  const SUCCESS_DELAY_MS = 500;
  const ENDED_EARLY = 'Import ended before it was complete.';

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

  function displayName(name) { return String(name == null ? '' : name).replace(/^\d+_/, ''); }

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
    display.addEventListener('click', toggleDestTree);
    start.addEventListener('click', () => startImport());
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

  // ---- Destination picker ----

  function toggleDestTree() {
    const tree = $('importDestTree');
    const chevron = document.querySelector('#importDestDisplay .import-dest-chevron');
    tree.hidden = !tree.hidden;
    chevron.classList.toggle('open', !tree.hidden);
    if (!tree.hidden && !dialog.treeLoaded) {
      dialog.treeLoaded = true;
      const rootRow = destRow({ path: '', name: ROOT_LABEL, has_children: false }, 0, true);
      tree.replaceChildren(rootRow);
      const level = make('div', 'import-dest-children');
      tree.appendChild(level);
      loadDestChildren(null, level, 0);
    }
  }

  function destRow(folder, depth, isRoot) {
    const row = make('div', 'import-dest-row');
    row.dataset.path = folder.path;
    row.style.paddingLeft = (depth * 16) + 'px';
    const toggle = make('button', 'import-dest-toggle', isRoot || folder.has_children === false ? '' : '▶');
    toggle.type = 'button';
    toggle.disabled = isRoot || folder.has_children === false;
    const name = make('span', 'import-dest-name', isRoot ? ROOT_LABEL : displayName(folder.name));
    row.append(toggle, name);
    row.addEventListener('click', () => setDestSelected(folder.path, isRoot ? ROOT_LABEL : displayName(folder.name)));
    if (!toggle.disabled) {
      let children = null;
      toggle.addEventListener('click', (e) => {
        e.stopPropagation();
        if (!children) {
          children = make('div', 'import-dest-children');
          row.after(children);
          toggle.textContent = '▼';
          loadDestChildren(folder.path, children, depth + 1);
          return;
        }
        children.hidden = !children.hidden;
        toggle.textContent = children.hidden ? '▶' : '▼';
      });
    }
    return row;
  }

  // Loads one level of folders into `container` (the top level for null).
  async function loadDestChildren(path, container, depth) {
    const note = make('div', 'import-dest-note', 'Loading…');
    note.style.paddingLeft = (depth * 16) + 'px';
    container.replaceChildren(note);
    try {
      const url = path == null
        ? API_BASE + '/api/tree'
        : API_BASE + '/api/tree/children?path=' + encodeURIComponent(path);
      const res = await fetch(url);
      if (!res.ok) throw new Error('HTTP ' + res.status);
      const data = await res.json();
      const folders = ((data && data.items) || []).filter((i) => i.type === 'folder');
      container.replaceChildren();
      if (!folders.length) {
        if (path != null) {
          const none = make('div', 'import-dest-note', 'No subfolders');
          none.style.paddingLeft = (depth * 16) + 'px';
          container.appendChild(none);
        }
        return;
      }
      for (const f of folders) container.appendChild(destRow(f, depth, false));
    } catch (e) {
      note.textContent = 'Failed to load';
    }
  }

  function setDestSelected(path, label) {
    $('importDestPath').value = path == null ? '' : path;
    $('importDestLabel').textContent = label;
    document.querySelectorAll('#importDestTree .import-dest-row').forEach((r) => {
      r.classList.toggle('selected', r.dataset.path === (path == null ? '' : path));
    });
  }

  // ---- Progress ----

  function setBar(percent) {
    $('importProgressBar').style.width = Math.max(0, Math.min(100, percent)) + '%';
  }
  function barValue() { return parseFloat($('importProgressBar').style.width) || 0; }
  function setText(text) { $('importProgressText').textContent = text; }

  const STATUS_MARKS = { scanning: 5, scan_complete: 10, indexing_folders: 15, indexing_docs: 50 };

  // One folder through the index stream. Resolves with the complete event;
  // throws with the failure's message.
  async function importFolder(folderPath, dest, label) {
    const res = await fetch(API_BASE + '/api/index', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ path: folderPath, dest_path: dest }),
    });
    if (!res.ok) throw new Error('Server error: ' + res.status);
    let complete = null;
    let failure = null;
    // Within one folder's stream the bar never moves back.
    const advance = (percent) => { if (percent > barValue()) setBar(percent); };
    await window.OmbrelStream.readEvents(res, (ev) => {
      if (complete || failure) return;
      if (ev.type === 'status') {
        setText(label + (ev.message == null ? '' : String(ev.message)));
        if (STATUS_MARKS[ev.phase] != null) advance(STATUS_MARKS[ev.phase]);
      } else if (ev.type === 'progress' && ev.phase === 'indexing_folders' && ev.total > 0) {
        const done = (ev.indexed || 0) + (ev.skipped || 0);
        advance(Math.min(15 + (done / ev.total) * 30, 45));
        setText(label + `Folders: ${ev.indexed || 0} new, ${ev.skipped || 0} existing (${done}/${ev.total})`);
      } else if (ev.type === 'progress' && ev.phase === 'indexing_docs' && ev.total > 0) {
        const done = (ev.indexed || 0) + (ev.skipped || 0) + (ev.errors || 0);
        advance(Math.min(50 + (done / ev.total) * 45, 95));
        setText(label + `Documents: ${ev.indexed || 0} new, ${ev.skipped || 0} existing (${done}/${ev.total})`);
      } else if (ev.type === 'complete') {
        complete = ev;
      } else if (ev.type === 'error') {
        failure = ev.message == null ? 'Unknown error' : String(ev.message);
      }
    });
    if (failure != null) throw new Error(failure);
    if (!complete) throw new Error(ENDED_EARLY);
    return complete;
  }

  function failedFilesText(count, entries) {
    if (!count) return '';
    const lines = entries.map((e) => lastSegments(e && e.file != null ? e.file : '').name + ': ' +
      (e && e.error != null ? e.error : ''));
    return '\n' + count + ' file(s) could not be imported.' + (lines.length ? '\n' + lines.join('\n') : '');
  }

  async function databaseTotals() {
    try {
      const res = await fetch(API_BASE + '/api/health');
      if (!res.ok) return null;
      const h = await res.json();
      if (typeof h.documents !== 'number' || typeof h.folders !== 'number') return null;
      return { docs: h.documents, folders: h.folders };
    } catch (e) {
      return null;
    }
  }

  async function startImport() {
    if (dialog.running || dialog.finished || !dialog.items.length) return;
    // The destination goes out exactly as the tree listed it.
    const destValue = $('importDestPath').value;
    const dest = destValue === '' ? null : destValue;
    const files = dialog.items.filter((i) => i.type === 'file');
    const folders = dialog.items.filter((i) => i.type === 'folder');
    const steps = folders.length + (files.length ? 1 : 0);
    const labelOf = (i) => (steps >= 2 ? `[${i}/${steps}] ` : '');
    const totals = { docs_indexed: 0, docs_skipped: 0, folders_indexed: 0, folders_skipped: 0,
      total_docs_in_db: 0, total_folders_in_db: 0 };
    const errorEntries = [];
    let failedCount = 0;
    let foldersRan = false;

    dialog.running = true;
    $('importProgress').hidden = false;
    $('importSuccess').hidden = true;
    $('importError').hidden = true;
    setBar(0);
    setText('Starting import…');
    renderSelectionList();

    let step = 0;
    try {
      if (files.length) {
        step += 1;
        setText(labelOf(step) + `Importing ${files.length} file(s)…`);
        const res = await fetch(API_BASE + '/api/import-files', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ folder_path: dest, file_paths: files.map((f) => f.path) }),
        });
        if (!res.ok) throw new Error(await refusalText(res, 'File import failed'));
        const data = await res.json();
        totals.docs_indexed += Array.isArray(data.imported) ? data.imported.length : 0;
        const errors = Array.isArray(data.errors) ? data.errors : [];
        errorEntries.push(...errors);
        failedCount += errors.length;
        dialog.items = dialog.items.filter((i) => i.type !== 'file');
        renderSelectionList();
      }
      for (const folder of folders) {
        step += 1;
        setBar(0);
        const complete = await importFolder(folder.path, dest, labelOf(step));
        foldersRan = true;
        for (const key of ['docs_indexed', 'docs_skipped', 'folders_indexed', 'folders_skipped']) {
          totals[key] += Number(complete[key]) || 0;
        }
        totals.total_docs_in_db = Number(complete.total_docs_in_db) || 0;
        totals.total_folders_in_db = Number(complete.total_folders_in_db) || 0;
        failedCount += Number(complete.docs_errors) || 0;
        dialog.items = dialog.items.filter((i) => i !== folder);
        renderSelectionList();
      }
    } catch (e) {
      dialog.running = false;
      $('importProgress').hidden = true;
      $('importErrorText').textContent = (e && e.message ? e.message : String(e)) +
        failedFilesText(failedCount, errorEntries);
      $('importError').hidden = false;
      renderSelectionList();
      return;
    }

    let dbTotals = foldersRan ? { docs: totals.total_docs_in_db, folders: totals.total_folders_in_db } : await databaseTotals();
    setText('Import complete!');
    setBar(100);
    const where = dest == null ? ' at the root level' : ' into "' + dest + '"';
    let text = `Added ${totals.docs_indexed} new documents and ${totals.folders_indexed} new folders${where}. ` +
      `(${totals.docs_skipped} documents and ${totals.folders_skipped} folders already existed.)`;
    if (dbTotals) text += ` Total in database: ${dbTotals.docs} documents, ${dbTotals.folders} folders.`;
    text += failedFilesText(failedCount, errorEntries);
    $('importSuccessText').textContent = text;
    dialog.running = false;
    dialog.finished = true;
    renderSelectionList();
    setTimeout(() => {
      if (dialog.running) return;
      $('importProgress').hidden = true;
      $('importSuccess').hidden = false;
    }, SUCCESS_DELAY_MS);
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
    setBar(0);
    setText('Initialising…');
    $('importSuccess').hidden = true;
    $('importError').hidden = true;
    $('importAddMenu').classList.remove('open');
    renderSelectionList();
    overlay.classList.add('open');
  }

  // ---- The tree's "+" action ----

  function removeBanner() {
    const old = $('importUnclassifiedBanner');
    if (old) old.remove();
  }

  function showUnclassifiedBanner(count, folderPath) {
    const meta = window.OmbrelMetadata || window._metadataModule;
    if (!meta || typeof meta.openFolderMetadataModal !== 'function') return;
    removeBanner();
    const banner = make('div', 'import-banner');
    banner.id = 'importUnclassifiedBanner';
    banner.appendChild(make('span', 'import-banner-text', `📋 ${count} imported doc(s) have no work assigned.`));
    const assign = button(null, 'Assign folder…', 'import-banner-assign');
    const skip = button(null, 'Skip', 'import-banner-skip');
    assign.addEventListener('click', () => {
      banner.remove();
      meta.openFolderMetadataModal(folderPath);
    });
    skip.addEventListener('click', () => banner.remove());
    banner.append(assign, skip);
    $('leftPane').prepend(banner);
  }

  async function readRefusal(res, fallback) {
    try {
      await res.clone().json();
    } catch (e) {
      return e && e.message ? e.message : String(e);
    }
    return refusalText(res, fallback);
  }

  async function importFilesToFolder(folderPath) {
    const native = shellOpen();
    if (!native) {
      await appAlert('File import is only available in the desktop app.');
      return;
    }
    let answer;
    try {
      answer = await native.open({
        multiple: true,
        filters: [{ name: 'Documents', extensions: ['html', 'docx', 'rtf', 'txt', 'md'] }],
        title: 'Select files to import',
      });
    } catch (e) {
      console.error('Import picker failed:', e);
      return;
    }
    const paths = chosenPaths(answer);
    if (!paths.length) return;
    showProgress('Importing files…');
    let data;
    try {
      const res = await fetch(API_BASE + '/api/import-files', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ folder_path: folderPath, file_paths: paths }),
      });
      if (!res.ok) {
        // A JSON refusal gives its detail (else "Import failed"); a body that
        // is not JSON at all gives the reading failure's own text.
        const message = await readRefusal(res, 'Import failed');
        hideProgress();
        await appAlert('Error importing files: ' + message);
        return;
      }
      data = await res.json();
    } catch (e) {
      hideProgress();
      await appAlert('Error importing files: ' + (e && e.message ? e.message : String(e)));
      return;
    }
    hideProgress();
    const imported = Array.isArray(data.imported) ? data.imported : [];
    const errors = Array.isArray(data.errors) ? data.errors : [];
    let message = `Imported ${imported.length} file(s).`;
    if (errors.length) message += ` ${errors.length} error(s).`;
    await appAlert(message);
    if (typeof window.refreshParentChildren === 'function') await window.refreshParentChildren(folderPath);
    const unclassified = imported.filter((i) => i && i.metadata_unclassified).length;
    if (unclassified) showUnclassifiedBanner(unclassified, folderPath);
  }

  Object.assign(window, {
    openImportModal, importFilesToFolder, renderSelectionList, loadDestChildren, setDestSelected, importFolder,
  });
})();

// The indexer page: indexes whole folders at the top level of the library
// through the stream POST /api/index, and imports single files there through
// POST /api/import-files. Works in a plain browser (relative addresses, a
// prompt for the folder) and with the desktop program's dialogs.
//
// Folders run one after another; a folder that fails is reported and the
// run goes on with the rest, ending in the error box. With several folders
// the counts of each folder's "progress" events are placed in its own share
// of the bar; the phase marks of its status events (5, 10, 15 and 50%) and
// the end of its folder phase (45%) stand for the folder alone.
(function () {
  'use strict';

  const inShell = typeof window.shellBridge === 'object' && window.shellBridge !== null;
  const API = inShell ? 'http://127.0.0.1:8000' : '';
  const ENDED_EARLY = 'Import ended before it was complete.';

  const $ = (id) => document.getElementById(id);
  let selectedFolders = [];
  let selectedFiles = [];
  let running = false;

  function nativeDialog() {
    return inShell && window.shellBridge.dialog && typeof window.shellBridge.dialog.open === 'function'
      ? window.shellBridge.dialog : null;
  }

  function chosenPaths(answer) {
    if (answer == null) return [];
    return (Array.isArray(answer) ? answer : [answer]).filter((p) => typeof p === 'string' && p !== '');
  }

  function baseName(p) {
    const parts = String(p).split('/').filter((s) => s !== '');
    return parts.length ? parts[parts.length - 1] : String(p);
  }

  async function refusalText(res, fallback) {
    const { detail } = await window.OmbrelStream.replyDetail(res);
    return detail != null ? detail : fallback;
  }

  // ---- Folders ----

  function setSelectedFolders(paths) {
    selectedFolders = paths.slice();
    const display = $('folderDisplay');
    display.replaceChildren();
    if (selectedFolders.length === 1) {
      display.textContent = selectedFolders[0];
    } else if (selectedFolders.length > 1) {
      display.appendChild(document.createTextNode(selectedFolders.length + ' folders selected:'));
      for (const p of selectedFolders) {
        const line = document.createElement('div');
        line.textContent = '• ' + baseName(p);
        display.appendChild(line);
      }
    } else {
      display.textContent = 'No folder selected';
    }
    $('startBtn').disabled = running || selectedFolders.length === 0;
  }

  async function browse() {
    const native = nativeDialog();
    if (native) {
      try {
        const paths = chosenPaths(await native.open({ directory: true, multiple: true, title: 'Select Document Folder(s)' }));
        if (paths.length) setSelectedFolders(paths);
        return;
      } catch (e) {
        console.error('Folder dialog failed:', e);
      }
    }
    const typed = window.prompt('Enter the full path to your document folder:');
    const path = typed == null ? '' : typed.trim();
    if (path) setSelectedFolders([path]);
  }

  // ---- Progress ----

  function setBar(percent) {
    $('progressFill').style.width = Math.max(0, Math.min(100, percent)) + '%';
  }
  function setText(text) { $('progressText').textContent = text; }

  const STATUS_MARKS = { scanning: 5, scan_complete: 10, indexing_folders: 15, indexing_docs: 50 };

  // Handles every event but "complete" of folder i of n. Returns the error
  // message of an error event, else null.
  function handleProgressEvent(ev, i, n) {
    const label = n > 1 ? `[${i}/${n}] ` : '';
    // A "progress" value in folder i's share of the bar.
    const place = (v) => setBar(n > 1 ? ((i - 1) / n) * 100 + v / n : v);
    if (ev.type === 'status') {
      setText(label + (ev.message == null ? '' : String(ev.message)));
      if (STATUS_MARKS[ev.phase] != null) setBar(STATUS_MARKS[ev.phase]);
    } else if (ev.type === 'progress') {
      const indexed = ev.indexed || 0;
      const skipped = ev.skipped || 0;
      const errors = ev.errors || 0;
      if (n > 1) {
        const total = ev.total > 0 ? ev.total : 1;
        const done = indexed + skipped;
        if (ev.phase === 'indexing_folders') {
          place(15 + (done / total) * 30);
          setText(label + `Folders: ${indexed} new, ${skipped} existing (${done}/${ev.total})`);
        } else if (ev.phase === 'indexing_docs') {
          place(50 + ((done + errors) / total) * 45);
          setText(label + `Documents: ${indexed} new, ${skipped} existing (${done}/${ev.total})`);
        }
      } else if (ev.total > 0) {
        if (ev.phase === 'indexing_folders') {
          const done = indexed + skipped;
          place(Math.min(15 + (done / ev.total) * 30, 45));
          setText(`Indexing folders: ${indexed} new, ${skipped} existing (${done}/${ev.total})`);
        } else if (ev.phase === 'indexing_docs') {
          const done = indexed + skipped + errors;
          place(Math.min(50 + (done / ev.total) * 45, 95));
          setText(`Indexing documents: ${indexed} new, ${skipped} existing (${done}/${ev.total})`);
        }
      }
    } else if (ev.type === 'phase_complete' && ev.phase === 'indexing_folders') {
      setBar(45);
      // Only status messages carry the folder's label.
      setText(`Folders done: ${ev.indexed || 0} new, ${ev.skipped || 0} already existed`);
    } else if (ev.type === 'error') {
      return ev.message == null ? 'Unknown error' : String(ev.message);
    }
    return null;
  }

  function showError(text) {
    $('progressSection').hidden = true;
    $('errorText').textContent = text;
    $('errorBox').hidden = false;
  }

  async function startIndexing() {
    if (running) return;
    if (!selectedFolders.length) {
      window.alert('Please select a folder first');
      return;
    }
    running = true;
    $('startBtn').disabled = true;
    $('successBox').hidden = true;
    $('errorBox').hidden = true;
    $('progressSection').hidden = false;
    setBar(0);
    setText('Initializing...');
    const totals = { docs_indexed: 0, docs_skipped: 0, folders_indexed: 0, folders_skipped: 0,
      total_docs_in_db: 0, total_folders_in_db: 0 };
    const failures = [];
    const n = selectedFolders.length;
    try {
      for (let i = 1; i <= n; i++) {
        const label = n > 1 ? `[${i}/${n}] ` : '';
        let res;
        try {
          res = await fetch(API + '/api/index', {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify({ path: selectedFolders[i - 1] }),
          });
          if (!res.ok) throw new Error('HTTP ' + res.status);
        } catch (e) {
          showError(label + 'Error: ' + (e && e.message ? e.message : String(e)) +
            '\n\nMake sure the backend server is running.');
          return;
        }
        let ended = false;
        await window.OmbrelStream.readEvents(res, (ev) => {
          if (ended) return;
          if (ev.type === 'complete') {
            ended = true;
            for (const key of ['docs_indexed', 'docs_skipped', 'folders_indexed', 'folders_skipped']) {
              totals[key] += Number(ev[key]) || 0;
            }
            totals.total_docs_in_db = Number(ev.total_docs_in_db) || 0;
            totals.total_folders_in_db = Number(ev.total_folders_in_db) || 0;
            setBar((i / n) * 100);
            if (i < n) setText(label + 'Done. Starting next folder...');
            return;
          }
          const failure = handleProgressEvent(ev, i, n);
          if (failure != null) {
            ended = true;
            failures.push(label + failure);
          }
        });
        if (!ended) failures.push(label + ENDED_EARLY);
      }
      if (failures.length) {
        showError(failures.join('\n'));
        return;
      }
      setText('Indexing complete!');
      setBar(100);
      $('successText').textContent =
        `Added ${totals.docs_indexed} new documents and ${totals.folders_indexed} new folders. ` +
        `(${totals.docs_skipped} documents and ${totals.folders_skipped} folders already existed.) ` +
        `Total in database: ${totals.total_docs_in_db} documents, ${totals.total_folders_in_db} folders.`;
      setTimeout(() => {
        $('progressSection').hidden = true;
        $('successBox').hidden = false;
      }, 500);
    } finally {
      running = false;
      $('startBtn').disabled = selectedFolders.length === 0;
    }
  }

  // ---- Files ----

  async function selectFiles() {
    const native = nativeDialog();
    if (!native) {
      window.alert('File selection is only available in the desktop app.');
      return;
    }
    let answer;
    try {
      answer = await native.open({
        multiple: true,
        filters: [{ name: 'Documents', extensions: ['html', 'docx', 'rtf', 'txt', 'md'] }],
        title: 'Select Files to Import',
      });
    } catch (e) {
      console.error('File dialog failed:', e);
      return;
    }
    const paths = chosenPaths(answer);
    if (!paths.length) return;
    selectedFiles = paths;
    $('filesStatus').textContent = `${paths.length} file(s) selected: ` + paths.map(baseName).join(', ');
    $('importFilesBtn').disabled = false;
  }

  async function importFiles() {
    if (!selectedFiles.length) return;
    const button = $('importFilesBtn');
    const result = $('filesResult');
    button.disabled = true;
    result.textContent = 'Importing…';
    try {
      const res = await fetch(API + '/api/import-files', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ folder_path: null, file_paths: selectedFiles }),
      });
      if (!res.ok) throw new Error(await refusalText(res, 'Import failed'));
      const data = await res.json();
      const imported = Array.isArray(data.imported) ? data.imported : [];
      const errors = Array.isArray(data.errors) ? data.errors : [];
      let text = `Imported ${imported.length} file(s) to the root level.`;
      if (errors.length) {
        text += ` ${errors.length} error(s): ` +
          errors.map((e) => baseName(e && e.file != null ? e.file : '') + ': ' + (e && e.error != null ? e.error : '')).join('; ');
      }
      result.textContent = text;
      selectedFiles = [];
      $('filesStatus').textContent = '';
    } catch (e) {
      result.textContent = 'Error: ' + (e && e.message ? e.message : String(e));
      button.disabled = false;
    }
  }

  $('browseBtn').addEventListener('click', browse);
  $('startBtn').addEventListener('click', startIndexing);
  $('selectFilesBtn').addEventListener('click', selectFiles);
  $('importFilesBtn').addEventListener('click', importFiles);
  $('continueBtn').addEventListener('click', () => { window.location.href = 'index.html'; });
  window.setSelectedFolders = setSelectedFolders;
  window.handleProgressEvent = handleProgressEvent;
})();

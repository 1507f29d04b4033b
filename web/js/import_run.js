// Import dialog, the run: the chosen files in one POST /api/import-files,
// then each folder through the stream POST /api/index, with the progress bar
// and its text, and at the end the totals or the failure.
//
// Adds startImport, setBar and setText to OmbrelImport. Window-level name:
// importFolder.
(function () {
  'use strict';

  const { dialog, $, lastSegments, refusalText, renderSelectionList } = window.OmbrelImport;

  const SUCCESS_DELAY_MS = 500;
  const ENDED_EARLY = 'Import ended before it was complete.';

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

  Object.assign(window.OmbrelImport, { startImport, setBar, setText });
  Object.assign(window, { importFolder });
})();

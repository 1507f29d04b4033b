// The tree's per-folder file import (its "+"): files chosen through the
// shell's native dialog go into that folder in one POST /api/import-files;
// when imported documents have no work, a banner offers to assign one.
//
// Window-level name: importFilesToFolder.
(function () {
  'use strict';

  const { $, make, button, refusalText, shellOpen, chosenPaths } = window.OmbrelImport;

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

  Object.assign(window, { importFilesToFolder });
})();

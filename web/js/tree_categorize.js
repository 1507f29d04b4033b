// Source authority of the ticked folders and documents: the "Set source
// authority" choice and the request that applies it.

(function () {
  'use strict';

  const { sendOk, messageOf } = window.OmbrelTreeEdit;

  // ---- Source authority ----

  // Shows "Set source authority"; resolves to a category, null (Remove) or
  // undefined (Cancel).
  function appChooseCategory() {
    const overlay = document.getElementById('categoryOverlay');
    return new Promise((resolve) => {
      function onClick(e) {
        const button = e.target.closest('button[data-category]');
        if (!button) return;
        overlay.removeEventListener('click', onClick);
        overlay.classList.remove('open');
        const value = button.dataset.category;
        resolve(value === 'cancel' ? undefined : value === 'remove' ? null : value);
      }
      overlay.addEventListener('click', onClick);
      overlay.classList.add('open');
    });
  }

  async function categorizeSelectedItems() {
    if (state.checkedFolders.size === 0 && state.checkedDocs.size === 0) return;
    const category = await appChooseCategory();
    if (category === undefined) return;
    showProgress('Categorizing…');
    let failure = null;
    try {
      await sendOk('POST', '/api/tree/categorize', {
        folder_paths: [...state.checkedFolders],
        doc_ids: [...state.checkedDocs],
        category,
      }, 'Request failed');
    } catch (e) {
      failure = messageOf(e);
    } finally {
      hideProgress();
    }
    if (failure !== null) {
      await appAlert('Error: ' + failure);
      return;
    }
    await refreshTree();
    updateAllCheckboxes();
  }

  Object.assign(window, { categorizeSelectedItems, appChooseCategory });
})();

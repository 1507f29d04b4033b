// Deleting from the library tree: the ticked folders and documents (the
// Actions menu's "Delete"), and one document from the document view.

(function () {
  'use strict';

  const {
    send, detailOf, sendOk, messageOf, parentOf, levelOfNode, levelOf, reloadLevel,
  } = window.OmbrelTreeEdit;

  // ---- Deleting ----

  const plural = (n, word) => n + ' ' + word + '(s)';

  async function deleteSelectedItems() {
    const folders = [...state.checkedFolders];
    const docs = [...state.checkedDocs];
    if (folders.length === 0 && docs.length === 0) {
      await appAlert('No items selected.');
      return;
    }
    const parts = [];
    if (folders.length > 0) parts.push(plural(folders.length, 'folder'));
    if (docs.length > 0) parts.push(plural(docs.length, 'document'));
    if (!(await appConfirm('Delete ' + parts.join(' and ') + '? This cannot be undone.'))) return;

    // The levels to reload, read before the nodes go.
    const levels = [];
    let topLevel = false;
    const note = (level) => {
      if (level === null) topLevel = true;
      else if (!levels.includes(level)) levels.push(level);
    };
    for (const path of folders) note(parentOf(path));
    for (const id of docs) {
      const node = findDocNode(id);
      if (node) note(levelOfNode(node));
    }

    let failure = null;
    let cleanupError = null;
    showProgress('Deleting selected items…');
    try {
      const deleted = [];
      for (const path of folders) {
        const reply = await send('DELETE', '/api/folder', { path });
        // A ticked subfolder of a folder deleted before it is already gone.
        const wentBefore = reply.status === 404 && deleted.some((d) => path.startsWith(d + '/'));
        if (!reply.ok && !wentBefore) throw new Error(detailOf(reply, 'HTTP ' + reply.status));
        if (reply.ok) deleted.push(path);
        if (reply.data && reply.data.cleanup_error && cleanupError === null) cleanupError = reply.data.cleanup_error;
        state.checkedFolders.delete(path);
      }
      for (const id of docs) {
        const reply = await send('DELETE', '/api/doc/' + encodeURIComponent(id));
        // A document that went with its folder (or earlier) is already gone.
        if (!reply.ok && reply.status !== 404) throw new Error(detailOf(reply, 'HTTP ' + reply.status));
        if (reply.ok && reply.data && reply.data.cleanup_error && cleanupError === null) {
          cleanupError = reply.data.cleanup_error;
        }
        state.checkedDocs.delete(id);
      }
    } catch (e) {
      failure = messageOf(e);
    } finally {
      hideProgress();
    }
    updateAllCheckboxes();
    if (failure !== null) {
      await appAlert('Error deleting items: ' + failure);
      await refreshTree();
      return;
    }
    if (topLevel || levels.length === 0 || levels.length > 5) {
      await refreshTree();
    } else {
      for (const level of levels) await refreshParentChildren(level);
    }
    if (cleanupError !== null) await appAlert('Deleted, but clean-up failed: ' + cleanupError);
  }

  async function deleteDocument(id, title) {
    if (!(await appConfirm("Delete document '" + title + "'? This cannot be undone."))) return;
    const level = levelOf('doc', id);
    showProgress('Deleting document…');
    let failure = null;
    let cleanupError = null;
    try {
      const data = await sendOk('DELETE', '/api/doc/' + encodeURIComponent(id), undefined, 'Failed to delete');
      if (data && data.cleanup_error) cleanupError = data.cleanup_error;
    } catch (e) {
      failure = messageOf(e);
    } finally {
      hideProgress();
    }
    if (failure !== null) {
      await appAlert('Error deleting document: ' + failure);
      return;
    }
    await reloadLevel(level);
    if (String(state.currentDocId) === String(id)) state.currentDocId = null;
    const area = document.getElementById('docArea');
    const done = document.createElement('div');
    done.className = 'doc-placeholder';
    done.textContent = 'Document deleted.';
    area.replaceChildren(done);
    if (cleanupError !== null) await appAlert('Deleted, but clean-up failed: ' + cleanupError);
  }

  Object.assign(window, { deleteDocument, deleteSelectedItems });
})();

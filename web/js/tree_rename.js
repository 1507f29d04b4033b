// Names in the library tree: inline renames of folders and documents, and
// new folders.

(function () {
  'use strict';

  const { send, sendOk, messageOf, parentOf, reloadLevel } = window.OmbrelTreeEdit;

  // ---- Renaming ----

  // The label text without its leading folder or document sign.
  function labelName(label) {
    return label.textContent.replace(/^(📁|📄)\s*/u, '');
  }

  function startInlineRename(node, isFolder) {
    const row = node.firstElementChild;
    const label = row.querySelector('.tree-label');
    if (!label) return;
    const sign = isFolder ? '📁 ' : '📄 ';
    const current = labelName(label);
    const input = document.createElement('input');
    input.type = 'text';
    input.className = 'tree-rename-input';
    input.value = current;
    let done = false;

    const restore = (text) => {
      label.textContent = sign + text;
      if (input.isConnected) input.replaceWith(label);
    };
    const commit = () => {
      if (done) return;
      done = true;
      const typed = input.value.trim();
      if (typed === '' || typed === current) {
        restore(current);
        return;
      }
      if (isFolder) {
        restore(current);
        renameFolder(node.dataset.path, typed);
      } else {
        restore(typed);
        renameDocument(Number(node.dataset.docid), typed);
      }
    };
    input.addEventListener('keydown', (e) => {
      e.stopPropagation();
      if (e.key === 'Enter') {
        e.preventDefault();
        commit();
      } else if (e.key === 'Escape') {
        e.preventDefault();
        done = true;
        restore(current);
      }
    });
    input.addEventListener('blur', commit);
    // Clicks in the field stay there (the row would open or close the folder).
    input.addEventListener('click', (e) => e.stopPropagation());
    label.replaceWith(input);
    input.focus();
    input.select();
  }

  async function renameFolder(path, newName) {
    const name = String(newName == null ? '' : newName).trim();
    if (name === '') return;
    try {
      await sendOk('PUT', '/api/folder', { path, new_name: name }, 'Failed to rename');
    } catch (e) {
      await appAlert('Error renaming folder: ' + messageOf(e));
      return;
    }
    await reloadLevel(parentOf(path));
  }

  async function renameDocument(id, newTitle) {
    try {
      const doc = await send('GET', '/api/doc/' + encodeURIComponent(id));
      if (!doc.ok || !doc.data) throw new Error('Failed to fetch document');
      const saved = await sendOk('PUT', '/api/doc/' + encodeURIComponent(id),
        { title: newTitle, body: doc.data.body }, 'Failed to rename');
      const node = findDocNode(id);
      const label = node && node.firstElementChild.querySelector('.tree-label');
      const title = saved && typeof saved.title === 'string' ? saved.title : newTitle;
      if (label) label.textContent = '📄 ' + stripPrefix(title);
    } catch (e) {
      await appAlert('Error renaming document: ' + messageOf(e));
      await refreshTree();
    }
  }

  // ---- New folders ----

  async function createFolder(parentPath) {
    const typed = await appPrompt('New folder name:', '');
    if (typed == null || typed.trim() === '') return;
    const parent = parentPath == null || parentPath === '' ? null : parentPath;
    try {
      await sendOk('POST', '/api/folder', { name: typed.trim(), parent_path: parent }, 'Create folder failed');
    } catch (e) {
      await appAlert('Error creating folder: ' + messageOf(e));
      return;
    }
    await reloadLevel(parent);
  }

  Object.assign(window, { startInlineRename, renameFolder, renameDocument, createFolder });
})();

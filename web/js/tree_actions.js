// Editing actions of the library tree, all of them for edit mode only:
// deleting and categorising the ticked items, the order dialog, inline
// renames, new folders, the document view's delete, and reordering or moving
// folders and documents by dragging rows, alone or as a ticked selection.
// Every action ends by reloading the levels it changed, so the tree always
// shows what the service holds.

(function () {
  'use strict';

  // ---- Requests ----

  // Sends a JSON request; resolves {ok, status, data} for any reply (data is
  // null when the body is not JSON) and rejects only when nothing came back.
  async function send(method, url, body) {
    const init = { method };
    if (body !== undefined) {
      init.headers = { 'Content-Type': 'application/json' };
      init.body = JSON.stringify(body);
    }
    const res = await fetch(API_BASE + url, init);
    let data = null;
    try { data = await res.json(); } catch (e) { data = null; }
    return { ok: res.ok, status: res.status, data };
  }

  // The reply's "detail" text, else `fallback`.
  function detailOf(reply, fallback) {
    return reply.data && typeof reply.data.detail === 'string' ? reply.data.detail : fallback;
  }

  // Sends and fails with the reply's detail (or `fallback`) unless it is 2xx.
  async function sendOk(method, url, body, fallback) {
    const reply = await send(method, url, body);
    if (!reply.ok) throw new Error(detailOf(reply, fallback));
    return reply.data;
  }

  function messageOf(e) {
    return e && e.message ? e.message : String(e);
  }

  // ---- Levels ----

  function isEditMode() {
    return document.body.classList.contains('edit-mode');
  }

  function treeContainer() {
    return document.getElementById('treeContainer');
  }

  // The folder path of a folder's parent ('A/B' -> 'A'), null at the top.
  function parentOf(path) {
    const i = String(path).lastIndexOf('/');
    return i < 0 ? null : path.slice(0, i);
  }

  // The path of the folder whose node holds `node`, null at the top level.
  function levelOfNode(node) {
    const holder = node.parentElement && node.parentElement.closest('.tree-node[data-path]');
    return holder ? holder.dataset.path : null;
  }

  // The folder an item sits in: a folder's parent path, a document's
  // holding folder (null at the top level; undefined when its node is not
  // in the tree).
  function levelOf(type, id) {
    if (type === 'folder') return parentOf(id);
    const node = findDocNode(id);
    return node ? levelOfNode(node) : undefined;
  }

  // Reloads one level: the folder's children, or the whole tree for the top
  // level (null) and for a level not known (undefined).
  async function reloadLevel(level) {
    if (level == null) return refreshTree();
    return refreshParentChildren(level);
  }

  function folderName(path) {
    const item = state.folderMap.get(path);
    if (item && typeof item.name === 'string') return item.name;
    return String(path).split('/').pop();
  }

  function nodeId(node) {
    return node.dataset.docid !== undefined ? node.dataset.docid : node.dataset.path;
  }

  function nodeType(node) {
    return node.dataset.docid !== undefined ? 'doc' : 'folder';
  }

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

  // ---- Reordering and moving ----

  async function reorderItem(type, id, beforeId) {
    const level = levelOf(type, id);
    try {
      await sendOk('POST', '/api/reorder',
        { item_type: type, item_id: String(id), before_id: beforeId == null ? null : String(beforeId) },
        'Reorder failed');
    } catch (e) {
      await appAlert('Error reordering: ' + messageOf(e));
      return;
    }
    await reloadLevel(level);
  }

  async function moveItem(type, id, targetPath) {
    const from = levelOf(type, id);
    const target = targetPath == null || targetPath === '' ? null : targetPath;
    try {
      await sendOk('POST', '/api/move',
        { item_type: type, item_id: String(id), target_folder_path: target }, 'Move failed');
    } catch (e) {
      await appAlert('Error moving: ' + messageOf(e));
      return;
    }
    await reloadLevel(from);
    if (target !== from) await reloadLevel(target);
  }

  // A drop above or below `targetNode`: a reorder within the item's level, or
  // a move into the target's level followed by the reorder there.
  async function dropReorder(item, targetNode, above) {
    let beforeId = null;
    if (above) {
      beforeId = nodeId(targetNode);
    } else {
      const next = targetNode.nextElementSibling;
      if (next && next.classList.contains('tree-node')) beforeId = nodeId(next);
    }
    const targetLevel = levelOfNode(targetNode);
    const itemLevel = item.type === 'folder' ? parentOf(item.id) : levelOf('doc', item.id);
    if (itemLevel === targetLevel) {
      await reorderItem(item.type, item.id, beforeId);
      return;
    }
    try {
      await sendOk('POST', '/api/move',
        { item_type: item.type, item_id: item.id, target_folder_path: targetLevel }, 'Move failed');
      let newId = item.id;
      if (item.type === 'folder') {
        const name = folderName(item.id);
        newId = targetLevel == null ? name : targetLevel + '/' + name;
      }
      try {
        await send('POST', '/api/reorder', { item_type: item.type, item_id: newId, before_id: beforeId });
      } catch (e) {
        // The move stands; the place within the level is left as the move made it.
      }
      await refreshTree();
    } catch (e) {
      await appAlert('Error moving: ' + messageOf(e));
    }
  }

  // Moves the dragged selection into the folder `targetPath`.
  async function moveSelection(items, targetPath) {
    const folders = items.filter((i) => i.type === 'folder');
    const below = (path, top) => path.startsWith(top + '/');
    const keptFolders = folders.filter((f) => !folders.some((o) => o !== f && below(f.id, o.id)));
    const folderNodes = keptFolders.map((f) => findFolderNode(f.id)).filter((n) => n);
    const keptDocs = items.filter((i) => i.type === 'doc').filter((d) => {
      const node = findDocNode(d.id);
      return !(node && folderNodes.some((f) => f.contains(node)));
    });
    const parts = [];
    const n = keptFolders.length;
    const m = keptDocs.length;
    if (n > 0) parts.push(n + (n > 1 ? ' folders' : ' folder') + ' (and all contents)');
    if (m > 0) parts.push(m + (m > 1 ? ' documents' : ' document'));
    const name = stripPrefix(folderName(targetPath));
    if (!(await appConfirm('Move ' + parts.join(' and ') + ' into “' + name + '”?'))) return;

    let failed = false;
    for (const item of [...keptFolders, ...keptDocs]) {
      if (item.type === 'folder' && (item.id === targetPath || below(targetPath, item.id))) continue;
      try {
        const reply = await send('POST', '/api/move',
          { item_type: item.type, item_id: item.id, target_folder_path: targetPath });
        if (!reply.ok) {
          failed = true;
          console.error('Move of ' + item.type + ' ' + item.id + ' failed:', detailOf(reply, 'HTTP ' + reply.status));
        }
      } catch (e) {
        failed = true;
        console.error('Move of ' + item.type + ' ' + item.id + ' failed:', messageOf(e));
      }
    }
    state.checkedFolders.clear();
    state.checkedDocs.clear();
    updateAllCheckboxes();
    await refreshTree();
    if (failed) await appAlert('One or more items could not be moved.');
  }

  // ---- Drag and drop ----

  let activeDrag = null;       // {type, id} of the dragged item
  let activeDragZone = null;   // "above", "below" or "into", from the last dragover
  let activeDragItems = null;  // the dragged selection, or null for one item

  const DROP_MARKS = ['drop-above', 'drop-below'];

  function clearDropMarks() {
    const tree = treeContainer();
    tree.querySelectorAll('.drop-above, .drop-below').forEach((n) => n.classList.remove(...DROP_MARKS));
    tree.querySelectorAll('.drag-over-folder').forEach((r) => r.classList.remove('drag-over-folder'));
  }

  // The drop zone of a pointer at `clientY` over `row`.
  function zoneFor(row, isFolder, clientY) {
    const box = row.getBoundingClientRect();
    const at = box.height > 0 ? (clientY - box.top) / box.height : 0.5;
    if (isFolder) return at < 0.25 ? 'above' : at > 0.75 ? 'below' : 'into';
    return at < 0.5 ? 'above' : 'below';
  }

  function rowOf(target) {
    const row = target && target.closest ? target.closest('.tree-node-content') : null;
    return row && treeContainer().contains(row) ? row : null;
  }

  function onDragStart(e) {
    const row = rowOf(e.target);
    if (!row) return;
    if (!isEditMode()) {
      e.preventDefault();
      return;
    }
    const node = row.parentElement;
    const item = { type: nodeType(node), id: nodeId(node) };
    activeDrag = item;
    activeDragZone = null;
    e.dataTransfer.setData('text/plain', JSON.stringify(item));
    e.dataTransfer.effectAllowed = 'move';
    node.classList.add('dragging');
    const ticked = item.type === 'folder'
      ? state.checkedFolders.has(item.id)
      : state.checkedDocs.has(Number(item.id));
    if (ticked && state.checkedFolders.size + state.checkedDocs.size > 1) {
      activeDragItems = [
        ...[...state.checkedFolders].map((p) => ({ type: 'folder', id: p })),
        ...[...state.checkedDocs].map((d) => ({ type: 'doc', id: String(d) })),
      ];
      for (const i of activeDragItems) {
        const n = i.type === 'folder' ? findFolderNode(i.id) : findDocNode(i.id);
        if (n) n.classList.add('multi-dragging');
      }
    } else {
      activeDragItems = null;
    }
  }

  function onDragOver(e) {
    if (!activeDrag) return;
    const row = rowOf(e.target);
    if (!row) return;
    e.preventDefault();
    e.stopPropagation();
    e.dataTransfer.dropEffect = 'move';
    clearDropMarks();
    const node = row.parentElement;
    const zone = zoneFor(row, nodeType(node) === 'folder', e.clientY);
    if (zone === 'into') row.classList.add('drag-over-folder');
    else node.classList.add(zone === 'above' ? 'drop-above' : 'drop-below');
    activeDragZone = zone;
  }

  function onDragLeave(e) {
    const row = rowOf(e.target);
    if (!row) return;
    // The zone stays: the web view may report the leave just before the drop.
    if (e.relatedTarget && row.contains(e.relatedTarget)) return;
    row.classList.remove('drag-over-folder');
    row.parentElement.classList.remove(...DROP_MARKS);
  }

  function onDragEnd() {
    const tree = treeContainer();
    tree.querySelectorAll('.dragging').forEach((n) => n.classList.remove('dragging'));
    tree.querySelectorAll('.multi-dragging').forEach((n) => n.classList.remove('multi-dragging'));
    clearDropMarks();
    activeDrag = null;
    activeDragZone = null;
    activeDragItems = null;
  }

  function onDrop(e) {
    if (!activeDrag) return;
    const row = rowOf(e.target);
    if (!row) return;
    e.preventDefault();
    e.stopPropagation();
    const item = activeDrag;
    const items = activeDragItems;
    const zone = activeDragZone || 'below';
    activeDragZone = null;
    clearDropMarks();
    const node = row.parentElement;
    if (zone === 'into' && nodeType(node) === 'folder') {
      const target = node.dataset.path;
      if (items) {
        moveSelection(items, target);
        return;
      }
      if (item.type === 'folder' && (target === item.id || target.startsWith(item.id + '/'))) return;
      moveItem(item.type, item.id, target);
      return;
    }
    dropReorder(item, node, zone === 'above');
  }

  function wireTreeActions() {
    // Rows are built draggable; a drag outside edit mode is cancelled when it
    // starts.
    const tree = treeContainer();
    tree.addEventListener('dragstart', onDragStart);
    tree.addEventListener('dragover', onDragOver);
    tree.addEventListener('dragleave', onDragLeave);
    tree.addEventListener('dragend', onDragEnd);
    tree.addEventListener('drop', onDrop);

    const el = sortElements();
    document.getElementById('sortCancelBtn').addEventListener('click', closeSortDialog);
    document.getElementById('sortCloseBtn').addEventListener('click', closeSortDialog);
    el.apply.addEventListener('click', applySortOrder);
  }

  Object.assign(window, {
    deleteDocument, deleteSelectedItems, categorizeSelectedItems, appChooseCategory,
    openSortChildrenDialog, startInlineRename, renameFolder, renameDocument, createFolder,
    dropReorder, reorderItem, moveItem,
  });

  wireTreeActions();
})();

// Reordering and moving in the library tree: a row dragged above or below
// another, or into a folder, alone or as the ticked selection.

(function () {
  'use strict';

  const {
    send, detailOf, sendOk, messageOf, isEditMode, treeContainer, parentOf, levelOfNode, levelOf,
    reloadLevel, folderName, nodeId, nodeType,
  } = window.OmbrelTreeEdit;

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
      const next = window.OmbrelTreeLevel.nextInLevel(targetNode);
      if (next) beforeId = nodeId(next);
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

  // Rows are built draggable; a drag outside edit mode is cancelled when it
  // starts.
  function wire() {
    const tree = treeContainer();
    tree.addEventListener('dragstart', onDragStart);
    tree.addEventListener('dragover', onDragOver);
    tree.addEventListener('dragleave', onDragLeave);
    tree.addEventListener('dragend', onDragEnd);
    tree.addEventListener('drop', onDrop);
  }

  Object.assign(window, { dropReorder, reorderItem, moveItem });

  wire();
})();

// Library tree pane: lazily loaded folders and documents, ticks, reveal,
// breadcrumbs and reloads. Nodes are `.tree-node` elements carrying
// `data-path` (folder) or `data-docid` (document); each one's first child is
// its `.tree-node-content` row, a folder's second child its
// `.tree-node-children` container, loaded once ("populated") per render.
// Within a level, folder nodes stand directly in the container and each run
// of document nodes in blocks of up to DOC_BLOCK (`.tree-doc-block`), which
// the page styles and lays out only near the view.

(function () {
  'use strict';

  const TREE_TIMEOUT_MS = 8000;

  const { fetchJson, callIfDefined, setReloadBusy } = window.OmbrelPage;

  // ---- Text helpers ----

  // The display form of a name: one leading run of digits and an underscore
  // dropped ('03_Gita' -> 'Gita'; '03-Gita' and 'Gita_2' stay).
  function stripPrefix(name) {
    return String(name == null ? '' : name).replace(/^[0-9]+_/, '');
  }

  // ---- Requests ----

  // GET /api/tree; fails after TREE_TIMEOUT_MS, on a network failure or a
  // reply that is not JSON.
  function fetchTree() {
    return fetchJson(API_BASE + '/api/tree', {}, TREE_TIMEOUT_MS);
  }

  function fetchChildren(path) {
    return fetchJson(API_BASE + '/api/tree/children?path=' + encodeURIComponent(path));
  }

  // ---- Finding nodes ----

  function treeContainer() {
    return document.getElementById('treeContainer');
  }

  function findFolderNode(path) {
    return treeContainer().querySelector('.tree-node[data-path="' + CSS.escape(String(path)) + '"]');
  }

  function findDocNode(id) {
    return treeContainer().querySelector('.tree-node[data-docid="' + CSS.escape(String(id)) + '"]');
  }

  function nodeRow(node) {
    return node.firstElementChild;
  }

  function nodeChildren(node) {
    const last = node.lastElementChild;
    return last && last.classList.contains('tree-node-children') ? last : null;
  }

  function nodeArrow(node) {
    return nodeRow(node).firstElementChild;
  }

  // ---- Levels ----
  //
  // A document row is always ROW_HEIGHT high, so a block of n rows is n rows
  // high whether it is drawn or skipped, and the view's offsets are exact.

  const DOC_BLOCK = 100;
  const ROW_HEIGHT = 24;

  function isDocBlock(element) {
    return element.classList.contains('tree-doc-block');
  }

  // The nodes of the level `container` shows, in listing order.
  function levelNodes(container) {
    const nodes = [];
    for (let unit = container.firstElementChild; unit; unit = unit.nextElementSibling) {
      if (isDocBlock(unit)) {
        for (let node = unit.firstElementChild; node; node = node.nextElementSibling) nodes.push(node);
      } else if (unit.classList.contains('tree-node')) {
        nodes.push(unit);
      }
    }
    return nodes;
  }

  // The node after `node` in its level, or null.
  function nextInLevel(node) {
    let next = node.nextElementSibling;
    if (!next && isDocBlock(node.parentElement)) next = node.parentElement.nextElementSibling;
    if (next && isDocBlock(next)) next = next.firstElementChild;
    return next && next.classList.contains('tree-node') ? next : null;
  }

  // The direct child of a level's container that holds `node`.
  function unitOf(node) {
    return isDocBlock(node.parentElement) ? node.parentElement : node;
  }

  function makeDocBlock(count) {
    const block = document.createElement('div');
    block.className = 'tree-doc-block';
    block.style.containIntrinsicSize = 'auto ' + count * ROW_HEIGHT + 'px';
    return block;
  }

  // `nodes` in one fragment, in order: folder nodes as they are, each run of
  // document nodes in blocks of up to DOC_BLOCK.
  function assembleLevel(nodes) {
    const fragment = document.createDocumentFragment();
    let i = 0;
    while (i < nodes.length) {
      if (isFolderNode(nodes[i])) {
        fragment.appendChild(nodes[i++]);
        continue;
      }
      let end = i;
      while (end < nodes.length && end - i < DOC_BLOCK && !isFolderNode(nodes[end])) end++;
      const block = makeDocBlock(end - i);
      while (i < end) block.appendChild(nodes[i++]);
      fragment.appendChild(block);
    }
    return fragment;
  }

  // ---- Building nodes ----
  //
  // A level of many thousand nodes must appear at once: every node is a clone
  // of one of two prepared nodes, filled in with its own text and keys, and
  // one set of listeners on the tree area serves every row (see wireRows).
  // The listing item of each node is kept beside it in `itemOfNode`.

  const itemOfNode = new WeakMap();

  const FOLDER_BUTTONS = [
    ['✎', 'Rename folder', 'edit-btn', 'rename'],
    ['+', 'Import files into this folder', 'edit-btn', 'import'],
    ['📁+', 'New subfolder', 'edit-btn', 'subfolder'],
    ['🏷', 'Edit folder metadata…', 'tree-meta-btn', 'metadata'],
  ];
  const DOC_BUTTONS = [
    ['✎', 'Rename document', 'edit-btn', 'rename'],
    ['✏', 'Edit document', 'edit-btn', 'edit'],
    ['🏷', 'Edit metadata…', 'tree-meta-btn', 'metadata'],
  ];

  // A node with its row: arrow, checkbox and label; the row's buttons follow
  // them once wanted (ensureRowButtons). Rows can be dragged; the tree
  // actions decide what a drag does.
  function prepareNode(folder, arrowClass, arrowText) {
    const node = document.createElement('div');
    node.className = 'tree-node';
    const row = document.createElement('div');
    row.className = 'tree-node-content';
    row.draggable = true;
    const arrow = document.createElement('span');
    arrow.className = arrowClass;
    arrow.textContent = arrowText;
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.className = 'tree-checkbox';
    const label = document.createElement('span');
    label.className = 'tree-label';
    label.tabIndex = 0;
    label.setAttribute('role', 'button');
    if (folder) {
      // The arrow does what the folder's label does; the label is the Tab
      // stop, the arrow takes the focus when clicked and hears the same keys.
      arrow.tabIndex = -1;
      arrow.setAttribute('role', 'button');
      arrow.setAttribute('aria-expanded', 'false');
      label.setAttribute('aria-expanded', 'false');
    }
    row.append(arrow, box, label);
    node.appendChild(row);
    return node;
  }

  function prepareButtons(buttons) {
    const holder = document.createElement('span');
    holder.className = 'tree-row-actions';
    for (const [text, title, className, action] of buttons) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'tree-row-btn ' + className;
      b.textContent = text;
      b.title = title;
      b.dataset.action = action;
      holder.appendChild(b);
    }
    return holder;
  }

  let folderButtons = null;
  let docButtons = null;

  // The row buttons are shown only under the pointer or with the focus in
  // the row, so a row gets them the first time either comes to it: a level of
  // thousands of rows is built without them.
  function ensureRowButtons(node) {
    const row = node.firstElementChild;
    if (row.lastElementChild.classList.contains('tree-row-actions')) return;
    if (isFolderNode(node)) {
      if (!folderButtons) folderButtons = prepareButtons(FOLDER_BUTTONS);
      row.appendChild(folderButtons.cloneNode(true));
    } else {
      if (!docButtons) docButtons = prepareButtons(DOC_BUTTONS);
      row.appendChild(docButtons.cloneNode(true));
    }
  }

  let folderPrototype = null;
  let docPrototype = null;

  // The parts of a node's row, in their fixed order.
  function rowParts(node) {
    const arrow = node.firstElementChild.firstElementChild;
    const box = arrow.nextElementSibling;
    return { arrow, box, label: box.nextElementSibling };
  }

  // Draws a folder's row open or closed: its arrow, and the state that
  // assistive tools read from the arrow and the label.
  function showOpen(node, open) {
    const { arrow, label } = rowParts(node);
    arrow.textContent = open ? '▼' : '▶';
    const expanded = open ? 'true' : 'false';
    arrow.setAttribute('aria-expanded', expanded);
    if (label.classList.contains('tree-label')) label.setAttribute('aria-expanded', expanded);
  }

  function metadataModule() {
    return window._metadataModule || window.OmbrelMetadata || null;
  }

  function buildFolderNode(item) {
    if (!folderPrototype) folderPrototype = prepareNode(true, 'tree-arrow', '▶');
    const path = item.path;
    const node = folderPrototype.cloneNode(true);
    node.setAttribute('data-path', path);
    itemOfNode.set(node, item);
    const open = state.expandedNodes.has(path);
    const hasChildren = item.has_children !== false;
    const { arrow, box, label } = rowParts(node);
    if (!hasChildren) arrow.classList.add('no-arrow');
    if (open) showOpen(node, true);
    box.checked = state.checkedFolders.has(path);
    label.textContent = '📁 ' + stripPrefix(item.name);
    label.title = path;
    if (hasChildren) node.appendChild(makeChildrenContainer(open));
    return node;
  }

  function docLabel(item) {
    return '📄 ' + stripPrefix(item.title);
  }

  function docTooltip(item) {
    return item.rel_path == null ? '' : item.rel_path;
  }

  // A level may hold tens of thousands of documents: a clone's row is
  // written through its fixed shape (it ends with its label until its
  // buttons come), and its box only when it is ticked.
  function buildDocNode(item) {
    if (!docPrototype) docPrototype = prepareNode(false, 'tree-arrow placeholder', '');
    const node = docPrototype.cloneNode(true);
    node.setAttribute('data-docid', item.id);
    itemOfNode.set(node, item);
    const label = node.firstChild.lastChild;
    label.append(docLabel(item));
    label.setAttribute('title', docTooltip(item));
    if (state.checkedDocs.has(item.id)) label.previousSibling.checked = true;
    return node;
  }

  // Whether `node` is the document node of `item` as a level renders it:
  // a row left as built (no rename under way), which a reload may keep.
  function isDocNodeOf(node, item) {
    return item.type === 'doc' && node.dataset.docid === String(item.id)
      && rowParts(node).label.classList.contains('tree-label');
  }

  // Brings a kept document node up to its item of a newer listing; its box
  // is set with every other (updateAllCheckboxes).
  function refillDocNode(node, item) {
    itemOfNode.set(node, item);
    const { label } = rowParts(node);
    const text = docLabel(item);
    if (label.textContent !== text) label.textContent = text;
    const tip = docTooltip(item);
    if (label.title !== tip) label.title = tip;
  }

  function makeChildrenContainer(open) {
    const container = document.createElement('div');
    container.className = 'tree-node-children' + (open ? ' expanded' : '');
    return container;
  }

  // The nodes of `items`.
  function buildNodes(items) {
    const nodes = [];
    for (const item of items) {
      if (item.type === 'folder') nodes.push(buildFolderNode(item));
      else if (item.type === 'doc') nodes.push(buildDocNode(item));
    }
    return nodes;
  }

  // Builds the nodes of one level apart and inserts them in one step.
  function renderLevel(container, items) {
    container.appendChild(assembleLevel(buildNodes(items || [])));
  }

  // Renders a newer listing of the level `container` shows. The document
  // nodes at both ends that stand for the same documents are kept with their
  // text brought up to date; what lies between is replaced by nodes built
  // apart. Only the blocks that held the replaced nodes, or border on where
  // new ones go, are assembled anew (their kept nodes moving into the new
  // blocks), so a reload of thousands of documents after a change to a few
  // of them builds and lays out only those. Folder nodes are always built
  // anew, closed or open as remembered, with empty containers for the caller
  // to load.
  function rerenderLevel(container, items) {
    const old = levelNodes(container);
    const most = Math.min(old.length, items.length);
    let head = 0;
    while (head < most && isDocNodeOf(old[head], items[head])) head++;
    let tail = 0;
    while (head + tail < most && isDocNodeOf(old[old.length - 1 - tail], items[items.length - 1 - tail])) tail++;
    for (let i = 0; i < head; i++) refillDocNode(old[i], items[i]);
    for (let j = 1; j <= tail; j++) refillDocNode(old[old.length - j], items[items.length - j]);
    const oldEnd = old.length - tail;
    const built = buildNodes(items.slice(head, items.length - tail));
    if (head === oldEnd && built.length === 0) return;
    if (old.length === 0) {
      container.appendChild(assembleLevel(built));
      return;
    }
    // The units from the one holding the node before the change (or its
    // first node) to the one holding the node after it (or its last node).
    const first = unitOf(old[Math.max(head - 1, 0)]);
    const last = unitOf(old[Math.min(oldEnd, old.length - 1)]);
    let from = head;
    while (from > 0 && unitOf(old[from - 1]) === first) from--;
    let to = oldEnd;
    while (to < old.length && unitOf(old[to]) === last) to++;
    const focused = document.activeElement;
    const nodes = old.slice(from, head).concat(built, old.slice(oldEnd, to));
    const after = last.nextSibling;
    const gone = document.createRange();
    gone.setStartBefore(first);
    gone.setEndAfter(last);
    gone.deleteContents();
    container.insertBefore(assembleLevel(nodes), after);
    // A kept row that had the focus keeps it, though it moved.
    if (focused && focused !== document.activeElement && container.contains(focused)) {
      focused.focus({ preventScroll: true });
    }
  }

  // ---- Row events ----

  function isFolderNode(node) {
    return node.dataset.path !== undefined;
  }

  function runRowButton(node, action) {
    const item = itemOfNode.get(node);
    const meta = metadataModule();
    if (isFolderNode(node)) {
      const path = node.dataset.path;
      if (action === 'rename') callIfDefined('startInlineRename', node, true);
      else if (action === 'import') callIfDefined('importFilesToFolder', path);
      else if (action === 'subfolder') callIfDefined('createFolder', path);
      else if (action === 'metadata' && meta && typeof meta.openFolderMetadataModal === 'function') {
        meta.openFolderMetadataModal(path);
      }
      return;
    }
    const id = item ? item.id : Number(node.dataset.docid);
    if (action === 'rename') callIfDefined('startInlineRename', node, false);
    else if (action === 'edit') callIfDefined('openDocument', id, true);
    else if (action === 'metadata' && meta && typeof meta.openDocMetadataModal === 'function') {
      meta.openDocMetadataModal(id, item ? item.title : undefined);
    }
  }

  // The tree node whose row holds `target`, or null.
  function rowNodeOf(target) {
    const row = target && target.closest ? target.closest('.tree-node-content') : null;
    return row && treeContainer().contains(row) ? row.parentElement : null;
  }

  // A click on an arrow, a label, a checkbox or a row button does its work
  // here and goes no further.
  function onRowClick(e) {
    const node = rowNodeOf(e.target);
    if (!node) return;
    const part = e.target.closest('.tree-checkbox, .tree-row-btn, .tree-arrow, .tree-label');
    if (!part) return;
    if (part.classList.contains('tree-checkbox')) {
      e.stopPropagation();
    } else if (part.classList.contains('tree-row-btn')) {
      e.stopPropagation();
      runRowButton(node, part.dataset.action);
    } else if (isFolderNode(node)) {
      e.stopPropagation();
      toggleNode(node.dataset.path);
    } else if (part.classList.contains('tree-label')) {
      e.stopPropagation();
      const item = itemOfNode.get(node);
      callIfDefined('openDocument', item ? item.id : Number(node.dataset.docid));
    }
  }

  function onRowChange(e) {
    const box = e.target;
    if (!box.classList || !box.classList.contains('tree-checkbox')) return;
    const node = rowNodeOf(box);
    if (!node) return;
    const item = itemOfNode.get(node);
    if (isFolderNode(node)) {
      const path = node.dataset.path;
      toggleFolderCheck(state.folderMap.get(path) || item || { path }, box.checked);
    } else {
      toggleDocCheck(item ? item.id : Number(node.dataset.docid), box.checked);
    }
  }

  // Enter and Space on a label or an arrow do what a click does (see
  // wireRows); ArrowRight opens a closed folder and ArrowLeft closes an open
  // one.
  function onRowKey(e) {
    if (e.key !== 'ArrowRight' && e.key !== 'ArrowLeft') return;
    if (e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
    const target = e.target;
    if (!target.classList || !(target.classList.contains('tree-label') || target.classList.contains('tree-arrow'))) return;
    const node = rowNodeOf(target);
    if (!node || !isFolderNode(node)) return;
    e.preventDefault();
    const open = state.expandedNodes.has(node.dataset.path);
    if ((e.key === 'ArrowRight') !== open) toggleNode(node.dataset.path);
  }

  function onRowVisit(e) {
    const node = rowNodeOf(e.target);
    if (node) ensureRowButtons(node);
  }

  function wireRows() {
    const tree = treeContainer();
    tree.addEventListener('click', onRowClick);
    tree.addEventListener('change', onRowChange);
    tree.addEventListener('mouseover', onRowVisit);
    tree.addEventListener('focusin', onRowVisit);
    tree.addEventListener('keydown', onRowKey);
    window.OmbrelPage.keyActivates(tree, '.tree-label, .tree-arrow');
  }

  // ---- Rendering and loading ----

  function renderTree(listing) {
    const container = treeContainer();
    container.replaceChildren();
    state.folderMap = new Map();
    const items = (listing && listing.items) || [];
    for (const item of items) {
      if (item.type === 'folder') state.folderMap.set(item.path, item);
    }
    renderLevel(container, items);
    updateAllCheckboxes();
  }

  async function populateChildren(container, folderItem) {
    if (container.dataset.populated) return;
    container.dataset.populated = '1';
    const loading = document.createElement('div');
    loading.className = 'tree-loading';
    loading.textContent = 'Loading…';
    container.appendChild(loading);
    try {
      const items = await fetchLevel(folderItem.path);
      keepLevel(folderItem, items);
      loading.remove();
      renderLevel(container, items);
      levelShown(folderItem);
    } catch (e) {
      showLoadFailed(loading);
    }
  }

  // The folder and document items of a folder's listing.
  async function fetchLevel(path) {
    const listing = await fetchChildren(path);
    return ((listing && listing.items) || []).filter((i) => i.type === 'folder' || i.type === 'doc');
  }

  // Keeps a folder's listed items as its loaded children.
  function keepLevel(folderItem, items) {
    folderItem.child_folders = items.filter((i) => i.type === 'folder');
    folderItem.docs = items.filter((i) => i.type === 'doc');
    for (const child of folderItem.child_folders) state.folderMap.set(child.path, child);
  }

  // A level just rendered: a ticked folder ticks what it now holds, and new
  // document nodes can change the partly-ticked state of the folders above.
  function levelShown(folderItem) {
    if (state.checkedFolders.has(folderItem.path)) cascadeFolderCheck(folderItem, true);
    updateAllCheckboxes();
  }

  function showLoadFailed(line) {
    line.className = 'tree-load-failed';
    line.textContent = 'Failed to load';
  }

  // Whether a children container shows its whole loaded level (no loading
  // or failure line).
  function showsLoadedLevel(container) {
    return !!container.dataset.populated && !container.querySelector(':scope > .tree-loading, :scope > .tree-load-failed');
  }

  // The latest reload asked for each container reloaded in place; a reply to
  // an earlier one is dropped.
  const latestReload = new WeakMap();

  // Reloads a loaded level where it stands: its rows stay until the new
  // listing is there, and those that still fit it are kept (rerenderLevel).
  async function reloadInPlace(container, folderItem) {
    const ask = {};
    latestReload.set(container, ask);
    let items;
    try {
      items = await fetchLevel(folderItem.path);
    } catch (e) {
      if (latestReload.get(container) !== ask) return;
      const line = document.createElement('div');
      showLoadFailed(line);
      container.replaceChildren(line);
      return;
    }
    if (latestReload.get(container) !== ask) return;
    keepLevel(folderItem, items);
    rerenderLevel(container, items);
    levelShown(folderItem);
  }

  function folderItemFor(path) {
    return state.folderMap.get(path) || { path: path };
  }

  // Loads the open folders remembered below `prefix` (all of them when it is
  // null), shallowest first, each after its parent's level is in the page.
  async function reopenRemembered(prefix) {
    const depth = (p) => p.split('/').length;
    const paths = [...state.expandedNodes]
      .filter((p) => prefix == null || p.startsWith(prefix + '/'))
      .sort((a, b) => depth(a) - depth(b));
    for (const path of paths) {
      const node = findFolderNode(path);
      if (!node) continue;
      let container = nodeChildren(node);
      if (!container) {
        container = makeChildrenContainer(true);
        node.appendChild(container);
      }
      container.classList.add('expanded');
      nodeArrow(node).classList.remove('no-arrow');
      showOpen(node, true);
      await populateChildren(container, folderItemFor(path));
    }
  }

  async function toggleNode(path) {
    const opening = !state.expandedNodes.has(path);
    if (opening) state.expandedNodes.add(path);
    else state.expandedNodes.delete(path);

    const node = findFolderNode(path);
    if (!node) return;
    let container = nodeChildren(node);
    const arrow = nodeArrow(node);
    if (opening && !container) {
      container = makeChildrenContainer(false);
      node.appendChild(container);
      arrow.classList.remove('no-arrow');
    }
    showOpen(node, opening);
    if (!container) return;
    if (opening && !container.dataset.populated) {
      await populateChildren(container, folderItemFor(path));
      // Folders below that were remembered as open are drawn open: load them.
      await reopenRemembered(path);
    }
    container.classList.toggle('expanded', state.expandedNodes.has(path));
  }

  // ---- Ticks ----

  function cascadeFolderCheck(folderItem, checked) {
    for (const doc of folderItem.docs || []) {
      if (checked) state.checkedDocs.add(doc.id);
      else state.checkedDocs.delete(doc.id);
    }
    for (const child of folderItem.child_folders || []) {
      if (checked) state.checkedFolders.add(child.path);
      else state.checkedFolders.delete(child.path);
      cascadeFolderCheck(state.folderMap.get(child.path) || child, checked);
    }
  }

  function toggleFolderCheck(folderItem, checked) {
    if (checked) state.checkedFolders.add(folderItem.path);
    else state.checkedFolders.delete(folderItem.path);
    cascadeFolderCheck(folderItem, checked);
    updateAllCheckboxes();
  }

  function toggleDocCheck(id, checked) {
    if (checked) state.checkedDocs.add(id);
    else state.checkedDocs.delete(id);
    updateAllCheckboxes();
  }

  function setActionEnabled(id, enabled) {
    const item = document.getElementById(id);
    if (!item) return;
    item.disabled = !enabled;
    item.classList.toggle('disabled', !enabled);
  }

  // The id of a document node.
  function docIdOf(node) {
    const item = itemOfNode.get(node);
    return item ? item.id : Number(node.dataset.docid);
  }

  // Sets the boxes of the nodes in `container` and of every node below it;
  // returns how many document nodes it holds at any depth and how many of
  // them are ticked. One walk over the nodes, writing only what changes.
  function updateLevelBoxes(container) {
    let total = 0;
    let ticked = 0;
    for (const node of levelNodes(container)) {
      const box = rowParts(node).box;
      if (isFolderNode(node)) {
        const on = state.checkedFolders.has(node.dataset.path);
        const children = nodeChildren(node);
        const below = children ? updateLevelBoxes(children) : { total: 0, ticked: 0 };
        const partly = below.total > 0 && below.ticked > 0 && below.ticked < below.total;
        if (box.checked !== on) box.checked = on;
        if (box.indeterminate !== partly) box.indeterminate = partly;
        total += below.total;
        ticked += below.ticked;
      } else {
        const on = state.checkedDocs.has(docIdOf(node));
        if (box.checked !== on) box.checked = on;
        total += 1;
        if (on) ticked += 1;
      }
    }
    return { total, ticked };
  }

  function updateAllCheckboxes() {
    updateLevelBoxes(treeContainer());
    const anything = state.checkedFolders.size > 0 || state.checkedDocs.size > 0;
    setActionEnabled('actionDelete', anything);
    setActionEnabled('actionCategorize', anything);
    setActionEnabled('actionSortAI', state.checkedFolders.size > 0);
  }

  // ---- Reloads ----

  // Puts the tree area back at the offset it had before a reload. Setting the
  // offset lays out the new rows at once; at the top there is nothing to put
  // back, and the rows are laid out once, with the next frame.
  function restoreScroll(container, top) {
    if (top > 0 && container.scrollTop !== top) container.scrollTop = top;
  }

  let treeReloading = false;

  async function refreshTree() {
    const container = treeContainer();
    const scroll = container.scrollTop;
    treeReloading = true;
    setReloadBusy(true);
    container.textContent = 'Loading tree…';
    try {
      state.tree = await fetchTree();
      renderTree(state.tree);
      await reopenRemembered(null);
      restoreScroll(container, scroll);
    } catch (e) {
      container.textContent = 'Failed to load. Click reload to retry.';
    } finally {
      treeReloading = false;
      setReloadBusy(false);
    }
  }

  async function refreshParentChildren(path) {
    const node = findFolderNode(path);
    const container = node && nodeChildren(node);
    if (!container) return refreshTree();
    const tree = treeContainer();
    const scroll = tree.scrollTop;
    if (showsLoadedLevel(container)) {
      await reloadInPlace(container, folderItemFor(path));
    } else {
      // A level still loading or failed: an empty container in place of the
      // old one, open or closed as it was; a reply still due for the old one
      // fills it apart from the page.
      const fresh = makeChildrenContainer(container.classList.contains('expanded'));
      container.replaceWith(fresh);
      await populateChildren(fresh, folderItemFor(path));
    }
    await reopenRemembered(path);
    restoreScroll(tree, scroll);
  }

  function resetTree() {
    state.checkedFolders.clear();
    state.checkedDocs.clear();
    state.expandedNodes.clear();
    if (state.tree) renderTree(state.tree);
    else updateAllCheckboxes();
  }

  // ---- Reveal ----

  function scrollTreeTo(element, where) {
    const container = treeContainer();
    const offset = element.getBoundingClientRect().top - container.getBoundingClientRect().top + container.scrollTop;
    const top = where === 'middle'
      ? offset - (container.clientHeight - element.offsetHeight) / 2
      : offset;
    container.scrollTo({ top: Math.max(0, top), behavior: 'smooth' });
  }

  async function expandToFolder(path, flash) {
    const segments = String(path).split('/');
    for (let i = 1; i <= segments.length; i++) {
      const prefix = segments.slice(0, i).join('/');
      if (!state.expandedNodes.has(prefix)) await toggleNode(prefix);
    }
    const node = findFolderNode(path);
    if (!node) return;
    const row = nodeRow(node);
    scrollTreeTo(row, 'top');
    if (flash) {
      row.classList.remove('active-folder');
      void row.offsetWidth;  // restart the animation
      row.classList.add('active-folder');
    }
  }

  async function highlightDocInTree(doc) {
    treeContainer().querySelectorAll('.tree-node-content.active-doc').forEach((r) => r.classList.remove('active-doc'));
    if (!doc) return;
    if (doc.folder_path) await expandToFolder(doc.folder_path, false);
    const node = findDocNode(doc.id);
    if (!node) return;
    nodeRow(node).classList.add('active-doc');
    scrollTreeTo(node, 'middle');
  }

  // A clickable path: folder segments reveal their folder (with the flash), the
  // last segment reveals the document when its record is given.
  function buildBreadcrumb(relPath, doc) {
    const crumb = document.createElement('span');
    crumb.className = 'breadcrumb';
    const segments = String(relPath == null ? '' : relPath).split('/');
    const last = segments.pop();
    const link = (text, onClick) => {
      const a = document.createElement('a');
      a.className = 'breadcrumb-link';
      a.textContent = text;
      a.addEventListener('click', (e) => { e.preventDefault(); e.stopPropagation(); onClick(); });
      return a;
    };
    const separator = () => {
      const s = document.createElement('span');
      s.className = 'breadcrumb-sep';
      s.textContent = ' » ';
      return s;
    };
    segments.forEach((segment, i) => {
      if (i > 0) crumb.appendChild(separator());
      const folderPath = segments.slice(0, i + 1).join('/');
      crumb.appendChild(link(stripPrefix(segment), () => expandToFolder(folderPath, true)));
    });
    if (segments.length > 0) crumb.appendChild(separator());
    if (doc) {
      crumb.appendChild(link(stripPrefix(last), () => highlightDocInTree(doc)));
    } else {
      const span = document.createElement('span');
      span.textContent = stripPrefix(last);
      crumb.appendChild(span);
    }
    return crumb;
  }

  // ---- Header buttons and the Actions menu ----

  function wireTree() {
    document.getElementById('reloadTreeBtn').addEventListener('click', () => {
      if (treeReloading || document.getElementById('reloadTreeBtn').classList.contains('spinning')) return;
      refreshTree();
    });
    document.getElementById('resetTreeBtn').addEventListener('click', resetTree);
    document.getElementById('newRootFolderBtn').addEventListener('click', () => callIfDefined('createFolder', null));
    const dropdown = document.getElementById('actionsDropdown');
    document.getElementById('actionsBtn').addEventListener('click', (e) => {
      e.stopPropagation();
      dropdown.classList.toggle('open');
    });
    document.addEventListener('click', () => dropdown.classList.remove('open'));
    const actions = [
      ['actionDelete', 'deleteSelectedItems'],
      ['actionCategorize', 'categorizeSelectedItems'],
      ['actionSortAI', 'openSortChildrenDialog'],
    ];
    for (const [id, handler] of actions) {
      document.getElementById(id).addEventListener('click', () => {
        dropdown.classList.remove('open');
        callIfDefined(handler);
      });
    }
  }

  Object.assign(window, {
    fetchTree, renderTree, populateChildren, toggleNode, toggleFolderCheck, toggleDocCheck,
    updateAllCheckboxes, refreshTree, refreshParentChildren, expandToFolder, highlightDocInTree,
    buildBreadcrumb, stripPrefix, resetTree, findFolderNode, findDocNode,
  });
  // For the tree's drag script: the node after another in its level.
  window.OmbrelTreeLevel = Object.freeze({ nextInLevel });

  wireRows();
  wireTree();
})();

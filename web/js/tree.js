// Library tree pane: lazily loaded folders and documents, ticks, reveal,
// breadcrumbs and reloads. Nodes are `.tree-node` elements carrying
// `data-path` (folder) or `data-docid` (document); each one's first child is
// its `.tree-node-content` row, a folder's second child its
// `.tree-node-children` container, loaded once ("populated") per render.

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
    return nodeRow(node).querySelector('.tree-arrow');
  }

  // ---- Building nodes ----

  function rowButton(text, title, className, onClick) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'tree-row-btn ' + className;
    b.textContent = text;
    b.title = title;
    b.addEventListener('click', (e) => { e.stopPropagation(); onClick(); });
    return b;
  }

  function metadataModule() {
    return window._metadataModule || window.OmbrelMetadata || null;
  }

  function buildFolderNode(item) {
    const path = item.path;
    const node = document.createElement('div');
    node.className = 'tree-node';
    node.dataset.path = path;

    const row = document.createElement('div');
    row.className = 'tree-node-content';
    const open = state.expandedNodes.has(path);
    const hasChildren = item.has_children !== false;

    const arrow = document.createElement('span');
    arrow.className = 'tree-arrow' + (hasChildren ? '' : ' no-arrow');
    arrow.textContent = open ? '▼' : '▶';
    arrow.addEventListener('click', (e) => { e.stopPropagation(); toggleNode(path); });

    const box = document.createElement('input');
    box.type = 'checkbox';
    box.className = 'tree-checkbox';
    box.checked = state.checkedFolders.has(path);
    box.addEventListener('click', (e) => e.stopPropagation());
    box.addEventListener('change', () => toggleFolderCheck(state.folderMap.get(path) || item, box.checked));

    const label = document.createElement('span');
    label.className = 'tree-label';
    label.textContent = '📁 ' + stripPrefix(item.name);
    label.title = path;
    label.addEventListener('click', (e) => { e.stopPropagation(); toggleNode(path); });

    const actions = document.createElement('span');
    actions.className = 'tree-row-actions';
    actions.append(
      rowButton('✎', 'Rename folder', 'edit-btn', () => callIfDefined('startInlineRename', node, true)),
      rowButton('+', 'Import files into this folder', 'edit-btn', () => callIfDefined('importFilesToFolder', path)),
      rowButton('📁+', 'New subfolder', 'edit-btn', () => callIfDefined('createFolder', path)),
      rowButton('🏷', 'Edit folder metadata…', 'tree-meta-btn', () => {
        const meta = metadataModule();
        if (meta && typeof meta.openFolderMetadataModal === 'function') meta.openFolderMetadataModal(path);
      }));

    row.append(arrow, box, label, actions);
    node.appendChild(row);
    if (hasChildren) node.appendChild(makeChildrenContainer(open));
    return node;
  }

  function buildDocNode(item) {
    const node = document.createElement('div');
    node.className = 'tree-node';
    node.dataset.docid = String(item.id);

    const row = document.createElement('div');
    row.className = 'tree-node-content';

    const arrow = document.createElement('span');
    arrow.className = 'tree-arrow placeholder';
    arrow.textContent = '▶';

    const box = document.createElement('input');
    box.type = 'checkbox';
    box.className = 'tree-checkbox';
    box.checked = state.checkedDocs.has(item.id);
    box.addEventListener('click', (e) => e.stopPropagation());
    box.addEventListener('change', () => toggleDocCheck(item.id, box.checked));

    const label = document.createElement('span');
    label.className = 'tree-label';
    label.textContent = '📄 ' + stripPrefix(item.title);
    label.title = item.rel_path == null ? '' : item.rel_path;
    label.addEventListener('click', (e) => { e.stopPropagation(); callIfDefined('openDocument', item.id); });

    const actions = document.createElement('span');
    actions.className = 'tree-row-actions';
    actions.append(
      rowButton('✎', 'Rename document', 'edit-btn', () => callIfDefined('startInlineRename', node, false)),
      rowButton('✏', 'Edit document', 'edit-btn', () => callIfDefined('openDocument', item.id, true)),
      rowButton('🏷', 'Edit metadata…', 'tree-meta-btn', () => {
        const meta = metadataModule();
        if (meta && typeof meta.openDocMetadataModal === 'function') meta.openDocMetadataModal(item.id, item.title);
      }));

    row.append(arrow, box, label, actions);
    node.appendChild(row);
    return node;
  }

  function makeChildrenContainer(open) {
    const container = document.createElement('div');
    container.className = 'tree-node-children' + (open ? ' expanded' : '');
    return container;
  }

  // Builds the nodes of one level apart and inserts them in one step.
  function renderLevel(container, items) {
    const fragment = document.createDocumentFragment();
    for (const item of items || []) {
      if (item.type === 'folder') fragment.appendChild(buildFolderNode(item));
      else if (item.type === 'doc') fragment.appendChild(buildDocNode(item));
    }
    container.appendChild(fragment);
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
      const listing = await fetchChildren(folderItem.path);
      const items = (listing && listing.items) || [];
      folderItem.child_folders = items.filter((i) => i.type === 'folder');
      folderItem.docs = items.filter((i) => i.type === 'doc');
      for (const child of folderItem.child_folders) state.folderMap.set(child.path, child);
      loading.remove();
      renderLevel(container, items);
      if (state.checkedFolders.has(folderItem.path)) cascadeFolderCheck(folderItem, true);
      // New document nodes can change the partly-ticked state of the folders above.
      updateAllCheckboxes();
    } catch (e) {
      loading.className = 'tree-load-failed';
      loading.textContent = 'Failed to load';
    }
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
      const arrow = nodeArrow(node);
      arrow.classList.remove('no-arrow');
      arrow.textContent = '▼';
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
    arrow.textContent = opening ? '▼' : '▶';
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

  function updateAllCheckboxes() {
    const container = treeContainer();
    container.querySelectorAll('.tree-node[data-docid]').forEach((node) => {
      const box = nodeRow(node).querySelector('.tree-checkbox');
      if (box) box.checked = state.checkedDocs.has(Number(node.dataset.docid));
    });
    container.querySelectorAll('.tree-node[data-path]').forEach((node) => {
      const box = nodeRow(node).querySelector('.tree-checkbox');
      if (!box) return;
      box.checked = state.checkedFolders.has(node.dataset.path);
      const children = nodeChildren(node);
      let total = 0;
      let ticked = 0;
      if (children) {
        children.querySelectorAll('.tree-node[data-docid]').forEach((doc) => {
          total += 1;
          if (state.checkedDocs.has(Number(doc.dataset.docid))) ticked += 1;
        });
      }
      box.indeterminate = total > 0 && ticked > 0 && ticked < total;
    });
    const anything = state.checkedFolders.size > 0 || state.checkedDocs.size > 0;
    setActionEnabled('actionDelete', anything);
    setActionEnabled('actionCategorize', anything);
    setActionEnabled('actionSortAI', state.checkedFolders.size > 0);
  }

  // ---- Reloads ----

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
      container.scrollTop = scroll;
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
    container.replaceChildren();
    delete container.dataset.populated;
    await populateChildren(container, folderItemFor(path));
    await reopenRemembered(path);
    tree.scrollTop = scroll;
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

  wireTree();
})();

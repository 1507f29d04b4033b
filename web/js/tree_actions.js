// Shared ground of the library tree's editing actions, all of them for edit
// mode only: requests to the service and the level an item sits in. The
// actions themselves are in tree_delete.js (deleting ticked items and the
// document view's delete), tree_categorize.js (source authority),
// tree_sort_dialog.js (the order dialog), tree_rename.js (inline renames and
// new folders) and tree_drag.js (reordering and moving by dragging rows).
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

  // Helpers the tree's editing scripts share; not reached from outside the page.
  window.OmbrelTreeEdit = Object.freeze({
    send, detailOf, sendOk, messageOf, isEditMode, treeContainer, parentOf, levelOfNode, levelOf,
    reloadLevel, folderName, nodeId, nodeType,
  });
})();

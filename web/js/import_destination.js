// Import dialog, destination: the library tree's folders, one level loaded
// at a time, from which the import's destination is picked. The root row
// stands for the top level of the library.
//
// Adds toggleDestTree to OmbrelImport. Window-level names: loadDestChildren,
// setDestSelected.
(function () {
  'use strict';

  const { ROOT_LABEL, dialog, $, make } = window.OmbrelImport;

  function displayName(name) { return String(name == null ? '' : name).replace(/^\d+_/, ''); }

  function toggleDestTree() {
    const tree = $('importDestTree');
    const chevron = document.querySelector('#importDestDisplay .import-dest-chevron');
    tree.hidden = !tree.hidden;
    chevron.classList.toggle('open', !tree.hidden);
    if (!tree.hidden && !dialog.treeLoaded) {
      dialog.treeLoaded = true;
      const rootRow = destRow({ path: '', name: ROOT_LABEL, has_children: false }, 0, true);
      tree.replaceChildren(rootRow);
      const level = make('div', 'import-dest-children');
      tree.appendChild(level);
      loadDestChildren(null, level, 0);
    }
  }

  function destRow(folder, depth, isRoot) {
    const row = make('div', 'import-dest-row');
    row.dataset.path = folder.path;
    row.style.paddingLeft = (depth * 16) + 'px';
    const toggle = make('button', 'import-dest-toggle', isRoot || folder.has_children === false ? '' : '▶');
    toggle.type = 'button';
    toggle.disabled = isRoot || folder.has_children === false;
    const name = make('span', 'import-dest-name', isRoot ? ROOT_LABEL : displayName(folder.name));
    row.append(toggle, name);
    row.addEventListener('click', () => setDestSelected(folder.path, isRoot ? ROOT_LABEL : displayName(folder.name)));
    if (!toggle.disabled) {
      let children = null;
      toggle.addEventListener('click', (e) => {
        e.stopPropagation();
        if (!children) {
          children = make('div', 'import-dest-children');
          row.after(children);
          toggle.textContent = '▼';
          loadDestChildren(folder.path, children, depth + 1);
          return;
        }
        children.hidden = !children.hidden;
        toggle.textContent = children.hidden ? '▶' : '▼';
      });
    }
    return row;
  }

  // Loads one level of folders into `container` (the top level for null).
  async function loadDestChildren(path, container, depth) {
    const note = make('div', 'import-dest-note', 'Loading…');
    note.style.paddingLeft = (depth * 16) + 'px';
    container.replaceChildren(note);
    try {
      const url = path == null
        ? API_BASE + '/api/tree'
        : API_BASE + '/api/tree/children?path=' + encodeURIComponent(path);
      const res = await fetch(url);
      if (!res.ok) throw new Error('HTTP ' + res.status);
      const data = await res.json();
      const folders = ((data && data.items) || []).filter((i) => i.type === 'folder');
      container.replaceChildren();
      if (!folders.length) {
        if (path != null) {
          const none = make('div', 'import-dest-note', 'No subfolders');
          none.style.paddingLeft = (depth * 16) + 'px';
          container.appendChild(none);
        }
        return;
      }
      for (const f of folders) container.appendChild(destRow(f, depth, false));
    } catch (e) {
      note.textContent = 'Failed to load';
    }
  }

  function setDestSelected(path, label) {
    $('importDestPath').value = path == null ? '' : path;
    $('importDestLabel').textContent = label;
    document.querySelectorAll('#importDestTree .import-dest-row').forEach((r) => {
      r.classList.toggle('selected', r.dataset.path === (path == null ? '' : path));
    });
  }

  Object.assign(window.OmbrelImport, { toggleDestTree });
  Object.assign(window, { loadDestChildren, setDestSelected });
})();

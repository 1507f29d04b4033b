// Works tab: the catalogue of all works with three filter dropdowns (author,
// subject, literary type), a summary of the active filters and a sortable
// table. The catalogue is read once, on the tab's first showing; filtering and
// sorting happen in the page. A click on a work reveals its root folder, or its
// first document, in the tree without opening it.

(function () {
  'use strict';

  // The subject groups in the order the dropdown shows them; other groups
  // follow in order of first appearance.
  const GROUP_ORDER = [
    'Kestrane Vaishnavism', 'Vaishnavism', 'Darshana & Philosophy', 'Vedic & Scriptural',
    'Shaiva, Shakta & Tantric', 'Devotional Practice & Lifestyle', 'Language, Literature & Arts',
    'Indian History & Culture', 'General',
  ];
  const COLUMNS = [
    { key: 'title', label: 'Title' },
    { key: 'authors', label: 'Author(s)' },
    { key: 'literary_type', label: 'Literary Type' },
    { key: 'subject', label: 'Subject' },
  ];
  const ALL_LABELS = { author: 'All authors', subject: 'All subjects', litType: 'All literary types' };

  const collator = new Intl.Collator(undefined, { sensitivity: 'base' });

  let catalogue = [];
  const filters = { author: '', subject: '', litType: '' };
  const labels = { author: '', subject: '', litType: '' };
  let sort = { key: 'title', dir: 1 };

  const el = (id) => document.getElementById(id);
  const listArea = () => el('worksListContainer');

  function make(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text != null) node.textContent = text;
    return node;
  }

  function muted(text) {
    return make('div', 'works-muted', text);
  }

  // ---- Filters ----

  function passesAuthor(w) {
    return !filters.author || (w.authors || []).some((a) => String(a.id) === filters.author);
  }
  function passesLitType(w) {
    return !filters.litType || w.literary_type === filters.litType;
  }
  function passesSubject(w) {
    const f = filters.subject;
    if (!f) return true;
    if (f.startsWith('group:')) return w.subject_group === f.slice(6);
    if (f.startsWith('subject:')) return w.subject === f.slice(8);
    return true;
  }

  // Counts of `keyOf(item)` in first-appearance order: [[key, count, first item]].
  function tally(items, keyOf) {
    const map = new Map();
    for (const item of items) {
      const key = keyOf(item);
      if (key == null) continue;
      const entry = map.get(key);
      if (entry) entry[1] += 1;
      else map.set(key, [key, 1, item]);
    }
    return [...map.values()];
  }

  // Largest count first; the stable sort keeps first appearance on ties.
  const byCountDesc = (a, b) => b[1] - a[1];

  // ---- Dropdowns ----

  const DROPDOWNS = {
    author: { box: 'worksAuthorDropdown', btn: 'worksAuthorBtn', label: 'worksAuthorBtnLabel', panel: 'worksAuthorPanel' },
    subject: { box: 'worksSubjectDropdown', btn: 'worksSubjectBtn', label: 'worksSubjectBtnLabel', panel: 'worksSubjectPanel' },
    litType: { box: 'worksLitTypeDropdown', btn: 'worksLitTypeBtn', label: 'worksLitTypeBtnLabel', panel: 'worksLitTypePanel' },
  };

  function item(kind, value, label, text, className) {
    const row = make('div', 'works-dropdown-item' + (className ? ' ' + className : ''), text);
    row.dataset.value = value;
    row.dataset.label = label;
    row.dataset.kind = kind;
    return row;
  }

  function header(text, count) {
    const row = make('div', 'works-dropdown-header');
    row.appendChild(make('span', 'works-dropdown-header-text', text + ' (' + count + ')'));
    row.appendChild(make('span', 'works-dropdown-arrow', '▶'));
    return row;
  }

  function fillPanel(kind, rows) {
    const panel = el(DROPDOWNS[kind].panel);
    const first = item(kind, '', ALL_LABELS[kind], ALL_LABELS[kind]);
    panel.replaceChildren(first, ...rows);
    for (const row of panel.querySelectorAll('.works-dropdown-item')) {
      row.classList.toggle('selected', row.dataset.value === filters[kind]);
    }
  }

  function buildAuthorPanel(works) {
    const counts = new Map();
    for (const w of works) {
      const seen = new Set();
      for (const a of w.authors || []) {
        if (seen.has(a.id)) continue;
        seen.add(a.id);
        const entry = counts.get(a.id);
        if (entry) entry.count += 1;
        else counts.set(a.id, { id: a.id, name: a.name, count: 1 });
      }
    }
    const authors = [...counts.values()].sort((a, b) => b.count - a.count || a.id - b.id);
    fillPanel('author', authors.map((a) =>
      item('author', String(a.id), a.name, a.name + ' (' + a.count + ')')));
  }

  function buildLitTypePanel(works) {
    const typed = works.filter((w) => w.literary_type);
    const categories = tally(typed, (w) => (w.category ? String(w.category).toLowerCase() : 'uncategorized'))
      .sort(byCountDesc);
    const rows = [];
    for (const [category, total] of categories) {
      const inCategory = typed.filter((w) =>
        (w.category ? String(w.category).toLowerCase() : 'uncategorized') === category);
      const head = header(category.charAt(0).toUpperCase() + category.slice(1), total);
      const children = tally(inCategory, (w) => w.literary_type).sort(byCountDesc)
        .map(([type, n]) => item('litType', type, type, type + ' (' + n + ')', 'works-dropdown-child'));
      rows.push(groupOf(head, children));
    }
    fillPanel('litType', rows);
  }

  function buildSubjectPanel(works) {
    const grouped = works.filter((w) => w.subject_group);
    const groups = tally(grouped, (w) => w.subject_group);
    const known = GROUP_ORDER.map((g) => groups.find((e) => e[0] === g)).filter(Boolean);
    const others = groups.filter((e) => !GROUP_ORDER.includes(e[0]));
    const rows = [];
    for (const [group, total] of [...known, ...others]) {
      const inGroup = grouped.filter((w) => w.subject_group === group);
      const head = header(group, total);
      const children = [item('subject', 'group:' + group, group, 'All ' + group, 'works-dropdown-child')];
      for (const [subject, n] of tally(inGroup, (w) => w.subject || null).sort(byCountDesc)) {
        children.push(item('subject', 'subject:' + subject, subject, subject + ' (' + n + ')', 'works-dropdown-child'));
      }
      rows.push(groupOf(head, children));
    }
    fillPanel('subject', rows);
  }

  // A header with its rows below, closed: a click on the header shows or hides them.
  function groupOf(head, children) {
    const group = make('div', 'works-dropdown-group');
    for (const c of children) c.hidden = true;
    head.addEventListener('click', (e) => {
      e.stopPropagation();
      const open = !group.classList.contains('open');
      group.classList.toggle('open', open);
      for (const c of children) c.hidden = !open;
    });
    group.append(head, ...children);
    return group;
  }

  function rebuildDropdowns() {
    buildAuthorPanel(catalogue.filter((w) => passesLitType(w) && passesSubject(w)));
    buildSubjectPanel(catalogue.filter((w) => passesAuthor(w) && passesLitType(w)));
    buildLitTypePanel(catalogue.filter((w) => passesAuthor(w) && passesSubject(w)));
  }

  function setFilter(kind, value, label) {
    filters[kind] = value;
    labels[kind] = value ? label : '';
    el(DROPDOWNS[kind].label).textContent = value ? label : ALL_LABELS[kind];
    render();
  }

  function closePanels(except) {
    for (const kind of Object.keys(DROPDOWNS)) {
      if (kind !== except) el(DROPDOWNS[kind].panel).classList.remove('open');
    }
  }

  function wireDropdowns() {
    for (const [kind, ids] of Object.entries(DROPDOWNS)) {
      el(ids.btn).addEventListener('click', (e) => {
        e.stopPropagation();
        closePanels(kind);
        el(ids.panel).classList.toggle('open');
      });
      el(ids.panel).addEventListener('click', (e) => {
        e.stopPropagation();
        const row = e.target.closest('.works-dropdown-item');
        if (!row) return;
        el(ids.panel).classList.remove('open');
        setFilter(kind, row.dataset.value, row.dataset.label);
      });
    }
    document.addEventListener('click', (e) => {
      for (const [kind, ids] of Object.entries(DROPDOWNS)) {
        if (!el(ids.box).contains(e.target)) el(DROPDOWNS[kind].panel).classList.remove('open');
      }
    });
  }

  // ---- Summary and table ----

  function renderSummary(count) {
    const summary = el('worksSummary');
    const active = [
      ['author', filters.author && 'Author: ' + labels.author],
      ['subject', filters.subject && labels.subject],
      ['litType', filters.litType && 'Type: ' + labels.litType],
    ].filter(([, text]) => text);
    if (!active.length) {
      summary.replaceChildren(make('span', 'works-summary-title', 'All Works'),
        document.createTextNode(' (' + count + ')'));
      return;
    }
    const parts = [make('span', 'works-summary-label', 'Filters:')];
    for (const [kind, text] of active) {
      const tag = make('span', 'works-filter-tag', text);
      const remove = make('button', 'works-filter-remove', '✕');
      remove.type = 'button';
      remove.title = 'Remove filter';
      remove.addEventListener('click', () => setFilter(kind, '', ''));
      tag.appendChild(remove);
      parts.push(document.createTextNode(' '), tag);
    }
    parts.push(document.createTextNode(' (' + count + ')'));
    summary.replaceChildren(...parts);
  }

  const authorNames = (w) => (w.authors || []).map((a) => a.name).join(', ');

  function sortValue(w, key) {
    if (key === 'authors') return authorNames(w);
    const v = w[key];
    return v == null ? '' : String(v);
  }

  function renderTable(works) {
    if (!works.length) {
      listArea().replaceChildren(muted('No works found.'));
      return;
    }
    const sorted = works.slice().sort((a, b) =>
      sort.dir * collator.compare(sortValue(a, sort.key), sortValue(b, sort.key)));
    const table = make('table', 'works-table');
    const headRow = make('tr');
    for (const col of COLUMNS) {
      const th = make('th', null, col.label);
      th.dataset.sort = col.key;
      if (col.key === sort.key) th.appendChild(make('span', 'works-sort-arrow', sort.dir > 0 ? ' ▲' : ' ▼'));
      else th.appendChild(make('span', 'works-sort-arrow faint', '▲'));
      th.addEventListener('click', () => {
        sort = col.key === sort.key ? { key: sort.key, dir: -sort.dir } : { key: col.key, dir: 1 };
        render();
      });
      headRow.appendChild(th);
    }
    table.appendChild(make('thead')).appendChild(headRow);
    const body = table.appendChild(make('tbody'));
    for (const w of sorted) {
      const tr = make('tr', 'works-row');
      tr.dataset.workId = w.id;
      const title = make('td', 'works-title-cell');
      title.appendChild(make('div', 'works-title', w.title));
      const tags = make('div', 'works-tags');
      if (w.focus) tags.appendChild(make('span', 'works-tag works-tag-focus', w.focus));
      if (w.language) tags.appendChild(make('span', 'works-tag works-tag-lang', w.language));
      if (tags.childNodes.length) title.appendChild(tags);
      tr.append(title, make('td', null, authorNames(w)), make('td', null, w.literary_type || ''),
        make('td', null, w.subject || ''));
      tr.tabIndex = 0;
      tr.addEventListener('click', () => openWork(w.id));
      body.appendChild(tr);
    }
    listArea().replaceChildren(table);
  }

  function render() {
    rebuildDropdowns();
    const shown = catalogue.filter((w) => passesAuthor(w) && passesLitType(w) && passesSubject(w));
    renderSummary(shown.length);
    renderTable(shown);
  }

  // ---- Revealing a work in the tree ----

  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  function rowOf(selector, match) {
    const node = [...document.querySelectorAll('#treeContainer ' + selector)].find(match);
    return node ? node.querySelector(':scope > .tree-node-content') : null;
  }

  async function showDocumentView() {
    const tab = document.querySelector('.top-tab[data-top-tab="docview"]');
    if (tab && !tab.classList.contains('active')) tab.click();
  }

  async function openFolders(path) {
    if (!path) return;
    const segments = String(path).split('/');
    for (let i = 1; i <= segments.length; i++) {
      const prefix = segments.slice(0, i).join('/');
      if (!state.expandedNodes.has(prefix)) await toggleNode(prefix);
    }
  }

  async function revealFolder(path) {
    await showDocumentView();
    await openFolders(path);
    await sleep(50);
    const row = rowOf('.tree-node[data-path]', (n) => n.dataset.path === path);
    if (!row) return;
    row.scrollIntoView({ behavior: 'smooth', block: 'center' });
    document.querySelectorAll('.tree-node-content.active-folder').forEach((r) => r.classList.remove('active-folder'));
    void row.offsetWidth;  // restart the highlight
    row.classList.add('active-folder');
  }

  async function revealDocument(doc) {
    await showDocumentView();
    await openFolders(doc.folder_path);
    await sleep(50);
    const row = rowOf('.tree-node[data-docid]', (n) => n.dataset.docid === String(doc.id));
    if (!row) return;
    row.scrollIntoView({ behavior: 'smooth', block: 'center' });
    document.querySelectorAll('.tree-node-content.active-doc').forEach((r) => r.classList.remove('active-doc'));
    row.classList.add('active-doc');
  }

  async function openWork(id) {
    try {
      const res = await fetch(API_BASE + '/api/works/' + encodeURIComponent(id) + '/structure');
      if (!res.ok) return;
      const structure = await res.json();
      if (structure.folders && structure.folders.length) await revealFolder(structure.folders[0].path);
      else if (structure.doc_roots && structure.doc_roots.length) await revealDocument(structure.doc_roots[0]);
    } catch (e) {
      // A work that cannot be revealed leaves the tab as it is.
    }
  }

  // ---- Entry point ----

  async function _loadWorksTabData() {
    listArea().replaceChildren(document.createTextNode('Loading…'));
    try {
      const res = await fetch(API_BASE + '/api/works/catalog');
      if (!res.ok) throw new Error('HTTP ' + res.status);
      const data = await res.json();
      if (!Array.isArray(data)) throw new Error('not a list');
      catalogue = data;
    } catch (e) {
      listArea().replaceChildren(muted('Failed to load works.'));
      return;
    }
    render();
  }

  wireDropdowns();
  window.OmbrelPage.keyActivates(listArea(), '.works-row');
  window._loadWorksTabData = _loadWorksTabData;
})();

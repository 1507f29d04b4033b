// Metadata editor, shared parts: the service calls, the options cache, the
// dialog frame, the work chips, the search boxes and the selects that the
// work forms (metadata_work_forms.js) and the two dialogs (metadata.js) are
// built of. Loaded before both.
//
// Every value from the service or the user goes in as text.
//
// Window-level name: OmbrelMetadataParts (read by the other two scripts only).

(function () {
  'use strict';

  const API = 'http://127.0.0.1:8000';

  const WORK_CATS = [
    'veda, vedanga & upavedas', 'itihasa & puranas', 'dharma, niti & darsanas',
    'aphorisms, commentaries & exegesis', 'poetry, drama & aesthetics',
    'theology, philosophy & doctrinal literature', 'songs, chants & prayers',
    'guides, rituals & traditions', 'biographical & personal writings', 'books, articles & resources',
  ];
  const SUBJECT_GROUPS = [
    'Kestrane Vaishnavism', 'Vaishnavism', 'Darshana & Philosophy', 'Vedic & Scriptural',
    'Shaiva, Shakta & Tantric', 'Devotional Practice & Lifestyle', 'Language, Literature & Arts',
    'Indian History & Culture', 'General',
  ];

  // ---- Small helpers ----

  // An element with properties (className, type, placeholder, title, ...,
  // `text` for its text) and children (nodes, or strings put in as text).
  function h(tag, props, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(props || {})) {
      if (value == null) continue;
      if (key === 'text') node.textContent = value;
      else if (key === 'on') for (const [ev, fn] of Object.entries(value)) node.addEventListener(ev, fn);
      else if (key === 'aria-label' || key === 'list') node.setAttribute(key, value);
      else node[key] = value;
    }
    for (const c of children) {
      if (c == null || c === false) continue;
      node.appendChild(typeof c === 'string' ? document.createTextNode(c) : c);
    }
    return node;
  }

  async function getJson(path) {
    const res = await fetch(API + path);
    if (!res.ok) throw new Error('HTTP ' + res.status);
    return res.json();
  }

  // Sends a JSON request; resolves to the reply's JSON (or null), throws on
  // a failed request or a status outside 200-299.
  async function sendJson(method, path, body) {
    const init = { method, headers: {} };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const res = await fetch(API + path, init);
    if (!res.ok) throw new Error('HTTP ' + res.status);
    try {
      return await res.json();
    } catch (e) {
      return null;
    }
  }

  const trimmedOrNull = (v) => {
    const t = String(v == null ? '' : v).trim();
    return t ? t : null;
  };

  let uid = 0;
  const nextId = (prefix) => prefix + '-' + (++uid);

  // ---- Options cache ----

  let optionsPromise = null;
  function metadataOptions() {
    if (!optionsPromise) {
      optionsPromise = getJson('/api/works/metadata-options')
        .then((o) => ({
          subjects: Array.isArray(o && o.subjects) ? o.subjects : [],
          literary_types: Array.isArray(o && o.literary_types) ? o.literary_types : [],
        }))
        .catch(() => ({ subjects: [], literary_types: [] }));
    }
    return optionsPromise;
  }

  // A datalist of `values` for an input; filled when the options arrive.
  function suggestions(input, pick) {
    const list = h('datalist', { id: nextId('meta-list') });
    input.setAttribute('list', list.id);
    metadataOptions().then((o) => {
      const seen = new Set();
      for (const v of pick(o)) {
        if (v == null || v === '' || seen.has(v)) continue;
        seen.add(v);
        list.appendChild(h('option', { value: v }));
      }
    });
    return list;
  }

  // ---- Dialog frame ----

  function openFrame(title) {
    const overlay = h('div', { className: 'meta-overlay' });
    const close = () => overlay.remove();
    const body = h('div', { className: 'meta-body' });
    const footer = h('div', { className: 'meta-footer' });
    const dialog = h('div', { className: 'meta-dialog', role: 'dialog' },
      h('div', { className: 'meta-header' },
        h('span', { className: 'meta-title', text: title }),
        h('button', { type: 'button', className: 'meta-close', text: '✕', 'aria-label': 'Close', on: { click: close } })),
      body, footer);
    overlay.appendChild(dialog);
    overlay.addEventListener('mousedown', (e) => { overlay.dataset.downOutside = e.target === overlay ? '1' : ''; });
    overlay.addEventListener('click', (e) => {
      if (e.target === overlay && overlay.dataset.downOutside === '1') close();
    });
    document.body.appendChild(overlay);
    return { overlay, dialog, body, footer, close };
  }

  function button(text, onClick, primary) {
    return h('button', { type: 'button', className: 'btn' + (primary ? ' btn-primary' : ''), text, on: { click: onClick } });
  }

  function setFooter(frame, ...buttons) {
    frame.footer.replaceChildren(...buttons);
  }

  function showLoadError(frame) {
    frame.body.replaceChildren(h('div', { className: 'meta-muted', text: 'Could not load metadata.' }));
    setFooter(frame, button('Close', frame.close));
  }

  function debugSection(value) {
    return h('details', { className: 'meta-debug' },
      h('summary', { text: 'Debug — raw values' }),
      h('pre', { text: JSON.stringify(value, null, 2) }));
  }

  // ---- Chips ----

  // Draws the chips of work `workId` into `box` (category first when asked).
  async function drawChips(box, workId, withCategory) {
    box.replaceChildren();
    if (workId == null) return;
    let work;
    try {
      work = await getJson('/api/works/' + encodeURIComponent(workId));
    } catch (e) {
      return;
    }
    const chips = [];
    if (withCategory && work.category) chips.push(h('span', { className: 'meta-chip', text: work.category }));
    if (work.literary_type) chips.push(h('span', { className: 'meta-chip meta-chip-type', text: work.literary_type }));
    if (work.subject) chips.push(h('span', { className: 'meta-chip meta-chip-subject', text: work.subject }));
    if (work.focus) chips.push(h('span', { className: 'meta-chip meta-chip-focus', text: work.focus }));
    for (const a of work.authors || []) {
      chips.push(h('span', { className: 'meta-chip meta-chip-author', text: a.name + ' · ' + a.role }));
    }
    box.replaceChildren(...chips);
  }

  const chipBox = () => h('div', { className: 'meta-chips' });

  // ---- Search boxes ----

  // A text box that lists matches of `route` (with `q`) under itself while
  // the user types. `labelOf(entry)` is the text put into the box when an
  // entry is chosen; `choose(entry)` receives it. With `create`, a last entry
  // offers to create an author of the typed name when no name matches it
  // regardless of case.
  function searchBox({ placeholder, route, labelOf, choose, create }) {
    const input = h('input', { type: 'text', className: 'meta-input', placeholder, autocomplete: 'off' });
    let timer = null;
    let latest = 0;
    let list = null;

    const closeList = () => {
      if (list) list.remove();
      list = null;
    };
    const pick = (entry) => {
      input.value = labelOf(entry);
      closeList();
      choose(entry);
    };
    const entryRow = (text, className, onPick) => h('div', {
      className: 'meta-result' + (className ? ' ' + className : ''),
      text,
      on: { mousedown: (e) => { e.preventDefault(); onPick(); } },
    });

    async function lookUp() {
      const q = input.value.trim();
      const mine = ++latest;
      if (!q) {
        closeList();
        return;
      }
      let results = [];
      try {
        const reply = await getJson(route + (route.includes('?') ? '&' : '?') + 'q=' + encodeURIComponent(q));
        if (Array.isArray(reply)) results = reply;
      } catch (e) {
        results = [];
      }
      if (mine !== latest || !input.isConnected) return;
      const rows = results.map((r) => entryRow(labelOf(r) + (r.tradition ? ' (' + r.tradition + ')' : ''), '', () => pick(r)));
      if (create && !results.some((r) => String(r.name || '').toLowerCase() === q.toLowerCase())) {
        rows.push(entryRow('➕ Create "' + q + '"', 'meta-result-create', async () => {
          closeList();
          const author = await createAuthor(q);
          if (author) pick(author);
        }));
      }
      closeList();
      if (!rows.length) return;
      const rect = input.getBoundingClientRect();
      list = h('div', { className: 'meta-results' }, ...rows);
      list.style.left = rect.left + 'px';
      list.style.top = rect.bottom + 'px';
      list.style.width = rect.width + 'px';
      document.body.appendChild(list);
    }

    input.addEventListener('input', () => {
      clearTimeout(timer);
      timer = setTimeout(lookUp, 200);
    });
    input.addEventListener('blur', () => setTimeout(closeList, 150));
    return input;
  }

  // Creates the author `name` (trimmed); resolves to {id, name} or null after
  // telling the user.
  async function createAuthor(name) {
    const trimmed = String(name).trim();
    try {
      const author = await sendJson('POST', '/api/authors', { name: trimmed });
      if (author && author.id != null) return author;
      throw new Error('no id');
    } catch (e) {
      window.alert('Failed to create author "' + trimmed + '"');
      return null;
    }
  }

  const workSearch = (placeholder, choose) => searchBox({
    placeholder, route: '/api/works', labelOf: (w) => w.title, choose,
  });
  const sourceSearch = (placeholder, choose) => searchBox({
    placeholder, route: '/api/works?category=source', labelOf: (w) => w.title, choose,
  });
  const authorSearch = (placeholder, choose, create) => searchBox({
    placeholder, route: '/api/authors', labelOf: (a) => a.name, choose, create,
  });

  // ---- Selects ----

  // A select with a "none" entry, `values`, and `current` kept as an extra
  // selected entry when it is not one of them (so saving does not lose it).
  function selectOf(noneLabel, values, current) {
    const select = h('select', { className: 'meta-select' }, h('option', { value: '', text: noneLabel }));
    for (const v of values) select.appendChild(h('option', { value: v, text: v }));
    if (current != null && current !== '' && !values.includes(current)) {
      select.appendChild(h('option', { value: current, text: current }));
    }
    select.value = current == null ? '' : current;
    return select;
  }

  // Picks the group of a typed subject that the catalogue knows.
  function followSubject(subjectInput, groupSelect) {
    subjectInput.addEventListener('input', async () => {
      const typed = subjectInput.value.trim();
      const o = await metadataOptions();
      const known = o.subjects.find((s) => s.subject === typed && s.subject_group);
      if (!known) return;
      if (![...groupSelect.options].some((opt) => opt.value === known.subject_group)) {
        groupSelect.appendChild(h('option', { value: known.subject_group, text: known.subject_group }));
      }
      groupSelect.value = known.subject_group;
    });
  }

  window.OmbrelMetadataParts = Object.freeze({
    WORK_CATS, SUBJECT_GROUPS, h, getJson, sendJson, trimmedOrNull, suggestions, openFrame, button, setFooter,
    showLoadError, debugSection, chipBox, drawChips, workSearch, sourceSearch, authorSearch, createAuthor,
    selectOf, followSubject,
  });
})();

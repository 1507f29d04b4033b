// Metadata editor: the dialogs that link one document or one folder of the
// tree to a work of the catalogue, show the work's facts and authors, and
// create, edit and relink works and authors on the way.
//
// Self-contained: it builds its own dialogs and always talks to the service
// at http://127.0.0.1:8000. Every value from the service or the user goes in
// as text. A write that fails is reported ("Save failed") and leaves the
// dialog open; its callback runs only after a write that succeeded.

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

  // ---- New-work form ----

  // Mounts the form into `container`; `created({id, title})` runs once the
  // work exists, `cancelled()` when the form is dropped.
  function mountNewWorkForm(container, created, cancelled) {
    let chosenAuthor = null;
    let sourceId = null;
    const title = h('input', { className: 'meta-input', placeholder: 'Title *' });
    const author = authorSearch('Author (optional)', (a) => { chosenAuthor = a; }, true);
    author.addEventListener('input', () => { chosenAuthor = null; });
    const category = selectOf('Category…', WORK_CATS, null);
    const language = h('input', { className: 'meta-input', placeholder: 'Language (e.g. en, sa, bn…)' });
    const litType = h('input', { className: 'meta-input', placeholder: 'Literary type (e.g. kavya, samhita…)' });
    const subtype = h('input', { className: 'meta-input', placeholder: 'Subtype (e.g. sandarbha, tika…)' });
    const subject = h('input', { className: 'meta-input', placeholder: 'Subject (e.g. kestrane vaishnavism)' });
    const group = selectOf('— none —', SUBJECT_GROUPS, null);
    const focus = h('input', { className: 'meta-input', placeholder: 'Focus (e.g. bhakti-yoga, maya-tattva)' });
    const source = sourceSearch('Source / original work (optional)', (w) => { sourceId = w.id; });
    source.addEventListener('input', () => { sourceId = null; });
    const clearSource = h('button', {
      type: 'button', className: 'meta-link', text: '✕', title: 'Clear source',
      on: { click: () => { source.value = ''; sourceId = null; } },
    });
    followSubject(subject, group);

    const form = h('div', { className: 'meta-form meta-new-work' },
      title, author, category, language, litType, suggestions(litType, (o) => o.literary_types),
      subtype, subject, suggestions(subject, (o) => o.subjects.map((s) => s.subject)), group, focus,
      h('div', { className: 'meta-form-row' }, source, clearSource));
    let busy = false;
    const createBtn = button('Create & link', async () => {
      if (busy) return;
      const workTitle = title.value.trim();
      if (!workTitle) {
        window.alert('Title is required');
        return;
      }
      busy = true;
      try {
        let authorId = null;
        if (chosenAuthor && author.value.trim() === chosenAuthor.name) authorId = chosenAuthor.id;
        else if (author.value.trim()) {
          const made = await createAuthor(author.value);
          if (made) authorId = made.id;
        }
        let work;
        try {
          work = await sendJson('POST', '/api/works', {
            title: workTitle,
            language: trimmedOrNull(language.value),
            category: trimmedOrNull(category.value),
            literary_type: trimmedOrNull(litType.value),
            subtype: trimmedOrNull(subtype.value),
            subject: trimmedOrNull(subject.value),
            subject_group: trimmedOrNull(group.value),
            focus: trimmedOrNull(focus.value),
            source_work_id: sourceId,
          });
          if (!work || work.id == null) throw new Error('no id');
        } catch (e) {
          window.alert('Failed to create work');
          return;
        }
        if (authorId != null) {
          try {
            await sendJson('POST', '/api/works/' + work.id + '/authors', { author_id: authorId, role: 'author' });
          } catch (e) {
            // The work exists; its author can be added in the work's form.
          }
        }
        form.remove();
        created({ id: work.id, title: work.title });
      } finally {
        busy = false;
      }
    }, true);
    const cancelBtn = button('Cancel', () => { form.remove(); cancelled(); });
    form.appendChild(h('div', { className: 'meta-form-row' }, createBtn, cancelBtn));
    container.appendChild(form);
    title.focus();
    return form;
  }

  // ---- Author chips of a work (inline form and source-work dialog) ----

  function authorEditor(work, allowCreate) {
    const chips = h('div', { className: 'meta-chips meta-author-chips' });
    const addChip = (a) => {
      const chip = h('span', { className: 'meta-chip meta-chip-author' }, a.name + ' · ' + a.role,
        h('button', {
          type: 'button', className: 'meta-chip-remove', text: '✕', title: 'Remove author',
          on: {
            click: async () => {
              chip.remove();
              try {
                await sendJson('DELETE', '/api/works/' + work.id + '/authors/' + encodeURIComponent(a.id) +
                  '?role=' + encodeURIComponent(a.role));
              } catch (e) {
                // The chip is gone; a link that stayed shows again next time.
              }
            },
          },
        }));
      chips.appendChild(chip);
    };
    for (const a of work.authors || []) addChip(a);
    const box = authorSearch('Add author…', async (a) => {
      box.value = '';
      try {
        await sendJson('POST', '/api/works/' + work.id + '/authors', { author_id: a.id, role: 'author' });
        addChip({ id: a.id, name: a.name, role: 'author' });
      } catch (e) {
        window.alert('Save failed');
      }
    }, allowCreate);
    return h('div', null, chips, box);
  }

  const labelled = (text, field) => h('label', { className: 'meta-field' },
    h('div', { className: 'meta-label', text }), field);

  // ---- Inline work form ("Edit work") ----

  // `saved({title, sourceId, sourceTitle})` runs after a successful save.
  function mountInlineWorkForm(container, work, saved, cancelled) {
    let sourceId = work.source_work_id == null ? null : work.source_work_id;
    const input = (value, placeholder) => h('input', { className: 'meta-input', value: value == null ? '' : value, placeholder });
    const title = input(work.title, null);
    const language = input(work.language, 'en, sa, bn…');
    const category = selectOf('— none —', WORK_CATS, work.category);
    const litType = input(work.literary_type, 'e.g. kavya, samhita…');
    const subtype = input(work.subtype, 'e.g. sandarbha, tika…');
    const subject = input(work.subject, 'e.g. kestrane vaishnavism');
    const group = selectOf('— none —', SUBJECT_GROUPS, work.subject_group);
    const focus = input(work.focus, 'e.g. bhakti-yoga, maya-tattva');
    const source = sourceSearch('Search for original…', (w) => { sourceId = w.id; });
    source.value = work.source_title || '';
    source.addEventListener('input', () => { sourceId = null; });
    const clearSource = h('button', {
      type: 'button', className: 'meta-link', text: '✕', title: 'Clear source',
      on: { click: () => { source.value = ''; sourceId = null; } },
    });
    followSubject(subject, group);

    const form = h('div', { className: 'meta-form meta-inline-work' },
      labelled('Title', title), labelled('Language', language), labelled('Category', category),
      labelled('Literary type', litType), suggestions(litType, (o) => o.literary_types),
      labelled('Subtype', subtype), labelled('Subject', subject),
      suggestions(subject, (o) => o.subjects.map((s) => s.subject)),
      labelled('Subject group', group), labelled('Focus', focus),
      labelled('Author(s)', authorEditor(work, true)),
      labelled('Source / original work', h('div', { className: 'meta-form-row' }, source, clearSource)));
    const saveBtn = button('Save', async () => {
      const newTitle = title.value.trim();
      if (!newTitle) {
        window.alert('Title is required');
        return;
      }
      try {
        await sendJson('PATCH', '/api/works/' + work.id, {
          title: newTitle,
          language: trimmedOrNull(language.value),
          category: trimmedOrNull(category.value),
          literary_type: trimmedOrNull(litType.value),
          subtype: trimmedOrNull(subtype.value),
          subject: trimmedOrNull(subject.value),
          subject_group: trimmedOrNull(group.value),
          focus: trimmedOrNull(focus.value),
          source_work_id: source.value.trim() ? sourceId : null,
        });
      } catch (e) {
        window.alert('Save failed');
        return;
      }
      form.remove();
      saved({ title: newTitle, sourceId: source.value.trim() ? sourceId : null, sourceTitle: source.value.trim() });
    }, true);
    form.appendChild(h('div', { className: 'meta-form-row' }, saveBtn, button('Cancel', () => { form.remove(); cancelled(); })));
    container.appendChild(form);
    return form;
  }

  // ---- Link form ----

  function mountLinkForm(container, chosen, cancelled) {
    let work = null;
    const box = workSearch('Search works…', (w) => { work = w; });
    box.addEventListener('input', () => { work = null; });
    const form = h('div', { className: 'meta-form meta-link-form' }, box);
    form.appendChild(h('div', { className: 'meta-form-row' },
      button('Link', () => { if (work) chosen(work); }, true),
      button('Cancel', () => { form.remove(); cancelled(); })));
    container.appendChild(form);
    box.focus();
    return form;
  }

  // ---- Source-work dialog ----

  function openSourceWorkDialog(work, saved) {
    const frame = openFrame('Edit — ' + (work.title || ''));
    const input = (value) => h('input', { className: 'meta-input', value: value == null ? '' : value });
    const title = input(work.title);
    const language = input(work.language);
    const litType = input(work.literary_type);
    const subtype = input(work.subtype);
    const subject = input(work.subject);
    const group = selectOf('— none —', SUBJECT_GROUPS, work.subject_group);
    const focus = input(work.focus);
    frame.body.append(labelled('Title', title), labelled('Language', language),
      labelled('Literary type', litType), labelled('Subtype', subtype), labelled('Subject', subject),
      labelled('Subject group', group), labelled('Focus', focus),
      labelled('Author(s)', authorEditor(work, false)));
    setFooter(frame, button('Save', async () => {
      const newTitle = title.value.trim();
      if (!newTitle) {
        window.alert('Title is required');
        return;
      }
      try {
        await sendJson('PATCH', '/api/works/' + work.id, {
          title: newTitle,
          language: trimmedOrNull(language.value),
          literary_type: trimmedOrNull(litType.value),
          subtype: trimmedOrNull(subtype.value),
          subject: trimmedOrNull(subject.value),
          subject_group: trimmedOrNull(group.value),
          focus: trimmedOrNull(focus.value),
        });
      } catch (e) {
        window.alert('Save failed');
        return;
      }
      frame.close();
      if (saved) saved(newTitle);
    }, true), button('Cancel', frame.close));
  }

  // A button bearing the source work's title and its chips; a click edits it.
  function sourceSection(sourceId, sourceTitle) {
    const chips = chipBox();
    const btn = h('button', { type: 'button', className: 'btn meta-source-btn', text: sourceTitle || '' });
    btn.addEventListener('click', async () => {
      let source;
      try {
        source = await getJson('/api/works/' + encodeURIComponent(sourceId));
      } catch (e) {
        return;
      }
      openSourceWorkDialog(source, (newTitle) => {
        btn.textContent = newTitle;
        drawChips(chips, sourceId, false);
      });
    });
    drawChips(chips, sourceId, false);
    return h('div', { className: 'meta-source' }, h('div', { className: 'meta-label', text: 'Source / original work' }), btn, chips);
  }

  // ---- The two dialogs ----

  // The body of a linked work (a work root or a part): title and chips, and
  // for a root its source, actions and an area for their forms.
  function linkedWorkView(workId, work) {
    const titleEl = h('div', { className: 'meta-work-title', text: work ? work.title : 'Work ' + workId });
    const chips = chipBox();
    drawChips(chips, workId, true);
    return { titleEl, chips, node: h('div', null, h('div', { className: 'meta-label', text: 'Linked work' }), titleEl, chips) };
  }

  // The work-root actions; `write(workId)` links the item to a work and
  // resolves true once that write succeeded.
  function rootActions({ workId, view, sourceSlot, write, confirmText, afterEdit }) {
    const area = h('div', { className: 'meta-action-area' });
    const links = h('div', { className: 'meta-actions' });
    const showLinks = () => { links.hidden = false; };
    const hideLinks = () => { links.hidden = true; area.replaceChildren(); };
    const finish = async (id) => {
      if (await write(id)) return;
      showLinks();
    };
    links.append(
      h('button', {
        type: 'button', className: 'meta-link', text: 'Edit work',
        on: {
          click: async () => {
            let fresh;
            try {
              fresh = await getJson('/api/works/' + encodeURIComponent(workId));
            } catch (e) {
              window.alert('Could not load metadata.');
              return;
            }
            hideLinks();
            mountInlineWorkForm(area, fresh, (result) => {
              view.titleEl.textContent = result.title;
              drawChips(view.chips, workId, true);
              if (afterEdit) afterEdit(result);
              showLinks();
            }, showLinks);
          },
        },
      }),
      h('button', {
        type: 'button', className: 'meta-link', text: '+ New work',
        on: { click: () => { hideLinks(); mountNewWorkForm(area, (w) => finish(w.id), showLinks); } },
      }),
      h('button', {
        type: 'button', className: 'meta-link', text: 'Link to another work',
        on: { click: () => { hideLinks(); mountLinkForm(area, (w) => finish(w.id), showLinks); } },
      }),
      h('button', {
        type: 'button', className: 'meta-link warning', text: 'Unlink',
        on: { click: async () => { if (window.confirm(confirmText)) await write(null); } },
      }));
    return h('div', null, sourceSlot, links, area);
  }

  // The unlinked state: a work search box with a "+ New work" link under it.
  function workChooser(onChosen) {
    const chips = chipBox();
    const box = workSearch('Search for a work…', (w) => { onChosen(w.id); drawChips(chips, w.id, true); });
    box.addEventListener('input', () => { onChosen(null); chips.replaceChildren(); });
    const newLinkSlot = h('div');
    const newLink = h('button', {
      type: 'button', className: 'meta-link', text: '+ New work',
      on: {
        click: () => {
          newLink.hidden = true;
          mountNewWorkForm(newLinkSlot, (w) => {
            onChosen(w.id);
            box.value = w.title;
            drawChips(chips, w.id, true);
            newLink.hidden = false;
          }, () => { newLink.hidden = false; });
        },
      },
    });
    return h('div', null, h('div', { className: 'meta-label', text: 'Linked work' }), box, chips, newLink, newLinkSlot);
  }

  async function readWork(workId) {
    if (workId == null) return null;
    try {
      return await getJson('/api/works/' + encodeURIComponent(workId));
    } catch (e) {
      return null;
    }
  }

  const chapterInput = (value) => h('input', {
    className: 'meta-input meta-chapter', placeholder: 'e.g. 1.2.3 or Intro', value: value == null ? '' : value,
  });

  async function openDocMetadataModal(docId, docTitle, onSaved) {
    const frame = openFrame(docTitle == null ? '' : String(docTitle));
    let doc;
    try {
      doc = await getJson('/api/doc/' + encodeURIComponent(docId));
    } catch (e) {
      showLoadError(frame);
      return;
    }
    const write = (workId, chapter) => saveThenClose(frame, onSaved, () =>
      sendJson('PATCH', '/api/documents/' + encodeURIComponent(docId) + '/metadata', { work_id: workId, chapter }));
    const linked = doc.work_id != null;
    const work = linked ? await readWork(doc.work_id) : null;

    if (linked && doc.relative_path == null) {
      const view = linkedWorkView(doc.work_id, work);
      const chapter = chapterInput(doc.chapter);
      const source = work && work.source_work_id != null ? sourceSection(work.source_work_id, work.source_title) : null;
      frame.body.append(view.node,
        rootActions({
          workId: doc.work_id, view,
          sourceSlot: h('div', null, source, h('div', { className: 'meta-label', text: 'Chapter / section' }), chapter),
          write: (id) => write(id, id == null ? null : trimmedOrNull(chapter.value)),
          confirmText: 'Unlink this document from its work?',
        }),
        debugSection(doc));
      setFooter(frame, button('Save', () => write(doc.work_id, trimmedOrNull(chapter.value)), true),
        button('Close', frame.close));
    } else if (linked) {
      const view = linkedWorkView(doc.work_id, work);
      frame.body.append(view.node,
        h('div', { className: 'meta-muted meta-part', text: 'Part of work — relative path: ' + doc.relative_path }),
        debugSection(doc));
      setFooter(frame, button('Close', frame.close));
    } else {
      let chosen = null;
      const chapter = chapterInput(doc.chapter);
      frame.body.append(workChooser((id) => { chosen = id; }),
        h('div', { className: 'meta-label', text: 'Chapter / section' }), chapter, debugSection(doc));
      setFooter(frame, button('Save', () => write(chosen, trimmedOrNull(chapter.value)), true),
        button('Cancel', frame.close));
    }
  }

  // Runs a dialog's link write; a refused one shows "Save failed" and keeps the
  // dialog open, a done one closes it and runs the callback. Resolves whether
  // it was written.
  async function saveThenClose(frame, onSaved, send) {
    try {
      await send();
    } catch (e) {
      window.alert('Save failed');
      return false;
    }
    frame.close();
    if (onSaved) onSaved();
    return true;
  }

  async function openFolderMetadataModal(folderPath, onSaved) {
    const path = String(folderPath);
    const frame = openFrame('Folder metadata — ' + path.split('/').pop());
    let tag;
    try {
      tag = await getJson('/api/folders/metadata?path=' + encodeURIComponent(path));
    } catch (e) {
      showLoadError(frame);
      return;
    }
    const write = (workId) => saveThenClose(frame, onSaved, () =>
      sendJson('POST', '/api/folders/metadata', { folder_path: path, work_id: workId, cascade: true }));
    const linked = tag.work_id != null;
    const work = linked ? await readWork(tag.work_id) : null;
    if (linked && tag.relative_path == null) {
      const view = linkedWorkView(tag.work_id, work || (tag.work_title ? { title: tag.work_title } : null));
      const sourceSlot = h('div');
      const showSource = (id, title) => {
        sourceSlot.replaceChildren();
        if (id != null) sourceSlot.appendChild(sourceSection(id, title));
      };
      if (work) showSource(work.source_work_id, work.source_title);
      frame.body.append(view.node,
        rootActions({
          workId: tag.work_id, view, sourceSlot,
          write,
          confirmText: 'Remove work link from this folder and all sub-items?',
          afterEdit: (result) => showSource(result.sourceId, result.sourceTitle),
        }),
        debugSection(tag));
      setFooter(frame, button('Close', frame.close));
    } else if (linked) {
      const view = linkedWorkView(tag.work_id, work || (tag.work_title ? { title: tag.work_title } : null));
      frame.body.append(view.node,
        h('div', { className: 'meta-muted meta-part', text: 'Sub-folder of work root — relative path: ' + tag.relative_path }),
        debugSection(tag));
      setFooter(frame, button('Close', frame.close));
    } else {
      let chosen = null;
      frame.body.append(workChooser((id) => { chosen = id; }), debugSection(tag));
      // Without a chosen work nothing is sent: a null work with cascade
      // would remove every tag below the folder.
      setFooter(frame, button('Save', () => { if (chosen != null) write(chosen); }, true),
        button('Cancel', frame.close));
    }
  }

  function setEditorMode() {
    // Accepted for the page's sake; the dialogs are reached only by editors.
  }

  const module = Object.freeze({
    openDocMetadataModal, openFolderMetadataModal, setEditorMode, WORK_CATS, SUBJECT_GROUPS,
  });
  window.OmbrelMetadata = module;
  window._metadataModule = module;
})();

// Metadata editor, work forms: the new-work form, the inline work form
// ("Edit work") with its author chips, the link form and the source-work
// dialog, used by the document and folder dialogs of metadata.js.
//
// Window-level name: OmbrelMetadataForms (read by metadata.js only).

(function () {
  'use strict';

  const {
    WORK_CATS, SUBJECT_GROUPS, h, getJson, sendJson, trimmedOrNull, suggestions, openFrame, button, setFooter,
    chipBox, drawChips, workSearch, sourceSearch, authorSearch, createAuthor, selectOf, followSubject,
  } = window.OmbrelMetadataParts;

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

  window.OmbrelMetadataForms = Object.freeze({ mountNewWorkForm, mountInlineWorkForm, mountLinkForm, sourceSection });
})();

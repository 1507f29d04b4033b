// Metadata editor: the dialogs that link one document or one folder of the
// tree to a work of the catalogue, show the work's facts and authors, and
// create, edit and relink works and authors on the way.
//
// Self-contained: it builds its own dialogs and always talks to the service
// at http://127.0.0.1:8000. Every value from the service or the user goes in
// as text. A write that fails is reported ("Save failed") and leaves the
// dialog open; its callback runs only after a write that succeeded.
//
// The shared parts are in metadata_common.js and the work forms in
// metadata_work_forms.js, both loaded before this script; this one holds the
// document and the folder dialogs and publishes the module.

(function () {
  'use strict';

  const {
    WORK_CATS, SUBJECT_GROUPS, h, getJson, sendJson, trimmedOrNull, openFrame, button, setFooter, showLoadError,
    debugSection, chipBox, drawChips, workSearch,
  } = window.OmbrelMetadataParts;
  const { mountNewWorkForm, mountInlineWorkForm, mountLinkForm, sourceSection } = window.OmbrelMetadataForms;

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

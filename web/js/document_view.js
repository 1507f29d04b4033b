// Document view: one document at a time in #docArea. This script opens a
// document, decides its kind and builds its view (toolbar, header, body);
// the view's other parts are scripts of their own, loaded right after it:
//   document_text.js     progressive rendering and search marks (in-page kinds)
//   document_frame.js    the document frame and the messages posted to it
//   document_passage.js  locating a cited passage in an in-page document
//   document_find.js     the find bar
//   document_editors.js  the plain and the rich-text editor
// They share their helpers through OmbrelDocView, which this script makes;
// each adds its own members there.
//
// HTML and RTF documents are shown in the document frame that the service
// fills (/api/document-content/{id}); other documents are rendered in the
// page from their plain-text body: as markdown (sanitised to what markdown
// makes) or as text.
//
// Window-level names: openDocument, displayDocument, openDocumentFromResearch,
// OmbrelDocView.
(function () {
  'use strict';

  const MARKDOWN_SCAN_CHARS = 50000;

  const FONT_SIZES = [
    { cls: 'font-small', title: 'Small', frame: '14px' },
    { cls: 'font-medium', title: 'Medium', frame: '17px' },
    { cls: 'font-large', title: 'Large', frame: '21px' },
  ];

  // The parts of the view, filled in by its scripts.
  const DV = {};

  // The id of the latest opening: a reply to an earlier one is dropped.
  let openSeq = 0;

  function docArea() { return document.getElementById('docArea'); }

  const make = window.OmbrelPage.el;

  function button(label, title, className, onClick) {
    const b = make('button', 'btn ' + (className || ''), label);
    b.type = 'button';
    if (title) b.title = title;
    if (onClick) b.addEventListener('click', onClick);
    return b;
  }

  function spacer() { return make('span', 'doc-toolbar-spacer'); }

  function stripName(text) {
    return typeof stripPrefix === 'function' ? stripPrefix(text == null ? '' : String(text)) : String(text || '');
  }

  // The message of a refused reply: its detail, else fallback(isJson).
  async function replyMessage(res, fallback) {
    const { detail, isJson } = await window.OmbrelStream.replyDetail(res);
    return detail != null ? detail : fallback(isJson);
  }

  function showAreaText(text, className) {
    const box = make('div', className || 'doc-placeholder', text);
    docArea().replaceChildren(box);
  }

  function showLoadError(message) {
    const box = make('div', 'doc-error');
    box.append(make('span', 'doc-error-sign', '⚠️'), document.createTextNode(' Error loading document: ' + message));
    docArea().replaceChildren(box);
  }

  // ---- Opening ----

  async function openDocument(id, second, chunkIndex) {
    if (typeof window.confirmDiscardEdits === 'function' && !(await window.confirmDiscardEdits())) return;
    const edit = second === true;
    const passage = typeof second === 'string' ? second : null;
    const seq = ++openSeq;
    DV.forgetEditor();
    state.currentDocId = id;
    showAreaText('Loading document...');
    try {
      const res = await fetch(API_BASE + '/api/doc/' + encodeURIComponent(id));
      if (!res.ok) {
        const message = await replyMessage(res, () => res.statusText || ('HTTP ' + res.status));
        throw new Error(message);
      }
      const doc = await res.json();
      if (seq !== openSeq || state.currentDocId !== id) return;  // a later opening won
      if (edit) window.enterEditMode(doc);
      else displayDocument(doc, passage, chunkIndex);
      if (typeof highlightDocInTree === 'function') highlightDocInTree(doc);
    } catch (e) {
      if (seq !== openSeq || state.currentDocId !== id) return;
      showLoadError(e && e.message ? e.message : String(e));
    }
  }

  // An empty passage text opens the document without locating anything.
  function openDocumentFromResearch(docId, passageText, chunkIndex) {
    const text = passageText == null ? '' : String(passageText);
    if (text === '') return openDocument(docId);
    return openDocument(docId, text, chunkIndex);
  }

  // ---- Kinds ----

  function looksLikeMarkdown(body) {
    const head = String(body || '').slice(0, MARKDOWN_SCAN_CHARS);
    return /\*\*[A-Za-z0-9_]/.test(head) || /\*[A-Za-z0-9_][^*\n]+\*/.test(head) || /^#{1,6}\s/m.test(head);
  }

  function displayKind(doc) {
    if (doc.source_type === 'html' || doc.source_type === 'rtf') return 'frame';
    const rel = String(doc.rel_path || '');
    if (/\.md$/i.test(rel) && window.marked && typeof window.marked.parse === 'function' &&
        looksLikeMarkdown(doc.body)) return 'markdown';
    return 'plain';
  }

  // ---- Building the view ----

  function siblingDocs(doc) {
    if (!doc.folder_path) return null;
    const folder = state.folderMap && state.folderMap.get(doc.folder_path);
    const docs = folder && folder.docs;
    return Array.isArray(docs) && docs.length >= 2 ? docs : null;
  }

  function buildToolbar(view, doc) {
    const bar = make('div', 'doc-toolbar');
    const siblings = siblingDocs(doc);
    const index = siblings ? siblings.findIndex((d) => d.id === doc.id) : -1;
    const prevDoc = index > 0 ? siblings[index - 1] : null;
    const nextDoc = index >= 0 && index < siblings.length - 1 ? siblings[index + 1] : null;
    const prev = button('← Prev', null, 'doc-prev', () => { if (prevDoc) openDocument(prevDoc.id); });
    const next = button('Next →', null, 'doc-next', () => { if (nextDoc) openDocument(nextDoc.id); });
    prev.disabled = !prevDoc;
    next.disabled = !nextDoc;
    bar.append(prev, next, spacer());

    for (const size of FONT_SIZES) {
      const b = button('A', size.title, 'font-btn font-btn-' + size.cls.slice(5), () => {
        state.fontSize = size.cls;
        bar.querySelectorAll('.font-btn').forEach((x) => x.classList.toggle('active', x === b));
        const body = view.querySelector('.doc-body');
        if (body) {
          FONT_SIZES.forEach((s) => body.classList.remove(s.cls));
          body.classList.add(size.cls);
        }
        const frame = DV.viewFrame(view);
        if (frame) window._setHtmlDocFont(frame);
      });
      b.dataset.font = size.cls;
      if (size.cls === state.fontSize) b.classList.add('active');
      bar.appendChild(b);
    }
    const findTitle = /Mac/.test(navigator.platform || '') ? 'Find in document (⌘F)' : 'Find in document (Ctrl+F)';
    bar.appendChild(button('🔍', findTitle, 'doc-find-btn', () => DV.toggleFindBar(view)));
    bar.appendChild(button('✎ Edit', null, 'edit-only doc-edit-btn', () => window.enterEditMode(doc)));
    bar.appendChild(button('✕ Delete', null, 'edit-only doc-delete-btn', () => {
      if (typeof window.deleteDocument === 'function') window.deleteDocument(doc.id, doc.title);
    }));
    return bar;
  }

  function buildHeader(doc) {
    const header = make('div', 'doc-header');
    header.appendChild(make('h2', 'doc-title', stripName(doc.title)));
    if (typeof buildBreadcrumb === 'function') {
      const crumb = make('div', 'doc-breadcrumb');
      crumb.appendChild(buildBreadcrumb(doc.rel_path, doc));
      header.appendChild(crumb);
    }
    return header;
  }

  // Link clicks inside a rendered document never navigate the page.
  function keepLinksInPlace(body) {
    body.addEventListener('click', (e) => {
      const link = e.target && e.target.closest ? e.target.closest('a') : null;
      if (link) e.preventDefault();
    });
  }

  function displayDocument(doc, passage, chunkIndex) {
    DV.forgetEditor();
    state.currentDocId = doc.id;
    const kind = displayKind(doc);
    const view = make('div', 'doc-view');
    view.dataset.docid = String(doc.id);
    view.dataset.kind = kind;
    view.appendChild(buildToolbar(view, doc));
    view.appendChild(buildHeader(doc));

    const body = make('div', 'doc-body ' + (state.fontSize || 'font-medium'));
    let frame = null;
    if (kind === 'frame') {
      body.classList.add('doc-frame-body');
      frame = DV.makeFrame(DV.contentUrl(doc.id, false));
      body.appendChild(frame);
      DV.listenToFrame(frame, (data) => {
        if (data.type === 'findResult' || data.type === 'findNavResult') DV.onFrameFindReport(view, data);
      });
      frame.addEventListener('load', () => {
        window._setHtmlDocFont(frame);
        if (passage) {
          const needles = DV.passageNeedles(passage);
          if (needles.length) DV.postToFrame(frame, { type: 'scrollChunk', text: needles, visible: DV.visibleBand(frame) });
        }
      });
    } else {
      if (kind === 'markdown') body.classList.add('markdown-rendered');
      keepLinksInPlace(body);
    }
    view.appendChild(body);
    docArea().replaceChildren(view);
    docArea().scrollTop = 0;
    if (kind !== 'frame') {
      DV.renderBody(body, doc, kind);
      // A passage text locates; an empty one with a chunk index scrolls to it.
      if (passage != null && (String(passage).trim() !== '' || chunkIndex != null)) {
        setTimeout(() => { if (body.isConnected) window.findAndHighlightChunk(body, passage, false, chunkIndex); }, 200);
      }
    }
    return view;
  }

  Object.assign(DV, {
    FONT_SIZES, docArea, make, button, spacer, stripName, replyMessage,
    // The open editor is the editors' own; a new view forgets it.
    forgetEditor() {},
  });

  Object.assign(window, { openDocument, displayDocument, openDocumentFromResearch, OmbrelDocView: DV });
})();

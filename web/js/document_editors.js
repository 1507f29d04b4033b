// Document view: the two editors. Markdown and text documents get a plain
// editor of title and body; HTML and RTF documents a rich-text editor of the
// frame in place, whose markup the page asks of the frame when saving.
// Opening another document asks first when an editor holds changes.
//
// Window-level names: enterEditMode, saveDocument, _enterWysiwygMode,
// _saveHtmlDoc, confirmDiscardEdits.
(function () {
  'use strict';

  const GET_HTML_WAIT_MS = 5000;

  const FORMAT_BUTTONS = [
    { label: 'B', title: 'Bold', format: 'bold' },
    { label: 'I', title: 'Italic', format: 'italic' },
    null,
    { label: 'H2', title: 'Heading 2', format: 'formatBlock', value: 'h2' },
    { label: 'H3', title: 'Heading 3', format: 'formatBlock', value: 'h3' },
    { label: '¶', title: 'Normal paragraph', format: 'formatBlock', value: 'p' },
    null,
    { label: '≣ Center', title: 'Center align', format: 'justifyCenter' },
    { label: '≡ Left', title: 'Left align', format: 'justifyLeft' },
  ];

  const DV = window.OmbrelDocView;
  const {
    docArea, make, button, spacer, stripName, replyMessage,
    makeFrame, contentUrl, listenToFrame, postToFrame, onFrameFindReport, FRAME_ORIGINS,
  } = DV;

  // The editor in the document area, or null: { kind: 'plain' | 'rich', view, doc, isDirty() }.
  let activeEditor = null;
  DV.forgetEditor = () => { activeEditor = null; };

  // Resolves true when the area may be replaced: no editor holds changes, or
  // the user agreed to drop them.
  async function confirmDiscardEdits() {
    const editor = activeEditor;
    if (!editor || !editor.view.isConnected) return true;
    if (!(await editor.isDirty())) return true;
    return appConfirm('Discard unsaved changes?');
  }

  // ---- Editors ----

  function editorShell(doc) {
    const view = make('div', 'doc-view doc-editor');
    view.dataset.docid = String(doc.id);
    const bar = make('div', 'doc-toolbar');
    bar.appendChild(spacer());
    view.appendChild(bar);
    const title = make('input', 'text-input doc-title-input');
    title.type = 'text';
    title.value = doc.title == null ? '' : String(doc.title);
    return { view, bar, title };
  }

  function setTreeLabel(id, title) {
    const node = document.querySelector('#treeContainer .tree-node[data-docid="' + String(id).replace(/"/g, '') + '"]');
    const label = node && node.querySelector(':scope > .tree-node-content .tree-label');
    if (label) label.textContent = '📄 ' + stripName(title);
  }

  function enterEditMode(doc) {
    if (doc.source_type === 'html' || doc.source_type === 'rtf') return _enterWysiwygMode(doc);
    state.currentDocId = doc.id;
    const { view, bar, title } = editorShell(doc);
    view.dataset.kind = 'plain-editor';
    const text = make('textarea', 'doc-edit-body');
    text.value = doc.body == null ? '' : String(doc.body);
    text.spellcheck = false;
    const save = button('Save', null, 'btn-primary doc-save-btn', () => saveDocument(doc, title, text));
    const cancel = button('Cancel', null, 'doc-cancel-btn', () => { activeEditor = null; window.displayDocument(doc); });
    bar.append(save, cancel);
    view.appendChild(title);
    if (typeof buildBreadcrumb === 'function') {
      const crumb = make('div', 'doc-breadcrumb');
      crumb.appendChild(buildBreadcrumb(doc.rel_path, doc));
      view.appendChild(crumb);
    }
    view.appendChild(text);
    docArea().replaceChildren(view);
    docArea().scrollTop = 0;
    const startTitle = title.value;
    const startBody = text.value;
    activeEditor = {
      kind: 'plain', view, doc,
      isDirty: async () => title.value !== startTitle || text.value !== startBody,
    };
    title.focus();
    return view;
  }

  // A save's reply: the tree row takes the new title and the view shows it.
  function showSaved(doc, saved) {
    setTreeLabel(doc.id, saved.title);
    activeEditor = null;
    window.displayDocument(saved);
  }

  function saveFailed(e) {
    return appAlert('Error saving document: ' + (e && e.message ? e.message : String(e)));
  }

  async function saveDocument(doc, titleInput, bodyInput) {
    const title = titleInput.value.trim();
    if (!title) {
      await appAlert('Title cannot be empty.');
      return;
    }
    showProgress('Saving document…');
    try {
      const res = await fetch(API_BASE + '/api/doc/' + encodeURIComponent(doc.id), {
        method: 'PUT',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ title, body: bodyInput.value }),
      });
      if (!res.ok) throw new Error(await replyMessage(res, () => 'Failed to save'));
      showSaved(doc, await res.json());
    } catch (e) {
      await saveFailed(e);
    } finally {
      hideProgress();
    }
  }

  // Asks the edit frame for its markup; null when it does not answer in time.
  function requestFrameHtml(frame, waitMs) {
    return new Promise((resolve) => {
      const win = frame.contentWindow;
      if (!win) { resolve(null); return; }
      let done = false;
      const onMessage = (event) => {
        if (event.source !== win || !FRAME_ORIGINS.includes(event.origin)) return;
        const data = event.data;
        if (!data || data.type !== 'htmlContent') return;
        finish(typeof data.html === 'string' ? data.html : '');
      };
      const timer = setTimeout(() => finish(null), waitMs);
      function finish(value) {
        if (done) return;
        done = true;
        clearTimeout(timer);
        window.removeEventListener('message', onMessage);
        resolve(value);
      }
      window.addEventListener('message', onMessage);
      postToFrame(frame, { type: 'getHtml' });
    });
  }

  // The frame's markup with its find marks unwrapped: searching is no edit.
  function withoutFindMarks(html) {
    return html.replace(/<mark class="find-(?:highlight|current)">([^<]*)<\/mark>/g, '$1');
  }

  function _enterWysiwygMode(doc) {
    state.currentDocId = doc.id;
    const { view, bar, title } = editorShell(doc);
    view.dataset.kind = 'rich-editor';
    const save = button('Save', null, 'btn-primary doc-save-btn', () => _saveHtmlDoc(doc, title, frame, save));
    const cancel = button('Cancel', null, 'doc-cancel-btn', () => { activeEditor = null; window.displayDocument(doc); });
    bar.append(save, cancel);

    const formats = make('div', 'format-bar');
    for (const spec of FORMAT_BUTTONS) {
      if (!spec) { formats.appendChild(make('span', 'format-sep')); continue; }
      const b = button(spec.label, spec.title, 'format-btn');
      b.dataset.format = spec.format;
      b.addEventListener('pointerdown', (e) => {
        e.preventDefault();  // the frame keeps its selection
        const message = { type: 'execCmd', format: spec.format };
        if (spec.value) message.value = spec.value;
        postToFrame(frame, message);
      });
      formats.appendChild(b);
    }
    view.appendChild(formats);
    view.appendChild(title);
    if (typeof buildBreadcrumb === 'function') {
      const crumb = make('div', 'doc-breadcrumb');
      crumb.appendChild(buildBreadcrumb(doc.rel_path, doc));
      view.appendChild(crumb);
    }
    const body = make('div', 'doc-body doc-frame-body ' + (state.fontSize || 'font-medium'));
    const frame = makeFrame(contentUrl(doc.id, true));
    body.appendChild(frame);
    view.appendChild(body);
    listenToFrame(frame, (data) => {
      if (data.type === 'findResult' || data.type === 'findNavResult') onFrameFindReport(view, data);
    });

    const startTitle = title.value;
    let startHtml = null;
    frame.addEventListener('load', async () => {
      window._setHtmlDocFont(frame);
      startHtml = await requestFrameHtml(frame, GET_HTML_WAIT_MS);
    });
    activeEditor = {
      kind: 'rich', view, doc,
      isDirty: async () => {
        if (title.value !== startTitle) return true;
        if (startHtml == null) return true;  // never heard from the frame: cannot tell
        const now = await requestFrameHtml(frame, GET_HTML_WAIT_MS);
        return now == null || withoutFindMarks(now) !== withoutFindMarks(startHtml);
      },
    };
    docArea().replaceChildren(view);
    docArea().scrollTop = 0;
    return view;
  }

  async function _saveHtmlDoc(doc, titleInput, frame, saveButton) {
    const title = titleInput.value.trim();
    if (!title) {
      await appAlert('Title cannot be empty.');
      return;
    }
    const html = await requestFrameHtml(frame, GET_HTML_WAIT_MS);
    if (html == null) {
      await appAlert('Could not retrieve document content from editor.');
      return;
    }
    saveButton.textContent = 'Saving…';
    saveButton.disabled = true;
    try {
      const res = await fetch(API_BASE + '/api/doc/' + encodeURIComponent(doc.id) + '/html', {
        method: 'PUT',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ title, html }),
      });
      if (!res.ok) {
        throw new Error(await replyMessage(res, (wasJson) => (!wasJson && res.statusText) || 'Failed to save'));
      }
      showSaved(doc, await res.json());
    } catch (e) {
      await saveFailed(e);
      saveButton.textContent = 'Save';
      saveButton.disabled = false;
    }
  }

  Object.assign(window, { enterEditMode, saveDocument, _enterWysiwygMode, _saveHtmlDoc, confirmDiscardEdits });
})();

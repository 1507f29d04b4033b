// Document view: one document at a time in #docArea.
//
// HTML and RTF documents are shown in the document frame that the service
// fills (/api/document-content/{id}); the frame is sandboxed to an opaque
// origin, so the page talks to it only by posted messages and accepts
// reports only from that frame's own window. Other documents are rendered in
// the page from their plain-text body: as markdown (sanitised to what
// markdown makes) or as text. The view has three font sizes, a find bar, and
// two editors: a plain one for title and body, and a rich-text one that edits
// the frame in place.
//
// Window-level names: openDocument, displayDocument, enterEditMode,
// findAndHighlightChunk, _scrollByChunkIndex, _setHtmlDocFont, saveDocument,
// _enterWysiwygMode, _saveHtmlDoc, openDocumentFromResearch, openFindBar,
// confirmDiscardEdits.
(function () {
  'use strict';

  const CHUNK_LINES = 500;
  const PLAIN_STEP_LINES = 3000;
  const MARKDOWN_SCAN_CHARS = 50000;
  const GET_HTML_WAIT_MS = 5000;

  const FONT_SIZES = [
    { cls: 'font-small', title: 'Small', frame: '14px' },
    { cls: 'font-medium', title: 'Medium', frame: '17px' },
    { cls: 'font-large', title: 'Large', frame: '21px' },
  ];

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

  // What markdown may produce; everything else is dropped before insertion.
  const MARKDOWN_PURIFY = {
    ALLOWED_TAGS: ['p', 'br', 'hr', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'em', 'strong', 'b', 'i',
      'del', 's', 'code', 'pre', 'blockquote', 'ul', 'ol', 'li', 'table', 'thead', 'tbody', 'tr',
      'th', 'td', 'a', 'img'],
    ALLOWED_ATTR: ['href', 'src', 'alt', 'title', 'align', 'start'],
    ALLOWED_URI_REGEXP: /^(?:https?:|mailto:|#)/i,
    ALLOW_DATA_ATTR: false,
  };

  // ---- The open editor and the latest opening ----

  let openSeq = 0;
  // The editor in the document area, or null: { kind: 'plain' | 'rich', view, doc, isDirty() }.
  let activeEditor = null;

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

  // Resolves true when the area may be replaced: no editor holds changes, or
  // the user agreed to drop them.
  async function confirmDiscardEdits() {
    const editor = activeEditor;
    if (!editor || !editor.view.isConnected) return true;
    if (!(await editor.isDirty())) return true;
    return appConfirm('Discard unsaved changes?');
  }

  // ---- Opening ----

  async function openDocument(id, second, chunkIndex) {
    if (!(await confirmDiscardEdits())) return;
    const edit = second === true;
    const passage = typeof second === 'string' ? second : null;
    const seq = ++openSeq;
    activeEditor = null;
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
      if (edit) enterEditMode(doc);
      else displayDocument(doc, passage, chunkIndex);
      if (typeof highlightDocInTree === 'function') highlightDocInTree(doc);
    } catch (e) {
      if (seq !== openSeq || state.currentDocId !== id) return;
      showLoadError(e && e.message ? e.message : String(e));
    }
  }

  function openDocumentFromResearch(docId, passageText, chunkIndex) {
    const text = passageText == null ? '' : String(passageText);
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

  // ---- Search marks ----

  function searchPatterns() {
    const terms = String(state.lastSearchTerms || '').split(/\s+/).filter(Boolean);
    if (!terms.length) return [];
    if (state.lastSearchMode === 'phrase') {
      return [new RegExp(terms.map(escapeRegex).join('[^A-Za-z0-9_]+'), 'i')];
    }
    return terms.map((t) => new RegExp(escapeRegex(t), 'i'));
  }

  // Plain text with every match of the patterns wrapped in a mark; the text
  // is searched as it stands and only then escaped.
  function markPlainText(text, patterns) {
    const fragment = document.createDocumentFragment();
    if (!patterns.length) {
      fragment.appendChild(document.createTextNode(text));
      return fragment;
    }
    const any = new RegExp(patterns.map((p) => '(?:' + p.source + ')').join('|'), 'gi');
    let last = 0;
    let m;
    while ((m = any.exec(text)) !== null) {
      if (m[0] === '') { any.lastIndex++; continue; }
      if (m.index > last) fragment.appendChild(document.createTextNode(text.slice(last, m.index)));
      fragment.appendChild(make('mark', null, m[0]));
      last = m.index + m[0].length;
    }
    if (last < text.length) fragment.appendChild(document.createTextNode(text.slice(last)));
    return fragment;
  }

  // Each pattern in turn marks the first match of every run of text.
  function markRenderedMarkup(root, patterns) {
    for (const pattern of patterns) {
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      const nodes = [];
      for (let n = walker.nextNode(); n; n = walker.nextNode()) nodes.push(n);
      for (const node of nodes) {
        const m = pattern.exec(node.data);
        if (!m || m[0] === '') continue;
        const hit = node.splitText(m.index);
        hit.splitText(m[0].length);
        const mark = make('mark');
        hit.parentNode.replaceChild(mark, hit);
        mark.appendChild(hit);
      }
    }
  }

  // ---- Rendering parts ----

  function renderPart(kind, lines) {
    const text = lines.join('\n');
    const patterns = searchPatterns();
    if (kind === 'markdown') {
      const part = make('div', 'doc-part');
      const html = window.marked.parse(text, { breaks: true, pedantic: true });
      const clean = window.DOMPurify
        ? window.DOMPurify.sanitize(html, Object.assign({ RETURN_DOM_FRAGMENT: true }, MARKDOWN_PURIFY))
        : document.createTextNode(text);
      part.appendChild(clean);
      markRenderedMarkup(part, patterns);
      return part;
    }
    const part = make('div', 'doc-part doc-plain-part');
    part.appendChild(markPlainText(text, patterns));
    return part;
  }

  function scrollFirstMark(body) {
    const mark = body.querySelector('mark:not(.find-highlight)');
    if (!mark) return false;
    mark.scrollIntoView({ block: 'center' });
    return true;
  }

  // Hands out a text's lines a slice at a time, so that a long body is not
  // split whole before its first lines can be shown.
  function lineCursor(text) {
    let at = 0;
    return {
      done: () => at > text.length,
      // The next `n` lines (fewer at the end).
      take(n) {
        const start = at;
        let end = start - 1;
        let count = 0;
        while (count < n) {
          end = text.indexOf('\n', end + 1);
          if (end < 0) { end = text.length; break; }
          count++;
        }
        at = end + 1;
        return text.slice(start, end).split('\n');
      },
    };
  }

  // Renders the first CHUNK_LINES lines now and the rest one step per timer
  // turn, while this document is still the one asked for.
  function renderBody(body, doc, kind) {
    const lines = lineCursor(String(doc.body == null ? '' : doc.body));
    body.appendChild(renderPart(kind, lines.take(CHUNK_LINES)));
    let scrolled = false;
    const hasTerms = () => !!state.lastSearchTerms;
    if (hasTerms()) scrolled = scrollFirstMark(body);
    if (lines.done()) return;
    const step = kind === 'markdown' ? CHUNK_LINES : PLAIN_STEP_LINES;
    const next = () => {
      if (state.currentDocId !== doc.id || !body.isConnected) return;
      body.appendChild(renderPart(kind, lines.take(step)));
      if (!scrolled && hasTerms()) scrolled = scrollFirstMark(body);
      if (!lines.done()) setTimeout(next, 0);
    };
    setTimeout(next, 0);
  }

  // ---- Frame messages ----

  // The frame's origin is opaque (sandboxed), so posts go to "*"; what is
  // sent is only presentation and search text the page already shows.
  function postToFrame(frame, message) {
    try {
      if (frame && frame.contentWindow) frame.contentWindow.postMessage(message, '*');
    } catch (e) { /* a frame that cannot be reached is skipped */ }
  }

  function isDarkTheme() { return document.body.classList.contains('dark-theme'); }

  function frameFontSize() {
    const found = FONT_SIZES.find((f) => f.cls === state.fontSize);
    return found ? found.frame : '17px';
  }

  function _setHtmlDocFont(frame) {
    postToFrame(frame, { type: 'setFont', size: frameFontSize() });
    postToFrame(frame, { type: 'setTheme', dark: isDarkTheme() });
  }

  function makeFrame(src) {
    const frame = make('iframe', 'doc-iframe');
    // Stored HTML runs in an opaque origin: no access to this page, its
    // bridge or the service under the page's origin, no forms, popups or
    // top-level navigation.
    frame.setAttribute('sandbox', 'allow-scripts');
    frame.style.height = Math.max(400, window.innerHeight - 280) + 'px';
    frame.src = src;
    return frame;
  }

  function contentUrl(id, edit) {
    return API_BASE + '/api/document-content/' + encodeURIComponent(id) + (edit ? '?edit=1' : '');
  }

  // Frame reports: matched to the view whose frame sent them.
  const frameReceivers = new Map();  // contentWindow -> handler(message)
  window.addEventListener('message', (event) => {
    for (const [win, handler] of frameReceivers) {
      if (event.source === win) {
        const data = event.data;
        if (data && typeof data === 'object' && typeof data.type === 'string') handler(data);
        return;
      }
    }
  });

  function listenToFrame(frame, handler) {
    const attach = () => {
      if (frame.contentWindow) frameReceivers.set(frame.contentWindow, handler);
    };
    attach();
    frame.addEventListener('load', attach);
    // Forget frames that left the page.
    for (const [win] of frameReceivers) {
      if (![...document.querySelectorAll('iframe.doc-iframe')].some((f) => f.contentWindow === win) &&
          win !== frame.contentWindow) frameReceivers.delete(win);
    }
  }

  // Code-point aware cut.
  function cutChars(text, n) { return Array.from(text).slice(0, n).join(''); }

  function splitParagraphs(text) { return text.split(/\n[ \t]*\n/); }

  function needleOf(paragraph) {
    let t = paragraph.trim().normalize('NFC').replace(/\s+/g, ' ');
    t = cutChars(t, 100).toLowerCase().trim();
    return Array.from(t).length >= 5 ? t : null;
  }

  function passageNeedles(passage) {
    const text = String(passage).replace(/<[^>]+>/g, ' ').replace(/…/g, ' ');
    const paragraphs = splitParagraphs(text);
    const needles = [];
    for (const p of paragraphs) {
      if (needles.length >= 3) break;
      if (Array.from(p.trim()).length < 15) continue;
      const n = needleOf(p);
      if (n) needles.push(n);
    }
    if (!needles.length && paragraphs[0] !== '') {
      const n = needleOf(paragraphs[0]);
      if (n) needles.push(n);
    }
    return needles;
  }

  // ---- Locating a passage in the page ----

  function normaliseText(text) { return String(text).replace(/\s+/g, ' ').trim().toLowerCase(); }

  function scrollAreaTo(offsetRatio) {
    const area = docArea();
    area.scrollTop = offsetRatio * (area.scrollHeight - area.clientHeight);
  }

  // Scrolls to where the passage's first paragraph stands in the body's
  // text; false when it does not occur.
  function scrollByTextPosition(body, paragraphs) {
    const whole = normaliseText(body.textContent || '');
    const key = cutChars(normaliseText(paragraphs[0] || ''), 30);
    if (!key) return false;
    const at = whole.indexOf(key);
    if (at < 0) return false;
    scrollAreaTo(at / Math.max(1, whole.length));
    return true;
  }

  function _scrollByChunkIndex(body, chunkIndex) {
    const index = Number(chunkIndex);
    if (!Number.isFinite(index) || index < 0) return;
    const blocks = body.querySelectorAll('p, li, blockquote, td');
    if (blocks.length) {
      const target = blocks[Math.min(blocks.length - 1, Math.floor(index * 15))];
      target.scrollIntoView({ behavior: 'smooth', block: 'center' });
      return;
    }
    // A body without blocks (plain text): about 1,400 characters a passage.
    const length = (body.textContent || '').length;
    scrollAreaTo(Math.min(1, (index * 1400) / Math.max(1, length)));
  }

  function findAndHighlightChunk(body, passage, isRetry, chunkIndex) {
    const hasIndex = chunkIndex != null && chunkIndex !== '' && Number.isFinite(Number(chunkIndex));
    if (passage == null || String(passage).trim() === '') {
      if (hasIndex) _scrollByChunkIndex(body, chunkIndex);
      return;
    }
    const blocks = [...body.querySelectorAll('p, h1, h2, h3, h4, h5, h6, li, blockquote, td')];
    const blockTexts = blocks.map((b) => normaliseText(b.textContent || ''));
    let paragraphs = splitParagraphs(String(passage)).filter((p) => Array.from(p.trim()).length >= 15);
    if (!paragraphs.length) paragraphs = [String(passage)];

    for (const paragraph of paragraphs.slice(0, 3)) {
      const key = normaliseText(paragraph);
      if (!key) continue;
      let found = null;
      for (const length of [60, 40, 20]) {
        const searchKey = cutChars(key, length);
        if (Array.from(searchKey).length < 8) break;
        let best = -1;
        for (let i = 0; i < blocks.length; i++) {
          if (blockTexts[i].includes(searchKey) && (best < 0 || blockTexts[i].length < blockTexts[best].length)) best = i;
        }
        if (best >= 0) { found = blocks[best]; break; }
      }
      if (found) {
        found.classList.add('chunk-highlight');
        found.scrollIntoView({ behavior: 'smooth', block: 'center' });
        return;
      }
    }
    if (!isRetry) {
      setTimeout(() => {
        if (body.isConnected) findAndHighlightChunk(body, passage, true, chunkIndex);
      }, 800);
      return;
    }
    if (!blocks.length) {
      // Plain text has no blocks: its own text tells the position best.
      if (scrollByTextPosition(body, paragraphs)) return;
      if (hasIndex) _scrollByChunkIndex(body, chunkIndex);
      return;
    }
    if (hasIndex) {
      _scrollByChunkIndex(body, chunkIndex);
      return;
    }
    scrollByTextPosition(body, paragraphs);
  }

  // ---- Find bar ----

  // Per view: { bar, input, count, prev, next, marks, current, frame, frameTotal }.
  const finders = new WeakMap();

  function finderOf(view) {
    let f = finders.get(view);
    if (!f) {
      f = { bar: null, marks: [], current: -1, frameTotal: 0, timer: null, pending: false };
      finders.set(view, f);
    }
    return f;
  }

  function viewFrame(view) { return view.querySelector('iframe.doc-iframe'); }
  function viewBody(view) { return view.querySelector('.doc-body:not(.doc-frame-body)'); }

  function clearPageFindMarks(f) {
    for (const mark of f.marks) {
      const parent = mark.parentNode;
      if (!parent) continue;
      parent.replaceChild(document.createTextNode(mark.textContent), mark);
      parent.normalize();
    }
    f.marks = [];
    f.current = -1;
  }

  function setArrows(f, enabled) {
    f.prev.disabled = !enabled;
    f.next.disabled = !enabled;
  }

  function findInPage(view, f, query) {
    const body = viewBody(view);
    if (!body) {
      f.count.textContent = 'No matches';
      setArrows(f, false);
      return;
    }
    const pattern = new RegExp(escapeRegex(query), 'gi');
    const walker = document.createTreeWalker(body, NodeFilter.SHOW_TEXT, {
      acceptNode(node) {
        const parent = node.parentNode;
        if (parent && parent.nodeName === 'MARK' && !parent.classList.contains('find-highlight')) {
          return NodeFilter.FILTER_REJECT;
        }
        return NodeFilter.FILTER_ACCEPT;
      },
    });
    const nodes = [];
    for (let n = walker.nextNode(); n; n = walker.nextNode()) nodes.push(n);
    for (const node of nodes) {
      const text = node.data;
      pattern.lastIndex = 0;
      let m;
      let last = 0;
      const pieces = [];
      while ((m = pattern.exec(text)) !== null) {
        if (m[0] === '') { pattern.lastIndex++; continue; }
        if (m.index > last) pieces.push(document.createTextNode(text.slice(last, m.index)));
        const mark = make('mark', 'find-highlight', m[0]);
        pieces.push(mark);
        f.marks.push(mark);
        last = m.index + m[0].length;
      }
      if (!pieces.length) continue;
      if (last < text.length) pieces.push(document.createTextNode(text.slice(last)));
      const fragment = document.createDocumentFragment();
      pieces.forEach((p) => fragment.appendChild(p));
      node.parentNode.replaceChild(fragment, node);
    }
    if (f.marks.length) {
      f.current = 0;
      f.marks[0].classList.add('find-current');
      f.marks[0].scrollIntoView({ block: 'center' });
      f.count.textContent = '1 / ' + f.marks.length;
      setArrows(f, true);
    } else {
      f.count.textContent = 'No matches';
      setArrows(f, false);
    }
  }

  function runFind(view) {
    const f = finderOf(view);
    if (!f.bar) return;
    const frame = viewFrame(view);
    clearPageFindMarks(f);
    if (frame) postToFrame(frame, { type: 'clearFind' });
    const query = f.input.value.trim();
    if (!query) {
      f.count.textContent = '';
      setArrows(f, false);
      return;
    }
    if (frame) {
      f.frameTotal = 0;
      f.current = -1;
      postToFrame(frame, { type: 'find', query });
      return;
    }
    findInPage(view, f, query);
  }

  function moveFind(view, direction) {
    const f = finderOf(view);
    if (!f.bar) return;
    const frame = viewFrame(view);
    if (frame) {
      if (f.frameTotal > 0) postToFrame(frame, { type: 'findNav', direction });
      return;
    }
    if (!f.marks.length) return;
    f.marks[f.current].classList.remove('find-current');
    f.current = (f.current + direction + f.marks.length) % f.marks.length;
    const mark = f.marks[f.current];
    mark.classList.add('find-current');
    mark.scrollIntoView({ block: 'center' });
    f.count.textContent = (f.current + 1) + ' / ' + f.marks.length;
  }

  // A frame's find report, for the view whose frame sent it.
  function onFrameFindReport(view, data) {
    const f = finderOf(view);
    if (!f.bar) return;
    const total = Number(data.total) || 0;
    f.frameTotal = total;
    if (total > 0) {
      f.current = Number(data.current) || 0;
      f.count.textContent = (f.current + 1) + ' / ' + total;
      setArrows(f, true);
    } else {
      setArrows(f, false);
      if (data.type === 'findResult') f.count.textContent = 'No matches';
    }
  }

  function closeFindBar(view) {
    const f = finderOf(view);
    if (!f.bar) return;
    clearTimeout(f.timer);
    f.pending = false;
    f.bar.remove();
    f.bar = null;
    clearPageFindMarks(f);
    const frame = viewFrame(view);
    if (frame) postToFrame(frame, { type: 'clearFind' });
    f.frameTotal = 0;
  }

  function openFindBar(view) {
    if (!view) return;
    const f = finderOf(view);
    if (f.bar) {
      f.input.focus();
      return;
    }
    const bar = make('div', 'find-bar');
    const input = make('input', 'text-input find-input');
    input.type = 'text';
    input.placeholder = 'Find in document…';
    input.autocomplete = 'off';
    input.spellcheck = false;
    const count = make('span', 'find-count');
    const prev = button('▲', 'Previous match', 'find-prev', () => moveFind(view, -1));
    const next = button('▼', 'Next match', 'find-next', () => moveFind(view, 1));
    const close = button('✕', 'Close (Esc)', 'find-close', () => closeFindBar(view));
    prev.disabled = true;
    next.disabled = true;
    bar.append(input, count, prev, next, close);
    Object.assign(f, { bar, input, count, prev, next, marks: [], current: -1, frameTotal: 0, pending: false });
    input.addEventListener('input', () => {
      clearTimeout(f.timer);
      f.pending = true;
      f.timer = setTimeout(() => { f.pending = false; runFind(view); }, 200);
    });
    input.addEventListener('keydown', (e) => {
      if (e.isComposing || e.keyCode === 229) return;
      if (e.key === 'Enter') {
        e.preventDefault();
        if (f.pending) {
          // The query changed and its search has not run yet: run it now.
          clearTimeout(f.timer);
          f.pending = false;
          runFind(view);
        } else {
          moveFind(view, e.shiftKey ? -1 : 1);
        }
      } else if (e.key === 'Escape') {
        e.preventDefault();
        closeFindBar(view);
      }
    });
    const toolbar = view.querySelector('.doc-toolbar');
    if (toolbar) toolbar.after(bar);
    else view.prepend(bar);
    input.focus();
  }

  function toggleFindBar(view) {
    if (finderOf(view).bar) closeFindBar(view);
    else openFindBar(view);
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
        const frame = viewFrame(view);
        if (frame) _setHtmlDocFont(frame);
      });
      b.dataset.font = size.cls;
      if (size.cls === state.fontSize) b.classList.add('active');
      bar.appendChild(b);
    }
    const findTitle = /Mac/.test(navigator.platform || '') ? 'Find in document (⌘F)' : 'Find in document (Ctrl+F)';
    bar.appendChild(button('🔍', findTitle, 'doc-find-btn', () => toggleFindBar(view)));
    bar.appendChild(button('✎ Edit', null, 'edit-only doc-edit-btn', () => enterEditMode(doc)));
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
    activeEditor = null;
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
      frame = makeFrame(contentUrl(doc.id, false));
      body.appendChild(frame);
      listenToFrame(frame, (data) => {
        if (data.type === 'findResult' || data.type === 'findNavResult') onFrameFindReport(view, data);
      });
      frame.addEventListener('load', () => {
        _setHtmlDocFont(frame);
        if (passage) {
          const needles = passageNeedles(passage);
          if (needles.length) postToFrame(frame, { type: 'scrollChunk', text: needles });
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
      renderBody(body, doc, kind);
      // A passage text locates; an empty one with a chunk index scrolls to it.
      if (passage != null && (String(passage).trim() !== '' || chunkIndex != null)) {
        setTimeout(() => { if (body.isConnected) findAndHighlightChunk(body, passage, false, chunkIndex); }, 200);
      }
    }
    return view;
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
    const cancel = button('Cancel', null, 'doc-cancel-btn', () => { activeEditor = null; displayDocument(doc); });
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
    displayDocument(saved);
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
        if (event.source !== win) return;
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
    const cancel = button('Cancel', null, 'doc-cancel-btn', () => { activeEditor = null; displayDocument(doc); });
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
      _setHtmlDocFont(frame);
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

  Object.assign(window, {
    openDocument,
    displayDocument,
    enterEditMode,
    findAndHighlightChunk,
    _scrollByChunkIndex,
    _setHtmlDocFont,
    saveDocument,
    _enterWysiwygMode,
    _saveHtmlDoc,
    openDocumentFromResearch,
    openFindBar,
    confirmDiscardEdits,
  });
})();

// Document view, in-page kinds: the body rendered from markdown or as text,
// its first lines at once and the rest one step per timer turn, with the
// terms of the last search marked.
//
// Adds renderBody to OmbrelDocView; sets no window-level name.
(function () {
  'use strict';

  const CHUNK_LINES = 500;
  const PLAIN_STEP_LINES = 3000;

  // What markdown may produce; everything else is dropped before insertion.
  const MARKDOWN_PURIFY = {
    ALLOWED_TAGS: ['p', 'br', 'hr', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'em', 'strong', 'b', 'i',
      'del', 's', 'code', 'pre', 'blockquote', 'ul', 'ol', 'li', 'table', 'thead', 'tbody', 'tr',
      'th', 'td', 'a', 'img'],
    ALLOWED_ATTR: ['href', 'src', 'alt', 'title', 'align', 'start'],
    ALLOWED_URI_REGEXP: /^(?:https?:|mailto:|#)/i,
    ALLOW_DATA_ATTR: false,
  };

  const DV = window.OmbrelDocView;
  const { make } = DV;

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

  DV.renderBody = renderBody;
})();

// Document frame script: fonts, theme, find in page and scrolling to a cited
// passage for stored HTML shown in the main page's document frame.
//
// The service inserts this script into every document it serves to the
// frame, with the origins it allows for cross-origin calls written in where
// ALLOWED_ORIGINS stands, and serves the document under a policy that lets no
// other script run. Page and frame talk only through posted messages: the
// script acts on a message only when it comes from the parent window and from
// one of those origins, and answers to the origin of the message it answers.
// The edit form of the script is this one with the editing part spliced in
// where EDIT_PART stands.
(() => {
  'use strict';

  const ALLOWED_ORIGINS = /*@ALLOWED_ORIGINS@*/[];

  // Message handlers by message type; each gets (event, data).
  const handlers = Object.create(null);

  // Find marks in document order and the index of the current one.
  let marks = [];
  let current = -1;

  function reply(event, message) {
    window.parent.postMessage(message, event.origin);
  }

  // The style element `id` of the head, created there when missing.
  function headStyle(id) {
    const head = document.head || document.documentElement;
    for (const el of head.children) {
      if (el.id === id && el.localName === 'style') return el;
    }
    const el = document.createElement('style');
    el.id = id;
    head.appendChild(el);
    return el;
  }

  // ---- Fonts, body text and mark colours ----

  const CSS_LENGTH = /^\d+(\.\d+)?(px|pt|em|rem|%)$/;

  function fontCss(size) {
    return [
      "@font-face { font-family: 'Indevr'; src: url('/static/fonts/Indevr-20.ttf') format('truetype'); }",
      "@font-face { font-family: 'Inbenr'; src: url('/static/fonts/Inbenr.ttf') format('truetype'); }",
      "@font-face { font-family: 'Inbeni'; src: url('/static/fonts/Inbenr.ttf') format('truetype'); }",
      'body { font-size: ' + size + '; line-height: 1.7; ' +
        'font-family: "Noto Serif", "Times New Roman", Georgia, serif; }',
      '.find-highlight { background: #ffeb3b; color: #000; padding: 2px 4px; border-radius: 3px; }',
      '.find-current { background: #ff9800; color: #000; padding: 2px 4px; border-radius: 3px; }',
    ].join('\n');
  }

  function setFont(size) {
    // Only a plain length: the text goes into a style sheet.
    if (typeof size !== 'string' || !CSS_LENGTH.test(size)) return;
    headStyle('_f').textContent = fontCss(size);
  }

  // ---- Theme ----

  const DARK_CSS = [
    'html, body { background: #1e1e1e !important; color: #ddd !important; }',
    'a { color: #4ea8ff !important; }',
    'p, li, td, blockquote { color: #ddd !important; }',
    'h1, h2, h3, h4, h5, h6 { color: #f0f0f0 !important; }',
  ].join('\n');

  let darkTheme = false;

  function setTheme(dark) {
    darkTheme = dark === true;
    headStyle('_t').textContent = darkTheme ? DARK_CSS : '';
    refreshHighlightStyle();
  }

  // ---- Find in page ----

  const SKIPPED_PARENTS = new Set(['SCRIPT', 'STYLE', 'MARK']);

  function escapeRegex(text) {
    return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  }

  // The text nodes below `root` in document order, leaving out those inside
  // `skipped` elements.
  function textNodes(root, skipped) {
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT, {
      acceptNode(node) {
        for (let p = node.parentNode; p && p !== root; p = p.parentNode) {
          if (skipped.has(p.nodeName)) return NodeFilter.FILTER_REJECT;
        }
        return NodeFilter.FILTER_ACCEPT;
      },
    });
    const nodes = [];
    while (walker.nextNode()) nodes.push(walker.currentNode);
    return nodes;
  }

  function clearFind() {
    for (const mark of marks) {
      const parent = mark.parentNode;
      if (!parent) continue;
      parent.replaceChild(document.createTextNode(mark.textContent), mark);
      parent.normalize();
    }
    marks = [];
    current = -1;
  }

  function find(event, query) {
    clearFind();
    if (typeof query !== 'string' || query === '' || !document.body) {
      reply(event, { type: 'findResult', total: 0, current: -1 });
      return;
    }
    const pattern = new RegExp(escapeRegex(query), 'giu');
    for (const node of textNodes(document.body, SKIPPED_PARENTS)) {
      const text = node.nodeValue;
      pattern.lastIndex = 0;
      let match = pattern.exec(text);
      if (match === null) continue;
      const pieces = document.createDocumentFragment();
      let last = 0;
      while (match !== null) {
        if (match.index > last) pieces.appendChild(document.createTextNode(text.slice(last, match.index)));
        const mark = document.createElement('mark');
        mark.className = 'find-highlight';
        mark.textContent = match[0];
        pieces.appendChild(mark);
        marks.push(mark);
        last = match.index + match[0].length;
        match = pattern.exec(text);
      }
      if (last < text.length) pieces.appendChild(document.createTextNode(text.slice(last)));
      node.parentNode.replaceChild(pieces, node);
    }
    if (marks.length > 0) {
      current = 0;
      marks[0].className = 'find-current';
      centreInBand(marks[0], 'auto');
    }
    reply(event, { type: 'findResult', total: marks.length, current: marks.length > 0 ? 0 : -1 });
  }

  function findNav(event, direction) {
    const count = marks.length;
    const step = Number(direction);
    if (count === 0 || !Number.isInteger(step)) return;
    marks[current].className = 'find-highlight';
    current = (((current + step) % count) + count) % count;
    marks[current].className = 'find-current';
    centreInBand(marks[current], 'auto');
    reply(event, { type: 'findNavResult', current, total: count });
  }

  // ---- Scrolling to a cited passage ----

  const HIGHLIGHT_MS = 4000;
  const WHOLE_BLOCK_LIMIT = 2000;  // longer blocks get a marker span instead
  const BLOCKS = 'p, div, h1, h2, h3, h4, h5, h6, li, td, blockquote';

  function normalise(text) {
    return String(text)
      .normalize('NFC')
      .toLowerCase()
      .replace(/[\u2018\u2019\u201A\u201B\u2032\u2035]/g, "'")
      .replace(/[\u201C\u201D\u201E\u201F\u2033\u2036]/g, '"')
      .replace(/\s+/g, ' ')
      .trim();
  }

  // The cited passage's colours: both set, from the theme, so that neither
  // the theme's text colour nor the document's own colours meet the
  // highlight's background (light: black on yellow; dark: white on a deep
  // amber). Every text inside the highlight takes the same colour.
  const HIGHLIGHT = {
    light: { background: '#ff0', text: '#000' },
    dark: { background: '#5c4b00', text: '#fff' },
  };

  function highlightColours() { return darkTheme ? HIGHLIGHT.dark : HIGHLIGHT.light; }

  function highlightCss() {
    const c = highlightColours();
    return '._hl, #_hl_needle { background: ' + c.background + ' !important; color: ' + c.text + ' !important; ' +
      'outline: 3px solid #f0ad4e; border-radius: 2px; }\n' +
      '._hl *, #_hl_needle * { color: ' + c.text + ' !important; }';
  }

  function ensureHighlightStyle() {
    headStyle('_hl_css').textContent = highlightCss();
  }

  // A theme change while a passage is highlighted recolours it.
  function refreshHighlightStyle() {
    const head = document.head || document.documentElement;
    for (const el of head.children) {
      if (el.id === '_hl_css' && el.localName === 'style') el.textContent = highlightCss();
    }
    const span = document.getElementById('_hl_needle');
    if (span) span.style.cssText = needleStyle();
  }

  function needleStyle() {
    const c = highlightColours();
    return 'background: ' + c.background + ' !important; color: ' + c.text + ' !important; ' +
      'outline: 3px solid #f0ad4e; border-radius: 2px; display: inline;';
  }

  // ---- Where the page shows the frame ----
  //
  // The page may show only part of the frame (the frame is taller than the
  // room above the page's open bottom panel); it then says which band of the
  // frame's view is visible, in the frame's own pixels, and a located
  // passage or the current find mark is centred in that band instead of in
  // the whole view.
  let band = null;  // { top, height } or null for the whole view

  function setBand(visible) {
    band = null;
    if (!visible || typeof visible !== 'object') return;
    const top = Number(visible.top);
    const bottom = Number(visible.bottom);
    if (!Number.isFinite(top) || !Number.isFinite(bottom) || top < 0 || bottom - top < 1) return;
    band = { top, height: Math.min(bottom, window.innerHeight) - top };
    if (band.height < 1) band = null;
  }

  function bandTop() { return band ? band.top : 0; }
  function bandHeight() { return band ? band.height : window.innerHeight; }

  // Scrolls so that the element's middle sits in the band's middle,
  // smoothly unless `behavior` says otherwise.
  function centreInBand(el, behavior = 'smooth') {
    const rect = el.getBoundingClientRect();
    const middle = rect.top + window.scrollY + rect.height / 2;
    const target = Math.max(0, middle - (bandTop() + bandHeight() / 2));
    window.scrollTo({ top: target, behavior });
  }

  // Blocks with their normalised text, made on first use.
  function blockList() {
    return Array.from(document.querySelectorAll(BLOCKS), (el) => ({ el, text: normalise(el.textContent) }));
  }

  // The block with the shortest normalised text that contains `needle`; the
  // first in document order on a tie.
  function bestBlock(blocks, needle) {
    let best = null;
    for (const block of blocks) {
      if (block.text.includes(needle) && (best === null || block.text.length < best.text.length)) {
        best = block;
      }
    }
    return best;
  }

  function unwrap(el) {
    const parent = el.parentNode;
    if (!parent) return;
    while (el.firstChild) parent.insertBefore(el.firstChild, el);
    parent.removeChild(el);
    parent.normalize();
  }

  // Wraps the passage inside a large block in a marker span; false when no
  // text node of the block holds the needle's start.
  function markInside(block, needle) {
    const key = needle.slice(0, 25);
    if (key.length < 5) return false;
    const earlier = document.getElementById('_hl_needle');
    if (earlier) unwrap(earlier);
    for (const node of textNodes(block, new Set())) {
      const at = node.nodeValue.toLowerCase().indexOf(key);
      if (at < 0) continue;
      try {
        const range = document.createRange();
        range.setStart(node, at);
        range.setEnd(node, Math.min(node.nodeValue.length, at + Math.min(needle.length, 60)));
        const span = document.createElement('span');
        span.id = '_hl_needle';
        span.style.cssText = needleStyle();
        range.surroundContents(span);
        centreInBand(span);
        setTimeout(() => unwrap(span), HIGHLIGHT_MS);
        return true;
      } catch (e) {
        // This node could not be wrapped; try the next one.
      }
    }
    return false;
  }

  // Scrolls so that the needle's relative place in `block` is mid-view.
  function scrollProportionally(block, needle) {
    const at = block.text.indexOf(needle.slice(0, 40));
    const ratio = at >= 0 ? at / Math.max(block.text.length, 1) : 0;
    const rect = block.el.getBoundingClientRect();
    const top = rect.top + window.scrollY;
    const target = Math.max(0, top + ratio * rect.height - bandTop() - bandHeight() / 2);
    window.scrollTo({ top: target, behavior: 'smooth' });
  }

  function showBlock(block, needle) {
    if (block.el.textContent.length < WHOLE_BLOCK_LIMIT) {
      const el = block.el;
      el.classList.add('_hl');
      centreInBand(el);
      setTimeout(() => el.classList.remove('_hl'), HIGHLIGHT_MS);
    } else if (!markInside(block.el, needle)) {
      scrollProportionally(block, needle);
    }
  }

  // Last resort: jump to the needle's relative place in the whole body.
  function jumpInBody(first) {
    const needle = normalise(first);
    if (needle === '' || !document.body) return;
    const text = normalise(document.body.textContent);
    let at = text.indexOf(needle);
    if (at < 0 && needle.length > 20) at = text.indexOf(needle.slice(0, 20));
    if (at < 0) return;
    const y = (at / Math.max(text.length, 1)) * (document.body.scrollHeight - bandHeight());
    window.scrollTo(0, y);
  }

  function scrollChunk(text, visible) {
    if (text === undefined || text === null || text === '') return;
    setBand(visible);
    const needles = Array.isArray(text) ? text : [text];
    if (needles.length === 0) return;
    ensureHighlightStyle();
    let blocks = null;
    for (const raw of needles) {
      const needle = normalise(raw);
      if (needle.length < 5) continue;
      if (blocks === null) blocks = blockList();
      let block = bestBlock(blocks, needle);
      if (block === null && needle.length > 20) {
        block = bestBlock(blocks, needle.slice(0, Math.max(20, Math.floor(needle.length / 2))));
      }
      if (block !== null) {
        showBlock(block, needle);
        return;
      }
    }
    jumpInBody(needles[0]);
  }

  handlers.setFont = (event, data) => setFont(data.size);
  handlers.setTheme = (event, data) => setTheme(data.dark);
  handlers.find = (event, data) => {
    setBand(data.visible);
    find(event, data.query);
  };
  handlers.findNav = (event, data) => {
    setBand(data.visible);
    findNav(event, data.direction);
  };
  handlers.clearFind = () => clearFind();
  handlers.scrollChunk = (event, data) => scrollChunk(data.text, data.visible);

  /*@EDIT_PART@*/

  window.addEventListener('message', (event) => {
    if (window.parent === window || event.source !== window.parent) return;
    if (!ALLOWED_ORIGINS.includes(event.origin)) return;
    const data = event.data;
    if (data === null || typeof data !== 'object' || typeof data.type !== 'string') return;
    const handler = handlers[data.type];
    if (typeof handler === 'function') handler(event, data);
  });

  setFont('17px');
})();

// Document view, frame kind: the document frame that the service fills, the
// messages the page posts to it, the reports it accepts from it, and the
// needles of a cited passage with the band of the frame that the page shows.
//
// Posts go to the origin the frame was loaded from, so they reach the
// service's document and nothing the frame may have been navigated to;
// reports count only when they come from that frame's own window and from
// one of the service's origins.
//
// Adds its helpers to OmbrelDocView. Window-level name: _setHtmlDocFont.
(function () {
  'use strict';

  const DV = window.OmbrelDocView;
  const { make, docArea, FONT_SIZES } = DV;


  const FRAME_ORIGINS = ['http://127.0.0.1:8000', 'http://localhost:8000'];

  function frameOrigin(frame) {
    try {
      return new URL(frame.src, location.href).origin;
    } catch (e) {
      return null;
    }
  }

  function postToFrame(frame, message) {
    try {
      const origin = frame && frameOrigin(frame);
      if (origin && frame.contentWindow) frame.contentWindow.postMessage(message, origin);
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
    // The document keeps the service's origin (the service's policy lets
    // only its own frame script run there, and that origin is not this
    // page's in the desktop program) but gets no forms, popups or top-level
    // navigation.
    frame.setAttribute('sandbox', 'allow-scripts allow-same-origin');
    frame.style.height = Math.max(400, window.innerHeight - 280) + 'px';
    frame.src = src;
    return frame;
  }

  // The band of the frame's own view that the document area shows, in the
  // frame's pixels: the frame is taller than the room left above the open
  // bottom panel, so a passage centred in the whole frame would land under
  // the panel. When little of the frame shows, the area is first scrolled so
  // that the frame's top meets the area's top.
  const MIN_VISIBLE_BAND = 200;

  function visibleBand(frame) {
    const area = docArea();
    const measure = () => {
      const f = frame.getBoundingClientRect();
      const a = area.getBoundingClientRect();
      const top = Math.max(0, a.top - f.top);
      const bottom = Math.min(f.height, a.bottom - f.top);
      return { top: Math.round(top), bottom: Math.round(bottom) };
    };
    let visible = measure();
    if (visible.bottom - visible.top < Math.min(MIN_VISIBLE_BAND, frame.getBoundingClientRect().height)) {
      area.scrollTop += frame.getBoundingClientRect().top - area.getBoundingClientRect().top;
      visible = measure();
    }
    return visible;
  }

  function contentUrl(id, edit) {
    return API_BASE + '/api/document-content/' + encodeURIComponent(id) + (edit ? '?edit=1' : '');
  }

  // Frame reports: matched to the view whose frame sent them.
  const frameReceivers = new Map();  // contentWindow -> handler(message)
  window.addEventListener('message', (event) => {
    if (!FRAME_ORIGINS.includes(event.origin)) return;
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

  Object.assign(DV, {
    FRAME_ORIGINS, postToFrame, makeFrame, visibleBand, contentUrl, listenToFrame, passageNeedles, cutChars, splitParagraphs,
  });
  window._setHtmlDocFont = _setHtmlDocFont;
})();

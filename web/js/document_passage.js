// Document view: locating a cited passage in an in-page document. The block
// that holds the passage is highlighted and scrolled to the middle of the
// document area; failing that, the view comes near it by the chunk index or
// by the passage's place in the text.
//
// Window-level names: findAndHighlightChunk, _scrollByChunkIndex.
(function () {
  'use strict';

  const DV = window.OmbrelDocView;
  const { docArea, cutChars, splitParagraphs } = DV;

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

  Object.assign(window, { findAndHighlightChunk, _scrollByChunkIndex });
})();

// Readers of the service's replies, shared by the main page and the indexer
// page: newline-delimited JSON streams, and the "detail" of a refusal.
//
// The body is decoded as UTF-8 across reads and split on "\n"; the unfinished
// last piece waits for the next read, blank lines and lines that are not JSON
// are skipped, and what is left when the body ends is parsed as one more line.
//
// Window-level name: OmbrelStream.
(function () {
  'use strict';

  function parseLine(line, onEvent) {
    if (!line.trim()) return;
    let event;
    try { event = JSON.parse(line); } catch (e) { return; }
    onEvent(event);
  }

  // Calls onEvent(event) for each JSON line of `res`'s body, in order;
  // resolves when the body has ended.
  async function readEvents(res, onEvent) {
    const reader = res.body.getReader();
    const decoder = new TextDecoder('utf-8');
    let tail = '';
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      tail += decoder.decode(value, { stream: true });
      const lines = tail.split('\n');
      tail = lines.pop();
      for (const line of lines) parseLine(line, onEvent);
    }
    tail += decoder.decode();
    parseLine(tail, onEvent);
  }

  // The "detail" of a refused reply as text: a validation list gives its
  // entries' messages joined by "; ". Resolves { detail: text or null,
  // isJson: whether the body was JSON at all }.
  async function replyDetail(res) {
    let data;
    try { data = await res.json(); } catch (e) { return { detail: null, isJson: false }; }
    const detail = data && data.detail;
    if (Array.isArray(detail)) {
      const msgs = detail.map((d) => (d && d.msg != null ? String(d.msg) : '')).filter(Boolean);
      return { detail: msgs.length ? msgs.join('; ') : null, isJson: true };
    }
    return { detail: detail != null && detail !== '' ? String(detail) : null, isJson: true };
  }

  window.OmbrelStream = Object.freeze({ readEvents, replyDetail });
})();

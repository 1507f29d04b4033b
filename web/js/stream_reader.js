// Reader of the service's newline-delimited JSON streams, shared by the main
// page and the indexer page.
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

  window.OmbrelStream = Object.freeze({ readEvents });
})();

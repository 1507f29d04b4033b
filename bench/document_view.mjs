// Time to the first 500 lines shown by the document view: a 200,000-line
// plain document and a 50,000-line markdown document, each against a
// 500-line document of the same kind opened in the same run (same page,
// same service).
// Three measures, each the median of several rounds: from the call to
// openDocument (the record's transfer from the service included), the
// view's own work alone (displayDocument over a record already in the page),
// and the record alone (fetching and parsing GET /api/doc/{id} in the page,
// no view), which bounds the first from below.
// Prints "ratio plain/small" and "ratio markdown/small" for each; the view
// renders the rest in later steps, so the ratios show what a long body costs
// before anything is seen.
//
// Run: scripts/isolated-net node bench/document_view.mjs   (after a build)

import * as h from '../tests/web/support/harness.mjs';

const ROUNDS = 7;
const lines = (n, f) => Array.from({ length: n }, (_, i) => f(i + 1)).join('\n');
const q = (s) => "'" + s.replace(/'/g, "''") + "'";
const small = lines(500, (i) => `Line ${i} of a short plain document.`);
const plain = lines(200000, (i) => `Line ${i} of a long plain document.`);
const smallMarkdown = lines(500, (i) => (i % 10 === 1 ? `## Section ${i}` : `Line ${i} with **bold** text.`));
const markdown = lines(50000, (i) => (i % 10 === 1 ? `## Section ${i}` : `Line ${i} with **bold** text.`));

const dbPath = await h.makeDatabase(`
INSERT INTO docs (id, folder_path, title, body, rel_path) VALUES
  (1, '', 'small', ${q(small)}, 'small.txt'),
  (2, '', 'plain', ${q(plain)}, 'plain.txt'),
  (3, '', 'markdown', ${q(markdown)}, 'markdown.md'),
  (4, '', 'small markdown', ${q(smallMarkdown)}, 'small.md');`);
const backend = await h.startBackend(dbPath);
const browser = await h.launchBrowser();
try {
  const { context, pageUrl } = await h.newContext(browser);
  const page = await context.newPage();
  await page.goto(pageUrl);
  await page.waitForSelector('#treeContainer .tree-node');

  // Milliseconds from the call to the first rendered part in the page.
  const timeToFirstPart = (id) => page.evaluate((docId) => new Promise((resolve) => {
    const area = document.getElementById('docArea');
    const start = performance.now();
    const seen = new MutationObserver(() => {
      const view = area.querySelector(`.doc-view[data-docid="${docId}"] .doc-part`);
      if (view) { seen.disconnect(); resolve(performance.now() - start); }
    });
    seen.observe(area, { childList: true, subtree: true });
    openDocument(docId);
  }), id);

  // Milliseconds for displayDocument to show the first part of a record
  // fetched beforehand (the first part is drawn before it returns).
  const viewWork = (id) => page.evaluate(async (docId) => {
    const doc = await (await fetch('/api/doc/' + docId)).json();
    const start = performance.now();
    displayDocument(doc);
    const took = performance.now() - start;
    if (!document.querySelector(`#docArea .doc-view[data-docid="${docId}"] .doc-part`)) throw new Error('no part');
    return took;
  }, id);

  // Milliseconds to fetch and parse the record alone, in the page: the part
  // of the first measure that does not depend on the view.
  const recordAlone = (id) => page.evaluate(async (docId) => {
    const start = performance.now();
    const doc = await (await fetch('/api/doc/' + docId)).json();
    if (doc.id !== docId) throw new Error('wrong record');
    return performance.now() - start;
  }, id);

  const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  for (const [name, measure] of [['with transfer', timeToFirstPart], ['view alone', viewWork], ['record alone', recordAlone]]) {
    const times = { 1: [], 2: [], 3: [], 4: [] };
    for (let r = 0; r < ROUNDS; r++) {
      for (const id of [1, 2, 3, 4]) times[id].push(await measure(id));
    }
    const [s, p, m, sm] = [1, 2, 3, 4].map((id) => median(times[id]));
    const what = measure === recordAlone ? 'whole record' : 'first 500 lines';
    console.log(`${name}: ${what}, median of ${ROUNDS}: plain 500 lines ${s.toFixed(1)} ms, ` +
      `200,000 lines ${p.toFixed(1)} ms; markdown 500 lines ${sm.toFixed(1)} ms, 50,000 lines ${m.toFixed(1)} ms`);
    console.log(`${name}: ratio plain/small ${(p / s).toFixed(2)}`);
    console.log(`${name}: ratio markdown/small ${(m / sm).toFixed(2)}`);
  }
} finally {
  await browser.close();
  await backend.stop();
}

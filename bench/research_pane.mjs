// A canned research answer of 20,000 chunk events through the research pane
// against one of 2,000 in the same run (same page, same canned sources).
// Prints the median time from "Ask" to the rendered answer for each, and
// "ratio 20000/2000": work per chunk that grows with the answer would push
// it well past 10.
//
// Run: scripts/isolated-net node bench/research_pane.mjs   (after a build)

import * as h from '../tests/web/support/harness.mjs';

const ROUNDS = 5;
const SEARCH = h.SERVICE + '/api/research/search';
const groups = Array.from({ length: 10 }, (_, i) => ({
  group_index: i + 1, doc_id: i + 1, title: 'Source ' + (i + 1), rel_path: '', language: 'en', category: null,
  retrieval_source: 'both', work_title: '', authors: '', literary_type: '', subtype: '', doc_relative_path: 'A/b.html',
  best_chunk: { chunk_id: i, chunk_text: 'Passage text', page_number: null, chunk_index: 0, rerank_score: 1,
    boosted_score: 1, matched_role_names: ['subject'] }, other_chunks: [],
}));

function stream(chunks) {
  const lines = [JSON.stringify({ type: 'status', message: 'Searching archive...' }),
    JSON.stringify({ type: 'citations', data: groups })];
  for (let i = 0; i < chunks; i++) {
    const text = i % 50 === 49 ? ' cited [' + ((i % 10) + 1) + '].\n\n' : 'word' + i + ' ';
    lines.push(JSON.stringify({ type: 'chunk', text }));
  }
  lines.push(JSON.stringify({ type: 'chunk', text: '\n<locators>\n1: word1\n</locators>' }));
  lines.push(JSON.stringify({ type: 'done' }));
  return lines.join('\n') + '\n';
}

const dbPath = await h.makeDatabase(h.LIBRARY_SQL);
const backend = await h.startBackend(dbPath);
const browser = await h.launchBrowser();
try {
  const { context, pageUrl } = await h.newContext(browser);
  const page = await context.newPage();
  const bodies = { small: stream(2000), large: stream(20000) };
  let next = 'small';
  await page.route(SEARCH, (route) => route.fulfill({ status: 200, contentType: 'application/x-ndjson', body: bodies[next] }));
  await page.goto(pageUrl);
  await page.waitForSelector('#treeContainer .tree-node');
  await page.evaluate(() => switchBottomTab('ai'));

  const timeOne = async (which) => {
    next = which;
    await page.fill('#aiQuestion', 'question');
    return page.evaluate(() => new Promise((resolve) => {
      const button = document.getElementById('aiSubmitBtn');
      const start = performance.now();
      const done = new MutationObserver(() => {
        if (!button.disabled) { done.disconnect(); resolve(performance.now() - start); }
      });
      done.observe(button, { attributes: true });
      button.click();
    }));
  };
  const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const times = { small: [], large: [] };
  for (let r = 0; r < ROUNDS; r++) {
    times.small.push(await timeOne('small'));
    times.large.push(await timeOne('large'));
  }
  const [s, l] = [median(times.small), median(times.large)];
  console.log(`answer to rendered, median of ${ROUNDS}: 2,000 chunks ${s.toFixed(1)} ms, 20,000 chunks ${l.toFixed(1)} ms`);
  console.log(`ratio 20000/2000 ${(l / s).toFixed(2)}`);
} finally {
  await browser.close();
  await backend.stop();
}

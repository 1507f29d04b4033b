// The research pane: one question end to end over the real service with the
// worker and language-model peers, then canned streams (page.route) for the
// pane's rules: tiers, badges, citation links, locators, injection, errors,
// keys, cancelling and copying.

import { test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as h from './support/harness.mjs';

const SEARCH = h.SERVICE + '/api/research/search';

const GROUP = (n, extra = {}) => Object.assign({
  group_index: n, doc_id: 100 + n, title: 'Title ' + n, rel_path: 'r/' + n + '.html', language: 'en',
  category: null, retrieval_source: 'vec', work_title: '', authors: '', literary_type: '', subtype: '',
  doc_relative_path: '', other_chunks: [],
  best_chunk: { chunk_id: n, chunk_text: 'Passage ' + n, page_number: null, chunk_index: n, rerank_score: 0.5,
    boosted_score: 0.5, matched_role_names: [] },
}, extra);
const ndjson = (events) => events.map((e) => JSON.stringify(e)).join('\n') + '\n';

let browser;
let library;
let backend = null;
let context = null;
let page;

before(async () => {
  library = await h.makeDatabase(h.LIBRARY_SQL);
  browser = await h.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
});

afterEach(async () => {
  if (context) await context.close();
  context = null;
  if (backend) await backend.stop();
  backend = null;
});

// With `shell`, the desktop program's page on its own origin under the
// window's policy.
async function openPage({ stream, settings, shell = false } = {}) {
  if (!backend) backend = await h.startBackend(h.copyDatabase(library));
  const made = await h.newContext(browser, { shell });
  context = made.context;
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: h.SERVICE });
  page = await context.newPage();
  if (settings !== undefined) {
    await page.route('**/api/settings/research', (route) => route.fulfill(settings));
  }
  if (stream !== undefined) await cannedStream(stream);
  await page.goto(made.pageUrl);
  await page.waitForSelector('#treeContainer .tree-node');
  // Record what the pane asks the document view to open.
  await page.evaluate(() => {
    switchBottomTab('ai');
    window.__opened = [];
    window.openDocumentFromResearch = (id, text, index) => window.__opened.push([id, text, index]);
  });
}

async function cannedStream(reply) {
  await page.route(SEARCH, (route) => route.fulfill(typeof reply === 'string'
    ? { status: 200, contentType: 'application/x-ndjson', body: reply } : reply));
}

async function ask(question = 'What is dharma?') {
  await page.fill('#aiQuestion', question);
  await page.click('#aiSubmitBtn');
  await page.waitForFunction(() => !document.getElementById('aiSubmitBtn').disabled);
}

const answerText = () => page.locator('#answer').innerText();

test('one question end to end: the stream, the sources and [N] opening group N', async () => {
  const worker = await h.startPeer('worker', ['--data-dir', h.tempDir('ombrel-worker-'), '--app-token', 'app-token']);
  const model = await h.startPeer('model', ['--api-key', 'model-key']);
  try {
    const dbPath = h.copyDatabase(library);
    fs.writeFileSync(path.join(path.dirname(dbPath), '.env'), [
      `OMBREL_WORKER_URL=${worker.url}`, 'OMBREL_APP_TOKEN=app-token', 'ANTHROPIC_API_KEY=model-key',
      `ANTHROPIC_BASE_URL=${model.url}`, ''].join('\n'));
    const docs = h.tempDir('ombrel-docs-');
    fs.writeFileSync(path.join(docs, '01_Duty.html'),
      '<html><head><title>Duty</title></head><body><p>Dharma is the duty of each being in the world.</p></body></html>');
    fs.writeFileSync(path.join(docs, '02_Love.html'),
      '<html><head><title>Love</title></head><body><p>Love of the divine is the highest dharma of all.</p></body></html>');
    backend = await h.startBackend(dbPath);
    const indexed = await (await fetch(h.SERVICE + '/api/index', { method: 'POST',
      headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ path: docs, dest_path: 'Research' }) })).text();
    assert.match(indexed, /"type": "complete"/, indexed);
    const ids = JSON.parse(h.querySql(dbPath,
      "SELECT id, title FROM docs WHERE source_type = 'html' ORDER BY id"));
    assert.equal(ids.length, 2);

    const analysis = JSON.stringify({ entities: {}, standalone_concepts: ['dharma'], answer_terms: ['dharma'] });
    await fetch(model.url + '/_control/replies', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ replies: [
        { match: { stream: false }, text: analysis },
        { match: { stream: true }, chunks: ['Dharma is <b>duty</b> ', '[1] and love [2].\n\n',
          '<locators>\n1: the duty of each being\n2: highest dharma\n</locators>'] },
      ] }) });

    await openPage();
    const seen = [];
    await page.exposeFunction('__status', (t) => seen.push(t));
    // Each status text is a new text node. Reading the added nodes of every record keeps
    // texts set one after another in the same task, when the events come in one read.
    await page.evaluate(() => new MutationObserver((records) => {
      for (const r of records) for (const n of r.addedNodes) window.__status(n.textContent);
    }).observe(document.getElementById('aiSumStatus'), { childList: true }));
    const posted = page.waitForRequest(SEARCH);
    const streamed = page.waitForResponse(SEARCH);
    await ask('  What is dharma?  ');
    assert.equal((await posted).postData(), JSON.stringify({ question: 'What is dharma?' }));
    // The status texts come back through the exposed function in their own time.
    await h.until(() => seen.filter(Boolean).length >= 2, 15000, 'both status texts');
    assert.deepEqual(seen.filter(Boolean), ['Searching archive...', 'Generating answer...']);
    // The streamed "<b>" arrived as text and the rendered answer has no markup of it.
    assert.equal(await page.locator('#answer b').count(), 0);
    assert.equal(await page.locator('#answer a.cite-link').count(), 2);
    assert.doesNotMatch(await answerText(), /locators/);
    assert.equal(await page.locator('#sourcesQuestion').innerText(), 'What is dharma?');
    const items = page.locator('#citationsContainer .citation-item');
    assert.equal(await items.count(), 2);

    const events = (await (await streamed).text()).trim().split('\n').map((l) => JSON.parse(l));
    const cited = events.find((e) => e.type === 'citations').data;
    assert.deepEqual(cited.map((g) => g.doc_id).sort(), ids.map((d) => d.id).sort());
    await page.locator('#answer a.cite-link', { hasText: '[1]' }).click();
    const opened = await page.evaluate(() => window.__opened);
    assert.equal(opened.length, 1);
    assert.equal(opened[0][0], cited.find((g) => g.group_index === 1).doc_id);
    assert.equal(opened[0][1], 'the duty of each being');
  } finally {
    worker.stop();
    model.stop();
  }
});

test('canned streams: tiers, badges and their order', async () => {
  const groups = [
    GROUP(1, { retrieval_source: 'fts' }),
    GROUP(2, { retrieval_source: 'both', best_chunk: { ...GROUP(2).best_chunk, matched_role_names: ['topic'] } }),
    GROUP(3, { retrieval_source: 'other', best_chunk: { ...GROUP(3).best_chunk, matched_role_names: ['subject', 'topic'] } }),
  ];
  await openPage({ stream: ndjson([{ type: 'citations', data: groups }, { type: 'done' }]) });
  await ask();
  const order = await page.locator('#citationsContainer > *').evaluateAll((els) =>
    els.map((e) => e.className + ':' + (e.querySelector('.citation-index') || e).textContent));
  assert.deepEqual(order, [
    'concept-group-header tier-all:Matches subject + topic', 'citation-item tier-all citation-openable:[3]',
    'concept-group-header tier-partial:Partial matches', 'citation-item tier-partial citation-openable:[2]',
    'concept-group-header tier-none:Other results', 'citation-item tier-none citation-openable:[1]',
  ]);
  const badges = await page.locator('.source-badge').evaluateAll((els) => els.map((e) => [e.textContent, e.title]));
  assert.deepEqual(badges, [['V+F', 'Vector + full-text'], ['F', 'Full-text search']]);
  // Without any match the stream order stays and no header is drawn.
  await page.unroute(SEARCH);
  await cannedStream(ndjson([{ type: 'citations', data: [GROUP(2), GROUP(1)] }, { type: 'done' }]));
  await ask();
  assert.equal(await page.locator('.concept-group-header').count(), 0);
  assert.deepEqual(await page.locator('.citation-index').allInnerTexts(), ['[2]', '[1]']);
});

test('the preference false hides the badges from page start', async () => {
  await openPage({
    settings: { status: 200, contentType: 'application/json', body: '{"show_source_labels": false}' },
    stream: ndjson([{ type: 'citations', data: [GROUP(1)] }, { type: 'done' }]),
  });
  await ask();
  assert.equal(await page.locator('.citation-item').count(), 1);
  assert.equal(await page.locator('.source-badge').count(), 0);
});

test('citation marks, both locator forms and an unclosed block', async () => {
  const groups = [1, 2, 3, 4, 5].map((n) => GROUP(n));
  const events = [{ type: 'citations', data: groups },
    { type: 'chunk', text: 'See [2, 3] and [7], not `[1]` in code.\n\n' },
    { type: 'chunk', text: '<LOCATORS>\n2. first phrase\n3: third phrase\n2: later phrase\n4: ignored?\n9: no group\n</Locators>' },
    { type: 'done' }];
  await openPage({ stream: ndjson(events) });
  await ask();
  // Every [N] of a current group is linked, also inside code.
  assert.deepEqual(await page.locator('#answer a.cite-link').allInnerTexts(), ['[2]', '[3]', '[1]']);
  assert.match(await answerText(), /\[7\]/);
  assert.equal(await page.locator('#answer code a.cite-link').innerText(), '[1]');
  await page.locator('#answer a.cite-link', { hasText: '[2]' }).click();
  await page.locator('#answer a.cite-link', { hasText: '[3]' }).click();
  assert.deepEqual(await page.evaluate(() => window.__opened), [[102, 'later phrase', 2], [103, 'third phrase', 3]]);

  // Cut off inside the block: no locators, and its text stays.
  await page.unroute(SEARCH);
  await cannedStream(ndjson([{ type: 'citations', data: groups }, { type: 'chunk', text: 'Answer [1]\n<locators>\n1: phrase' }, { type: 'done' }]));
  await ask();
  assert.match(await answerText(), /1: phrase/);
  await page.locator('#answer a.cite-link').click();
  assert.deepEqual((await page.evaluate(() => window.__opened)).at(-1), [101, 'Passage 1', 1]);
});

test('locators are lines that begin with a number; [N] in pre and links is linked too', async () => {
  const groups = [1, 2, 3].map((n) => GROUP(n));
  const events = [{ type: 'citations', data: groups },
    { type: 'chunk', text: 'Text [1] and [see [2]](https://example.org/).\n\n```\ncode [3]\n```\n' },
    { type: 'chunk', text: '<locators>\n  1: indented phrase\n1:spaceless phrase\n 2. also indented\n3.\tthird\n</locators>' },
    { type: 'done' }];
  await openPage({ stream: ndjson(events) });
  await ask();
  assert.deepEqual(await page.locator('#answer a.cite-link').allInnerTexts(), ['[1]', '[2]', '[3]']);
  assert.equal(await page.locator('#answer pre a.cite-link').innerText(), '[3]');
  for (const n of ['1', '2', '3']) await page.locator('#answer a.cite-link', { hasText: '[' + n + ']' }).click();
  assert.deepEqual(await page.evaluate(() => window.__opened),
    [[101, 'spaceless phrase', 1], [102, 'Passage 2', 2], [103, 'third', 3]]);
  assert.equal(new URL(page.url()).origin, h.SERVICE, 'the window stays');
});

test('an error after part of the answer: the part rendered, the error after it, the sources kept', async () => {
  const events = [{ type: 'status', message: 'Generating answer...' }, { type: 'citations', data: [GROUP(1), GROUP(2)] },
    { type: 'chunk', text: 'Partial **answer** [1]\n\n' }, { type: 'chunk', text: '<locators>\n1: the cited phrase\n</locators>' },
    { type: 'error', message: 'late <b>failure</b>' }];
  await openPage({ stream: ndjson(events), shell: true });
  await ask();
  const shown = await page.locator('#answer > *').evaluateAll((els) => els.map((e) => [e.localName, e.className, e.textContent]));
  assert.deepEqual(shown, [['p', '', 'Partial answer [1]'], ['p', 'error-msg', 'Error: late <b>failure</b>']]);
  assert.equal(await page.locator('#answer strong').innerText(), 'answer');
  assert.equal(await page.locator('#answerScroll').isVisible(), true);
  assert.equal(await page.locator('#aiSumStatus').textContent(), '');
  assert.equal(await page.locator('#aiCopyBtn').isVisible(), true);
  // The sources that came are drawn, and the partial answer's mark and
  // locator lead to them.
  assert.deepEqual(await page.locator('.citation-index').allInnerTexts(), ['[1]', '[2]']);
  await page.locator('#answer a.cite-link').click();
  assert.deepEqual(await page.evaluate(() => window.__opened), [[101, 'the cited phrase', 1]]);

  // Broken off before any answer text: the error alone, the sources kept.
  await page.unroute(SEARCH);
  await cannedStream(ndjson([{ type: 'citations', data: [GROUP(3)] }, { type: 'error', message: 'early failure' }]));
  await ask();
  assert.deepEqual(await page.locator('#answer > *').evaluateAll((els) => els.map((e) => e.textContent)), ['Error: early failure']);
  assert.deepEqual(await page.locator('.citation-index').allInnerTexts(), ['[3]']);
});

test('links in the answer contrast at least 4.5:1 with the pane in both themes, under the window\'s policy', async () => {
  const answer = 'A plain [link](https://example.org/) and a mark [1].\n\n> A quoted [link](https://example.org/q).\n\n' +
    '| Col |\n| --- |\n| [cell link](https://example.org/t) |\n';
  await openPage({ stream: ndjson([{ type: 'citations', data: [GROUP(1)] }, { type: 'chunk', text: answer }, { type: 'done' }]),
    shell: true });
  await ask();
  assert.equal(await page.locator('#answer a').count(), 4);
  for (const dark of [false, true]) {
    if (await page.evaluate(() => document.body.classList.contains('dark-theme')) !== dark) await page.click('#themeToggle');
    // Each link's colour and the first background behind it that is not
    // transparent.
    const pairs = await page.locator('#answer a').evaluateAll((links) => links.map((a) => {
      let bg = 'rgba(0, 0, 0, 0)';
      for (let p = a; p && /rgba\(0, 0, 0, 0\)|transparent/.test(bg); p = p.parentElement) bg = getComputedStyle(p).backgroundColor;
      return [a.textContent, getComputedStyle(a).color, bg];
    }));
    for (const [name, colour, background] of pairs) {
      assert.ok(h.contrast(colour, background) >= 4.5,
        `${dark ? 'dark' : 'light'} theme, ${name}: ${colour} on ${background} (${h.contrast(colour, background).toFixed(2)}:1)`);
    }
  }
});

test('source categories are badged in their fixed colours, white-lettered', async () => {
  const groups = [GROUP(1, { category: 'authoritative' }), GROUP(2, { category: 'scriptural' }),
    GROUP(3, { category: 'general' }), GROUP(4, { category: null }), GROUP(5, { category: 'other' })];
  await openPage({ stream: ndjson([{ type: 'citations', data: groups }, { type: 'done' }]) });
  await ask();
  const badges = await page.locator('.citation-item').evaluateAll((items) => items.map((item) => {
    const b = item.querySelector('.category-badge');
    return b ? [b.textContent, getComputedStyle(b).backgroundColor, getComputedStyle(b).color] : null;
  }));
  assert.deepEqual(badges, [['Authoritative', 'rgb(59, 130, 246)', 'rgb(255, 255, 255)'],
    ['Scriptural', 'rgb(217, 119, 6)', 'rgb(255, 255, 255)'], ['General', 'rgb(22, 163, 74)', 'rgb(255, 255, 255)'],
    null, null]);
  assert.equal(await page.locator('.citation-title').first().innerText(), 'Title 1', 'the badge is not part of the title');
});

test('a JSON refusal without detail reads "Error: Search failed"', async () => {
  await openPage();
  for (const body of ['{}', '{"detail": ""}', '{"other": 1}']) {
    await page.unroute(SEARCH).catch(() => {});
    await cannedStream({ status: 400, contentType: 'application/json', body });
    await ask();
    assert.equal(await page.locator('#answer p.error-msg').innerText(), 'Error: Search failed', body);
  }
  // A body that is not JSON gives the status text.
  await page.unroute(SEARCH);
  await cannedStream({ status: 400, contentType: 'text/plain', body: 'nope' });
  await ask();
  assert.equal(await page.locator('#answer p.error-msg').innerText(), 'Error: Bad Request');
});

test('source items: Untitled, paths, tags, blurb and the passage list', async () => {
  const long = 'x'.repeat(200);
  const g1 = GROUP(1, { title: '', doc_relative_path: 'Books/Gita/ch1.html', work_title: 'Gita', authors: 'Vyasa',
    literary_type: 'verse', subtype: 'epic',
    best_chunk: { ...GROUP(1).best_chunk, chunk_text: '<b>Bold</b> ' + long },
    other_chunks: [{ ...GROUP(1).best_chunk, chunk_text: 'Second <b>one</b>', chunk_index: 9 }] });
  const g2 = GROUP(2, { doc_relative_path: 'Solo/', doc_id: null });
  await openPage({ stream: ndjson([{ type: 'citations', data: [g1, g2] }, { type: 'done' }]) });
  await ask();
  const first = page.locator('.citation-item').first();
  assert.equal(await first.locator('.citation-title').innerText(), 'Untitled Books/Gita');
  assert.deepEqual(await first.locator('.citation-tag').allInnerTexts(), ['Gita', 'Vyasa', 'verse / epic']);
  assert.equal(await first.locator('.citation-blurb').innerText(), ('Bold ' + long).slice(0, 180));
  const more = first.locator('.citation-more');
  assert.equal(await more.innerText(), '▶ 2 passages');
  await more.click();
  assert.equal(await more.innerText(), '▼ 2 passages');
  await first.locator('.citation-passage').nth(1).click();
  await first.locator('.citation-blurb').click();
  const opened = await page.evaluate(() => window.__opened);
  assert.deepEqual(opened, [[101, 'Second <b>one</b>', 9], [101, '<b>Bold</b> ' + long, 1]]);
  // A group without a document id does not react.
  const second = page.locator('.citation-item').nth(1);
  assert.equal(await second.locator('.citation-title').innerText(), 'Title 2 Solo');
  await second.locator('.citation-header').click();
  assert.equal((await page.evaluate(() => window.__opened)).length, 2);
});

test('injected markup in titles, passages and the answer stays inert', async () => {
  const evil = '<img src=x onerror="window.__ran=1"><script>window.__ran=2</script>';
  const g = GROUP(1, { title: evil, work_title: evil, best_chunk: { ...GROUP(1).best_chunk, chunk_text: evil + 'text' } });
  const answer = 'Hi ' + evil + ' <iframe src="https://example.org"></iframe><style>body{display:none}</style>' +
    '![i](https://example.org/i.png) [js](javascript:window.__ran=3) [ok](https://example.org/) <svg><a href="x">s</a></svg> [1]';
  await openPage({ stream: ndjson([{ type: 'citations', data: [g] }, { type: 'chunk', text: answer }, { type: 'done' }]) });
  await ask();
  assert.equal(await page.locator('#answer img, #answer iframe, #answer style, #answer script, #answer svg').count(), 0);
  assert.equal(await page.locator('#answer a[href^="javascript"]').count(), 0);
  assert.equal(await page.locator('#citationsContainer img, #citationsContainer script').count(), 0);
  assert.equal(await page.locator('.citation-title').innerText(), evil);
  const popup = context.waitForEvent('page');
  await page.locator('#answer a[href="https://example.org/"]').click();
  const tab = await popup;
  assert.equal(new URL(page.url()).origin, h.SERVICE, 'the window stays');
  assert.equal(await tab.evaluate(() => window.opener), null);
  await tab.close();
  assert.equal(await page.evaluate(() => window.__ran), undefined);
});

test('errors are reported, each as one paragraph', async () => {
  const cases = [
    [{ status: 400, contentType: 'application/json', body: '{"detail": "Question must not be empty"}' }, 'Error: Question must not be empty'],
    [{ status: 502, contentType: 'text/plain', body: 'gateway' }, /^Error: \S/],
    [ndjson([{ type: 'status', message: 'Searching archive...' }, { type: 'error', message: 'Database error: x' }]), 'Error: Database error: x'],
    [ndjson([{ type: 'error' }]), 'Error: Unknown error'],
    [ndjson([{ type: 'citations', data: [GROUP(1)] }, { type: 'synthesis_error', message: 'ANTHROPIC_API_KEY is not set. Add it to your .env file.' }, { type: 'done' }]),
      'Error: ANTHROPIC_API_KEY is not set. Add it to your .env file.'],
  ];
  await openPage();
  for (const [reply, expected] of cases) {
    await page.unroute(SEARCH).catch(() => {});
    await cannedStream(reply);
    await ask();
    const text = await page.locator('#answer p.error-msg').innerText();
    if (expected instanceof RegExp) assert.match(text, expected);
    else assert.equal(text, expected);
  }
  // The failed answer still shows its sources.
  assert.equal(await page.locator('.citation-item').count(), 1);
  // An error event keeps the sources that came before it.
  await page.unroute(SEARCH);
  await cannedStream(ndjson([{ type: 'citations', data: [GROUP(1)] }, { type: 'error', message: 'late' }]));
  await ask();
  assert.equal(await page.locator('#answer p.error-msg').innerText(), 'Error: late');
  assert.equal(await page.locator('.citation-item').count(), 1);

  await page.unroute(SEARCH);
  await page.route(SEARCH, (route) => route.abort('failed'));
  await ask();
  assert.match(await page.locator('#answer p.error-msg').innerText(), /^Error: .+/);
});

test('keys: Enter asks, Shift+Enter and composing do not, nothing during loading', async () => {
  await openPage();
  let posts = 0;
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route(SEARCH, async (route) => {
    posts++;
    await held;
    await route.fulfill({ status: 200, contentType: 'application/x-ndjson', body: ndjson([{ type: 'done' }]) });
  });
  const box = page.locator('#aiQuestion');
  await box.fill('first line');
  await box.press('Shift+Enter');
  assert.equal(await box.inputValue(), 'first line\n');
  await box.dispatchEvent('keydown', { key: 'Enter', isComposing: true });
  await page.waitForTimeout(100);
  assert.equal(posts, 0);
  await box.press('Enter');
  await h.until(() => posts === 1, 10000, 'the post');
  assert.equal(await page.locator('#aiSubmitBtn').isDisabled(), true);
  assert.equal(await page.locator('#aiSpinner').isVisible(), true);
  await box.press('Enter');
  await page.waitForTimeout(100);
  assert.equal(posts, 1);
  release();
  await page.waitForFunction(() => !document.getElementById('aiSubmitBtn').disabled);
});

test('Clear while loading cancels the request and a new question goes at once', async () => {
  await openPage();
  // The first question's reply is held until the second one's answer
  // shows; then it is sent, too late, and must change nothing.
  let first = true;
  let releaseFirst;
  const firstHeld = new Promise((r) => { releaseFirst = r; });
  let firstSent;
  const firstDone = new Promise((r) => { firstSent = r; });
  await page.route(SEARCH, async (route) => {
    if (first) {
      first = false;
      await firstHeld;
      await route.fulfill({ status: 200, contentType: 'application/x-ndjson',
        body: ndjson([{ type: 'citations', data: [GROUP(1)] }, { type: 'chunk', text: 'stale answer' }, { type: 'done' }]) }).catch(() => {});
      return firstSent();
    }
    return route.fulfill({ status: 200, contentType: 'application/x-ndjson',
      body: ndjson([{ type: 'citations', data: [GROUP(2)] }, { type: 'chunk', text: 'fresh answer' }, { type: 'done' }]) });
  });
  await page.fill('#aiQuestion', 'first');
  await page.click('#aiSubmitBtn');
  await page.click('#aiClearBtn');
  assert.equal(await page.locator('#aiSubmitBtn').isDisabled(), false);
  await ask('second');
  await h.until(async () => (await answerText()) === 'fresh answer', 60000, 'the fresh answer');
  releaseFirst();
  await firstDone;
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));  // one turn of the page's loop
  assert.equal(await answerText(), 'fresh answer');
  assert.deepEqual(await page.locator('.citation-index').allInnerTexts(), ['[2]']);
  await page.click('#aiClearBtn');
  assert.equal(await page.locator('#answerScroll').isHidden(), true);
  assert.equal(await page.locator('#citationsContainer').innerText(), '');
  assert.equal(await page.locator('#sourcesQuestion').isHidden(), true);
});

test('Copy writes the answer and the sources, then marks the button for 1,500 ms', async () => {
  await openPage({ stream: ndjson([{ type: 'citations', data: [GROUP(1, { doc_relative_path: 'A/B/c.html' }), GROUP(2)] },
    { type: 'chunk', text: 'The answer [1].' }, { type: 'done' }]) });
  await page.clock.install();
  await ask();
  await page.click('#aiCopyBtn');
  await page.waitForFunction(() => document.getElementById('aiCopyBtn').classList.contains('copied'));
  assert.equal(await page.locator('#aiCopyBtn').getAttribute('title'), 'Copied!');
  const clip = await page.evaluate(() => navigator.clipboard.readText());
  assert.equal(clip, 'The answer [1].\n\nSources:\n[1] Title 1 A/B\n[2] Title 2');
  await page.clock.runFor(1500);
  await page.waitForFunction(() => !document.getElementById('aiCopyBtn').classList.contains('copied'));
  assert.equal(await page.locator('#aiCopyBtn').getAttribute('title'), 'Copy response to clipboard');
});

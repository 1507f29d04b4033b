// The search panel against the real service: requests with the tree's ticks,
// hits and their paths, refusals, suggestions and their keys, Reset, and the
// rule that the latest request wins.

import { test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './support/harness.mjs';

const SQL = `
INSERT INTO folders (path, name, parent_path, sort_order) VALUES
  ('01_Books', '01_Books', NULL, 10), ('01_Books/02_Gita', '02_Gita', '01_Books', 10), ('Other', 'Other', NULL, 20);
INSERT INTO docs (id, folder_path, title, body, rel_path, sort_order) VALUES
  (1, '01_Books', '01_Dharma', 'The dharma of the householder is duty.', '01_Books/01_Dharma.txt', 10),
  (2, '01_Books/02_Gita', '03_Karma', 'Karma yoga is the yoga of action and dharma.', '01_Books/02_Gita/03_Karma.txt', 10),
  (3, 'Other', '<b>Bold</b> title', 'Dharma in another folder.', 'Other/<b>Bold</b> title.txt', 10),
  (7, '01_Books', '02_Seven', 'Dharmakshetra kurukshetra.', '01_Books/02_Seven.txt', 20);
`;

let browser;
let library;
let backend = null;
let context = null;
let page;
let requests;
let dialogs;

before(async () => {
  library = await h.makeDatabase(SQL);
  browser = await h.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
});

beforeEach(async () => {
  backend = await h.startBackend(h.copyDatabase(library));
  const made = await h.newContext(browser);
  context = made.context;
  requests = made.requests;
  page = await context.newPage();
  dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.accept(); });
  await page.goto(made.pageUrl);
  await page.waitForSelector('#treeContainer .tree-node');
});

afterEach(async () => {
  if (context) await context.close();
  context = null;
  if (backend) await backend.stop();
  backend = null;
});

const searches = () => requests.filter((r) => r.startsWith('/api/search'));
const suggestions = () => requests.filter((r) => r.startsWith('/api/autocomplete'));
const info = () => page.locator('#searchInfo').innerText();

async function search(text) {
  await page.fill('#searchInput', text);
  await page.click('#searchButton');
}

async function tickBooksAndSeven() {
  await page.locator('.tree-node[data-path="01_Books"] > .tree-node-content .tree-label').click();
  await page.waitForSelector('.tree-node[data-docid="7"]');
  // Tick order: the document first, then the folder (whose cascade adds more).
  await page.locator('.tree-node[data-docid="7"] .tree-checkbox').check();
  await page.locator('.tree-node[data-path="Other"] > .tree-node-content .tree-checkbox').check();
}

test('a search sends the text, mode, size and ticks in order and lists the hits', async () => {
  await tickBooksAndSeven();
  await page.selectOption('#searchMode', 'any_word');
  await search('  dharma  ');
  await page.waitForSelector('.search-result');
  assert.equal(searches().at(-1), '/api/search?q=dharma&mode=any_word&size=50&folder=Other&doc=7');
  assert.equal(await info(), 'Found 1 result(s)');
  const hit = page.locator('.search-result').first();
  assert.equal(await hit.getAttribute('data-docid'), '3');
  assert.equal(await hit.locator('.search-result-title').innerText(), '<b>Bold</b> title');
  assert.equal(await hit.locator('.search-result-title b').count(), 0);
  assert.equal(await hit.locator('.search-snippet mark').first().innerText(), 'Dharma');
  assert.deepEqual(await page.evaluate(() => [state.lastSearchTerms, state.lastSearchMode]), ['dharma', 'any_word']);

  // A folder crumb reveals without opening; the rest of the item opens the hit.
  await hit.locator('.breadcrumb-link').first().click();
  assert.equal(requests.filter((r) => r === '/api/doc/3').length, 0);
  await hit.locator('.search-result-title').click();
  await page.waitForSelector('.doc-view[data-docid="3"]');
  assert.deepEqual(await page.locator('.doc-body mark').allInnerTexts(), ['Dharma']);
});

test('empty text, no hits, a refusal and a network failure', async () => {
  await search('   ');
  await h.until(() => dialogs.length === 1, 10000, 'the alert');
  assert.deepEqual(dialogs, ['Please enter a search query']);
  assert.equal(searches().length, 0);

  await search('nothingmatches');
  await page.waitForSelector('.search-empty');
  assert.equal(await info(), 'Found 0 result(s)');
  assert.equal(await page.locator('.search-empty').innerText(), '🔍\nNo results found');

  // Every way a search can end clears "Searching...": the service's own
  // refusal (its text already begins "Search error: "), a validation refusal
  // (its detail as it stands, no prefix added), a reply that is not JSON and
  // a network failure.
  const pane = () => page.locator('#searchResultsPane').innerText();
  await page.selectOption('#searchMode', 'all_words');
  await page.route('**/api/search?**', (route) => route.fulfill({ status: 400, contentType: 'application/json',
    body: JSON.stringify({ detail: 'Search error: fts5: syntax error near "\'"' }) }));
  await search('well-being');
  await page.waitForSelector('.search-error');
  await page.unroute('**/api/search?**');
  assert.match(await pane(), /^⚠️ Search error: /);
  assert.equal(await info(), '');

  await page.route('**/api/search?**', (route) => route.fulfill({ status: 422, contentType: 'application/json',
    body: JSON.stringify({ detail: [{ msg: 'field required' }, { msg: 'bad mode' }] }) }));
  await search('dharma');
  await page.waitForFunction(() => document.getElementById('searchInfo').textContent !== 'Searching...');
  assert.equal(await pane(), '⚠️ field required; bad mode');
  assert.equal(await info(), '');
  await page.unroute('**/api/search?**');

  await page.route('**/api/search?**', (route) => route.fulfill({ status: 502, contentType: 'text/plain', body: 'gateway' }));
  await search('dharma');
  await page.waitForFunction(() => document.getElementById('searchInfo').textContent !== 'Searching...');
  assert.match(await pane(), /^⚠️ Search error: /);
  assert.equal(await info(), '');
  await page.unroute('**/api/search?**');

  await page.route('**/api/search?**', (route) => route.abort('failed'));
  await search('dharma');
  await page.waitForFunction(() => document.getElementById('searchInfo').textContent !== 'Searching...');
  assert.match(await pane(), /^⚠️ Search error: /);
  assert.equal(await info(), '');
  await page.unroute('**/api/search?**');

  // And a success after them names its count again.
  await search('householder');
  await page.waitForSelector('.search-result');
  assert.equal(await info(), 'Found 1 result(s)');
});

test('snippets admit the highlight alone', async () => {
  await page.route('**/api/search?**', (route) => route.fulfill({ status: 200, contentType: 'application/json',
    body: JSON.stringify({ total: 1, results: [{ id: 1, title: 'x', folder_path: '', rel_path: 'x.txt',
      snippet_html: 'a <mark>hit</mark> <img src=x onerror="window.__ran=1"><script>window.__ran=2</script><a href="javascript:1">l</a>' }] }) }));
  await search('hit');
  await page.waitForSelector('.search-result');
  const snippet = page.locator('.search-snippet');
  assert.equal(await snippet.locator('img, script, a').count(), 0);
  assert.equal(await snippet.locator('mark').innerText(), 'hit');
  assert.equal(await page.evaluate(() => window.__ran), undefined);
});

test('the latest search wins over a late reply', async () => {
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route('**/api/search?q=karma**', async (route) => { await held; await route.continue(); });
  await search('karma');
  await h.until(() => searches().length === 1, 10000, 'the first search');
  await search('householder');
  await page.waitForSelector('.search-result[data-docid="1"]');
  release();
  await page.waitForTimeout(300);
  assert.deepEqual(await page.locator('.search-result').evaluateAll((els) => els.map((e) => e.dataset.docid)), ['1']);
  assert.equal(await page.evaluate(() => state.lastSearchTerms), 'householder');
});

test('suggestions: two characters, 150 ms quiet, ticks, keys and choice', async () => {
  await page.clock.install({ time: new Date('2026-06-01T00:00:00Z') });
  await page.clock.pauseAt(new Date('2026-06-01T00:01:00Z'));
  await tickBooksAndSeven();
  const input = page.locator('#searchInput');
  await input.focus();
  await page.keyboard.type('d');
  await page.clock.runFor(300);
  assert.equal(suggestions().length, 0, 'one character asks nothing');
  await page.keyboard.type('h');
  await page.clock.runFor(149);
  assert.equal(suggestions().length, 0);
  await page.clock.runFor(2);
  await h.until(() => suggestions().length === 1, 10000, 'the suggestion request');
  assert.equal(suggestions()[0], '/api/autocomplete?q=dh&limit=5&folders=Other&docs=7');
  await page.waitForSelector('#acDropdown.open .ac-item');
  assert.equal(await page.locator('#acDropdown .ac-item b').first().innerText().then((t) => t.toLowerCase()), 'dh');

  // ArrowUp from the first item clears the selection; Enter then searches the typed text.
  await input.press('ArrowDown');
  assert.equal(await page.locator('.ac-item.selected').count(), 1);
  await input.press('ArrowUp');
  assert.equal(await page.locator('.ac-item.selected').count(), 0);
  await input.press('Enter');
  await h.until(() => searches().length === 1, 10000, 'the search');
  assert.match(searches()[0], /^\/api\/search\?q=dh&/);
  assert.equal(await page.locator('#acDropdown.open').count(), 0);

  // Choosing an item by pointer runs the search with its phrase.
  await input.fill('');
  await page.keyboard.type('dharma');
  await page.clock.runFor(200);
  await page.waitForSelector('#acDropdown.open .ac-item');
  const phrase = await page.locator('.ac-item').first().getAttribute('data-phrase');
  await page.locator('.ac-item').first().dispatchEvent('pointerdown');
  await h.until(() => searches().length === 2, 10000, 'the second search');
  assert.equal(await input.inputValue(), phrase);
  assert.equal(new URL('http://x' + searches()[1]).searchParams.get('q'), phrase);
});

test('Enter while an input method composes does nothing', async () => {
  await page.fill('#searchInput', 'dharma');
  await page.locator('#searchInput').dispatchEvent('keydown', { key: 'Enter', isComposing: true });
  await page.waitForTimeout(200);
  assert.equal(searches().length, 0);
});

test('Reset returns the panel, the area and the tree to their start, keeping the mode', async () => {
  await tickBooksAndSeven();
  await page.selectOption('#searchMode', 'all_words');
  await page.evaluate(() => localStorage.setItem('ombrel-search-state', '{}'));
  await search('dharma');
  await page.waitForSelector('.search-result');
  await page.locator('.search-result .search-result-title').first().click();
  await page.waitForSelector('.doc-view');
  await page.click('#resetButton');
  assert.equal(await page.locator('#searchInput').inputValue(), '');
  assert.equal(await info(), 'Select folders/documents and enter search terms');
  assert.equal(await page.locator('#searchResultsPane').innerText(), '');
  assert.equal(await page.locator('#docArea').innerText(), 'Select a document from the tree, search results, or sources.');
  assert.equal(await page.locator('#searchMode').inputValue(), 'all_words');
  const left = await page.evaluate(() => ({
    terms: state.lastSearchTerms, mode: state.lastSearchMode, folders: state.checkedFolders.size,
    docs: state.checkedDocs.size, open: state.expandedNodes.size, stored: localStorage.getItem('ombrel-search-state'),
  }));
  assert.deepEqual(left, { terms: '', mode: '', folders: 0, docs: 0, open: 0, stored: null });
  await page.evaluate(() => openDocument(1));
  await page.waitForSelector('.doc-view[data-docid="1"]');
  assert.equal(await page.locator('.doc-body mark').count(), 0);
});

// The document view against the real service: display kinds, progressive
// rendering, search marks, the find bar, locating passages, the editors and
// the discard prompt. Frames are served by a stand-in page (page.route) that
// records what the view posts and answers the frame messages.

import { test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './support/harness.mjs';

const LONG = Array.from({ length: 1200 }, (_, i) => `Line ${i + 1}`).join('\n');
const MARKDOWN = [
  '# Heading',
  '',
  'The **first** paragraph says substance over form twice: substance over form.',
  '',
  'A paragraph that is long enough to be located by the passage finder of the view.',
  '',
  '<script>window.__ran = 1</script><img src="x" onerror="window.__ran = 2">',
  '[bad](javascript:window.__ran=3) [good](https://example.org/) <iframe src="https://example.org"></iframe>',
  '<form><input name="x"></form><svg><circle r="1"/></svg><b style="color:red">styled</b>',
].join('\n');
const q = (s) => "'" + String(s).replace(/'/g, "''") + "'";

const SQL = `
INSERT INTO folders (path, name, parent_path, sort_order) VALUES ('Books', 'Books', NULL, 10);
INSERT INTO docs (id, folder_path, title, body, rel_path, source_type, storage_url, sort_order) VALUES
  (1, 'Books', '01_Long', ${q(LONG)}, 'Books/01_Long.txt', 'text', NULL, 10),
  (2, 'Books', '02_Marked', ${q(MARKDOWN)}, 'Books/02_Marked.md', 'text', NULL, 20),
  (3, 'Books', '03_Plain md', 'substance over form and again Substance over form.', 'Books/03_Plain md.MD', 'text', NULL, 30),
  (4, 'Books', '04_Comma', 'It is substance, over form that counts.', 'Books/04_Comma.txt', 'text', NULL, 40),
  (5, 'Books', '05_Amp', 'AT&T writes amp & lt < and that is all.', 'Books/05_Amp.txt', 'text', NULL, 50),
  (6, 'Books', '06_Html', 'Stored text.', 'Books/06_Html.html', 'html', 'documents/6.html', 60),
  (7, 'Books', '07_Rtf', 'Stored rtf.', 'Books/07_Rtf.rtf', 'rtf', 'documents/7.html', 70),
  (8, '', 'Top', 'Top level text.', 'Top.txt', 'text', NULL, 80);
`;

// The stand-in frame page: records every message it gets in the page's
// window.__frameGot (by posting it back as "echo"), answers find and getHtml.
const FRAME_PAGE = `<!doctype html><html><head><meta charset="utf-8"></head><body><p>Frame body text</p><script>
addEventListener('message', (e) => {
  const m = e.data || {};
  parent.postMessage({ type: 'echo', message: m }, '*');
  if (m.type === 'find') parent.postMessage({ type: 'findResult', total: m.query === 'none' ? 0 : 3, current: m.query === 'none' ? -1 : 0 }, '*');
  if (m.type === 'findNav') parent.postMessage({ type: 'findNavResult', total: 3, current: m.direction > 0 ? 1 : 2 }, '*');
  if (m.type === 'getHtml' && !window.__silent) parent.postMessage({ type: 'htmlContent', html: document.body.innerHTML.replace(/<script[\\s\\S]*<\\/script>/, '') + (window.__edited || '') }, '*');
  if (m.type === 'execCmd' && m.format === 'bold') window.__edited = '<b>x</b>';
  if (m.type === 'silence') window.__silent = true;
});
</script></body></html>`;

let browser;
let library;
let dbPath;
let backend = null;
let context = null;
let page;
let requests;

before(async () => {
  library = await h.makeDatabase(SQL);
  browser = await h.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
});

beforeEach(async () => {
  dbPath = h.copyDatabase(library);
  backend = await h.startBackend(dbPath);
  const made = await h.newContext(browser);
  context = made.context;
  requests = made.requests;
  page = await context.newPage();
  await page.route('**/api/document-content/**', (route) =>
    route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: FRAME_PAGE }));
  await page.addInitScript(() => {
    window.__frameGot = [];
    addEventListener('message', (e) => { if (e.data && e.data.type === 'echo') window.__frameGot.push(e.data.message); });
  });
  page.on('dialog', (d) => { dialogs.push(d.message()); d[dialogAnswer ? 'accept' : 'dismiss'](); });
  dialogs = [];
  dialogAnswer = true;
  await page.goto(made.pageUrl);
  await page.waitForSelector('#treeContainer .tree-node');
});

afterEach(async () => {
  if (context) await context.close();
  context = null;
  if (backend) await backend.stop();
  backend = null;
});

let dialogs = [];
let dialogAnswer = true;

async function open(id, second, chunkIndex) {
  await page.evaluate(([i, s, c]) => openDocument(i, s, c), [id, second, chunkIndex]);
  await page.waitForSelector(`#docArea .doc-view[data-docid="${id}"]`);
}
const kind = () => page.locator('#docArea .doc-view').getAttribute('data-kind');
const frameGot = () => page.evaluate(() => window.__frameGot);
async function setSearch(terms, mode) {
  await page.evaluate(([t, m]) => { state.lastSearchTerms = t; state.lastSearchMode = m; }, [terms, mode]);
}

test('each document is shown as its kind', async () => {
  const cases = [
    [1, 'plain'], [2, 'markdown'], [3, 'plain'], [6, 'frame'], [7, 'frame'], [8, 'plain'],
  ];
  for (const [id, expected] of cases) {
    await open(id);
    assert.equal(await kind(), expected, `document ${id}`);
  }
  // A frame is sandboxed to scripts alone and sized from the window.
  await open(6);
  const frame = page.locator('#docArea iframe.doc-iframe');
  assert.equal(await frame.getAttribute('sandbox'), 'allow-scripts');
  assert.match(await frame.getAttribute('src'), /\/api\/document-content\/6$/);
  assert.equal(await frame.evaluate((f) => f.getBoundingClientRect().height), 800 - 280);
  // Header: title without its prefix and a breadcrumb whose last part is the document.
  assert.equal(await page.locator('.doc-title').innerText(), 'Html');
  assert.deepEqual(await page.locator('.doc-breadcrumb .breadcrumb-link').allInnerTexts(), ['Books', 'Html.html']);
});

test('a long plain document shows 500 lines at once and the rest one step later', async () => {
  await page.clock.install({ time: new Date('2026-06-01T00:00:00Z') });
  await page.clock.pauseAt(new Date('2026-06-01T00:00:01Z'));
  await open(1);
  const parts = () => page.locator('#docArea .doc-part').allInnerTexts();
  let shown = await parts();
  assert.equal(shown.length, 1);
  assert.equal(shown[0].split('\n').length, 500);
  assert.ok(shown[0].endsWith('Line 500'));
  await page.clock.runFor(1);
  shown = await parts();
  assert.equal(shown.length, 2);
  assert.ok(shown[1].startsWith('Line 501') && shown[1].endsWith('Line 1200'));

  // A second opening before the next step stops the first rendering.
  await open(1);
  await open(4);
  await page.clock.runFor(5);
  assert.equal(await page.locator('#docArea .doc-part').count(), 1);
  assert.equal(await page.locator('#docArea .doc-view').getAttribute('data-docid'), '4');
});

test('search marks follow the kind, the phrase rule and never touch escapes', async () => {
  await setSearch('substance over form', 'phrase');
  await open(4);
  assert.deepEqual(await page.locator('.doc-body mark').allInnerTexts(), ['substance, over form']);
  await open(3);
  assert.deepEqual(await page.locator('.doc-body mark').allInnerTexts(), ['substance over form', 'Substance over form']);
  await open(2);
  // Markdown: the first match of each run of text only.
  assert.deepEqual(await page.locator('.doc-body mark').allInnerTexts(), ['substance over form']);

  await setSearch('amp lt', 'any_word');
  await open(5);
  assert.deepEqual(await page.locator('.doc-body mark').allInnerTexts(), ['amp', 'lt']);
  assert.equal(await page.locator('.doc-body').innerText(), 'AT&T writes amp & lt < and that is all.');
});

test('markdown passes only what markdown makes, and links stay in place', async () => {
  await open(2);
  const body = page.locator('.doc-body');
  assert.equal(await body.locator('script, iframe, form, input, svg, img[onerror], [style]').count(), 0);
  assert.equal(await body.locator('a[href^="javascript"]').count(), 0);
  assert.equal(await body.locator('h1').innerText(), 'Heading');
  assert.equal(await body.locator('strong').first().innerText(), 'first');
  await body.locator('a[href="https://example.org/"]').click();
  assert.equal(new URL(page.url()).pathname, '/');
  assert.equal(await page.evaluate(() => window.__ran), undefined);
});

test('the find bar marks, counts, wraps and clears in the page', async () => {
  await open(3);
  await page.keyboard.press('Control+f');
  const input = page.locator('.find-input');
  assert.ok(await input.evaluate((el) => el === document.activeElement));
  await input.fill('substance');
  await page.waitForFunction(() => document.querySelector('.find-count').textContent === '1 / 2');
  assert.equal(await page.locator('mark.find-current').innerText(), 'substance');
  await input.press('Enter');
  assert.equal(await page.locator('.find-count').innerText(), '2 / 2');
  await input.press('Enter');
  assert.equal(await page.locator('.find-count').innerText(), '1 / 2', 'wraps to the first');
  await input.press('Shift+Enter');
  assert.equal(await page.locator('.find-count').innerText(), '2 / 2');
  await input.fill('nothing here');
  await page.waitForFunction(() => document.querySelector('.find-count').textContent === 'No matches');
  assert.equal(await page.locator('.find-prev').isDisabled(), true);
  assert.equal(await page.locator('.find-next').isDisabled(), true);
  await input.fill('form');
  await page.waitForFunction(() => document.querySelectorAll('mark.find-highlight').length === 2);
  await input.press('Escape');
  assert.equal(await page.locator('.find-bar').count(), 0);
  assert.equal(await page.locator('mark.find-highlight').count(), 0);
  assert.equal(await page.locator('.doc-body').innerText(), 'substance over form and again Substance over form.');
});

test('the find bar drives a frame and shows only its own frame\'s reports', async () => {
  await open(6);
  await page.waitForFunction(() => window.__frameGot.some((m) => m.type === 'setTheme'));
  await page.click('.doc-find-btn');
  await page.locator('.find-input').fill('word');
  await page.waitForFunction(() => document.querySelector('.find-count').textContent === '1 / 3');
  await page.locator('.find-input').press('Enter');
  await page.waitForFunction(() => document.querySelector('.find-count').textContent === '2 / 3');
  await page.locator('.find-input').fill('none');
  await page.waitForFunction(() => document.querySelector('.find-count').textContent === 'No matches');
  assert.equal(await page.locator('.find-next').isDisabled(), true);
  // A report that does not come from the view's frame is ignored.
  await page.evaluate(() => window.postMessage({ type: 'findResult', total: 9, current: 0 }, '*'));
  await page.waitForTimeout(100);
  assert.equal(await page.locator('.find-count').innerText(), 'No matches');
  await page.locator('.find-input').press('Escape');
  await page.waitForFunction(() => window.__frameGot.at(-1).type === 'clearFind');
  const got = (await frameGot()).map((m) => m.type);
  assert.deepEqual(got.slice(0, 2), ['setFont', 'setTheme']);
  assert.ok(got.includes('find') && got.includes('findNav') && got.at(-1) === 'clearFind');
});

test('font sizes apply to the next document and reach frames as lengths', async () => {
  await open(3);
  await page.click('.font-btn[data-font="font-large"]');
  assert.ok(await page.locator('.doc-body.font-large').count());
  await open(6);
  await page.waitForFunction(() => window.__frameGot.some((m) => m.type === 'setFont'));
  await page.click('.font-btn[data-font="font-small"]');
  await page.waitForFunction(() => window.__frameGot.filter((m) => m.type === 'setFont').length === 2);
  const sizes = (await frameGot()).filter((m) => m.type === 'setFont').map((m) => m.size);
  assert.deepEqual(sizes, ['21px', '14px']);
  await page.click('#themeToggle');
  await page.waitForFunction(() => window.__frameGot.some((m) => m.type === 'setTheme' && m.dark === true));
});

test('passages: located in the page, needles for a frame, chunk index alone', async () => {
  await open(2, 'a paragraph that is LONG enough to be located by the passage finder');
  await page.waitForSelector('.chunk-highlight');
  assert.match(await page.locator('.chunk-highlight').innerText(), /^A paragraph that is long enough/);

  const long = 'The cited passage is here and it is long enough to be a needle. '.repeat(3);
  await open(6, 'abc\n\n' + long);
  await page.waitForFunction(() => window.__frameGot.some((m) => m.type === 'scrollChunk'));
  const sent = (await frameGot()).find((m) => m.type === 'scrollChunk');
  assert.deepEqual(sent.text, [Array.from(long.trim().replace(/\s+/g, ' ')).slice(0, 100).join('').toLowerCase().trim()]);

  // A plain body has no blocks: the chunk index alone scrolls about 1,400 characters a passage.
  await page.setViewportSize({ width: 1280, height: 500 });
  await open(1, '', 1);
  await page.waitForFunction(() => document.getElementById('docArea').scrollTop > 0);
});

test('plain editor: empty title, refusal kept, save shown and labelled', async () => {
  await page.evaluate(() => expandToFolder('Books', false));
  await page.waitForSelector('.tree-node[data-docid="4"]');
  await open(4, true);
  assert.equal(await kind(), 'plain-editor');
  const title = page.locator('.doc-title-input');
  assert.equal(await title.inputValue(), '04_Comma');
  await title.fill('   ');
  await page.click('.doc-save-btn');
  await h.until(() => dialogs.length === 1, 3000, 'the alert');
  assert.deepEqual(dialogs, ['Title cannot be empty.']);
  assert.equal(requests.filter((r) => r.startsWith('/api/doc/4') && r !== '/api/doc/4').length, 0);

  // A refusal keeps the editor and its text.
  let sent = null;
  await page.route('**/api/doc/4', async (route) => {
    if (route.request().method() !== 'PUT') return route.continue();
    sent = JSON.parse(route.request().postData());
    if (sent.title === '03_Plain md') {
      return route.fulfill({ status: 409, contentType: 'application/json',
        body: JSON.stringify({ detail: 'A document with that title already exists in this folder' }) });
    }
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({
      id: 4, title: sent.title, body: sent.body, folder_path: 'Books', rel_path: 'Books/' + sent.title + '.txt' }) });
  });
  await title.fill(' 03_Plain md ');
  await page.locator('.doc-edit-body').fill('Changed text.');
  await page.click('.doc-save-btn');
  await h.until(() => dialogs.length === 2, 3000, 'the refusal');
  assert.equal(dialogs[1], 'Error saving document: A document with that title already exists in this folder');
  assert.deepEqual(sent, { title: '03_Plain md', body: 'Changed text.' });
  assert.equal(await kind(), 'plain-editor');
  assert.equal(await page.locator('.doc-edit-body').inputValue(), 'Changed text.');

  await title.fill('09_Renamed');
  await page.click('.doc-save-btn');
  await page.waitForSelector('.doc-view[data-kind="plain"]');
  assert.equal(await page.locator('.doc-title').innerText(), 'Renamed');
  assert.equal(await page.locator('.tree-node[data-docid="4"] .tree-label').innerText(), '📄 Renamed');
});

test('rich-text editor: format bar, content asked of the frame, silent frame', async () => {
  await page.clock.install();
  await open(6, true);
  assert.equal(await kind(), 'rich-editor');
  assert.match(await page.locator('iframe.doc-iframe').getAttribute('src'), /\/api\/document-content\/6\?edit=1$/);
  await page.waitForFunction(() => window.__frameGot.some((m) => m.type === 'getHtml'));
  await page.locator('.format-btn[data-format="bold"]').dispatchEvent('pointerdown');
  await page.locator('.format-btn', { hasText: 'H2' }).dispatchEvent('pointerdown');
  await page.waitForFunction(() => window.__frameGot.filter((m) => m.type === 'execCmd').length === 2);
  const cmds = (await frameGot()).filter((m) => m.type === 'execCmd');
  assert.deepEqual(cmds, [{ type: 'execCmd', format: 'bold' }, { type: 'execCmd', format: 'formatBlock', value: 'h2' }]);

  let sent = null;
  await page.route('**/api/doc/6/html', async (route) => {
    sent = JSON.parse(route.request().postData());
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({
      id: 6, title: sent.title, body: 'x', folder_path: 'Books', rel_path: 'Books/06_Html.html',
      source_type: 'html', storage_url: 'documents/6.html' }) });
  });
  await page.click('.doc-save-btn');
  await page.waitForSelector('.doc-view[data-kind="frame"]');
  assert.equal(sent.title, '06_Html');
  assert.match(sent.html, /Frame body text[\s\S]*<b>x<\/b>/);

  // A frame that never answers: the save gives up after 5,000 ms, nothing sent.
  sent = null;
  await open(6, true);
  await page.waitForFunction(() => window.__frameGot.filter((m) => m.type === 'getHtml').length >= 3);
  await page.evaluate(() => document.querySelector('iframe.doc-iframe').contentWindow.postMessage({ type: 'silence' }, '*'));
  await page.waitForFunction(() => window.__frameGot.some((m) => m.type === 'silence'));
  await page.click('.doc-save-btn');
  await page.clock.runFor(5001);
  await h.until(() => dialogs.length === 1, 3000, 'the alert');
  assert.deepEqual(dialogs, ['Could not retrieve document content from editor.']);
  assert.equal(sent, null);
  assert.equal(await kind(), 'rich-editor');
});

test('unsaved edits ask before they are dropped', async () => {
  await open(3, true);
  await page.locator('.doc-edit-body').fill('Edited.');
  dialogAnswer = false;
  await page.evaluate(() => openDocument(4));
  await h.until(() => dialogs.length === 1, 3000, 'the prompt');
  assert.equal(dialogs[0], 'Discard unsaved changes?');
  assert.equal(await kind(), 'plain-editor');
  dialogAnswer = true;
  await page.click('#resetButton');
  await page.waitForSelector('#docArea .doc-placeholder');
  assert.equal(dialogs.length, 2);
  // An editor left unchanged is replaced without asking.
  await open(3, true);
  await open(4);
  assert.equal(dialogs.length, 2);
});

test('a reply for an older opening is dropped; a failed opening says why', async () => {
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route('**/api/doc/1', async (route) => { await held; await route.continue(); });
  const first = page.evaluate(() => openDocument(1));
  await open(3);
  release();
  await first;
  assert.equal(await page.locator('#docArea .doc-view').getAttribute('data-docid'), '3');

  await page.evaluate(() => openDocument(999));
  await page.waitForSelector('#docArea .doc-error');
  assert.equal(await page.locator('#docArea .doc-error').innerText(), '⚠️ Error loading document: Document not found');
});

test('prev and next follow the folder\'s loaded documents', async () => {
  await page.evaluate(() => expandToFolder('Books', false));
  await page.waitForSelector('.tree-node[data-docid="7"]');
  await open(1);
  assert.equal(await page.locator('.doc-prev').isDisabled(), true);
  await page.click('.doc-next');
  await page.waitForSelector('.doc-view[data-docid="2"]');
  await page.click('.doc-prev');
  await page.waitForSelector('.doc-view[data-docid="1"]');
  await open(7);
  assert.equal(await page.locator('.doc-next').isDisabled(), true);
  await open(8);
  assert.equal(await page.locator('.doc-prev').isDisabled(), true);
  assert.equal(await page.locator('.doc-next').isDisabled(), true);
});

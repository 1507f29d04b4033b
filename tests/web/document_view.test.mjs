// The document view against the real service: display kinds, progressive
// rendering, search marks, the find bar, locating passages, the editors and
// the discard prompt. HTML and RTF documents come from the loopback worker
// peer's object store through the service's content route, with the real
// frame scripts; saves go through the real routes, and the tests read the
// database file and the peer's stored objects afterwards. Every frame gets
// a recorder (an init script) of the messages it receives.

import { test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import * as h from './support/harness.mjs';

const APP_TOKEN = 'document-view-token';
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
const CITED = 'The cited passage is here and it is long enough to be a needle, with more text after it and a bit beyond.';
const q = (s) => "'" + String(s).replace(/'/g, "''") + "'";

// Stored HTML of the frame documents, by id (object key documents/<id>.html).
const htmlDoc = (body, head = '') =>
  `<!DOCTYPE html>\n<html><head><meta charset="utf-8"><title>T</title>${head}</head><body>${body}</body></html>`;
const STORED = {
  6: htmlDoc(`<p>One word here, a second word there.</p><p>The third word ends the count.</p><p id="cited">${CITED}</p>`),
  7: htmlDoc('<p>Stored rtf text.</p>'),
  9: htmlDoc('<p id="e">Edit this text please.</p><p>Second paragraph stays.</p>'),
  10: htmlDoc('<p>The taken title is here.</p>'),
  13: htmlDoc('<p>Failing save text.</p>'),
  14: htmlDoc('<p>Safe text.</p><img src="missing.png" onerror="parent.document.body.dataset.pwned = \'handler\'">',
    '<script>parent.document.body.dataset.pwned = "script";</script>'),
};

const SQL = `
INSERT INTO folders (path, name, parent_path, sort_order) VALUES ('Books', 'Books', NULL, 10), ('Edits', 'Edits', NULL, 20);
INSERT INTO docs (id, folder_path, title, body, rel_path, source_type, storage_url, sort_order) VALUES
  (1, 'Books', '01_Long', ${q(LONG)}, 'Books/01_Long.txt', 'text', NULL, 10),
  (2, 'Books', '02_Marked', ${q(MARKDOWN)}, 'Books/02_Marked.md', 'text', NULL, 20),
  (3, 'Books', '03_Plain md', 'substance over form and again Substance over form.', 'Books/03_Plain md.MD', 'text', NULL, 30),
  (4, 'Books', '04_Comma', 'It is substance, over form that counts.', 'Books/04_Comma.txt', 'text', NULL, 40),
  (5, 'Books', '05_Amp', 'AT&T writes amp & lt < and that is all.', 'Books/05_Amp.txt', 'text', NULL, 50),
  (6, 'Books', '06_Html', 'Stored text.', 'Books/06_Html.html', 'html', 'documents/6.html', 60),
  (7, 'Books', '07_Rtf', 'Stored rtf.', 'Books/07_Rtf.rtf', 'rtf', 'documents/7.html', 70),
  (8, '', 'Top', 'Top level text.', 'Top.txt', 'text', NULL, 80),
  (9, 'Edits', '09_Rich', 'Edit this text please.', 'Edits/09_Rich.html', 'html', 'documents/9.html', 10),
  (10, 'Edits', '10_Taken', 'The taken title is here.', 'Edits/10_Taken.html', 'html', 'documents/10.html', 20),
  (11, 'Edits', '11_Draft', 'Draft text.', 'Edits/11_Draft.txt', 'text', NULL, 30),
  (12, 'Edits', '12_Other', 'Other text.', 'Edits/12_Other.txt', 'text', NULL, 40),
  (13, 'Edits', '13_Failing', 'Failing save text.', 'Edits/13_Failing.html', 'html', 'documents/13.html', 50),
  (14, 'Edits', '14_Scripted', 'Safe text.', 'Edits/14_Scripted.html', 'html', 'documents/14.html', 60);
`;

let browser;
let dbPath;
let peerData;
let served = null;  // { key, peer, backend }
let context = null;
let page;
let requests;

// The worker peer (with `extra` arguments, e.g. failure hooks) and the
// service over the one database file of this run; restarted only when the
// arguments change. Tests that save use documents no other test reads.
async function serve(extra = []) {
  const key = JSON.stringify(extra);
  if (served && served.key === key) return;
  await stopServing();
  const peer = await h.startPeer('worker', ['--data-dir', peerData, '--app-token', APP_TOKEN, ...extra]);
  fs.writeFileSync(path.join(path.dirname(dbPath), '.env'),
    `OMBREL_WORKER_URL=${peer.url}\nOMBREL_APP_TOKEN=${APP_TOKEN}\n`);
  served = { key, peer, backend: await h.startBackend(dbPath) };
}

async function stopServing() {
  if (!served) return;
  await served.backend.stop();
  served.peer.stop();
  served = null;
}

const storedObject = (id) => fs.readFileSync(path.join(peerData, 'objects', 'documents', `${id}.html`), 'utf8');
const row = (id) => JSON.parse(h.querySql(dbPath,
  `SELECT title, body, rel_path, storage_url FROM docs WHERE id = ${Number(id)}`))[0];
const chunkTexts = (id) => {
  const out = h.querySql(dbPath, `SELECT chunk_text FROM doc_chunks WHERE doc_id = ${Number(id)} ORDER BY chunk_index`);
  return out ? JSON.parse(out).map((r) => r.chunk_text) : [];
};

before(async () => {
  dbPath = h.copyDatabase(await h.makeDatabase(SQL));
  peerData = h.tempDir('ombrel-view-peer-');
  for (const [id, html] of Object.entries(STORED)) {
    for (const [dir, text] of [['objects', html], ['types', 'text/html']]) {
      const file = path.join(peerData, dir, 'documents', `${id}.html`);
      fs.mkdirSync(path.dirname(file), { recursive: true });
      fs.writeFileSync(file, text);
    }
  }
  browser = await h.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  await stopServing();
});

// A fresh page of the main page over the running service.
async function openPage() {
  if (context) await context.close();
  const made = await h.newContext(browser);
  context = made.context;
  requests = made.requests;
  await context.addInitScript(() => {
    if (!location.pathname.startsWith('/api/document-content/')) return;
    window.__got = [];
    addEventListener('message', (e) => window.__got.push(e.data));
  });
  page = await context.newPage();
  page.on('dialog', (d) => { dialogs.push(d.message()); d[dialogAnswer ? 'accept' : 'dismiss'](); });
  dialogs = [];
  dialogAnswer = true;
  await page.goto(made.pageUrl);
  await page.waitForSelector('#treeContainer .tree-node');
}

beforeEach(async () => {
  await serve();
  await openPage();
});

afterEach(async () => {
  if (context) await context.close();
  context = null;
});

let dialogs = [];
let dialogAnswer = true;

async function open(id, second, chunkIndex) {
  await page.evaluate(([i, s, c]) => openDocument(i, s, c), [id, second, chunkIndex]);
  await page.waitForSelector(`#docArea .doc-view[data-docid="${id}"]`);
}
const kind = () => page.locator('#docArea .doc-view').getAttribute('data-kind');
async function setSearch(terms, mode) {
  await page.evaluate(([t, m]) => { state.lastSearchTerms = t; state.lastSearchMode = m; }, [terms, mode]);
}

// The view's frame once the frame script runs in it (its font style exists).
async function viewFrame(edit = false) {
  const handle = await page.waitForSelector('#docArea iframe.doc-iframe');
  const frame = await handle.contentFrame();
  await frame.waitForFunction((e) => /^\/api\/document-content\/\d+$/.test(location.pathname) &&
    (location.search === '?edit=1') === e && !!document.getElementById('_f') &&
    document.readyState === 'complete', edit);
  return frame;
}
const frameGot = (frame, type) => frame.evaluate((t) => window.__got.filter((m) => m && m.type === t), type);
const countText = () => page.locator('.find-count').innerText();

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

  // Stored HTML with a script and a handler aimed at the page: the frame
  // shows the document and the page stays untouched.
  await open(14);
  const scripted = await viewFrame();
  assert.match(await scripted.evaluate(() => document.body.textContent), /Safe text\./);
  await page.waitForTimeout(200);
  assert.equal(await page.evaluate(() => document.body.dataset.pwned), undefined);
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

test('the find bar drives the real frame and shows only its own frame\'s reports', async () => {
  await open(6);
  const frame = await viewFrame();
  await page.click('.doc-find-btn');
  const input = page.locator('.find-input');
  await input.fill('word');
  await page.waitForFunction(() => document.querySelector('.find-count').textContent === '1 / 3');
  const marks = () => frame.evaluate(() => [...document.querySelectorAll('mark')].map((m) => m.className));
  assert.deepEqual(await marks(), ['find-current', 'find-highlight', 'find-highlight']);
  await input.press('Enter');
  await page.waitForFunction(() => document.querySelector('.find-count').textContent === '2 / 3');
  assert.deepEqual(await marks(), ['find-highlight', 'find-current', 'find-highlight']);
  await page.click('.find-prev');
  await page.click('.find-prev');
  await page.waitForFunction(() => document.querySelector('.find-count').textContent === '3 / 3', null, { timeout: 5000 });
  assert.equal(await page.locator('.find-next').isDisabled(), false);

  await input.fill('nowhere at all');
  await page.waitForFunction(() => document.querySelector('.find-count').textContent === 'No matches');
  assert.equal(await page.locator('.find-next').isDisabled(), true);
  assert.equal(await page.locator('.find-prev').isDisabled(), true);
  // With no match Enter asks nothing of the frame.
  const navs = (await frameGot(frame, 'findNav')).length;
  await input.press('Enter');
  // A report that does not come from the view's frame is ignored.
  await page.evaluate(() => window.postMessage({ type: 'findResult', total: 9, current: 0 }, '*'));
  await page.waitForTimeout(150);
  assert.equal(await countText(), 'No matches');
  assert.equal((await frameGot(frame, 'findNav')).length, navs);

  await input.fill('count');
  await page.waitForFunction(() => document.querySelector('.find-count').textContent === '1 / 1');
  await input.press('Escape');
  assert.equal(await page.locator('.find-bar').count(), 0);
  await h.until(async () => (await marks()).length === 0, 3000, 'the frame\'s marks cleared');
  const got = await frame.evaluate(() => window.__got.map((m) => m.type));
  assert.deepEqual(got.slice(0, 2), ['setFont', 'setTheme']);
  assert.equal(got.at(-1), 'clearFind');
  assert.deepEqual((await frameGot(frame, 'find')).map((m) => m.query), ['word', 'nowhere at all', 'count']);
});

test('font sizes apply to the next document and reach frames as lengths', async () => {
  await open(3);
  await page.click('.font-btn[data-font="font-large"]');
  assert.ok(await page.locator('.doc-body.font-large').count());
  await open(6);
  const frame = await viewFrame();
  const fontSize = () => frame.evaluate(() => getComputedStyle(document.body).fontSize);
  await h.until(async () => (await fontSize()) === '21px', 3000, 'the large size in the frame');
  await page.click('.font-btn[data-font="font-small"]');
  await h.until(async () => (await fontSize()) === '14px', 3000, 'the small size in the frame');
  assert.deepEqual((await frameGot(frame, 'setFont')).map((m) => m.size), ['21px', '14px']);
  assert.ok(await page.locator('.font-btn[data-font="font-small"].active').count());
  // The theme switch reaches the frame too.
  await page.click('#themeToggle');
  await h.until(() => frame.evaluate(() => getComputedStyle(document.body).backgroundColor === 'rgb(30, 30, 30)'),
    3000, 'the dark theme in the frame');
  assert.equal((await frameGot(frame, 'setTheme')).at(-1).dark, true);
});

test('passages: located in the page, needles in the real frame, chunk index alone', async () => {
  await open(2, 'a paragraph that is LONG enough to be located by the passage finder');
  await page.waitForSelector('.chunk-highlight');
  assert.match(await page.locator('.chunk-highlight').innerText(), /^A paragraph that is long enough/);

  // A three-character line, a blank line, then the passage: one needle, the
  // passage's first 100 characters lower-cased; the frame highlights its block.
  await open(6, 'abc\n\n' + CITED);
  const frame = await viewFrame();
  await frame.waitForSelector('#cited._hl');
  assert.deepEqual((await frameGot(frame, 'scrollChunk')).map((m) => m.text),
    [[Array.from(CITED).slice(0, 100).join('').toLowerCase().trim()]]);

  // A plain body has no blocks: the chunk index alone scrolls about 1,400 characters a passage.
  await page.setViewportSize({ width: 1280, height: 500 });
  await open(1, '', 1);
  await page.waitForFunction(() => document.getElementById('docArea').scrollTop > 0);
});

// Holds the write lock of the database file until the returned function is
// called: the service's writes wait for it and then fail.
async function holdWriteLock() {
  const proc = spawn('sqlite3', [dbPath], { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  proc.stdout.on('data', (d) => { out += d; });
  proc.stdin.write("BEGIN IMMEDIATE;\nSELECT 'locked';\n");
  await h.until(() => out.includes('locked'), 5000, 'the write lock');
  return () => new Promise((resolve) => {
    proc.once('exit', resolve);
    proc.stdin.end('ROLLBACK;\n.quit\n');
  });
}

test('plain editor: empty title, refusals keep the editor, a save is stored and labelled', async () => {
  await page.evaluate(() => expandToFolder('Edits', false));
  await page.waitForSelector('.tree-node[data-docid="11"]');
  await open(11, true);
  assert.equal(await kind(), 'plain-editor');
  const title = page.locator('.doc-title-input');
  const text = page.locator('.doc-edit-body');
  assert.equal(await title.inputValue(), '11_Draft');
  assert.ok(await title.evaluate((el) => el === document.activeElement));
  const saves = () => requests.filter((r) => r === '/api/doc/11').length;
  const opened = saves();
  await title.fill('   ');
  await page.click('.doc-save-btn');
  await h.until(() => dialogs.length === 1, 3000, 'the alert');
  assert.deepEqual(dialogs, ['Title cannot be empty.']);
  assert.equal(saves(), opened, 'nothing sent');

  // The title of a sibling with the same extension: the service refuses.
  const before = row(11);
  await title.fill(' 12_Other ');
  await text.fill('Changed text.');
  await page.click('.doc-save-btn');
  await h.until(() => dialogs.length === 2, 5000, 'the refusal');
  assert.equal(dialogs[1], 'Error saving document: A document with that title already exists in this folder');
  assert.equal(await kind(), 'plain-editor');
  assert.equal(await text.inputValue(), 'Changed text.');
  assert.equal(await title.inputValue(), ' 12_Other ');
  assert.deepEqual(row(11), before);

  // A failure without a detail (the database stays locked past the
  // service's wait): "Failed to save", the overlay shown meanwhile.
  const release = await holdWriteLock();
  try {
    await title.fill('11_Saved');
    await page.click('.doc-save-btn');
    await page.waitForSelector('#progressOverlay.open');
    assert.equal(await page.locator('#progressMessage').innerText(), 'Saving document…');
    await h.until(() => dialogs.length === 3, 15000, 'the failure');
  } finally {
    await release();
  }
  assert.equal(dialogs[2], 'Error saving document: Failed to save');
  assert.equal(await page.locator('#progressOverlay.open').count(), 0);
  assert.equal(await kind(), 'plain-editor');
  assert.deepEqual(row(11), before);
  assert.equal(await page.locator('.tree-node[data-docid="11"] .tree-label').innerText(), '📄 Draft');

  await page.click('.doc-save-btn');
  await page.waitForSelector('.doc-view[data-docid="11"][data-kind="plain"]');
  assert.equal(await page.locator('.doc-title').innerText(), 'Saved');
  assert.equal(await page.locator('.doc-body').innerText(), 'Changed text.');
  assert.equal(await page.locator('.tree-node[data-docid="11"] .tree-label').innerText(), '📄 Saved');
  assert.deepEqual(row(11), { title: '11_Saved', body: 'Changed text.', rel_path: 'Edits/11_Saved.txt', storage_url: null });
  assert.deepEqual(chunkTexts(11), ['Changed text.']);
  assert.equal(dialogs.length, 3);
});

test('rich-text editor: format bar and content through the real edit frame, refusal, save stored', async () => {
  await page.evaluate(() => expandToFolder('Edits', false));
  await page.waitForSelector('.tree-node[data-docid="9"]');
  await open(9, true);
  assert.equal(await kind(), 'rich-editor');
  assert.match(await page.locator('iframe.doc-iframe').getAttribute('src'), /\/api\/document-content\/9\?edit=1$/);
  assert.equal(await page.locator('iframe.doc-iframe').getAttribute('sandbox'), 'allow-scripts');
  assert.deepEqual(await page.locator('.format-btn').evaluateAll((bs) => bs.map((b) => [b.textContent, b.title])), [
    ['B', 'Bold'], ['I', 'Italic'], ['H2', 'Heading 2'], ['H3', 'Heading 3'], ['¶', 'Normal paragraph'],
    ['≣ Center', 'Center align'], ['≡ Left', 'Left align']]);
  const frame = await viewFrame(true);
  assert.equal(await frame.evaluate(() => document.body.isContentEditable), true);
  await frame.evaluate(() => {
    const range = document.createRange();
    range.setStart(document.getElementById('e').firstChild, 0);
    range.setEnd(document.getElementById('e').firstChild, 4);
    getSelection().removeAllRanges();
    getSelection().addRange(range);
  });
  await page.locator('.format-btn[data-format="bold"]').dispatchEvent('pointerdown');
  await page.locator('.format-btn', { hasText: 'H2' }).dispatchEvent('pointerdown');
  await h.until(async () => (await frameGot(frame, 'execCmd')).length === 2, 3000, 'both commands');
  assert.deepEqual(await frameGot(frame, 'execCmd'),
    [{ type: 'execCmd', format: 'bold' }, { type: 'execCmd', format: 'formatBlock', value: 'h2' }]);
  assert.match(await frame.evaluate(() => document.body.innerHTML), /<h2[^>]*><b>Edit<\/b> this text please\.<\/h2>/);

  // Ctrl+F searches the edit frame.
  const title = page.locator('.doc-title-input');
  await title.focus();
  await page.keyboard.press('Control+f');
  await page.locator('.find-input').fill('please');
  await page.waitForFunction(() => document.querySelector('.find-count').textContent === '1 / 1');
  await page.locator('.find-input').press('Escape');

  const saveButton = page.locator('.doc-save-btn');
  const stored = storedObject(9);
  const before = row(9);
  const puts = () => requests.filter((r) => r === '/api/doc/9/html').length;
  await title.fill('  ');
  await saveButton.click();
  await h.until(() => dialogs.length === 1, 3000, 'the alert');
  assert.deepEqual(dialogs, ['Title cannot be empty.']);
  assert.equal(puts(), 0);

  await title.fill('10_Taken');
  await saveButton.click();
  await h.until(() => dialogs.length === 2, 5000, 'the refusal');
  assert.equal(dialogs[1], 'Error saving document: A document with that title already exists in this folder');
  assert.equal(await saveButton.innerText(), 'Save');
  assert.equal(await saveButton.isDisabled(), false);
  assert.equal(await kind(), 'rich-editor');
  assert.deepEqual(row(9), before);
  assert.equal(storedObject(9), stored);

  await title.fill('09_Rich saved');
  await saveButton.click();
  await page.waitForSelector('.doc-view[data-docid="9"][data-kind="frame"]');
  assert.equal(await page.locator('.doc-title').innerText(), 'Rich saved');
  assert.equal(await page.locator('.tree-node[data-docid="9"] .tree-label').innerText(), '📄 Rich saved');
  const saved = row(9);
  assert.equal(saved.title, '09_Rich saved');
  assert.equal(saved.rel_path, 'Edits/09_Rich saved.html');
  assert.equal(saved.storage_url, 'documents/9.html');
  // The plain text breaks lines at inline markup too.
  assert.equal(saved.body, 'Edit\nthis text please.\n\n\nSecond paragraph stays.');
  const object = storedObject(9);
  assert.match(object, /<title>09_Rich saved<\/title>/);
  assert.match(object, /<h2[^>]*><b>Edit<\/b> this text please\.<\/h2>/);
  assert.doesNotMatch(object, /<mark/);
  assert.ok(chunkTexts(9).join(' ').includes('Second paragraph stays.'));
  // The view frame shows what was stored.
  const view = await viewFrame();
  assert.match(await view.evaluate(() => document.body.innerHTML), /<b>Edit<\/b> this text please\./);
  assert.equal(dialogs.length, 2);
});

test('rich-text editor: an upload failure keeps the editor and changes nothing', async () => {
  await serve(['--fail', '/r2/upload:500']);
  await openPage();
  await open(13, true);
  const frame = await viewFrame(true);
  await frame.click('p');
  await page.keyboard.type('More ');
  const before = row(13);
  const stored = storedObject(13);
  await page.locator('.doc-title-input').fill('13_Renamed');
  await page.click('.doc-save-btn');
  await h.until(() => dialogs.length === 1, 5000, 'the failure');
  // The service's unexpected failure is plain text: its status text is shown.
  assert.deepEqual(dialogs, ['Error saving document: Internal Server Error']);
  assert.equal(await page.locator('.doc-save-btn').innerText(), 'Save');
  assert.equal(await page.locator('.doc-save-btn').isDisabled(), false);
  assert.equal(await kind(), 'rich-editor');
  assert.match(await frame.evaluate(() => document.body.textContent), /text\.More/);
  assert.deepEqual(row(13), before);
  assert.equal(storedObject(13), stored);
});

test('rich-text editor: a frame that never answers gives up after 5,000 ms', async () => {
  // Every fetch of stored HTML fails: the edit frame gets the service's 502
  // page and no script.
  await serve(['--fail', '/r2/fetch:500']);
  await openPage();
  await page.clock.install();
  await open(13, true);
  await page.waitForFunction(() => {
    const f = document.querySelector('iframe.doc-iframe');
    return f && f.contentDocument === null;  // loaded (sandboxed: not readable)
  });
  const frameHandle = await page.waitForSelector('iframe.doc-iframe');
  const frame = await frameHandle.contentFrame();
  await frame.waitForFunction(() => document.readyState === 'complete' && /Could not fetch document/.test(document.body.textContent));
  await page.click('.doc-save-btn');
  await page.clock.runFor(4900);
  assert.deepEqual(dialogs, []);
  await page.clock.runFor(200);
  await h.until(() => dialogs.length === 1, 3000, 'the alert');
  assert.deepEqual(dialogs, ['Could not retrieve document content from editor.']);
  assert.equal(requests.filter((r) => r === '/api/doc/13/html').length, 0);
  assert.equal(await kind(), 'rich-editor');
  assert.equal(await page.locator('.doc-save-btn').innerText(), 'Save');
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

  // Rich text: find marks in the edit frame are no change ...
  await open(10, true);
  const frame = await viewFrame(true);
  await h.until(async () => (await frameGot(frame, 'getHtml')).length === 1, 3000, 'the content on load');
  await page.keyboard.press('Control+f');
  await page.locator('.find-input').fill('taken');
  await page.waitForFunction(() => document.querySelector('.find-count').textContent === '1 / 1');
  await open(4);
  assert.equal(dialogs.length, 2);
  // ... typed text is.
  await open(10, true);
  const again = await viewFrame(true);
  await h.until(async () => (await frameGot(again, 'getHtml')).length === 1, 3000, 'the content on load');
  await again.click('p');
  await page.keyboard.type('New words ');
  dialogAnswer = false;
  await page.evaluate(() => openDocument(4));
  await h.until(() => dialogs.length === 3, 3000, 'the prompt');
  assert.equal(dialogs[2], 'Discard unsaved changes?');
  assert.equal(await kind(), 'rich-editor');
  assert.equal(row(10).title, '10_Taken');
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

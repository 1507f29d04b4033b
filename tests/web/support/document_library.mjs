// The library of the document view's browser tests: the real service over
// one database file per test file, and the loopback worker peer whose object
// store holds the stored HTML of the HTML and RTF documents. The frames get
// the real frame scripts through the service's content route; every frame
// also gets a recorder (an init script) of the messages it receives.
//
// useDocumentLibrary() registers the hooks: the main page loaded afresh
// before each test. The live bindings `page`, `requests` and `dialogs`
// follow the current page; dialogs are answered by answerDialogs(yes).

import { before, after, beforeEach } from 'node:test';
import fs from 'node:fs';
import path from 'node:path';
import * as h from './harness.mjs';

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
export const CITED = 'The cited passage is here and it is long enough to be a needle, with more text after it and a bit beyond.';
// A passage far down a long document, in the frame (15) and in the page
// (16, a markdown quote whose theme colour is muted), and its filler.
export const FAR_CITED = 'Far down the document stands the passage that a research answer cites, long enough to be found.';
const FILLER = (n) => Array.from({ length: n }, (_, i) => `Filler paragraph number ${i + 1} of the long document.`);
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
  15: htmlDoc(FILLER(60).map((t) => `<p>${t}</p>`).join('') +
    `<p id="far"><a href="#x">Linked</a> and <span style="color:#777">grey</span>: ${FAR_CITED}</p>` +
    FILLER(60).map((t) => `<p>${t}</p>`).join('')),
  14: htmlDoc('<p>Safe text.</p><img src="missing.png" onerror="parent.document.body.dataset.pwned = \'handler\'">',
    '<script>parent.document.body.dataset.pwned = "script";</script>'),
};

const SQL = `
INSERT INTO folders (path, name, parent_path, sort_order) VALUES ('Books', 'Books', NULL, 10), ('Edits', 'Edits', NULL, 20),
  ('Long', 'Long', NULL, 30);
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
  (14, 'Edits', '14_Scripted', 'Safe text.', 'Edits/14_Scripted.html', 'html', 'documents/14.html', 60),
  (15, 'Long', '15_Long html', 'Long stored text.', 'Long/15_Long html.html', 'html', 'documents/15.html', 10),
  (16, 'Long', '16_Long md', ${q('# Long\n\n' + FILLER(60).join('\n\n') + '\n\n> ' + FAR_CITED + '\n\n' + FILLER(60).join('\n\n'))},
    'Long/16_Long md.md', 'text', NULL, 20);
`;

export let dbPath;
export let page;
export let requests;
export const dialogs = [];
let dialogAnswer = true;
let browser;
let peerData;
let served = null;  // { key, peer, backend }
let context = null;

export function answerDialogs(yes) { dialogAnswer = yes; }

// The worker peer (with `extra` arguments, e.g. failure hooks) and the
// service over the database file; restarted only when the arguments change.
// Tests that save use documents no other test reads.
export async function serve(extra = []) {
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

// A fresh page of the main page over the running service; with `shell`,
// the desktop program's page on its own origin.
export async function openPage({ shell = false } = {}) {
  if (context) await context.close();
  const made = await h.newContext(browser, { shell });
  context = made.context;
  requests = made.requests;
  await context.addInitScript(() => {
    if (!location.pathname.startsWith('/api/document-content/')) return;
    window.__got = [];
    addEventListener('message', (e) => window.__got.push(e.data));
  });
  page = await context.newPage();
  page.on('dialog', (d) => { dialogs.push(d.message()); d[dialogAnswer ? 'accept' : 'dismiss'](); });
  reused = shell ? null : made.pageUrl;
  await loadPage(made.pageUrl);
}

// The page loaded anew: nothing of an earlier test stays in it.
async function loadPage(url) {
  dialogs.length = 0;
  dialogAnswer = true;
  requests.length = 0;
  await page.goto(url);
  await page.waitForSelector('#treeContainer .tree-node');
}

// The page of the previous test, loaded again with its storage and routes
// cleared (a new browser context costs seconds on a loaded machine); a new
// one after a test that changed the page itself (a clock, the shell page).
let reused = null;  // the page's address while it may be reused
async function nextPage() {
  if (!reused || !context) return openPage();
  await page.unrouteAll({ behavior: 'ignoreErrors' });
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.evaluate(() => { localStorage.clear(); sessionStorage.clear(); });
  await loadPage(reused);
}

// Installs the page clock (Playwright's); the next test gets a new page.
export async function installClock(options) {
  reused = null;
  await page.clock.install(options);
}

export function useDocumentLibrary() {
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
    if (context) await context.close();
    context = null;
    if (browser) await browser.close();
    await stopServing();
  });
  beforeEach(async () => {
    await serve();
    await nextPage();
  });
}

// What the peer stores under documents/<id>.html, and the database's row
// and passage texts of document `id`.
export const storedObject = (id) =>
  fs.readFileSync(path.join(peerData, 'objects', 'documents', `${id}.html`), 'utf8');
export const row = (id) => JSON.parse(h.querySql(dbPath,
  `SELECT title, body, rel_path, storage_url FROM docs WHERE id = ${Number(id)}`))[0];
export function chunkTexts(id) {
  const out = h.querySql(dbPath, `SELECT chunk_text FROM doc_chunks WHERE doc_id = ${Number(id)} ORDER BY chunk_index`);
  return out ? JSON.parse(out).map((r) => r.chunk_text) : [];
}

export async function open(id, second, chunkIndex) {
  await page.evaluate(([i, s, c]) => openDocument(i, s, c), [id, second, chunkIndex]);
  await page.waitForSelector(`#docArea .doc-view[data-docid="${id}"]`);
}
export const kind = () => page.locator('#docArea .doc-view').getAttribute('data-kind');
export const countText = () => page.locator('.find-count').innerText();

// The view's frame once the frame script runs in it (its font style exists).
export async function viewFrame(edit = false) {
  const handle = await page.waitForSelector('#docArea iframe.doc-iframe');
  const frame = await handle.contentFrame();
  await frame.waitForFunction((e) => /^\/api\/document-content\/\d+$/.test(location.pathname) &&
    (location.search === '?edit=1') === e && !!document.getElementById('_f') &&
    document.readyState === 'complete', edit);
  return frame;
}
// The part of the page where the document area shows its content, above the
// open bottom panel.
export async function visibleArea() {
  return page.evaluate(() => {
    const area = document.getElementById('docArea').getBoundingClientRect();
    const panel = document.getElementById('bottomPanel').getBoundingClientRect();
    return { top: area.top, bottom: Math.min(area.bottom, panel.top), panelOpen: state.bottomPanelOpen };
  });
}

// The messages of `type` the frame has received.
export const frameGot = (frame, type) =>
  frame.evaluate((t) => window.__got.filter((m) => m && m.type === t), type);

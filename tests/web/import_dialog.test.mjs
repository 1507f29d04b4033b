// The import dialog, the tree's file import and the indexer page against the
// real service with ombrel-peer-worker as its worker. The stand-in bridge
// answers the native dialogs from a queue and records their options; a
// MutationObserver records every progress text and bar width.

import { test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as h from './support/harness.mjs';

let browser;
let library;
let worker = null;
let backend = null;
let context = null;
let page;
let requests;
let dbPath;
let dialogs;

function writeHtml(file, title, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, `<html><head><title>${title}</title></head><body><p>${text}</p></body></html>`);
}

// A tree of documents on disk: two folders and loose files.
function makeSources() {
  const root = h.tempDir('ombrel-src-');
  writeHtml(path.join(root, 'Alpha', 'one.html'), 'One', 'First document of alpha.');
  writeHtml(path.join(root, 'Alpha', 'Sub', 'two.html'), 'Two', 'Second document of alpha.');
  writeHtml(path.join(root, 'Beta', 'three.html'), 'Three', 'Document of beta.');
  writeHtml(path.join(root, 'loose', 'a<b>&c.html'), 'Odd', 'Odd name.');
  writeHtml(path.join(root, 'loose', 'four.html'), 'Four', 'Loose four.');
  fs.writeFileSync(path.join(root, 'loose', 'five.docx'), 'not html');
  return root;
}

before(async () => {
  library = await h.makeDatabase(h.LIBRARY_SQL);
  browser = await h.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
});

async function start({ workerArgs = [] } = {}) {
  worker = await h.startPeer('worker', ['--data-dir', h.tempDir('ombrel-worker-'), '--app-token', 'app-token', ...workerArgs]);
  dbPath = h.copyDatabase(library);
  fs.writeFileSync(path.join(path.dirname(dbPath), '.env'),
    `OMBREL_WORKER_URL=${worker.url}\nOMBREL_APP_TOKEN=app-token\n`);
  backend = await h.startBackend(dbPath);
}

async function openPage({ shell = true, url } = {}) {
  const made = await h.newContext(browser, { shell });
  context = made.context;
  requests = made.requests;
  page = await context.newPage();
  dialogs = [];
  page.on('dialog', async (d) => {
    dialogs.push(d.message());
    if (d.type() === 'prompt') await d.accept(promptAnswer);
    else await d.accept();
  });
  await page.goto(url || made.pageUrl);
  if (!url) await page.waitForSelector('#treeContainer .tree-node');
  // Every progress text and bar width in the order they were set, as pairs
  // [text, width]: texts from the text nodes each change added, widths from
  // the style changes' old values (the last one from the bar itself).
  await page.evaluate(() => {
    window.__records = [];
    const isBar = (el) => el && (el.id === 'importProgressBar' || el.id === 'progressFill');
    const isText = (el) => el && (el.id === 'importProgressText' || el.id === 'progressText');
    new MutationObserver((records) => {
      for (const r of records) {
        if (r.type === 'attributes' && isBar(r.target)) window.__records.push(['bar', r.oldValue || '']);
        if (r.type === 'childList' && isText(r.target)) {
          for (const n of r.addedNodes) window.__records.push(['text', n.data]);
        }
      }
    }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['style'], attributeOldValue: true });
  });
}

// The pairs [text, width] recorded so far.
async function seenProgress() {
  const { records, last } = await page.evaluate(() => {
    const bar = document.getElementById('importProgressBar') || document.getElementById('progressFill');
    return { records: window.__records, last: bar ? bar.getAttribute('style') || '' : '' };
  });
  const width = (style) => parseFloat((/width:\s*([\d.]+)%/.exec(style) || [0, 0])[1]);
  const bars = records.filter((r) => r[0] === 'bar').map((r) => r[1]).concat([last]);
  let barIndex = 0;
  const seen = [];
  let text = '';
  for (const [kind, value] of records) {
    if (kind === 'bar') barIndex++;
    else text = value;
    seen.push([text, width(bars[barIndex])]);
  }
  return seen;
}
let promptAnswer = '';

afterEach(async () => {
  if (context) await context.close();
  context = null;
  if (backend) await backend.stop();
  backend = null;
  if (worker) worker.stop();
  worker = null;
});

const queueOpen = (...answers) => page.evaluate((a) => { window.__shellOpenAnswers = a; }, answers);
const shellCalls = () => page.evaluate(() => window.__shellCalls);
const openOptions = async () => (await shellCalls()).filter((c) => c.call === 'open').map((c) => c.options);
const count = (sql) => Number(JSON.parse(h.querySql(dbPath, sql) || '[{"n":0}]')[0].n);
const posts = (p) => requests.filter((r) => r === p);

async function openDialog() {
  await page.evaluate(() => openImportModal());
  await page.waitForSelector('#importOverlay.open #importStartBtn');
}
async function addItems(kind, ...answers) {
  await queueOpen(...answers);
  await page.click('#importAddBtn');
  await page.click(kind === 'folder' ? '#importAddFolders' : '#importAddFiles');
  await page.waitForFunction(() => (window.__shellOpenAnswers || []).length === 0);
}
async function runImport() {
  await page.click('#importStartBtn');
  await page.waitForFunction(() => !document.getElementById('importSuccess').hidden || !document.getElementById('importError').hidden,
    null, { timeout: 60000 });
}

test('pickers, the selection list and the destination picker', async () => {
  await start();
  await openPage();
  const src = makeSources();
  await openDialog();
  assert.equal(await page.locator('#importSelectionList').innerText(), 'No items selected');
  assert.equal(await page.locator('#importStartBtn').isDisabled(), true);
  await addItems('folder', [path.join(src, 'Alpha'), path.join(src, 'Alpha')]);
  await addItems('folder', path.join(src, 'Alpha'));
  await addItems('file', [path.join(src, 'loose', 'a<b>&c.html')]);
  const rows = page.locator('#importSelectionList .import-item');
  assert.equal(await rows.count(), 2, 'a folder chosen twice is listed once');
  assert.equal(await rows.nth(1).locator('.import-item-name').innerText(), 'a<b>&c.html');
  assert.equal(await rows.nth(1).locator('.import-item-name').getAttribute('title'), path.join(src, 'loose', 'a<b>&c.html'));
  assert.equal(await rows.nth(1).locator('.import-item-parent').innerText(), 'loose');
  await rows.nth(1).locator('.import-item-remove').click();
  assert.equal(await rows.count(), 1);
  assert.deepEqual(await openOptions(), [
    { directory: true, multiple: true, title: 'Select Folder(s) to Import' },
    { directory: true, multiple: true, title: 'Select Folder(s) to Import' },
    { multiple: true, filters: [{ name: 'Documents', extensions: ['html', 'rtf'] }], title: 'Select Files to Import' },
  ]);

  // The destination picker: names without prefix, 16 px a level, blank toggles.
  await page.click('#importDestDisplay');
  await page.waitForSelector('#importDestTree .import-dest-row[data-path="01_Books"]');
  const top = await page.locator('#importDestTree > .import-dest-row, #importDestTree > .import-dest-children > .import-dest-row')
    .evaluateAll((els) => els.map((e) => [e.dataset.path, e.querySelector('.import-dest-name').textContent,
      e.querySelector('.import-dest-toggle').textContent, e.querySelector('.import-dest-toggle').disabled]));
  assert.deepEqual(top.slice(0, 3), [['', 'Root (top level)', '', true], ['01_Books', 'Books', '▶', false], ['12_Notes', 'Notes', '▶', false]]);
  await page.locator('.import-dest-row[data-path="01_Books"] .import-dest-toggle').click();
  await page.waitForSelector('.import-dest-row[data-path="01_Books/02_Gita"]');
  assert.equal(await page.locator('.import-dest-row[data-path="01_Books/02_Gita"]').evaluate((e) => e.style.paddingLeft), '16px');
  await page.locator('.import-dest-row[data-path="01_Books/02_Gita"] .import-dest-toggle').click();
  await page.locator('.import-dest-row[data-path="01_Books/02_Gita/01_Deep"] .import-dest-toggle').click();
  await page.waitForFunction(() => document.getElementById('importDestTree').textContent.includes('No subfolders'));
  await page.route('**/api/tree/children?path=12_Notes', (route) => route.abort('failed'));
  await page.locator('.import-dest-row[data-path="12_Notes"] .import-dest-toggle').click();
  await page.waitForFunction(() => document.getElementById('importDestTree').textContent.includes('Failed to load'));
  await page.locator('.import-dest-row[data-path="01_Books/02_Gita"] .import-dest-name').click();
  assert.equal(await page.locator('#importDestLabel').innerText(), 'Gita');
  assert.equal(await page.locator('#importDestPath').inputValue(), '01_Books/02_Gita');
});

test('two folders and three files into a destination, step by step', async () => {
  await start();
  await openPage();
  const src = makeSources();
  await openDialog();
  await addItems('folder', [path.join(src, 'Alpha'), path.join(src, 'Beta')]);
  await addItems('file', [path.join(src, 'loose', 'four.html'), path.join(src, 'loose', 'a<b>&c.html'), path.join(src, 'loose', 'five.docx')]);
  await page.click('#importDestDisplay');
  await page.locator('.import-dest-row[data-path="12_Notes"] .import-dest-name').click();
  const bodies = [];
  page.on('request', (r) => { if (r.method() === 'POST') bodies.push([new URL(r.url()).pathname, JSON.parse(r.postData())]); });
  await runImport();
  assert.deepEqual(bodies, [
    ['/api/import-files', { folder_path: '12_Notes', file_paths: [path.join(src, 'loose', 'four.html'), path.join(src, 'loose', 'a<b>&c.html'), path.join(src, 'loose', 'five.docx')] }],
    ['/api/index', { path: path.join(src, 'Alpha'), dest_path: '12_Notes' }],
    ['/api/index', { path: path.join(src, 'Beta'), dest_path: '12_Notes' }],
  ]);
  const texts = (await seenProgress()).map((s) => s[0]);
  assert.ok(texts.includes('[1/3] Importing 3 file(s)…'), texts.join('\n'));
  assert.ok(texts.includes('[2/3] Scanning directory...'));
  assert.ok(texts.includes('[3/3] Scanning directory...'));
  await page.waitForSelector('#importSuccess:not([hidden])');
  const docs = count('SELECT COUNT(*) AS n FROM docs');
  const folders = count('SELECT COUNT(*) AS n FROM folders');
  assert.equal(await page.locator('#importSuccessText').innerText(),
    'Added 5 new documents and 3 new folders into "12_Notes". (0 documents and 0 folders already existed.) ' +
    `Total in database: ${docs} documents, ${folders} folders.\n1 file(s) could not be imported.\n` +
    'five.docx: Unsupported format: .docx. Only .html and .rtf are supported.');
  assert.equal(await page.locator('#importProgressBar').evaluate((e) => e.style.width), '100%');
  assert.equal(await page.locator('#importStartBtn').isDisabled(), true);
  await page.click('#importDoneBtn');
  assert.equal(await page.locator('#importOverlay.open').count(), 0);
  await h.until(() => requests.filter((r) => r === '/api/tree').length >= 2, 10000, 'the tree reload');
});

test('one folder of 120 directories: no labels and a bar that stays in its phase caps', async () => {
  await start();
  await openPage();
  const src = h.tempDir('ombrel-many-');
  for (let i = 0; i < 120; i++) writeHtml(path.join(src, 'Many', 'd' + i, 'x.html'), 'X' + i, 'Document number ' + i + ' of many.');
  await openDialog();
  await addItems('folder', path.join(src, 'Many'));
  await runImport();
  const seen = await seenProgress();
  assert.ok(seen.some(([t]) => t === 'Scanning directory...'), 'no step label');
  let last = 0;
  for (const [text, width] of seen) {
    if (/^Folders: /.test(text)) assert.ok(width <= 45, text + ' ' + width);
    if (/^Documents: /.test(text)) assert.ok(width <= 95, text + ' ' + width);
    if (text !== 'Import complete!') assert.ok(width >= last, `the bar went back at ${text}`);
    last = width;
  }
  assert.ok(seen.some(([t]) => /^Documents: 120 new, 0 existing \(120\/120\)$/.test(t)));
});

test('failures end the run, keep what finished and leave the rest to send again', async () => {
  await start();
  await openPage();
  const src = makeSources();
  await openDialog();
  await addItems('folder', [path.join(src, 'missing'), path.join(src, 'Beta')]);
  await runImport();
  assert.equal(await page.locator('#importErrorText').innerText(), 'Invalid path: ' + path.join(src, 'missing'));
  assert.equal(posts('/api/index').length, 1, 'the later folder is never asked');
  assert.equal(await page.locator('#importStartBtn').isDisabled(), false);

  // A stream cut short fails its step; a reply outside 2xx names its status.
  await page.route('**/api/index', (route) => route.fulfill({ status: 200, contentType: 'application/x-ndjson',
    body: '{"type": "status", "phase": "scanning", "message": "Scanning directory..."}\n' }));
  await runImport();
  assert.equal(await page.locator('#importErrorText').innerText(), 'Import ended before it was complete.');
  await page.unroute('**/api/index');
  await page.route('**/api/index', (route) => route.fulfill({ status: 503, body: 'down' }));
  await runImport();
  assert.equal(await page.locator('#importErrorText').innerText(), 'Server error: 503');
  await page.unroute('**/api/index');
  // A complete event on a last line without its "\n" still counts.
  await page.route('**/api/index', (route) => route.fulfill({ status: 200, contentType: 'application/x-ndjson',
    body: '{"type": "complete", "docs_indexed": 2, "docs_skipped": 0, "folders_indexed": 1, "folders_skipped": 0, "total_docs_in_db": 9, "total_folders_in_db": 7}' }));
  await runImport();
  assert.match(await page.locator('#importSuccessText').innerText(), /^Added 4 new documents and 2 new folders at the root level\./);
  await page.unroute('**/api/index');

  // Files that failed a refused request come back for the next try.
  await openDialog();
  await addItems('file', path.join(src, 'loose', 'four.html'));
  await page.route('**/api/import-files', (route) => route.fulfill({ status: 404, contentType: 'application/json',
    body: '{"detail": "Destination folder not found"}' }));
  await runImport();
  assert.equal(await page.locator('#importErrorText').innerText(), 'Destination folder not found');
  assert.equal(await page.locator('#importSelectionList .import-item').count(), 1);
});

test('reopening during a run shows that run', async () => {
  // The worker holds the run's embedding call until the reopened dialog
  // has been checked.
  const embed = h.holdCall('/embed');
  await start({ workerArgs: embed.args });
  await openPage();
  const src = makeSources();
  await openDialog();
  await addItems('folder', path.join(src, 'Beta'));
  await page.click('#importStartBtn');
  await worker.held('/embed');
  await page.waitForFunction(() => /Documents|Indexing documents/.test(document.getElementById('importProgressText').textContent) ||
    parseFloat(document.getElementById('importProgressBar').style.width) >= 50);
  await page.click('#importCloseBtn');
  await openDialog();
  assert.equal(await page.locator('#importProgress').isHidden(), false);
  assert.equal(await page.locator('#importStartBtn').isDisabled(), true);
  assert.equal(await page.locator('#importAddBtn').isDisabled(), true);
  assert.equal(await page.locator('#importSelectionList .import-item-remove').isDisabled(), true);
  assert.equal(await page.locator('#importSuccess').isHidden(), true, 'the run is still going');
  embed.release();
  await page.waitForSelector('#importSuccess:not([hidden])');
});

test('the tree\'s "+" imports files into its folder', async () => {
  await start();
  await openPage();
  const src = makeSources();
  await queueOpen([path.join(src, 'loose', 'five.docx')]);
  await page.evaluate(() => importFilesToFolder('12_Notes'));
  await h.until(() => dialogs.length === 0 && true, 100).catch(() => {});
  let calls = await shellCalls();
  assert.deepEqual(calls.filter((c) => c.call === 'open')[0].options,
    { multiple: true, filters: [{ name: 'Documents', extensions: ['html', 'docx', 'rtf', 'txt', 'md'] }], title: 'Select files to import' });
  assert.equal(calls.filter((c) => c.call === 'message').at(-1).message, 'Imported 0 file(s). 1 error(s).');

  // An .html file: the level reloads and, with the metadata module, the banner shows.
  await page.evaluate(() => { window.OmbrelMetadata = { openFolderMetadataModal: (p) => { window.__metaOpened = p; } }; });
  await queueOpen([path.join(src, 'loose', 'four.html')]);
  await page.evaluate(() => importFilesToFolder('12_Notes'));
  calls = await shellCalls();
  assert.equal(calls.filter((c) => c.call === 'message').at(-1).message, 'Imported 1 file(s).');
  assert.ok(requests.includes('/api/tree/children?path=12_Notes') || requests.includes('/api/tree'));
  assert.equal(await page.locator('#importUnclassifiedBanner .import-banner-text').innerText(), '📋 1 imported doc(s) have no work assigned.');
  await page.click('#importUnclassifiedBanner .import-banner-assign');
  assert.equal(await page.evaluate(() => window.__metaOpened), '12_Notes');
  assert.equal(await page.locator('#importUnclassifiedBanner').count(), 0);

  await queueOpen([path.join(src, 'loose', 'four.html')]);
  await page.evaluate(() => importFilesToFolder('No/Such'));
  calls = await shellCalls();
  assert.match(calls.filter((c) => c.call === 'message').at(-1).message, /^Error importing files: /);

  // A refusal whose body is not JSON reports the reading failure's own text;
  // a JSON one without detail says "Import failed".
  const lastMessage = async () => (await shellCalls()).filter((c) => c.call === 'message').at(-1).message;
  const readingFailure = await page.evaluate(async () => {
    try { JSON.parse('gateway down'); } catch (e) { return e.message; }
    return '';
  });
  await page.route('**/api/import-files', (route) => route.fulfill({ status: 502, contentType: 'text/plain',
    headers: { 'Access-Control-Allow-Origin': h.SHELL_ORIGIN }, body: 'gateway down' }));
  await queueOpen([path.join(src, 'loose', 'four.html')]);
  await page.evaluate(() => importFilesToFolder('12_Notes'));
  assert.equal(await lastMessage(), 'Error importing files: ' + readingFailure);
  assert.doesNotMatch(await lastMessage(), /Import failed/);
  await page.unroute('**/api/import-files');
  await page.route('**/api/import-files', (route) => route.fulfill({ status: 500, contentType: 'application/json',
    headers: { 'Access-Control-Allow-Origin': h.SHELL_ORIGIN }, body: '{}' }));
  await queueOpen([path.join(src, 'loose', 'four.html')]);
  await page.evaluate(() => importFilesToFolder('12_Notes'));
  assert.equal(await lastMessage(), 'Error importing files: Import failed');
});

test('the tree\'s "+" outside the desktop program says so', async () => {
  await start();
  await openPage({ shell: false });
  await page.evaluate(() => importFilesToFolder('12_Notes'));
  await h.until(() => dialogs.length === 1, 10000, 'the message');
  assert.deepEqual(dialogs, ['File import is only available in the desktop app.']);
});

test('indexer page in a plain browser: prompt, success text and a second run', async () => {
  await start();
  const src = makeSources();
  promptAnswer = '  ' + path.join(src, 'Alpha') + '  ';
  await openPage({ shell: false, url: h.SERVICE + '/indexer.html' });
  assert.equal(await page.title(), 'Index Documents - Ombrel Search');
  await page.click('#browseBtn');
  assert.equal(await page.locator('#folderDisplay').innerText(), path.join(src, 'Alpha'));
  assert.deepEqual(dialogs, ['Enter the full path to your document folder:']);
  await page.click('#startBtn');
  await page.waitForSelector('#successBox:not([hidden])');
  const docs = count('SELECT COUNT(*) AS n FROM docs');
  const folders = count('SELECT COUNT(*) AS n FROM folders');
  assert.equal(await page.locator('#successText').innerText(),
    `Added 2 new documents and 2 new folders. (0 documents and 0 folders already existed.) Total in database: ${docs} documents, ${folders} folders.`);
  await page.click('#startBtn');
  await page.waitForFunction(() => /\(2 documents and 2 folders already existed\.\)/.test(document.getElementById('successText').textContent));
  await page.click('#selectFilesBtn');
  assert.equal(dialogs.at(-1), 'File selection is only available in the desktop app.');
});

test('indexer page with the bridge: three folders, the middle one failing', async () => {
  await start();
  const src = makeSources();
  await openPage({ url: h.SHELL_ORIGIN + '/indexer.html' });
  await queueOpen([path.join(src, 'Alpha'), path.join(src, 'missing'), path.join(src, 'Beta')]);
  await page.click('#browseBtn');
  assert.equal(await page.locator('#folderDisplay').innerText(), '3 folders selected:\n• Alpha\n• missing\n• Beta');
  await page.click('#startBtn');
  await page.waitForSelector('#errorBox:not([hidden])');
  assert.equal(await page.locator('#errorText').innerText(), '[2/3] Invalid path: ' + path.join(src, 'missing'));
  assert.equal(await page.locator('#successBox').isHidden(), true);
  assert.equal(await page.locator('#startBtn').isDisabled(), false);
  assert.equal(count("SELECT COUNT(*) AS n FROM folders WHERE path = 'Beta'"), 1, 'the third folder still ran');
  const seen = await seenProgress();
  assert.ok(seen.some(([t]) => t.startsWith('[1/3] ')) && seen.some(([t]) => t.startsWith('[3/3] ')));
  // A folder's status marks stand as they are, also for the last folder.
  assert.ok(seen.some(([t, w]) => t === '[3/3] Scanning directory...' && w === 5), JSON.stringify(seen));
  // Status messages carry the label; the folder phase's end does not.
  const foldersDone = seen.map(([t]) => t).filter((t) => t.includes('Folders done'));
  assert.ok(foldersDone.length >= 1, seen.map(([t]) => t).join('\n'));
  for (const t of foldersDone) assert.match(t, /^Folders done: \d+ new, \d+ already existed$/);

  // The bar and the text after one event of folder i of n: only "progress"
  // counts go into the folder's share of the bar.
  const cases = [
    [{ type: 'status', phase: 'scanning', message: 'Scanning directory...' }, 2, 3, 5, '[2/3] Scanning directory...'],
    [{ type: 'status', phase: 'indexing_docs', message: 'Indexing documents...' }, 3, 3, 50, '[3/3] Indexing documents...'],
    [{ type: 'phase_complete', phase: 'indexing_folders', indexed: 2, skipped: 0 }, 3, 3, 45, 'Folders done: 2 new, 0 already existed'],
    [{ type: 'progress', phase: 'indexing_folders', indexed: 1, skipped: 1, total: 4 }, 2, 3, 100 / 3 + (15 + 15) / 3,
      '[2/3] Folders: 1 new, 1 existing (2/4)'],
    [{ type: 'progress', phase: 'indexing_docs', indexed: 2, skipped: 1, errors: 1, total: 4 }, 3, 3, 200 / 3 + 95 / 3,
      '[3/3] Documents: 2 new, 1 existing (3/4)'],
    [{ type: 'progress', phase: 'indexing_docs', indexed: 0, skipped: 0, total: 0 }, 1, 3, 50 / 3, '[1/3] Documents: 0 new, 0 existing (0/0)'],
    [{ type: 'status', phase: 'scanning', message: 'Scanning directory...' }, 1, 1, 5, 'Scanning directory...'],
    [{ type: 'progress', phase: 'indexing_docs', indexed: 9, skipped: 1, errors: 2, total: 10 }, 1, 1, 95,
      'Indexing documents: 9 new, 1 existing (12/10)'],
  ];
  for (const [ev, i, n, width, text] of cases) {
    const [shownWidth, shownText] = await page.evaluate(([e, i, n]) => {
      window.handleProgressEvent(e, i, n);
      return [document.getElementById('progressFill').style.width, document.getElementById('progressText').textContent];
    }, [ev, i, n]);
    assert.ok(Math.abs(parseFloat(shownWidth) - width) < 0.001, `${JSON.stringify(ev)} of ${i}/${n}: ${shownWidth}`);
    assert.equal(shownText, text);
  }

  await queueOpen([path.join(src, 'loose', 'four.html'), path.join(src, 'loose', 'five.docx')]);
  await page.click('#selectFilesBtn');
  assert.equal(await page.locator('#filesStatus').innerText(), '2 file(s) selected: four.html, five.docx');
  await page.click('#importFilesBtn');
  await page.waitForFunction(() => /^Imported/.test(document.getElementById('filesResult').textContent));
  assert.equal(await page.locator('#filesResult').innerText(),
    'Imported 1 file(s) to the root level. 1 error(s): five.docx: Unsupported format: .docx. Only .html and .rtf are supported.');
});

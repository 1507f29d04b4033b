// Start-up of the main page: the health poll inside the desktop program (on a
// controlled clock), the first-launch hints, the editor check and the first
// tree load, in that order.

import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as h from './support/harness.mjs';

let browser;
let library;
let backend = null;
let context = null;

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

const treeText = (page) => page.locator('#treeContainer').innerText();

// Opens the page inside the stand-in shell with its clock paused, before any
// service answers. `attempts()` counts the health requests that have ended;
// the page's timers are recorded (h.recordTimers).
async function openShellPageWithoutService() {
  const made = await h.newContext(browser, { shell: true, ignore: h.MODULE_LOAD_REQUESTS });
  context = made.context;
  const page = await context.newPage();
  let ended = 0;
  const isHealth = (r) => new URL(r.url()).pathname === '/api/health';
  page.on('requestfailed', (r) => { if (isHealth(r)) ended += 1; });
  page.on('requestfinished', (r) => { if (isHealth(r)) ended += 1; });
  await h.stopClock(page, new Date('2026-03-01T08:00:00Z'));
  await context.addInitScript(h.recordTimers);
  await page.goto(made.pageUrl);
  return { page, requests: made.requests, attempts: () => ended };
}

// The page waits 500 ms after each health attempt that found no service.
const POLL_MS = 500;
// Once poll attempt `n` has ended and the page has set its wait after it,
// moves the clock on by that wait.
async function stepPoll(page, attempts, n) {
  await h.until(() => attempts() >= n, 60000, 'health attempt ' + n);
  await h.timersSet(page, POLL_MS, n);
  await page.clock.runFor(POLL_MS);
}

test('inside the shell the page counts up while the service is down and gives up after 90 s', async () => {
  const { page, requests, attempts } = await openShellPageWithoutService();
  const seen = [];
  for (let n = 1; n <= 180; n++) {
    await h.until(() => attempts() >= n, 60000, 'health attempt ' + n);
    seen.push(await treeText(page));
    assert.equal(await page.locator('#reloadTreeBtn.spinning').count(), 1, 'reload button busy while waiting');
    await stepPoll(page, attempts, n);
  }
  // One attempt every 500 ms, each showing the elapsed whole seconds.
  assert.equal(seen[0], 'Starting backend… 0s');
  assert.equal(seen[2], 'Starting backend… 1s');
  assert.equal(seen[20], 'Starting backend… 10s');
  assert.equal(seen[179], 'Starting backend… 90s');
  await h.until(async () => (await treeText(page)) === 'Backend failed to start. Click reload to retry.',
    5000, 'the give-up text');
  assert.equal(attempts(), 180);
  assert.equal(await page.locator('#reloadTreeBtn.spinning').count(), 0);
  assert.deepEqual(requests.filter((r) => r !== '/api/health'), [], 'no editor check and no tree request');
  assert.ok(await page.evaluate(() => document.body.classList.contains('readonly-mode')));

  // The reload button loads the tree once the service answers, without
  // repeating the editor check.
  backend = await h.startBackend(h.copyDatabase(library));
  await page.click('#reloadTreeBtn');
  await page.waitForSelector('#treeContainer .tree-node');
  assert.deepEqual(requests.filter((r) => r !== '/api/health'), ['/api/tree']);
});

test('a service that becomes healthy at 60 s gets the editor check, then the tree', async () => {
  const { page, requests, attempts } = await openShellPageWithoutService();
  for (let n = 1; n < 120; n++) await stepPoll(page, attempts, n);
  await h.until(() => attempts() >= 120, 60000, 'health attempt 120');
  assert.equal(await treeText(page), 'Starting backend… 60s');
  backend = await h.startBackend(h.copyDatabase(library));
  await stepPoll(page, attempts, 120);
  await page.waitForSelector('#treeContainer .tree-node');
  assert.equal(attempts(), 121);
  const firstOther = requests.findIndex((r) => r !== '/api/health');
  assert.deepEqual(requests.slice(firstOther), ['/api/settings/keys', '/api/tree']);
  assert.ok(requests.slice(0, firstOther).every((r) => r === '/api/health'));
  assert.equal(await page.locator('#reloadTreeBtn.spinning').count(), 0);
  // No editor answer from the service: the page stays read-only.
  assert.ok(await page.evaluate(() => document.body.classList.contains('readonly-mode')));
  assert.equal(await page.locator('#importBtn').isVisible(), false);
  assert.equal(await page.locator('#editModeBtn').isVisible(), false);
});

const HINTS = [
  {
    name: 'an empty library on an unregistered device shows the registration hint',
    registered: false,
    first: 'Device not registered.',
    second: 'Go to Settings → Access to register this device and download the archive.',
    bold: 'Settings → Access',
  },
  {
    name: 'an empty library on a registered device shows the archive hint',
    registered: true,
    first: 'Archive not yet downloaded.',
    second: 'Go to Settings → Sync to download the archive.',
    bold: 'Settings → Sync',
  },
];

for (const hint of HINTS) {
  test(hint.name, async () => {
    const dbPath = path.join(h.tempDir('ombrel-web-empty-'), 'ombrel.db');
    if (hint.registered) fs.writeFileSync(path.join(path.dirname(dbPath), 'client.crt'), 'certificate');
    backend = await h.startBackend(dbPath);
    const made = await h.newContext(browser, { shell: true, ignore: h.MODULE_LOAD_REQUESTS });
    context = made.context;
    const page = await context.newPage();
    await page.goto(made.pageUrl);
    const message = page.locator('#treeContainer .tree-message');
    await message.waitFor();
    const lines = await message.locator(':scope > div').allInnerTexts();
    assert.deepEqual(lines, [hint.first, hint.second]);
    assert.equal(await message.locator('b').innerText(), hint.bold);
    assert.equal(await page.locator('#reloadTreeBtn.spinning').count(), 0);
    // Start-up ends after the editor check, without a tree request.
    await h.until(() => made.requests.length >= 2, 10000, 'the editor check');
    assert.deepEqual(made.requests, ['/api/health', '/api/settings/keys']);
  });
}

test('an editor whose library is empty keeps edit mode and Import, at every start', async () => {
  const EDITOR_TOKEN = 'editor-token-of-the-test';
  const DB_TOKEN = 'db-token-of-the-test';
  const pki = h.makeTestPki(h.tempDir('ombrel-pki-'));
  const dbserver = await h.startDbServer(pki, { token: DB_TOKEN, editorToken: EDITOR_TOKEN });
  try {
    const dbPath = path.join(h.tempDir('ombrel-web-empty-editor-'), 'ombrel.db');
    fs.writeFileSync(path.join(path.dirname(dbPath), '.env'), [`OMBREL_DB_SERVER_URL=${dbserver.url}`,
      `OMBREL_DB_SERVER_TOKEN=${DB_TOKEN}`, `OMBREL_EDITOR_TOKEN=${EDITOR_TOKEN}`].join('\n') + '\n');
    const env = { SSL_CERT_FILE: pki.caCert, OMBREL_KEY_STORE: 'file' };
    for (const launch of [1, 2]) {
      backend = await h.startBackend(dbPath, { env });
      const made = await h.newContext(browser, { shell: true, ignore: h.MODULE_LOAD_REQUESTS });
      context = made.context;
      const page = await context.newPage();
      await page.goto(made.pageUrl);
      await page.locator('#treeContainer .tree-message').waitFor();
      await page.waitForFunction(() => !document.body.classList.contains('readonly-mode'));
      assert.equal(await page.locator('#importBtn').isVisible(), true, 'launch ' + launch);
      assert.equal(await page.locator('#editModeBtn').isVisible(), true, 'launch ' + launch);
      assert.equal(await page.evaluate(() => window._isEditor), true);
      assert.equal(await page.locator('#treeContainer .tree-message > div').first().innerText(), 'Device not registered.');
      await context.close();
      context = null;
      await backend.stop();
      backend = null;
    }
  } finally {
    dbserver.stop();
  }
});

test('in a plain browser there is no poll: the editor check, then the tree', async () => {
  backend = await h.startBackend(h.copyDatabase(library));
  const made = await h.newContext(browser, { ignore: h.MODULE_LOAD_REQUESTS });
  context = made.context;
  const page = await context.newPage();
  await page.goto(made.pageUrl);
  await page.waitForSelector('#treeContainer .tree-node');
  assert.deepEqual(made.requests, ['/api/settings/keys', '/api/tree']);
  assert.equal(await page.title(), 'Kestrane Ombrel');
});

test('a tree that cannot be fetched at start shows the failure with its reason', async () => {
  // A listing over a database that lost its folders table fails with the
  // service's plain-text 500.
  const dbPath = h.copyDatabase(library);
  backend = await h.startBackend(dbPath);
  h.runSql(dbPath, 'DROP TABLE folders;');
  const made = await h.newContext(browser, { ignore: h.MODULE_LOAD_REQUESTS });
  context = made.context;
  const page = await context.newPage();
  await page.goto(made.pageUrl);
  await h.until(async () => (await treeText(page)).startsWith('Error loading tree: '), 10000, 'the failure text');
  assert.equal(await page.locator('#reloadTreeBtn.spinning').count(), 0);
});

// The settings dialog against the real service, the loopback worker service
// (ombrel-peer-worker: token check, database copies) and the loopback
// database server (ombrel-peer-dbserver over TLS: editor check, device
// certificates, allow-list). Each test starts its own set over a fresh empty
// library. The page clock drives the dialog's timers.
//
// `replies` (keyed by method and path) answers a request in the page with a
// scripted reply instead: used only for reply shapes that the service never
// sends (the tests say which).

import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as h from './support/harness.mjs';

const APP_TOKEN = 'app-token';
const DB_TOKEN = 'db-secret';
const EDITOR_TOKEN = 'editor-secret';

const TOKEN_HINT_ACTIVE = 'Editor access active. Enter a new token to replace it.';
const TOKEN_HINT_NONE = 'Grants push access. Leave blank if you are a read-only member.';
const FORCE_CONFIRM = "Force Full Push replaces the cloud database with this device's copy. Continue?";

let browser;
let pki;
let emptyLibrary;   // database file of an empty library
let sharedCopy;     // the worker's copy of the shared library (about 2.9 MB)

// One test's set: the peers, the service and its files.
let worker = null;
let workerLog;
let dbserver = null;
let backend = null;
let dbPath;
let envFile;

// One page's state.
let context = null;
let page;
let requests;
let sent;
let dialogs;
let consoleLines;
let confirmAnswer = true;
let replies;
let policyViolations;

before(async () => {
  pki = h.makeTestPki(h.tempDir('ombrel-pki-'));
  emptyLibrary = await h.makeDatabase('');
  sharedCopy = await h.makeDatabase(h.LIBRARY_SQL + "INSERT INTO settings (key, value) VALUES ('pad', randomblob(2600000));");
  browser = await h.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
});

afterEach(async () => {
  if (context) await context.close();
  context = null;
  if (backend) await backend.stop();
  if (worker) worker.stop();
  if (dbserver) dbserver.stop();
  backend = worker = dbserver = null;
});

// Starts the peers and the service. `editor` puts the editor token into
// `.env`; `register` registers the device for that (allowed) address
// through the service before the test goes on.
async function startLibrary({ editor = false, allow = [], register = null, workerArgs = [], dbArgs = [] } = {}) {
  workerLog = path.join(h.tempDir('ombrel-worker-log-'), 'requests.log');
  worker = await h.startPeer('worker', ['--data-dir', h.tempDir('ombrel-worker-'), '--app-token', APP_TOKEN,
    '--editor-token', EDITOR_TOKEN, '--request-log', workerLog, ...workerArgs]);
  dbserver = await h.startDbServer(pki, { token: DB_TOKEN, editorToken: EDITOR_TOKEN,
    allow: register ? [register, ...allow] : allow, args: dbArgs });
  dbPath = h.copyDatabase(emptyLibrary);
  envFile = path.join(path.dirname(dbPath), '.env');
  const lines = [`OMBREL_WORKER_URL=${worker.url}`, `OMBREL_APP_TOKEN=${APP_TOKEN}`,
    `OMBREL_DB_SERVER_URL=${dbserver.url}`, `OMBREL_DB_SERVER_TOKEN=${DB_TOKEN}`];
  if (editor) lines.push(`OMBREL_EDITOR_TOKEN=${EDITOR_TOKEN}`);
  fs.writeFileSync(envFile, lines.join('\n') + '\n');
  backend = await h.startBackend(dbPath, { env: { SSL_CERT_FILE: pki.caCert, OMBREL_KEY_STORE: 'file' } });
  if (register) {
    const reply = await api('POST', '/api/auth/register', { email: register });
    assert.equal(reply.status, 200, 'registration at start-up');
  }
}

// One request of the test itself to the service.
async function api(method, pathname, body) {
  const res = await fetch(h.SERVICE + pathname, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  let json = null;
  try { json = JSON.parse(text); } catch { /* not JSON */ }
  return { status: res.status, json, text };
}

// The editor's call to the database server itself (the allow-list kept by
// someone else meanwhile).
function serverRemove(email) {
  return dbserver.call('DELETE', '/auth/admin/remove-email', {
    headers: { 'X-Token': DB_TOKEN, 'X-Editor-Token': EDITOR_TOKEN, 'Content-Type': 'application/json' },
    body: JSON.stringify({ email }),
  });
}

// A scripted reply: { json } or { body, type } with an optional status; an
// `ndjson` list of events (or raw lines); `abort` fails the request; a
// function is called with the request and gives one of these.
// Replies carry the service's cross-origin header for the shell's pages.
async function fulfil(route, reply) {
  if (typeof reply === 'function') reply = await reply(route.request());
  if (reply.abort) return route.abort();
  const status = reply.status || 200;
  const headers = { 'Access-Control-Allow-Origin': h.SHELL_ORIGIN };
  if (reply.ndjson) {
    const body = reply.ndjson.map((e) => (typeof e === 'string' ? e : JSON.stringify(e))).join('\n') + '\n';
    return route.fulfill({ status, headers, contentType: 'application/x-ndjson', body });
  }
  if (reply.json !== undefined) return route.fulfill({ status, headers, contentType: 'application/json', body: JSON.stringify(reply.json) });
  return route.fulfill({ status, headers, contentType: reply.type || 'text/plain', body: reply.body || '' });
}

// Opens the main page. `editor`: wait until the page has taken editor rights
// from the service.
async function openPage({ editor = false, shell = false } = {}) {
  replies = {};
  sent = [];
  const made = await h.newContext(browser, { shell });
  context = made.context;
  requests = made.requests;
  policyViolations = made.policyViolations;
  context.on('request', (req) => {
    const url = new URL(req.url());
    if (url.origin !== h.SERVICE || !url.pathname.startsWith('/api/')) return;
    const body = req.postData();
    let parsed = body;
    try { parsed = body == null ? null : JSON.parse(body); } catch { /* kept as text */ }
    sent.push({ key: req.method() + ' ' + url.pathname, body: parsed });
  });
  await context.route(h.SERVICE + '/api/**', async (route) => {
    const req = route.request();
    const key = req.method() + ' ' + new URL(req.url()).pathname;
    if (!(key in replies)) return route.continue();
    return fulfil(route, replies[key]);
  });
  page = await context.newPage();
  dialogs = [];
  consoleLines = [];
  page.on('console', (msg) => consoleLines.push(msg.text()));
  page.on('dialog', async (d) => {
    dialogs.push(d.message());
    if (confirmAnswer) await d.accept(); else await d.dismiss();
  });
  const checked = shell ? null : page.waitForResponse((res) => new URL(res.url()).pathname === '/api/settings/keys');
  await page.goto(made.pageUrl);
  await checked;
  await page.waitForFunction(() => typeof window.openSettingsModal === 'function' && window._isEditor !== undefined);
  if (editor) await page.waitForFunction(() => window._isEditor === true);
  if (shell) return;
  // Time stands still but for the test's own moves of the clock.
  await h.stopClock(page, new Date('2026-06-01T00:00:00Z'));
}

const callsOf = (key) => sent.filter((c) => c.key === key);
const text = (sel) => page.locator(sel).innerText();
const hidden = (sel) => page.locator(sel).isHidden();
const disabled = (sel) => page.locator(sel).isDisabled();
const textIs = (id, t) => page.waitForFunction(([id, t]) => document.getElementById(id).textContent === t, [id, t]);
const settingsRows = () => JSON.parse(h.querySql(dbPath,
  "SELECT key, value FROM settings WHERE key LIKE 'research_%' ORDER BY key") || '[]');

async function openDialog() {
  await page.evaluate(() => window.openSettingsModal());
  await page.waitForSelector('#settingsOverlay.open');
}

// Every text the element `id` showed from now on, in order.
async function watchTexts(id) {
  await page.evaluate((id) => {
    window.__texts = window.__texts || {};
    const watched = id in window.__texts;
    window.__texts[id] = [];
    if (watched) return;
    const el = document.getElementById(id);
    // Each text set adds its own text node; one callback may carry several.
    new MutationObserver((records) => {
      for (const r of records) for (const n of r.addedNodes) window.__texts[id].push(n.textContent);
    }).observe(el, { childList: true });
  }, id);
}
const seenTexts = (id) => page.evaluate((id) => window.__texts[id], id);

test('opening resets the fields, sets the hint and the stored preferences, asks the status on any tab and keeps the tab', async () => {
  await startLibrary();
  h.runSql(dbPath, "INSERT INTO settings (key, value) VALUES ('research_include_uncategorized', '0');");
  await openPage();
  await openDialog();
  assert.equal(await text('.settings-title'), 'Settings');
  assert.deepEqual(await page.locator('.settings-tab').evaluateAll((els) => els.map((e) => [e.dataset.tab, e.textContent])),
    [['assistant', 'Assistant'], ['sync', 'Sync'], ['access', 'Access']]);
  assert.equal(await page.locator('.settings-tab.active').getAttribute('data-tab'), 'assistant');
  await page.waitForFunction(() => !document.getElementById('includeUncategorized').checked);
  assert.equal(await page.locator('#searchBalance').inputValue(), '50', 'no stored balance: 50');
  assert.equal(await page.locator('#showLabels').isChecked(), true, 'no stored flag: checked');
  assert.equal(await page.locator('#tokenHint').textContent(), TOKEN_HINT_NONE);
  assert.equal(callsOf('GET /api/admin/db-status').length, 1);

  // Leave state behind: typed and revealed secrets, status lines.
  await page.fill('#apiKeyInput', 'sk-ant-secret');
  await page.click('#apiKeyEye');
  assert.equal(await page.locator('#apiKeyInput').getAttribute('type'), 'text');
  assert.equal(await page.locator('#apiKeyEye').evaluate((e) => e.classList.contains('revealed')), true);
  await page.fill('#apiKeyInput', ' ');
  await page.click('#apiKeySaveBtn');
  await page.fill('#apiKeyInput', 'sk-ant-secret');
  await page.click('.settings-tab[data-tab="sync"]');
  await page.fill('#tokenInput', 'tok');
  await page.click('#tokenEye');
  await page.fill('#tokenInput', '  ');
  await page.click('#tokenSaveBtn');
  assert.equal(await text('#tokenStatus'), 'Please enter a token.');
  await page.fill('#tokenInput', 'tok');
  assert.equal(callsOf('GET /api/admin/db-status').length, 2, 'choosing Sync reloads the status');
  await page.click('.settings-tab[data-tab="access"]');
  await h.until(() => callsOf('GET /api/auth/status').length === 1, 10000, 'the access status');
  await page.click('#settingsCloseBtn');
  assert.equal(await page.locator('#settingsOverlay').evaluate((e) => e.classList.contains('open')), false);

  await page.evaluate(() => { window._isEditor = true; });
  h.runSql(dbPath, "INSERT OR REPLACE INTO settings (key, value) VALUES ('research_search_balance', '30'), " +
    "('research_include_uncategorized', ''), ('research_show_source_labels', '0');");
  await openDialog();
  assert.equal(await page.locator('.settings-tab.active').getAttribute('data-tab'), 'access', 'the tab is kept');
  assert.equal(await hidden('[data-panel="access"]'), false);
  assert.equal(await hidden('[data-panel="assistant"]'), true);
  assert.equal(callsOf('GET /api/admin/db-status').length, 3, 'the status is asked on the Access tab too');
  for (const [input, eye] of [['#apiKeyInput', '#apiKeyEye'], ['#tokenInput', '#tokenEye']]) {
    assert.equal(await page.locator(input).inputValue(), '');
    assert.equal(await page.locator(input).getAttribute('type'), 'password');
    assert.equal(await page.locator(eye).evaluate((e) => e.classList.contains('revealed')), false);
  }
  assert.equal(await page.locator('#apiKeyStatus').textContent(), '');
  assert.equal(await page.locator('#tokenStatus').textContent(), '');
  assert.equal(await page.locator('#tokenHint').textContent(), TOKEN_HINT_ACTIVE);
  await page.waitForFunction(() => document.getElementById('searchBalance').value === '30');
  assert.equal(await page.locator('#showLabels').isChecked(), false);
  assert.equal(await page.locator('#includeUncategorized').isChecked(), true, 'an empty stored flag reads as true');

  // A failed preference request (a stored balance that is no number) changes nothing.
  h.runSql(dbPath, "UPDATE settings SET value = 'thirty' WHERE key = 'research_search_balance';");
  await page.click('#settingsCloseBtn');
  const failed = page.waitForResponse((res) => new URL(res.url()).pathname === '/api/settings/research');
  await openDialog();
  assert.equal((await failed).status(), 500);
  await page.waitForFunction(() => true);
  assert.equal(await page.locator('#searchBalance').inputValue(), '30');
  assert.equal(await page.locator('#showLabels').isChecked(), false);
});

test('each preference posts all three values into the settings rows, sets showSourceLabels and flashes "✓ Saved" for 1,500 ms', async () => {
  await startLibrary();
  await openPage();
  await openDialog();
  assert.equal(await hidden('#advancedBody'), true);
  await page.click('#advancedToggle');
  assert.equal(await hidden('#advancedBody'), false);
  assert.equal(await page.locator('#advancedToggle').evaluate((e) => e.classList.contains('open')), true);
  const saved = () => page.locator('#advancedSaved').evaluate((e) => e.classList.contains('visible'));
  assert.equal(await saved(), false);

  const posted = () => callsOf('POST /api/settings/research').map((c) => c.body);
  const rows = (balance, unc, labels) => [
    { key: 'research_include_uncategorized', value: unc },
    { key: 'research_search_balance', value: balance },
    { key: 'research_show_source_labels', value: labels },
  ];
  await page.locator('#searchBalance').fill('70');
  await h.until(() => JSON.stringify(settingsRows()) === JSON.stringify(rows('70', '1', '1')), 10000, 'the slider save');
  assert.equal(await saved(), true);
  await page.clock.runFor(1000);
  await page.click('#includeUncategorized');
  await h.until(() => JSON.stringify(settingsRows()) === JSON.stringify(rows('70', '0', '1')), 10000, 'the checkbox save');
  await page.clock.runFor(1000);
  assert.equal(await saved(), true, 'the flash timer starts again on each change');
  await page.click('#showLabels');
  await h.until(() => JSON.stringify(settingsRows()) === JSON.stringify(rows('70', '0', '0')), 10000, 'the labels save');
  assert.equal(await page.evaluate(() => window.showSourceLabels), false);
  assert.deepEqual((await api('GET', '/api/settings/research')).json,
    { search_balance: 70, include_uncategorized: false, show_source_labels: false });

  // A save that fails (the service has gone) is ignored; the page keeps the flag.
  await backend.stop();
  await page.click('#showLabels');
  await h.until(() => posted().length === 4, 10000, 'the failed save');
  assert.deepEqual(posted(), [
    { search_balance: 70, include_uncategorized: true, show_source_labels: true },
    { search_balance: 70, include_uncategorized: false, show_source_labels: true },
    { search_balance: 70, include_uncategorized: false, show_source_labels: false },
    { search_balance: 70, include_uncategorized: false, show_source_labels: true },
  ]);
  assert.equal(await page.evaluate(() => window.showSourceLabels), true);
  await page.clock.runFor(1499);
  assert.equal(await saved(), true);
  await page.clock.runFor(2);
  assert.equal(await saved(), false);
  assert.equal(await page.locator('#apiKeyStatus').textContent(), '', 'a failed save shows nothing');
});

test('the key: empty, a refused save with .env kept, the trimmed key in .env and in effect, a failed request', async () => {
  await startLibrary();
  await openPage();
  await openDialog();
  const status = async () => [await page.locator('#apiKeyStatus').textContent(),
    await page.locator('#apiKeyStatus').getAttribute('class')];
  await page.fill('#apiKeyInput', '   ');
  await page.click('#apiKeySaveBtn');
  assert.deepEqual(await status(), ['Please enter a key.', 'settings-status settings-error']);
  assert.equal(callsOf('POST /api/settings/keys').length, 0);

  // The settings file cannot be read: the service fails with its plain 500.
  const envText = fs.readFileSync(envFile, 'utf8');
  fs.rmSync(envFile);
  fs.mkdirSync(envFile);
  await page.fill('#apiKeyInput', 'sk-ant-k1');
  await page.click('#apiKeySaveBtn');
  await textIs('apiKeyStatus', 'Save failed');
  assert.deepEqual(await status(), ['Save failed', 'settings-status settings-error']);
  assert.equal((await api('GET', '/api/settings/keys')).json.anthropic, false);
  fs.rmdirSync(envFile);
  fs.writeFileSync(envFile, envText);

  await page.fill('#apiKeyInput', '  sk-ant-secret-key  ');
  await page.click('#apiKeyEye');
  await page.click('#apiKeySaveBtn');
  await textIs('apiKeyStatus', 'Saved.');
  assert.deepEqual(await status(), ['Saved.', 'settings-status settings-success']);
  assert.deepEqual(callsOf('POST /api/settings/keys').at(-1).body, { anthropic_api_key: 'sk-ant-secret-key' });
  assert.equal(fs.readFileSync(envFile, 'utf8'), envText + 'ANTHROPIC_API_KEY=sk-ant-secret-key\n');
  assert.equal((await api('GET', '/api/settings/keys')).json.anthropic, true, 'the key is in effect at once');
  assert.equal(await page.locator('#apiKeyInput').inputValue(), '');
  assert.equal(await page.locator('#apiKeyInput').getAttribute('type'), 'password');

  await backend.stop();
  await page.fill('#apiKeyInput', 'sk-ant-k2');
  await page.click('#apiKeySaveBtn');
  await textIs('apiKeyStatus', 'Error: Failed to fetch');
  assert.deepEqual(await status(), ['Error: Failed to fetch', 'settings-status settings-error']);
  assert.equal(consoleLines.some((l) => l.includes('sk-ant')), false);
});

test('the editor token: refused by the worker with .env kept, accepted with the hint, the editor check and the status', async () => {
  // The worker's second check fails with a 500.
  await startLibrary({ workerArgs: ['--fail', '/editor/ping:500:2:2'] });
  await openPage();
  await openDialog();
  await page.click('.settings-tab[data-tab="sync"]');
  const envText = fs.readFileSync(envFile, 'utf8');
  await page.fill('#tokenInput', ' bad-token ');
  await page.click('#tokenSaveBtn');
  await textIs('tokenStatus', 'Error: Invalid editor token.');
  assert.deepEqual(callsOf('POST /api/settings/keys').map((c) => c.body), [{ editor_token: 'bad-token' }]);
  assert.equal(await page.locator('#tokenHint').textContent(), TOKEN_HINT_NONE);
  assert.equal(await page.locator('#tokenInput').inputValue(), ' bad-token ', 'a refused token stays to be corrected');
  assert.equal(fs.readFileSync(envFile, 'utf8'), envText);
  assert.deepEqual(h.readRequestLog(workerLog).map((r) => [r.path, r.status]), [['/editor/ping', 403]]);

  await page.click('#tokenSaveBtn');
  await textIs('tokenStatus', 'Save failed');
  assert.equal(fs.readFileSync(envFile, 'utf8'), envText);

  const keysBefore = callsOf('GET /api/settings/keys').length;
  const statusBefore = callsOf('GET /api/admin/db-status').length;
  await page.fill('#tokenInput', EDITOR_TOKEN);
  await page.click('#tokenSaveBtn');
  await textIs('tokenStatus', 'Saved. Editor access active.');
  assert.equal(await page.locator('#tokenHint').textContent(), TOKEN_HINT_ACTIVE);
  assert.equal(await page.locator('#tokenInput').inputValue(), '');
  assert.equal(fs.readFileSync(envFile, 'utf8'), envText + `OMBREL_EDITOR_TOKEN=${EDITOR_TOKEN}\n`);
  await h.until(() => callsOf('GET /api/admin/db-status').length === statusBefore + 1, 10000, 'the status reload');
  assert.equal(callsOf('GET /api/settings/keys').length, keysBefore + 1, 'the editor check runs again');
  await page.waitForFunction(() => window._isEditor === true && !document.body.classList.contains('readonly-mode'));
  assert.equal(dbserver.requests().filter((r) => r.path === '/auth/editor-ping').at(-1).editor_token, 'ok');
  await page.waitForFunction(() => !document.getElementById('pushBtn').hidden);

  // The worker cannot be reached: the service's 503 detail.
  worker.stop();
  await page.fill('#tokenInput', 'another-token');
  await page.click('#tokenSaveBtn');
  await page.waitForFunction(() => document.getElementById('tokenStatus').textContent.startsWith('Error: Could not reach server to validate token: '));
  assert.equal(fs.readFileSync(envFile, 'utf8'), envText + `OMBREL_EDITOR_TOKEN=${EDITOR_TOKEN}\n`);
  assert.equal(consoleLines.some((l) => l.includes(EDITOR_TOKEN) || l.includes('bad-token') || l.includes('another-token')), false);
});

test('the archive section follows the document count', async () => {
  await startLibrary();
  await openPage();
  await openDialog();
  await page.waitForFunction(() => !document.getElementById('archiveSection').hidden);
  h.runSql(dbPath, "INSERT INTO docs (folder_path, title, body, rel_path, sort_order) VALUES ('', 'One', 'x', 'one.md', 10);");
  await page.evaluate(() => window.loadDbSyncStatus());
  await page.waitForFunction(() => document.getElementById('archiveSection').hidden);
  h.runSql(dbPath, 'DELETE FROM docs;');
  await page.evaluate(() => window.loadDbSyncStatus());
  await page.waitForFunction(() => !document.getElementById('archiveSection').hidden);
});

// Opens the Sync tab and starts the archive download.
async function startArchive() {
  await openPage();
  await openDialog();
  await page.click('.settings-tab[data-tab="sync"]');
  await page.waitForFunction(() => !document.getElementById('archiveSection').hidden);
  await watchTexts('archiveLabel');
  await page.evaluate(h.recordTimers);
  await clickArchive();
}
async function clickArchive() {
  const starts = callsOf('POST /api/bootstrap-download').length;
  const answered = page.waitForResponse((res) => new URL(res.url()).pathname === '/api/bootstrap-download');
  await page.click('#archiveBtn');
  await h.until(() => callsOf('POST /api/bootstrap-download').length === starts + 1, 10000, 'the start');
  await answered;
}
const polls = () => requests.filter((r) => r === '/api/bootstrap-progress').length;
const archiveState = async () => ({
  label: await text('#archiveLabel'),
  width: await page.locator('#archiveBar').evaluate((e) => e.style.width),
  status: await page.locator('#archiveStatus').textContent(),
  button: await page.locator('#archiveBtn').textContent(),
  disabled: await disabled('#archiveBtn'),
});
// The page's poll timers: 1,000 ms after the start answered, then 1,500 ms
// after each poll that goes on. The timer of poll `n` is the `n`-th set.
const POLL_DELAYS = [1000, 1500];
const pollTimerSet = (n) => h.timersSet(page, POLL_DELAYS, n);
const pollTimers = () => page.evaluate((d) => window.__timerDelays.filter((ms) => d.includes(ms)), POLL_DELAYS);
// Once the page has set the timer of poll `n`, moves the clock on by `ms`
// and waits for that poll.
async function nextPoll(n, ms) {
  await pollTimerSet(n);
  await page.clock.runFor(ms);
  await h.until(() => polls() === n, 60000, 'poll ' + n);
}
// Resolves once the archive label has been written `n` times: the poll that
// wrote it has then set its next timer.
const labelWrites = (n) => page.waitForFunction((n) => window.__texts.archiveLabel.length === n, n);
// The service's progress record, once `predicate` holds for it.
async function progressWhen(predicate, what) {
  let last = null;
  await h.until(async () => {
    last = (await api('GET', '/api/bootstrap-progress')).json;
    return predicate(last);
  }, 20000, what);
  return last;
}
const mbText = (bytes) => (bytes / 1000000).toFixed(1);

test('archive download: polls after 1,000 then 1,500 ms, the label with Content-Length, the bar stopping at 100%, done reloads the tree', async () => {
  // The latest copy breaks off after 1,000,000 bytes; the worker holds the
  // seed copy until poll 2 has been answered, so that both polls read the
  // download going on: let go sooner, the copy could be in before poll 2
  // and the page would set no third timer.
  const size = fs.statSync(sharedCopy).size;
  const seed = h.holdCall('/db/seed');
  await startLibrary({ register: 'me@example.org', workerArgs: ['--latest-db', sharedCopy, '--seed-db', sharedCopy,
    '--cut', '/db/latest:1000000', ...seed.args] });
  await startArchive();
  assert.equal(await text('#archiveBtn'), 'Downloading…');
  assert.equal(await disabled('#archiveBtn'), true);
  await worker.held('/db/seed');
  await progressWhen((p) => p.downloaded === 1000000 && p.error !== '', 'the broken-off latest copy');
  await pollTimerSet(1);
  await page.clock.runFor(999);
  assert.equal(polls(), 0);
  await nextPoll(1, 1);
  await labelWrites(1);
  const pct = Math.floor(1000000 * 100 / size);
  const going = { label: `1.0 MB of ${(size / 1000000).toFixed(0)} MB (${pct}%)`, width: pct + '%',
    status: '', button: 'Downloading…', disabled: true };
  assert.deepEqual(await archiveState(), going);
  await page.clock.runFor(1499);
  assert.equal(polls(), 1);
  await nextPoll(2, 1);
  await labelWrites(2);
  assert.deepEqual(await archiveState(), going, 'poll 2: still going');
  seed.release();
  const done = await progressWhen((p) => p.done, 'the seed copy');
  assert.equal(done.downloaded, size);
  const treeBefore = requests.filter((r) => r === '/api/tree').length;
  await nextPoll(3, 1500);
  await page.waitForFunction(() => document.getElementById('archiveStatus').textContent !== '');
  assert.deepEqual(await archiveState(), { label: `${mbText(size)} MB of ${(size / 1000000).toFixed(0)} MB (${done.pct}%)`,
    width: '100%', status: '✓ Archive downloaded successfully.', button: 'Download Archive', disabled: false });
  assert.equal(done.pct, 100);
  assert.equal(await page.locator('#archiveStatus').getAttribute('class'), 'settings-status settings-success');
  await h.until(() => requests.filter((r) => r === '/api/tree').length === treeBefore + 1, 10000, 'the tree reload');
  await page.waitForSelector('#treeContainer .tree-label[title="01_Books"]');
  await page.clock.runFor(10000);
  assert.equal(polls(), 3, 'polling stops');
  assert.deepEqual(await pollTimers(), [1000, 1500, 1500]);
});

test('archive download: an unregistered device, "Download failed from all endpoints" with Retry, a failed poll, a failed start', async () => {
  await startLibrary({ allow: ['me@example.org'], workerArgs: ['--latest-db', sharedCopy, '--cut', '/db/latest:1000000'] });
  await startArchive();
  // The refusal is recorded by the service's download in its own time; the
  // first poll must come after it, or the page waits for a timer the
  // stopped clock never fires.
  await progressWhen((p) => p.active === false && p.error === 'Device not registered', 'the refusal');
  await nextPoll(1, 1000);
  await page.waitForFunction(() => document.getElementById('archiveStatus').textContent !== '');
  assert.deepEqual(await archiveState(), { label: '0.0 MB of ? MB (0%)', width: '0%',
    status: 'Download failed: Device not registered', button: 'Retry', disabled: false });
  assert.equal(await page.locator('#archiveStatus').getAttribute('class'), 'settings-status settings-error');

  // Registered now; the latest copy breaks off and there is no seed copy.
  assert.equal((await api('POST', '/api/auth/register', { email: 'me@example.org' })).status, 200);
  await context.route(h.SERVICE + '/api/bootstrap-progress', (route) => route.abort(), { times: 1 });
  await clickArchive();
  assert.equal(await page.locator('#archiveStatus').textContent(), '', 'the status is cleared at the start');
  assert.equal(await text('#archiveBtn'), 'Downloading…');
  const failed = await progressWhen((p) => p.active === false && p.error !== '' && p.error !== 'Device not registered', 'the failure');
  assert.equal(failed.error, 'Download failed from all endpoints');
  await nextPoll(2, 1000);
  // The page has handled the failed poll once it sets the next timer.
  await pollTimerSet(3);
  await page.clock.runFor(1000);
  assert.equal(await page.locator('#archiveStatus').textContent(), '', 'a failed poll is ignored');
  assert.equal(await text('#archiveBtn'), 'Downloading…');
  await nextPoll(3, 500);
  await page.waitForFunction(() => document.getElementById('archiveStatus').textContent !== '');
  assert.deepEqual(await archiveState(), { label: `1.0 MB of ${(failed.total / 1000000).toFixed(0)} MB (${failed.pct}%)`,
    width: failed.pct + '%', status: 'Download failed: Download failed from all endpoints', button: 'Retry', disabled: false });
  assert.deepEqual(h.readRequestLog(workerLog).map((r) => [r.path, r.status]), [['/db/latest', 200], ['/db/seed', 404]]);

  await backend.stop();
  await page.click('#archiveBtn');
  await page.waitForFunction(() => document.getElementById('archiveStatus').textContent.startsWith('Error: '));
  assert.equal(await page.locator('#archiveStatus').textContent(), 'Error: Failed to fetch');
  assert.equal(await text('#archiveBtn'), 'Download Archive');
  assert.equal(await disabled('#archiveBtn'), false);
});

test('archive download: a stalled download times out 30 minutes after the start answered', async () => {
  await startLibrary({ register: 'me@example.org', workerArgs: ['--latest-db', sharedCopy, '--stall', '/db/latest:600000'] });
  await startArchive();
  await progressWhen((p) => p.active === true, 'the stalled download');
  await nextPoll(1, 1000);
  await labelWrites(1);
  assert.equal(await text('#archiveLabel'), '0.0 MB of ? MB (0%)', 'no length yet: "?" and the bar at 0%');
  assert.equal(await page.locator('#archiveBar').evaluate((e) => e.style.width), '0%');
  await page.clock.fastForward(1797000);
  await h.until(() => polls() === 2, 10000, 'the poll just before the time-out');
  await labelWrites(2);
  assert.equal(await page.locator('#archiveStatus').textContent(), '');
  await page.clock.fastForward(3000);
  await h.until(() => polls() === 3, 10000, 'the poll after the time-out');
  await labelWrites(3);
  await page.waitForFunction(() => document.getElementById('archiveStatus').textContent !== '');
  assert.equal(await page.locator('#archiveStatus').textContent(), 'Timed out. Try again.');
  assert.equal(await text('#archiveBtn'), 'Retry');
  assert.equal(await disabled('#archiveBtn'), false);
  await page.clock.runFor(10000);
  assert.equal(polls(), 3);
});

// The Sync tab's lines and buttons as the page shows them.
const readSync = () => page.evaluate(() => {
  const el = (id) => document.getElementById(id);
  return {
    status: el('syncStatus').textContent,
    version: el('syncVersion').textContent,
    push: !el('pushBtn').hidden,
    force: !el('forcePushBtn').hidden,
    pull: el('pullBtn').hidden ? null : el('pullBtn').textContent,
    pullOff: el('pullBtn').hidden ? undefined : el('pullBtn').disabled,
  };
});
const localDate = (when) => page.evaluate((w) => new Date(w).toLocaleString(), when);

// One push by the test itself through the service; resolves its last event.
async function pushNow() {
  const res = await fetch(h.SERVICE + '/api/admin/db-push', { method: 'POST' });
  const events = (await res.text()).split('\n').filter((l) => l.trim() !== '').map((l) => JSON.parse(l));
  const last = events.at(-1);
  assert.equal(last.type, 'done', JSON.stringify(events));
  return last;
}
// A change of the shared tables, logged for the next push.
let changes = 0;
function changeLibrary() {
  changes += 1;
  h.runSql(dbPath, `INSERT INTO folders (path, name, parent_path, sort_order) VALUES ('Shared ${changes}', 'Shared ${changes}', NULL, ${changes});`);
}
const opLogRows = () => Number(JSON.parse(h.querySql(dbPath, 'SELECT count(*) AS n FROM op_log'))[0].n);
const dbVersion = () => JSON.parse(h.querySql(dbPath, "SELECT value FROM settings WHERE key = 'db_version'") || '[{"value":"0"}]')[0].value;
const setDbVersion = (v) => h.runSql(dbPath, `INSERT OR REPLACE INTO settings (key, value) VALUES ('db_version', '${v}');`);

async function restartBackend(envLines) {
  await backend.stop();
  fs.writeFileSync(envFile, envLines.join('\n') + '\n');
  backend = await h.startBackend(dbPath, { env: { SSL_CERT_FILE: pki.caCert, OMBREL_KEY_STORE: 'file' } });
}

test('the sync status from the server: no copy, equal versions, local changes, one and two patches, reader, unreachable, not configured', async () => {
  await startLibrary({ editor: true, register: 'me@example.org' });
  await openPage({ editor: true });
  await openDialog();
  await page.click('.settings-tab[data-tab="sync"]');
  await textIs('syncStatus', 'No cloud DB yet. Push to publish.');
  assert.deepEqual(await readSync(), { status: 'No cloud DB yet. Push to publish.', version: '', push: true, force: true, pull: null, pullOff: undefined });
  assert.equal(await page.locator('#forcePushBtn').getAttribute('title'),
    'Ignore op_log and push the full DB — use for recovery or after upgrading');

  const first = await pushNow();
  const cloud = () => api('GET', '/api/admin/db-status').then((r) => r.json);
  const published = async (c) => `Cloud DB last published: ${await localDate(c.uploadedAt)} (${(c.size / 1073741824).toFixed(2)} GB)`;
  await page.evaluate(() => window.loadDbSyncStatus());
  let c = await cloud();
  assert.equal(c.version, first.version);
  assert.deepEqual(await readSync(), { status: await published(c), version: `Local: v${first.version}  ·  Cloud: v${first.version}`,
    push: true, force: true, pull: null, pullOff: undefined }, 'an editor at equal versions');

  changeLibrary();
  await page.evaluate(() => window.loadDbSyncStatus());
  assert.equal((await readSync()).version, `Local: v${first.version}  ·  Cloud: v${first.version}  ·  ⚠ Unpushed local changes`);
  await pushNow();
  changeLibrary();
  const third = await pushNow();
  assert.equal(third.version, first.version + 2);

  for (const [back, label] of [[2, 'Patches'], [1, 'Patch']]) {
    setDbVersion(third.version - back);
    await page.evaluate(() => window.loadDbSyncStatus());
    c = await cloud();
    assert.equal(c.patch_info.patch_count, back);
    assert.deepEqual(await readSync(), { status: await published(c), version: `Local: v${third.version - back}  ·  Cloud: v${third.version}`,
      push: true, force: true, pull: `Apply ${back} ${label} (${(c.patch_info.total_patch_size / 1048576).toFixed(1)} MB)`, pullOff: false });
  }
  setDbVersion(third.version);

  // The same library without the editor token: a reader at equal versions.
  const reader = fs.readFileSync(envFile, 'utf8').split('\n').filter((l) => l !== '' && !l.startsWith('OMBREL_EDITOR_TOKEN='));
  await restartBackend(reader);
  await page.evaluate(() => window.loadDbSyncStatus());
  c = await cloud();
  assert.deepEqual(await readSync(), { status: await published(c), version: `Local: v${third.version}  ·  Cloud: v${third.version}`,
    push: false, force: false, pull: 'Up to date', pullOff: true }, 'a reader at equal versions');
  setDbVersion(0);
  await page.evaluate(() => window.loadDbSyncStatus());
  assert.deepEqual(await readSync(), { status: await published(c), version: '',
    push: false, force: false, pull: `Full Sync (${(c.size / 1073741824).toFixed(2)} GB)`, pullOff: false }, 'a new device');

  // No copy to be read, whatever the reason the service gives: the reader's text.
  dbserver.stop();
  await page.evaluate(() => window.loadDbSyncStatus());
  assert.equal((await api('GET', '/api/admin/db-status')).json.error, 'Could not reach DB server.');
  assert.deepEqual(await readSync(), { status: 'No cloud DB available.', version: '', push: false, force: false, pull: null, pullOff: undefined });

  await restartBackend(reader.filter((l) => !l.startsWith('OMBREL_DB_SERVER_')));
  await page.evaluate(() => window.loadDbSyncStatus());
  assert.equal((await api('GET', '/api/admin/db-status')).json.error, 'DB server not configured.');
  assert.deepEqual(await readSync(), { status: 'No cloud DB available.', version: '', push: false, force: false, pull: null, pullOff: undefined });
});

test('the sync status for replies the server does not give: no uploadedAt, size 0, a date that is none, no patch chain, a 500, a failed request', async () => {
  await startLibrary();
  await openPage();
  await openDialog();
  await page.click('.settings-tab[data-tab="sync"]');
  const when = '2026-03-01T08:00:00Z';
  const local = await localDate(when);
  const cases = [
    ['patches not available', { exists: true, is_editor: false, uploadedAt: when, size: 536870912, version: 6, local_version: 4, patch_info: { patches_available: false } },
      { status: `Cloud DB last published: ${local} (0.50 GB)`, version: 'Local: v4  ·  Cloud: v6', push: false, force: false, pull: 'Full Sync (0.50 GB)', pullOff: false }],
    ['no uploadedAt, size 0, new device', { exists: true, is_editor: false, version: 3, local_version: 0 },
      { status: 'Cloud DB last published: unknown', version: '', push: false, force: false, pull: 'Full Sync (? GB)', pullOff: false }],
    ['an uploadedAt that is no date, changes at version 0', { exists: true, is_editor: false, uploadedAt: 'last Tuesday', size: 0, version: 3, local_version: 0, has_local_changes: true },
      { status: 'Cloud DB last published: last Tuesday', version: '  ·  ⚠ Unpushed local changes', push: false, force: false, pull: 'Full Sync (? GB)', pullOff: false }],
    ['no cloud copy, reader', { exists: false, is_editor: false, local_version: 0 },
      { status: 'No cloud DB available.', version: '', push: false, force: false, pull: null }],
  ];
  for (const [name, reply, expected] of cases) {
    replies['GET /api/admin/db-status'] = { json: reply };
    await page.evaluate(() => window.loadDbSyncStatus());
    const got = await readSync();
    if (expected.pull === null) delete got.pullOff;
    assert.deepEqual(got, expected, name);
  }
  for (const [name, reply] of [['a 500 reply', { status: 500, body: 'Internal Server Error' }], ['a failed request', { abort: true }]]) {
    replies['GET /api/admin/db-status'] = reply;
    await page.evaluate(() => window.loadDbSyncStatus());
    assert.deepEqual(await readSync(), { status: 'Could not check cloud status.', version: '', push: false, force: false, pull: null, pullOff: undefined }, name);
  }
});

async function openSync() {
  await openPage({ editor: true });
  await openDialog();
  await page.click('.settings-tab[data-tab="sync"]');
  await page.waitForFunction(() => !document.getElementById('pushBtn').hidden && document.getElementById('syncStatus').textContent !== 'Checking…');
  await watchTexts('syncProgress');
}
const pushesAtServer = () => dbserver.requests().filter((r) => r.path === '/db/apply-patch' || r.path === '/db/latest')
  .map((r) => [r.method, r.path, r.status]);

test('push: the full copy first, then a patch with the log emptied, the button held, the outcome kept; nothing to push', async () => {
  // The server holds the patch until the page has been seen sending it.
  const patch = h.holdCall('/db/apply-patch');
  await startLibrary({ editor: true, register: 'me@example.org', dbArgs: patch.args });
  await openSync();
  await page.click('#pushBtn');
  await textIs('syncProgress', '✓ Published to cloud.');
  const full = await seenTexts('syncProgress');
  assert.deepEqual([full.length, full[0], full[1], full[3]], [4, 'Starting…', 'Preparing…', '✓ Published to cloud.']);
  assert.match(full[2], /^Uploading full DB \(\d+\.\d MB\)…$/);
  assert.deepEqual(pushesAtServer(), [['PUT', '/db/latest', 200]]);
  assert.equal(dbVersion(), '1');
  assert.equal(callsOf('POST /api/admin/db-push')[0].body, null, 'no body');

  changeLibrary();
  assert.ok(opLogRows() > 0);
  await watchTexts('syncProgress');
  const statusBefore = callsOf('GET /api/admin/db-status').length;
  await page.click('#pushBtn');
  await dbserver.held('/db/apply-patch');
  await page.waitForFunction(() => /^Sending patch \(\d+\.\d KB\)…$/.test(document.getElementById('syncProgress').textContent));
  assert.equal(await disabled('#pushBtn'), true, 'the button is held during the stream');
  patch.release();
  await h.until(() => callsOf('GET /api/admin/db-status').length === statusBefore + 1, 10000, 'the status reload');
  await page.waitForFunction(() => document.getElementById('syncStatus').textContent.startsWith('Cloud DB last published: '));
  const texts = await seenTexts('syncProgress');
  assert.deepEqual([texts[0], texts[1], texts.at(-1)], ['Starting…', 'Preparing…', '✓ Published to cloud.']);
  assert.equal(texts.length, 4);
  assert.equal(await text('#syncProgress'), '✓ Published to cloud.', 'the outcome stays over the status reload');
  assert.equal(await disabled('#pushBtn'), false);
  assert.deepEqual(pushesAtServer(), [['PUT', '/db/latest', 200], ['POST', '/db/apply-patch', 200]]);
  assert.equal(opLogRows(), 0, 'the log is emptied');
  assert.equal(dbVersion(), '2');
  assert.equal((await readSync()).version, 'Local: v2  ·  Cloud: v2');

  // Nothing to push: the service's done carries its own message; the
  // outcome reads the same.
  await watchTexts('syncProgress');
  const nothing = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/admin/db-push');
  await page.click('#pushBtn');
  assert.match(await (await nothing).text(), /"message": "Nothing to push/);
  await h.until(async () => (await seenTexts('syncProgress')).at(-1) === '✓ Published to cloud.', 10000, 'the outcome');
  assert.equal((await seenTexts('syncProgress'))[0], 'Starting…');
  assert.equal(pushesAtServer().length, 2);
});

test('push failures: an error event from the server, a 500, a cut-short stream, a failed request; the button comes back', async () => {
  // The server refuses the first patch.
  await startLibrary({ editor: true, register: 'me@example.org', dbArgs: ['--fail', '/db/apply-patch:500:1:1'] });
  await pushNow();
  changeLibrary();
  await openSync();
  const statusBefore = callsOf('GET /api/admin/db-status').length;
  await page.click('#pushBtn');
  await page.waitForFunction(() => document.getElementById('syncProgress').textContent.startsWith('Error: '));
  await page.waitForFunction(() => !document.getElementById('pushBtn').disabled);
  assert.ok(opLogRows() > 0, 'a failed push keeps the log');
  assert.equal(dbVersion(), '1');
  assert.equal(callsOf('GET /api/admin/db-status').length, statusBefore, 'no status reload after a failure');

  // Replies the service does not give for this route.
  const cases = [
    [{ status: 500, json: { detail: 'boom' } }, 'Error: boom'],
    [{ status: 500, body: 'Internal Server Error' }, 'Error: HTTP 500'],
    [{ abort: true }, 'Error: Failed to fetch'],
    [{ ndjson: [{ type: 'status', message: 'Preparing…' }] }, 'Error: The operation ended before it finished.'],
    [{ ndjson: [{ type: 'status', message: 'Preparing…' }, { type: 'error', message: 'HTTP 409 <conflict>' }, { type: 'done', version: 9 }] },
      'Error: HTTP 409 <conflict>'],
  ];
  for (const [reply, expected] of cases) {
    replies['POST /api/admin/db-push'] = reply;
    const before = callsOf('GET /api/admin/db-status').length;
    await page.click('#pushBtn');
    await textIs('syncProgress', expected);
    await page.waitForFunction(() => !document.getElementById('pushBtn').disabled);
    assert.equal(callsOf('GET /api/admin/db-status').length, before, 'no status reload after a failure');
  }
  assert.equal(await page.locator('#syncProgress *').count(), 0, 'texts go in as text');

  delete replies['POST /api/admin/db-push'];
  await page.click('#pushBtn');
  await textIs('syncProgress', '✓ Published to cloud.');
  assert.equal(opLogRows(), 0);
});

test('force push asks first: declined sends nothing, accepted uploads the whole file', async () => {
  await startLibrary({ editor: true, register: 'me@example.org' });
  await pushNow();
  changeLibrary();
  await openSync();
  confirmAnswer = false;
  try {
    await page.click('#forcePushBtn');
    await h.until(() => dialogs.length === 1, 10000, 'the confirmation');
    assert.deepEqual(dialogs, [FORCE_CONFIRM]);
    await page.waitForFunction(() => true);
    assert.equal(callsOf('POST /api/admin/db-force-push').length, 0);
    assert.equal(await text('#syncProgress'), '');
  } finally {
    confirmAnswer = true;
  }
  await page.click('#forcePushBtn');
  await textIs('syncProgress', '✓ Full DB published to cloud.');
  const texts = await seenTexts('syncProgress');
  assert.equal(texts.length, 4);
  assert.deepEqual([texts[0], texts[1], texts[3]], ['Starting full push…', 'Preparing…', '✓ Full DB published to cloud.']);
  assert.match(texts[2], /^Uploading full DB \(\d+\.\d MB\)…$/);
  assert.equal(callsOf('POST /api/admin/db-force-push').length, 1);
  assert.equal(callsOf('POST /api/admin/db-push').length, 0);
  assert.deepEqual(pushesAtServer(), [['PUT', '/db/latest', 200], ['PUT', '/db/latest', 200]]);
  assert.equal(opLogRows(), 0);
});

test('pull by patches, in full and already up to date: each reloads the page 1,500 ms after done', async () => {
  await startLibrary({ editor: true, register: 'me@example.org' });
  await pushNow();
  changes = 0;
  changeLibrary();
  const second = await pushNow();
  // This device falls behind by the one patch.
  h.runSql(dbPath, "DELETE FROM folders WHERE path = 'Shared 1'; DELETE FROM op_log;");
  setDbVersion(second.version - 1);
  const hasShared = () => JSON.parse(h.querySql(dbPath, "SELECT count(*) AS n FROM folders WHERE path = 'Shared 1'"))[0].n === 1;

  const pullOnce = async (before, check) => {
    await openSync();
    await page.waitForFunction(() => !document.getElementById('pullBtn').hidden);
    if (before) before();
    await page.evaluate(() => { window.__notReloaded = true; });
    await page.click('#pullBtn');
    await page.waitForFunction(() => / Reloading…$/.test(document.getElementById('syncProgress').textContent) &&
      !document.getElementById('pullBtn').disabled);
    check(await seenTexts('syncProgress'));
    await page.clock.runFor(1499);
    assert.equal(await page.evaluate(() => window.__notReloaded), true);
    const reloaded = page.waitForEvent('load');
    await page.clock.runFor(1);
    await reloaded;
    assert.equal(await page.evaluate(() => window.__notReloaded), undefined);
    await context.close();
    context = null;
  };

  await pullOnce(null, (texts) => {
    assert.equal(texts.length, 5);
    assert.deepEqual([texts[0], texts[1], texts[3], texts[4]], ['Starting…', 'Checking server…', 'Downloading 100%…', '✓ Patches applied. Reloading…']);
    assert.match(texts[2], /^Applying 1 patch \(\d+\.\d MB\)…$/);
  });
  assert.equal(hasShared(), true);
  assert.equal(dbVersion(), String(second.version));

  setDbVersion(0);
  const size = (await api('GET', '/api/admin/db-status')).json.size;
  await pullOnce(null, (texts) => {
    assert.deepEqual(texts.slice(0, 3), ['Starting…', 'Checking server…', `Downloading ${(size / 1048576).toFixed(1)} MB…`]);
    assert.deepEqual(texts.slice(-2), ['Merging local settings…', '✓ Done. Reloading…']);
    const progress = texts.slice(3, -2);
    assert.ok(progress.length >= 1 && progress.every((t) => /^Downloading \d+%…$/.test(t)), JSON.stringify(progress));
    assert.equal(progress.at(-1), 'Downloading 100%…');
  });
  assert.equal(dbVersion(), String(second.version));

  // The page offered a patch; by the click this device had caught up.
  setDbVersion(second.version - 1);
  await pullOnce(() => setDbVersion(second.version), (texts) => {
    assert.deepEqual(texts, ['Starting…', 'Checking server…', '✓ Done. Reloading…']);
  });
});

test('access: registration signed by the server and its refusals, the registered line, a revoked certificate', async () => {
  // The server holds each certificate request until the page has been seen
  // waiting for it; the second one fails with a 500.
  const cert = h.holdCall('/auth/request-cert');
  await startLibrary({ allow: ['me@example.org'], dbArgs: [...cert.args, '--fail', '/auth/request-cert:500:2:2'] });
  await openPage();
  await openDialog();
  await page.click('.settings-tab[data-tab="access"]');
  await page.waitForFunction(() => !document.getElementById('registerForm').hidden);
  assert.equal(await hidden('#registeredState'), true);
  assert.equal(await hidden('#memberSection'), true);
  assert.equal(callsOf('GET /api/admin/emails').length, 0);

  const status = () => page.locator('#registerStatus').textContent();
  await page.fill('#registerEmail', '  ');
  await page.click('#registerBtn');
  assert.equal(await status(), 'Please enter your email.');
  assert.equal(callsOf('POST /api/auth/register').length, 0);

  const cases = [
    [' Stranger@Example.org ', 'Email not approved'],
    [' Me@Example.org ', 'Registration failed'],
  ];
  for (const [n, [typed, expected]] of cases.entries()) {
    await page.fill('#registerEmail', typed);
    await page.click('#registerBtn');
    await dbserver.held('/auth/request-cert', n + 1);
    await textIs('registerStatus', 'Registering…');
    assert.equal(await disabled('#registerBtn'), true);
    await cert.releaseOne(dbserver);
    await textIs('registerStatus', expected);
    assert.equal(await disabled('#registerBtn'), false);
  }
  assert.deepEqual(callsOf('POST /api/auth/register').map((c) => c.body),
    [{ email: 'Stranger@Example.org' }, { email: 'Me@Example.org' }]);
  assert.equal(fs.existsSync(path.join(path.dirname(dbPath), 'client.crt')), false, 'no certificate after a refusal');

  const statusCalls = callsOf('GET /api/auth/status').length;
  await page.click('#registerBtn');
  await dbserver.held('/auth/request-cert', 3);
  await textIs('registerStatus', 'Registering…');
  assert.equal(await disabled('#registerBtn'), true);
  cert.release();
  await page.waitForFunction(() => !document.getElementById('registeredState').hidden);
  assert.equal(await status(), '✓ Registered! Go to Settings → Sync to download the archive.');
  assert.equal(callsOf('GET /api/auth/status').length, statusCalls + 1);
  assert.equal(await hidden('#registerForm'), true);
  const info = (await api('GET', '/api/auth/status')).json;
  assert.equal(info.email, 'me@example.org');
  assert.equal(await page.locator('#registeredInfo').textContent(), `me@example.org  ·  Expires ${info.cert_expires}`);
  const issued = dbserver.requests().filter((r) => r.path === '/auth/request-cert' && r.status === 200);
  assert.equal(issued.length, 1);
  assert.equal(issued[0].email, 'me@example.org');
  assert.match(issued[0].csr_subject, /CN=me@example\.org/);
  assert.match(fs.readFileSync(path.join(path.dirname(dbPath), 'client.crt'), 'utf8'), /BEGIN CERTIFICATE/);

  // The server drops the address: the certificate is refused, the form is back.
  assert.equal((await serverRemove('me@example.org')).status, 200);
  await page.click('.settings-tab[data-tab="sync"]');
  await page.click('.settings-tab[data-tab="access"]');
  await page.waitForFunction(() => !document.getElementById('registerForm').hidden);
  assert.equal(await hidden('#registeredState'), true);

  // Not an editor: the service refuses the list.
  await page.evaluate(() => window._loadEmailList());
  assert.equal(await text('#memberList'), 'Could not load list.');

  // The server is gone: the service's detail as it came, without a prefix.
  dbserver.stop();
  await page.click('#registerBtn');
  await page.waitForFunction(() => document.getElementById('registerStatus').textContent.startsWith('Could not reach auth server: '));
  assert.equal(await disabled('#registerBtn'), false);

  // The status request fails: the tab keeps what it showed.
  await backend.stop();
  await page.click('.settings-tab[data-tab="sync"]');
  await page.click('.settings-tab[data-tab="access"]');
  await h.until(() => callsOf('GET /api/auth/status').length === statusCalls + 3, 10000, 'the failed status');
  assert.equal(await hidden('#registerForm'), false);
  await page.click('#registerBtn');
  await textIs('registerStatus', 'Error: Failed to fetch');
  assert.equal(await disabled('#registerBtn'), false);
});

test('access for editors: the member list from the server, remove with its confirmation, add without a label', async () => {
  const odd = '<img src=x>"&\'@example.org';
  // The first remove and the first add fail at the server.
  await startLibrary({ editor: true, register: 'early@example.org', allow: [odd, 'new@example.org'],
    dbArgs: ['--fail', '/auth/admin/remove-email:500:1:1', '--fail', '/auth/admin/add-email:500:1:1'] });
  await openPage({ editor: true });
  await openDialog();
  await page.click('.settings-tab[data-tab="access"]');
  await page.waitForFunction(() => !document.getElementById('registeredState').hidden);
  await page.waitForFunction(() => document.querySelectorAll('#memberList .member-row').length === 3);
  assert.equal(await hidden('#memberSection'), false);
  const rows = () => page.locator('#memberList .member-row').evaluateAll((els) => els.map((e) => [
    e.querySelector('.member-email').textContent, e.querySelector('.member-state').textContent,
    e.querySelector('.member-remove').textContent, e.querySelector('.member-remove').title]));
  const listed = (await api('GET', '/api/admin/emails')).json.emails;
  assert.deepEqual(listed.map((e) => e.email).sort(), ['early@example.org', 'new@example.org', odd].sort());
  const early = listed.find((e) => e.email === 'early@example.org');
  assert.equal(early.used, true);
  assert.deepEqual(await rows(), listed.map((e) => [e.email,
    e.email === 'early@example.org' ? 'registered · ' + early.used_at.slice(0, 10) : 'unused', '✕', 'Remove']));
  assert.equal(await page.locator('#memberList img').count(), 0, 'a markup address is shown literally');
  const removeButton = (email) => page.locator('#memberList .member-row')
    .filter({ has: page.locator('.member-email', { hasText: email }) }).locator('.member-remove');

  confirmAnswer = false;
  try {
    await removeButton(odd).click();
    await h.until(() => dialogs.length === 1, 10000, 'the confirmation');
    await page.waitForFunction(() => true);
    assert.equal(callsOf('DELETE /api/admin/remove-email').length, 0);
  } finally {
    confirmAnswer = true;
  }
  assert.deepEqual(dialogs, [`Remove ${odd}?`]);

  // A failed remove reloads the list all the same; the next one goes through.
  for (const left of [3, 2]) {
    const lists = callsOf('GET /api/admin/emails').length;
    await removeButton(odd).click();
    await h.until(() => callsOf('GET /api/admin/emails').length === lists + 1, 10000, 'the reload after remove');
    await page.waitForFunction((n) => document.querySelectorAll('#memberList .member-row').length === n, left);
  }
  assert.deepEqual(callsOf('DELETE /api/admin/remove-email').map((c) => c.body), [{ email: odd }, { email: odd }]);
  assert.deepEqual(dbserver.requests().filter((r) => r.path === '/auth/admin/remove-email').map((r) => [r.method, r.status]),
    [['DELETE', 500], ['DELETE', 200]]);
  assert.deepEqual(dbserver.requests().filter((r) => r.path === '/auth/admin/remove-email').at(-1).body, { email: odd });

  const status = () => page.locator('#memberStatus').textContent();
  await page.click('#memberAddBtn');
  assert.equal(await status(), 'Please enter an email.');
  await page.fill('#memberEmail', ' added@example.org ');
  await page.click('#memberAddBtn');
  await textIs('memberStatus', 'Error: Failed');
  assert.equal(await page.locator('#memberEmail').inputValue(), 'added@example.org', 'the address stays after a refusal');
  const before = callsOf('GET /api/admin/emails').length;
  await page.click('#memberAddBtn');
  await h.until(() => callsOf('GET /api/admin/emails').length === before + 1, 10000, 'the reload after add');
  await page.waitForFunction(() => document.getElementById('memberList').textContent.includes('added@example.org'));
  assert.deepEqual(callsOf('POST /api/admin/add-email').map((c) => c.body), [{ email: 'added@example.org' }, { email: 'added@example.org' }]);
  assert.deepEqual(dbserver.requests().filter((r) => r.path === '/auth/admin/add-email').at(-1).body,
    { email: 'added@example.org', label: '' });
  assert.equal(await page.locator('#memberEmail').inputValue(), '');
  assert.equal(await status(), '');

  for (const email of ['early@example.org', 'new@example.org', 'added@example.org']) {
    assert.equal((await serverRemove(email)).status, 200);
  }
  await page.evaluate(() => window._loadEmailList());
  assert.equal(await text('#memberList'), 'No approved emails yet.');

  await backend.stop();
  await page.fill('#memberEmail', 'late@example.org');
  await page.click('#memberAddBtn');
  await textIs('memberStatus', 'Error: Failed to fetch');
  await page.evaluate(() => window._loadEmailList());
  assert.equal(await text('#memberList'), 'Could not load list.');
});

test('reply shapes the service does not send: missing and null preferences, list and empty details, markup details, a list without emails', async () => {
  await startLibrary();
  await openPage();
  replies['GET /api/settings/research'] = { json: { search_balance: null, include_uncategorized: false } };
  await openDialog();
  await page.waitForFunction(() => !document.getElementById('includeUncategorized').checked);
  assert.equal(await page.locator('#searchBalance').inputValue(), '50');
  assert.equal(await page.locator('#showLabels').isChecked(), true);
  replies['GET /api/settings/research'] = { json: {} };
  await page.evaluate(() => { document.getElementById('searchBalance').value = '20'; });
  await page.click('#settingsCloseBtn');
  await openDialog();
  await page.waitForFunction(() => document.getElementById('includeUncategorized').checked);
  assert.equal(await page.locator('#searchBalance').inputValue(), '50');

  const keyCases = [
    [{ status: 422, json: { detail: [{ msg: 'first' }, { msg: 'second' }] } }, 'Error: first; second'],
    [{ status: 400, json: { detail: 'No key provided' } }, 'Error: No key provided'],
    [{ status: 500, json: {} }, 'Save failed'],
  ];
  for (const [reply, expected] of keyCases) {
    replies['POST /api/settings/keys'] = reply;
    await page.evaluate(() => { document.getElementById('apiKeyStatus').textContent = ''; });
    await page.fill('#apiKeyInput', 'sk-ant-k1');
    await page.click('#apiKeySaveBtn');
    await textIs('apiKeyStatus', expected);
  }

  await page.click('.settings-tab[data-tab="access"]');
  replies['POST /api/auth/register'] = { status: 403, json: { detail: '<b>Not</b> on the list & refused' } };
  await page.fill('#registerEmail', 'me@example.org');
  await page.click('#registerBtn');
  await textIs('registerStatus', '<b>Not</b> on the list & refused');
  assert.equal(await page.locator('#registerStatus b').count(), 0, 'a markup detail is shown literally');

  await page.evaluate(() => { document.getElementById('memberSection').hidden = false; });
  replies['POST /api/admin/add-email'] = { status: 409, json: { detail: 'Already <listed>' } };
  await page.fill('#memberEmail', 'x@example.org');
  await page.click('#memberAddBtn');
  await textIs('memberStatus', 'Error: Already <listed>');
  for (const [reply, expected] of [[{ json: {} }, 'No approved emails yet.'], [{ status: 200, body: 'not json' }, 'Could not load list.']]) {
    replies['GET /api/admin/emails'] = reply;
    await page.evaluate(() => window._loadEmailList());
    assert.equal(await text('#memberList'), expected);
  }
});

test('under the window\'s policy: no cloud copy by role, and the push outcomes whatever the done event says', async () => {
  await startLibrary();
  await openPage({ shell: true });
  await page.waitForFunction(() => /Settings → /.test(document.getElementById('treeContainer').textContent));
  await openDialog();
  await page.click('.settings-tab[data-tab="sync"]');
  // Replies the service gives without a copy on the server, with the reason.
  const cases = [
    [{ exists: false, is_editor: true, local_version: 0, error: 'Could not reach DB server.' }, 'No cloud DB yet. Push to publish.', true],
    [{ exists: false, is_editor: false, local_version: 0, error: 'DB server not configured.' }, 'No cloud DB available.', false],
    [{ exists: false, is_editor: true, local_version: 3, has_local_changes: false }, 'No cloud DB yet. Push to publish.', true],
  ];
  for (const [reply, status, editor] of cases) {
    replies['GET /api/admin/db-status'] = { json: reply };
    await page.evaluate(() => window.loadDbSyncStatus());
    assert.deepEqual(await readSync(), { status, version: '', push: editor, force: editor, pull: null, pullOff: undefined },
      JSON.stringify(reply));
  }

  // A done event with a message of its own, for the push and the force push.
  const streams = [
    ['#pushBtn', 'POST /api/admin/db-push', 'Starting…', '✓ Published to cloud.'],
    ['#forcePushBtn', 'POST /api/admin/db-force-push', 'Starting full push…', '✓ Full DB published to cloud.'],
  ];
  for (const [button, key, start, done] of streams) {
    replies[key] = { ndjson: [{ type: 'status', message: 'Preparing…' }, { type: 'done', message: 'Uploaded 3 MB as version 9', version: 9 }] };
    await watchTexts('syncProgress');
    await page.click(button);
    await h.until(async () => (await seenTexts('syncProgress')).length === 3, 10000, 'the outcome of ' + key);
    assert.deepEqual(await seenTexts('syncProgress'), [start, 'Preparing…', done]);
    await page.waitForFunction((b) => !document.querySelector(b).disabled, button);
  }
  assert.deepEqual(policyViolations, []);
});

test('under the window\'s policy a registration brings the tree\'s hint to the new state', async () => {
  await startLibrary({ allow: ['me@example.org'] });
  await openPage({ shell: true });
  const hint = () => page.locator('#treeContainer .tree-message').innerText();
  await page.waitForFunction(() => !!document.querySelector('#treeContainer .tree-message'));
  assert.equal(await hint(), 'Device not registered.\nGo to Settings → Access to register this device and download the archive.');
  await openDialog();
  await page.click('.settings-tab[data-tab="access"]');
  await page.waitForFunction(() => !document.getElementById('registerForm').hidden);

  // A refused registration changes nothing.
  const healthCalls = callsOf('GET /api/health').length;
  await page.fill('#registerEmail', 'stranger@example.org');
  await page.click('#registerBtn');
  await textIs('registerStatus', 'Email not approved');
  assert.equal(callsOf('GET /api/health').length, healthCalls, 'the page asked the service\'s health again');
  assert.match(await hint(), /^Device not registered\./);

  await page.fill('#registerEmail', 'me@example.org');
  await page.click('#registerBtn');
  await textIs('registerStatus', '✓ Registered! Go to Settings → Sync to download the archive.');
  await page.waitForFunction(() => /^Archive not yet downloaded\./.test(document.getElementById('treeContainer').innerText));
  assert.equal(await hint(), 'Archive not yet downloaded.\nGo to Settings → Sync to download the archive.');
  assert.equal((await api('GET', '/api/health')).json.registered, true);
  assert.deepEqual(policyViolations, []);
});

test('inside the shell under its policy: the box, the tabs and the panels take their styles, nothing is blocked', async () => {
  await startLibrary({ editor: true, allow: ['a@example.org'] });
  await openPage({ shell: true });
  await page.waitForFunction(() => /Settings → /.test(document.getElementById('treeContainer').textContent));
  // Over an empty library the shell's start-up stops before the editor check.
  await page.evaluate(() => { window._isEditor = true; });
  await page.click('#settingsBtn');
  await page.waitForSelector('#settingsOverlay.open');
  const box = await page.locator('.settings-box').evaluate((e) => {
    const cs = getComputedStyle(e);
    return { width: cs.width, radius: cs.borderTopLeftRadius };
  });
  assert.deepEqual(box, { width: '560px', radius: '12px' });
  const panels = await page.locator('.settings-panels').evaluate((e) => getComputedStyle(e).overflowY);
  assert.equal(panels, 'auto');
  await page.click('.settings-tab[data-tab="sync"]');
  await page.waitForFunction(() => !document.getElementById('pushBtn').hidden && !document.getElementById('archiveSection').hidden);
  const underline = await page.locator('.settings-tab.active').evaluate((e) => getComputedStyle(e).borderBottomColor);
  const accent = await page.evaluate(() => {
    const probe = document.createElement('div');
    probe.style.color = 'var(--accent)';
    document.body.appendChild(probe);
    const c = getComputedStyle(probe).color;
    probe.remove();
    return c;
  });
  assert.equal(underline, accent);
  await page.click('.settings-tab[data-tab="access"]');
  await page.waitForFunction(() => document.querySelectorAll('#memberList .member-row').length === 1);
  assert.match(await page.locator('.member-email').evaluate((e) => getComputedStyle(e).fontFamily), /mono/i);
  await page.click('#settingsCloseBtn');
  assert.equal(await page.locator('#settingsOverlay').isHidden(), true);
  assert.deepEqual(policyViolations, []);
});

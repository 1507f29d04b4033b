// The settings dialog against the real service over an empty library. The
// settings, sync, registration and allow-list routes are answered by scripted
// replies (`replies`, keyed by method and path) that record every call; the
// rest (health, tree) reach the service. The page clock drives the timers.

import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './support/harness.mjs';

let browser;
let backend;
let dbPath;
let context = null;
let page;
let requests;
let dialogs;
let consoleLines;
let confirmAnswer = true;
let replies;
let calls;

const TOKEN_HINT_ACTIVE = 'Editor access active. Enter a new token to replace it.';
const TOKEN_HINT_NONE = 'Grants push access. Leave blank if you are a read-only member.';
const FORCE_CONFIRM = "Force Full Push replaces the cloud database with this device's copy. Continue?";

before(async () => {
  dbPath = h.copyDatabase(await h.makeDatabase(''));
  backend = await h.startBackend(dbPath);
  browser = await h.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (backend) await backend.stop();
});

afterEach(async () => {
  if (context) await context.close();
  context = null;
});

function defaultReplies(editor) {
  return {
    'GET /api/settings/keys': { json: { anthropic: false, is_editor: editor } },
    'GET /api/settings/research': { json: { search_balance: 50, include_uncategorized: true, show_source_labels: true } },
    'POST /api/settings/research': { json: { ok: true } },
    'POST /api/settings/keys': { json: { ok: true } },
    'GET /api/admin/db-status': { json: { exists: false, is_editor: false, local_version: 0, has_local_changes: false } },
    'GET /api/auth/status': { json: { registered: false } },
  };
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

let policyViolations;

async function openPage({ editor = false, shell = false } = {}) {
  replies = defaultReplies(editor);
  calls = [];
  const made = await h.newContext(browser, { shell });
  context = made.context;
  requests = made.requests;
  policyViolations = made.policyViolations;
  await context.route(h.SERVICE + '/api/**', async (route) => {
    const req = route.request();
    const key = req.method() + ' ' + new URL(req.url()).pathname;
    if (!(key in replies)) return route.continue();
    const body = req.postData();
    calls.push({ key, body: body == null ? null : JSON.parse(body) });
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
  await page.goto(made.pageUrl);
  await page.waitForFunction(() => typeof window.openSettingsModal === 'function' && window._isEditor !== undefined);
  if (shell) return;
  await h.until(() => calls.some((c) => c.key === 'GET /api/settings/keys'), 5000, 'the editor check');
  if (editor) await page.waitForFunction(() => window._isEditor === true);
  // Time stands still but for the test's own moves of the clock.
  await page.clock.install({ time: new Date('2026-06-01T00:00:00Z') });
  await page.clock.pauseAt(new Date('2026-06-01T00:00:01Z'));
}

const callsOf = (key) => calls.filter((c) => c.key === key);
const text = (sel) => page.locator(sel).innerText();
const hidden = (sel) => page.locator(sel).isHidden();
const disabled = (sel) => page.locator(sel).isDisabled();

async function openDialog() {
  await page.evaluate(() => window.openSettingsModal());
  await page.waitForSelector('#settingsOverlay.open');
}

// Every text the element `id` showed from now on, in order.
async function watchTexts(id) {
  await page.evaluate((id) => {
    window.__texts = window.__texts || {};
    window.__texts[id] = [];
    const el = document.getElementById(id);
    // Each text set adds its own text node; one callback may carry several.
    new MutationObserver((records) => {
      for (const r of records) for (const n of r.addedNodes) window.__texts[id].push(n.textContent);
    }).observe(el, { childList: true });
  }, id);
}
const seenTexts = (id) => page.evaluate((id) => window.__texts[id], id);

test('opening resets the fields, sets the hint and the preferences, asks the status on any tab and keeps the tab', async () => {
  await openPage();
  replies['GET /api/settings/research'] = { json: { search_balance: null, include_uncategorized: false } };
  await openDialog();
  assert.equal(await text('.settings-title'), 'Settings');
  assert.deepEqual(await page.locator('.settings-tab').evaluateAll((els) => els.map((e) => [e.dataset.tab, e.textContent])),
    [['assistant', 'Assistant'], ['sync', 'Sync'], ['access', 'Access']]);
  assert.equal(await page.locator('.settings-tab.active').getAttribute('data-tab'), 'assistant');
  await h.until(async () => callsOf('GET /api/settings/research').length >= 2, 5000, 'the preferences');
  await page.waitForFunction(() => !document.getElementById('includeUncategorized').checked);
  assert.equal(await page.locator('#searchBalance').inputValue(), '50');
  assert.equal(await page.locator('#showLabels').isChecked(), true);
  assert.equal(await page.locator('#tokenHint').textContent(), TOKEN_HINT_NONE);
  assert.equal(callsOf('GET /api/admin/db-status').length, 1);

  // Leave state behind: typed and revealed secrets, status lines.
  await page.fill('#apiKeyInput', 'sk-ant-secret');
  await page.click('#apiKeyEye');
  assert.equal(await page.locator('#apiKeyInput').getAttribute('type'), 'text');
  assert.equal(await page.locator('#apiKeyEye').evaluate((e) => e.classList.contains('revealed')), true);
  await page.click('#apiKeySaveBtn');
  await page.click('.settings-tab[data-tab="sync"]');
  await page.fill('#tokenInput', 'tok');
  await page.click('#tokenEye');
  await page.fill('#tokenInput', '  ');
  await page.click('#tokenSaveBtn');
  assert.equal(await text('#tokenStatus'), 'Please enter a token.');
  assert.equal(callsOf('GET /api/admin/db-status').length, 2, 'choosing Sync reloads the status');
  await page.click('.settings-tab[data-tab="access"]');
  await h.until(() => callsOf('GET /api/auth/status').length === 1, 5000, 'the access status');
  await page.click('#settingsCloseBtn');
  assert.equal(await page.locator('#settingsOverlay').evaluate((e) => e.classList.contains('open')), false);

  await page.evaluate(() => { window._isEditor = true; });
  replies['GET /api/settings/research'] = { json: { search_balance: 30, include_uncategorized: true, show_source_labels: false } };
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
  assert.equal(await page.locator('#includeUncategorized').isChecked(), true);

  // A failed preference request changes nothing.
  replies['GET /api/settings/research'] = { status: 500, body: 'Internal Server Error' };
  await page.click('#settingsCloseBtn');
  await openDialog();
  await h.until(() => callsOf('GET /api/settings/research').length === 4, 5000, 'the failed preferences');
  assert.equal(await page.locator('#searchBalance').inputValue(), '30');
  assert.equal(await page.locator('#showLabels').isChecked(), false);
});

test('each preference posts all three values, sets showSourceLabels and flashes "✓ Saved" for 1,500 ms', async () => {
  await openPage();
  await openDialog();
  assert.equal(await hidden('#advancedBody'), true);
  await page.click('#advancedToggle');
  assert.equal(await hidden('#advancedBody'), false);
  assert.equal(await page.locator('#advancedToggle').evaluate((e) => e.classList.contains('open')), true);
  const saved = () => page.locator('#advancedSaved').evaluate((e) => e.classList.contains('visible'));
  assert.equal(await saved(), false);

  const posted = () => callsOf('POST /api/settings/research').map((c) => c.body);
  await page.locator('#searchBalance').fill('70');
  await h.until(() => posted().length === 1, 5000, 'the slider save');
  assert.equal(await saved(), true);
  await page.clock.runFor(1000);
  await page.click('#includeUncategorized');
  await h.until(() => posted().length === 2, 5000, 'the checkbox save');
  await page.clock.runFor(1000);
  assert.equal(await saved(), true, 'the flash timer starts again on each change');
  replies['POST /api/settings/research'] = { abort: true };
  await page.click('#showLabels');
  await h.until(() => posted().length === 3, 5000, 'the labels save');
  assert.deepEqual(posted(), [
    { search_balance: 70, include_uncategorized: true, show_source_labels: true },
    { search_balance: 70, include_uncategorized: false, show_source_labels: true },
    { search_balance: 70, include_uncategorized: false, show_source_labels: false },
  ]);
  assert.equal(await page.evaluate(() => window.showSourceLabels), false);
  await page.clock.runFor(1499);
  assert.equal(await saved(), true);
  await page.clock.runFor(2);
  assert.equal(await saved(), false);
  assert.equal(await page.locator('#apiKeyStatus').textContent(), '', 'a failed save shows nothing');
});

test('the key: trim, empty, refusals and failures; nothing logged, field emptied', async () => {
  await openPage();
  await openDialog();
  const status = async () => [await page.locator('#apiKeyStatus').textContent(),
    await page.locator('#apiKeyStatus').getAttribute('class')];
  await page.fill('#apiKeyInput', '   ');
  await page.click('#apiKeySaveBtn');
  assert.deepEqual(await status(), ['Please enter a key.', 'settings-status settings-error']);
  assert.equal(callsOf('POST /api/settings/keys').length, 0);

  const cases = [
    [{ status: 400, json: { detail: 'No key provided' } }, 'Error: No key provided'],
    [{ status: 422, json: { detail: [{ msg: 'first' }, { msg: 'second' }] } }, 'Error: first; second'],
    [{ status: 500, body: 'Internal Server Error' }, 'Save failed'],
    [{ status: 500, json: {} }, 'Save failed'],
    [{ abort: true }, 'Error: Failed to fetch'],
  ];
  for (const [reply, expected] of cases) {
    replies['POST /api/settings/keys'] = reply;
    await page.evaluate(() => { document.getElementById('apiKeyStatus').textContent = ''; });
    await page.fill('#apiKeyInput', 'sk-ant-k1');
    await page.click('#apiKeySaveBtn');
    await page.waitForFunction((t) => document.getElementById('apiKeyStatus').textContent === t, expected);
    assert.deepEqual(await status(), [expected, 'settings-status settings-error']);
  }

  replies['POST /api/settings/keys'] = { json: { ok: true } };
  await page.fill('#apiKeyInput', '  sk-ant-secret-key  ');
  await page.click('#apiKeyEye');
  await page.click('#apiKeySaveBtn');
  await page.waitForFunction(() => document.getElementById('apiKeyStatus').textContent === 'Saved.');
  assert.deepEqual(await status(), ['Saved.', 'settings-status settings-success']);
  assert.deepEqual(callsOf('POST /api/settings/keys').at(-1).body, { anthropic_api_key: 'sk-ant-secret-key' });
  assert.equal(await page.locator('#apiKeyInput').inputValue(), '');
  assert.equal(await page.locator('#apiKeyInput').getAttribute('type'), 'password');
  assert.equal(consoleLines.some((l) => l.includes('sk-ant')), false);
});

test('the editor token: empty, refused with .env kept, accepted with the hint, the editor check and the status', async () => {
  await openPage();
  await openDialog();
  await page.click('.settings-tab[data-tab="sync"]');
  replies['POST /api/settings/keys'] = { status: 403, json: { detail: 'Invalid editor token.' } };
  await page.fill('#tokenInput', ' bad-token ');
  await page.click('#tokenSaveBtn');
  await page.waitForFunction(() => document.getElementById('tokenStatus').textContent === 'Error: Invalid editor token.');
  assert.deepEqual(callsOf('POST /api/settings/keys').map((c) => c.body), [{ editor_token: 'bad-token' }]);
  assert.equal(await page.locator('#tokenHint').textContent(), TOKEN_HINT_NONE);

  replies['POST /api/settings/keys'] = { status: 503, body: 'down' };
  await page.click('#tokenSaveBtn');
  await page.waitForFunction(() => document.getElementById('tokenStatus').textContent === 'Save failed');

  const keysBefore = callsOf('GET /api/settings/keys').length;
  const statusBefore = callsOf('GET /api/admin/db-status').length;
  replies['POST /api/settings/keys'] = { json: { ok: true } };
  replies['GET /api/settings/keys'] = { json: { anthropic: false, is_editor: true } };
  replies['GET /api/admin/db-status'] = { json: { exists: false, is_editor: true, local_version: 0 } };
  await page.fill('#tokenInput', 'good-token');
  await page.click('#tokenSaveBtn');
  await page.waitForFunction(() => document.getElementById('tokenStatus').textContent === 'Saved. Editor access active.');
  assert.equal(await page.locator('#tokenHint').textContent(), TOKEN_HINT_ACTIVE);
  assert.equal(await page.locator('#tokenInput').inputValue(), '');
  await h.until(() => callsOf('GET /api/admin/db-status').length === statusBefore + 1, 5000, 'the status reload');
  assert.equal(callsOf('GET /api/settings/keys').length, keysBefore + 1, 'the editor check runs again');
  await page.waitForFunction(() => window._isEditor === true && !document.body.classList.contains('readonly-mode'));
  await page.waitForFunction(() => !document.getElementById('pushBtn').hidden);
  assert.equal(consoleLines.some((l) => l.includes('good-token') || l.includes('bad-token')), false);
});

test('the archive section follows the document count', async () => {
  await openPage();
  await openDialog();
  await page.waitForFunction(() => !document.getElementById('archiveSection').hidden);
  h.runSql(dbPath, "INSERT INTO docs (folder_path, title, body, rel_path, sort_order) VALUES ('', 'One', 'x', 'one.md', 10);");
  try {
    await page.evaluate(() => window.loadDbSyncStatus());
    await page.waitForFunction(() => document.getElementById('archiveSection').hidden);
  } finally {
    h.runSql(dbPath, 'DELETE FROM docs;');
  }
  await page.evaluate(() => window.loadDbSyncStatus());
  await page.waitForFunction(() => !document.getElementById('archiveSection').hidden);
});

const PROGRESS = (downloaded, total, extra = {}) => ({
  json: Object.assign({ active: true, downloaded, total, pct: total ? Math.floor(downloaded * 100 / total) : 0, done: false, error: '' }, extra),
});

// Opens the Sync tab with the given progress answers (the last one repeats).
async function startArchive(answers) {
  await openPage();
  let i = 0;
  replies['POST /api/bootstrap-download'] = { json: { ok: true } };
  replies['GET /api/bootstrap-progress'] = () => answers[Math.min(i++, answers.length - 1)];
  await openDialog();
  await page.click('.settings-tab[data-tab="sync"]');
  await page.waitForFunction(() => !document.getElementById('archiveSection').hidden);
  await watchTexts('archiveLabel');
  await page.click('#archiveBtn');
  await h.until(() => callsOf('POST /api/bootstrap-download').length === 1, 5000, 'the start');
}
const polls = () => callsOf('GET /api/bootstrap-progress').length;
const archiveState = async () => ({
  label: await text('#archiveLabel'),
  width: await page.locator('#archiveBar').evaluate((e) => e.style.width),
  status: await page.locator('#archiveStatus').textContent(),
  button: await page.locator('#archiveBtn').textContent(),
  disabled: await disabled('#archiveBtn'),
});
// Moves the clock on by `ms` until poll `n` has been asked (a poll still
// on its way has not set its next timer yet).
async function nextPoll(n, ms) {
  for (let i = 0; i < 50 && polls() < n; i++) {
    await page.clock.runFor(ms);
    if (polls() < n) await new Promise((r) => setTimeout(r, 20));
  }
  await h.until(() => polls() === n, 5000, 'poll ' + n);
}
// Resolves once the archive label has been written `n` times: the poll that
// wrote it has then set its next timer.
const labelWrites = (n) => page.waitForFunction((n) => window.__texts.archiveLabel.length === n, n);

test('archive download: polls after 1,000 then 1,500 ms, the label with Content-Length, done reloads the tree', async () => {
  await startArchive([PROGRESS(2500000, 10000000), PROGRESS(12000000, 10000000), PROGRESS(12000000, 10000000, { active: false, done: true })]);
  assert.equal(await text('#archiveBtn'), 'Downloading…');
  assert.equal(await disabled('#archiveBtn'), true);
  await page.clock.runFor(999);
  assert.equal(polls(), 0);
  await nextPoll(1, 1);
  await labelWrites(1);
  assert.deepEqual(await archiveState(), { label: '2.5 MB of 10 MB (25%)', width: '25%', status: '', button: 'Downloading…', disabled: true });
  await page.clock.runFor(1499);
  assert.equal(polls(), 1);
  await nextPoll(2, 1);
  await labelWrites(2);
  assert.equal((await archiveState()).width, '100%', 'the bar stops at 100%');
  const treeBefore = requests.filter((r) => r === '/api/tree').length;
  await nextPoll(3, 1500);
  await page.waitForFunction(() => document.getElementById('archiveStatus').textContent !== '');
  assert.deepEqual(await archiveState(), { label: '12.0 MB of 10 MB (120%)', width: '100%',
    status: '✓ Archive downloaded successfully.', button: 'Download Archive', disabled: false });
  assert.equal(await page.locator('#archiveStatus').getAttribute('class'), 'settings-status settings-success');
  await h.until(() => requests.filter((r) => r === '/api/tree').length === treeBefore + 1, 5000, 'the tree reload');
  await page.clock.runFor(10000);
  assert.equal(polls(), 3, 'polling stops');
});

test('archive download: no Content-Length, failures with Retry, a failed start', async () => {
  await startArchive([PROGRESS(1234567, 0), { abort: true },
    PROGRESS(1234567, 0, { active: false, error: 'Download failed from all endpoints' })]);
  await nextPoll(1, 1000);
  await labelWrites(1);
  assert.deepEqual(await archiveState(), { label: '1.2 MB of ? MB (0%)', width: '0%', status: '', button: 'Downloading…', disabled: true });
  await nextPoll(2, 1500);
  await nextPoll(3, 1500);
  await page.waitForFunction(() => document.getElementById('archiveStatus').textContent !== '');
  assert.deepEqual(await archiveState(), { label: '1.2 MB of ? MB (0%)', width: '0%',
    status: 'Download failed: Download failed from all endpoints', button: 'Retry', disabled: false });
  assert.equal(await page.locator('#archiveStatus').getAttribute('class'), 'settings-status settings-error');

  // Retry on an unregistered device, whose download ends at once.
  replies['GET /api/bootstrap-progress'] = PROGRESS(0, 0, { active: false, error: 'Device not registered' });
  await page.click('#archiveBtn');
  await h.until(() => callsOf('POST /api/bootstrap-download').length === 2, 5000, 'the second start');
  assert.equal(await page.locator('#archiveStatus').textContent(), '', 'the status is cleared at the start');
  await nextPoll(4, 1000);
  await page.waitForFunction(() => document.getElementById('archiveStatus').textContent !== '');
  assert.equal(await page.locator('#archiveStatus').textContent(), 'Download failed: Device not registered');
  assert.equal(await text('#archiveBtn'), 'Retry');

  replies['POST /api/bootstrap-download'] = { abort: true };
  await page.click('#archiveBtn');
  await page.waitForFunction(() => document.getElementById('archiveStatus').textContent.startsWith('Error: '));
  assert.equal(await page.locator('#archiveStatus').textContent(), 'Error: Failed to fetch');
  assert.equal(await text('#archiveBtn'), 'Download Archive');
  assert.equal(await disabled('#archiveBtn'), false);
});

test('archive download: a stalled download times out 30 minutes after the start answered', async () => {
  await startArchive([PROGRESS(0, 0, { active: false })]);
  await nextPoll(1, 1000);
  await labelWrites(1);
  await page.clock.fastForward(1797000);
  await h.until(() => polls() === 2, 5000, 'the poll just before the time-out');
  await labelWrites(2);
  assert.equal(await page.locator('#archiveStatus').textContent(), '');
  await page.clock.fastForward(3000);
  await h.until(() => polls() === 3, 5000, 'the poll after the time-out');
  await labelWrites(3);
  await page.waitForFunction(() => document.getElementById('archiveStatus').textContent !== '');
  assert.equal(await page.locator('#archiveStatus').textContent(), 'Timed out. Try again.');
  assert.equal(await text('#archiveBtn'), 'Retry');
  assert.equal(await disabled('#archiveBtn'), false);
  await page.clock.runFor(10000);
  assert.equal(polls(), 3);
});

test('the sync status over scripted replies', async () => {
  await openPage();
  await openDialog();
  await page.click('.settings-tab[data-tab="sync"]');
  const when = '2026-03-01T08:00:00Z';
  const local = await page.evaluate((w) => new Date(w).toLocaleString(), when);
  const PATCH = (count, size) => ({ patches_available: true, up_to_date: false, patch_count: count, total_patch_size: size });
  const cases = [
    ['one patch', { exists: true, is_editor: false, uploadedAt: when, size: 2147483648, version: 5, local_version: 4, has_local_changes: false, patch_info: PATCH(1, 1572864) },
      { status: `Cloud DB last published: ${local} (2.00 GB)`, version: 'Local: v4  ·  Cloud: v5', push: false, force: false, pull: 'Apply 1 Patch (1.5 MB)', pullOff: false }],
    ['two patches, editor, local changes', { exists: true, is_editor: true, uploadedAt: when, size: 1073741824, version: 6, local_version: 4, has_local_changes: true, patch_info: PATCH(2, 3145728) },
      { status: `Cloud DB last published: ${local} (1.00 GB)`, version: 'Local: v4  ·  Cloud: v6  ·  ⚠ Unpushed local changes', push: true, force: true, pull: 'Apply 2 Patches (3.0 MB)', pullOff: false }],
    ['patches not available', { exists: true, is_editor: false, uploadedAt: when, size: 536870912, version: 6, local_version: 4, patch_info: { patches_available: false } },
      { status: `Cloud DB last published: ${local} (0.50 GB)`, version: 'Local: v4  ·  Cloud: v6', push: false, force: false, pull: 'Full Sync (0.50 GB)', pullOff: false }],
    ['editor at equal versions', { exists: true, is_editor: true, uploadedAt: when, size: 1073741824, version: 7, local_version: 7 },
      { status: `Cloud DB last published: ${local} (1.00 GB)`, version: 'Local: v7  ·  Cloud: v7', push: true, force: true, pull: null }],
    ['reader at equal versions', { exists: true, is_editor: false, uploadedAt: when, size: 1073741824, version: 7, local_version: 7 },
      { status: `Cloud DB last published: ${local} (1.00 GB)`, version: 'Local: v7  ·  Cloud: v7', push: false, force: false, pull: 'Up to date', pullOff: true }],
    ['no uploadedAt, size 0, new device', { exists: true, is_editor: false, version: 3, local_version: 0 },
      { status: 'Cloud DB last published: unknown', version: '', push: false, force: false, pull: 'Full Sync (? GB)', pullOff: false }],
    ['an uploadedAt that is no date, changes at version 0', { exists: true, is_editor: false, uploadedAt: 'last Tuesday', size: 0, version: 3, local_version: 0, has_local_changes: true },
      { status: 'Cloud DB last published: last Tuesday', version: '  ·  ⚠ Unpushed local changes', push: false, force: false, pull: 'Full Sync (? GB)', pullOff: false }],
    ['no cloud copy, editor', { exists: false, is_editor: true, local_version: 0, has_local_changes: false },
      { status: 'No cloud DB yet. Push to publish.', version: '', push: true, force: true, pull: null }],
    ['no cloud copy, reader', { exists: false, is_editor: false, local_version: 0 },
      { status: 'No cloud DB available.', version: '', push: false, force: false, pull: null }],
    ['unreachable', { exists: false, is_editor: true, local_version: 3, error: 'Could not reach DB server.' },
      { status: 'Could not reach DB server.', version: '', push: true, force: true, pull: null }],
    ['not configured', { exists: false, is_editor: false, local_version: 0, has_local_changes: false, error: 'DB server not configured.' },
      { status: 'DB server not configured.', version: '', push: false, force: false, pull: null }],
  ];
  const raw = [
    ['a 500 reply', { status: 500, body: 'Internal Server Error' }],
    ['a failed request', { abort: true }],
  ];
  const read = () => page.evaluate(() => {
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
  for (const [name, reply, expected] of cases) {
    replies['GET /api/admin/db-status'] = { json: reply };
    await page.evaluate(() => window.loadDbSyncStatus());
    const got = await read();
    if (expected.pull === null) delete got.pullOff;
    assert.deepEqual(got, expected, name);
  }
  for (const [name, reply] of raw) {
    replies['GET /api/admin/db-status'] = reply;
    await page.evaluate(() => window.loadDbSyncStatus());
    assert.deepEqual(await read(), { status: 'Could not check cloud status.', version: '', push: false, force: false, pull: null, pullOff: undefined }, name);
  }
  assert.equal(await page.locator('#forcePushBtn').getAttribute('title'),
    'Ignore op_log and push the full DB — use for recovery or after upgrading');
});

const EDITOR_STATUS = { exists: true, is_editor: true, uploadedAt: '2026-03-01T08:00:00Z', size: 1048576, version: 3, local_version: 3, has_local_changes: true };

async function openSync() {
  await openPage({ editor: true });
  replies['GET /api/admin/db-status'] = { json: EDITOR_STATUS };
  await openDialog();
  await page.click('.settings-tab[data-tab="sync"]');
  await page.waitForFunction(() => !document.getElementById('pushBtn').hidden);
  await watchTexts('syncProgress');
}

test('push: progress texts, the button held during the stream, the outcome kept over the status reload', async () => {
  await openSync();
  let release;
  const gate = new Promise((r) => { release = r; });
  let seenDuring = null;
  replies['POST /api/admin/db-push'] = async () => {
    seenDuring = { disabled: await page.evaluate(() => document.getElementById('pushBtn').disabled) };
    await gate;
    return { ndjson: [{ type: 'status', message: 'Preparing…' }, 'not json', { type: 'status', message: 'Sending patch (1.2 KB)…' },
      { type: 'done', uploadedAt: '2026-03-02T08:00:00Z', version: 4 }, { type: 'status', message: 'after the end' }] };
  };
  const statusBefore = callsOf('GET /api/admin/db-status').length;
  await page.click('#pushBtn');
  await h.until(() => seenDuring !== null, 5000, 'the push request');
  assert.equal(await text('#syncProgress'), 'Starting…');
  assert.equal(seenDuring.disabled, true);
  release();
  await h.until(() => callsOf('GET /api/admin/db-status').length === statusBefore + 1, 5000, 'the status reload');
  await page.waitForFunction(() => document.getElementById('syncStatus').textContent !== 'Checking…');
  assert.deepEqual(await seenTexts('syncProgress'), ['Starting…', 'Preparing…', 'Sending patch (1.2 KB)…', '✓ Published to cloud.']);
  assert.equal(await text('#syncProgress'), '✓ Published to cloud.');
  assert.equal(await disabled('#pushBtn'), false);
  assert.equal(callsOf('POST /api/admin/db-push')[0].body, null, 'no body');

  replies['POST /api/admin/db-push'] = { ndjson: [{ type: 'status', message: 'Preparing…' },
    { type: 'done', uploadedAt: '', message: 'Nothing to push — no local changes.', version: 3 }] };
  await page.click('#pushBtn');
  await page.waitForFunction(() => document.getElementById('syncProgress').textContent === '✓ Nothing to push — no local changes.');
});

test('push failures: a 500, a cut-short stream, an error event; the button comes back', async () => {
  await openSync();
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
    const statusBefore = callsOf('GET /api/admin/db-status').length;
    await page.click('#pushBtn');
    await page.waitForFunction((t) => document.getElementById('syncProgress').textContent === t, expected);
    await page.waitForFunction(() => !document.getElementById('pushBtn').disabled);
    assert.equal(callsOf('GET /api/admin/db-status').length, statusBefore, 'no status reload after a failure');
  }
  assert.equal(await page.locator('#syncProgress .x, #syncProgress *').count(), 0, 'texts go in as text');
});

test('force push asks first: declined sends nothing, accepted pushes in full', async () => {
  await openSync();
  replies['POST /api/admin/db-force-push'] = { ndjson: [{ type: 'status', message: 'Preparing…' },
    { type: 'status', message: 'Uploading full DB (1.0 MB)…' }, { type: 'done', uploadedAt: '2026-03-02T08:00:00Z', version: 4 }] };
  confirmAnswer = false;
  try {
    await page.click('#forcePushBtn');
    await h.until(() => dialogs.length === 1, 5000, 'the confirmation');
    assert.deepEqual(dialogs, [FORCE_CONFIRM]);
    await page.waitForFunction(() => true);
    assert.equal(callsOf('POST /api/admin/db-force-push').length, 0);
    assert.equal(await text('#syncProgress'), '');
  } finally {
    confirmAnswer = true;
  }
  await page.click('#forcePushBtn');
  await page.waitForFunction(() => document.getElementById('syncProgress').textContent === '✓ Full DB published to cloud.');
  assert.deepEqual(await seenTexts('syncProgress'),
    ['Starting full push…', 'Preparing…', 'Uploading full DB (1.0 MB)…', '✓ Full DB published to cloud.']);
  assert.equal(callsOf('POST /api/admin/db-force-push').length, 1);
  assert.equal(callsOf('POST /api/admin/db-push').length, 0);
});

test('pull by patches, in full and already up to date: each reloads the page 1,500 ms after done', async () => {
  const cases = [
    [[{ type: 'status', message: 'Checking server…' }, { type: 'status', message: 'Applying 2 patches (0.0 MB)…' },
      { type: 'progress', pct: 50 }, { type: 'progress', pct: 100 }, { type: 'done', message: 'Database updated via patches.', version: 5 }],
    ['Starting…', 'Checking server…', 'Applying 2 patches (0.0 MB)…', 'Downloading 50%…', 'Downloading 100%…', '✓ Patches applied. Reloading…']],
    [[{ type: 'status', message: 'Checking server…' }, { type: 'status', message: 'Downloading 1.0 MB…' }, { type: 'progress', pct: 0 },
      { type: 'status', message: 'Merging local settings…' }, { type: 'done', message: 'Database updated.', version: 5 }],
    ['Starting…', 'Checking server…', 'Downloading 1.0 MB…', 'Downloading 0%…', 'Merging local settings…', '✓ Done. Reloading…']],
    [[{ type: 'status', message: 'Checking server…' }, { type: 'done', message: 'Already up to date.', version: 3 }],
      ['Starting…', 'Checking server…', '✓ Done. Reloading…']],
  ];
  for (const [events, texts] of cases) {
    await openSync();
    replies['GET /api/admin/db-status'] = { json: Object.assign({}, EDITOR_STATUS, { local_version: 2 }) };
    await page.evaluate(() => window.loadDbSyncStatus());
    await page.waitForFunction(() => !document.getElementById('pullBtn').hidden);
    replies['POST /api/admin/db-pull'] = { ndjson: events };
    await page.evaluate(() => { window.__notReloaded = true; });
    await page.click('#pullBtn');
    await page.waitForFunction((t) => document.getElementById('syncProgress').textContent === t &&
      !document.getElementById('pullBtn').disabled, texts.at(-1));
    assert.deepEqual(await seenTexts('syncProgress'), texts);
    await page.clock.runFor(1499);
    assert.equal(await page.evaluate(() => window.__notReloaded), true);
    const reloaded = page.waitForEvent('load');
    await page.clock.runFor(1);
    await reloaded;
    assert.equal(await page.evaluate(() => window.__notReloaded), undefined);
    await context.close();
    context = null;
  }
});

test('access: registered line, registration and its refusals', async () => {
  await openPage();
  replies['GET /api/auth/status'] = { json: { registered: true, email: 'reader@example.org', cert_expires: '2027-01-31', serial: 'AB' } };
  await openDialog();
  await page.click('.settings-tab[data-tab="access"]');
  await page.waitForFunction(() => !document.getElementById('registeredState').hidden);
  assert.equal(await page.locator('#registeredInfo').textContent(), 'reader@example.org  ·  Expires 2027-01-31');
  assert.equal(await hidden('#registerForm'), true);
  assert.equal(await hidden('#memberSection'), true);
  assert.equal(callsOf('GET /api/admin/emails').length, 0);

  replies['GET /api/auth/status'] = { json: { registered: false, revoked: true } };
  await page.click('.settings-tab[data-tab="sync"]');
  await page.click('.settings-tab[data-tab="access"]');
  await page.waitForFunction(() => !document.getElementById('registerForm').hidden);
  assert.equal(await hidden('#registeredState'), true);

  const status = () => page.locator('#registerStatus').textContent();
  await page.fill('#registerEmail', '  ');
  await page.click('#registerBtn');
  assert.equal(await status(), 'Please enter your email.');
  const cases = [
    [{ status: 403, json: { detail: '<b>Not</b> on the list & refused' } }, '<b>Not</b> on the list & refused'],
    [{ status: 503, json: { detail: 'Could not reach auth server: timed out' } }, 'Could not reach auth server: timed out'],
    [{ status: 500, body: 'Internal Server Error' }, 'Registration failed'],
    [{ abort: true }, 'Error: Failed to fetch'],
  ];
  for (const [reply, expected] of cases) {
    replies['POST /api/auth/register'] = reply;
    await page.fill('#registerEmail', ' Me@Example.org ');
    await page.click('#registerBtn');
    await page.waitForFunction((t) => document.getElementById('registerStatus').textContent === t, expected);
    assert.equal(await disabled('#registerBtn'), false);
  }
  assert.equal(await page.locator('#registerStatus b').count(), 0, 'a markup detail is shown literally');
  assert.deepEqual(callsOf('POST /api/auth/register')[0].body, { email: 'Me@Example.org' });

  let release;
  const gate = new Promise((r) => { release = r; });
  replies['POST /api/auth/register'] = async () => { await gate; return { json: { ok: true, email: 'me@example.org', cert_expires: '2027-02-01', serial: 'CD' } }; };
  const statusCalls = callsOf('GET /api/auth/status').length;
  await page.click('#registerBtn');
  await page.waitForFunction(() => document.getElementById('registerStatus').textContent === 'Registering…');
  assert.equal(await disabled('#registerBtn'), true);
  replies['GET /api/auth/status'] = { json: { registered: true, email: 'me@example.org', cert_expires: '2027-02-01' } };
  release();
  await page.waitForFunction(() => !document.getElementById('registeredState').hidden);
  assert.equal(await status(), '✓ Registered! Go to Settings → Sync to download the archive.');
  assert.equal(callsOf('GET /api/auth/status').length, statusCalls + 1);
  assert.equal(await page.locator('#registeredInfo').textContent(), 'me@example.org  ·  Expires 2027-02-01');
});

test('access for editors: the member list, remove with its confirmation, add without a label', async () => {
  await openPage({ editor: true });
  const odd = '<img src=x>"&\'@example.org';
  replies['GET /api/admin/emails'] = { json: { emails: [
    { email: odd, used: true, used_at: '2026-02-03T10:11:12' },
    { email: 'new@example.org', used: false, used_at: '' },
    { email: 'early@example.org', used: true, used_at: '' },
  ] } };
  replies['DELETE /api/admin/remove-email'] = { json: { ok: true } };
  await openDialog();
  await page.click('.settings-tab[data-tab="access"]');
  await page.waitForFunction(() => document.querySelectorAll('#memberList .member-row').length === 3);
  assert.equal(await hidden('#memberSection'), false);
  const rows = await page.locator('#memberList .member-row').evaluateAll((els) => els.map((e) => [
    e.querySelector('.member-email').textContent, e.querySelector('.member-state').textContent,
    e.querySelector('.member-remove').textContent, e.querySelector('.member-remove').title]));
  assert.deepEqual(rows, [
    [odd, 'registered · 2026-02-03', '✕', 'Remove'],
    ['new@example.org', 'unused', '✕', 'Remove'],
    ['early@example.org', 'registered · ', '✕', 'Remove'],
  ]);
  assert.equal(await page.locator('#memberList img').count(), 0);

  confirmAnswer = false;
  try {
    await page.locator('#memberList .member-remove').first().click();
    await h.until(() => dialogs.length === 1, 5000, 'the confirmation');
    await page.waitForFunction(() => true);
    assert.equal(callsOf('DELETE /api/admin/remove-email').length, 0);
  } finally {
    confirmAnswer = true;
  }
  assert.deepEqual(dialogs, [`Remove ${odd}?`]);
  const lists = callsOf('GET /api/admin/emails').length;
  replies['DELETE /api/admin/remove-email'] = { status: 500, body: 'Internal Server Error' };
  await page.locator('#memberList .member-remove').first().click();
  await h.until(() => callsOf('GET /api/admin/emails').length === lists + 1, 5000, 'the reload after remove');
  assert.deepEqual(callsOf('DELETE /api/admin/remove-email').map((c) => c.body), [{ email: odd }]);

  const status = () => page.locator('#memberStatus').textContent();
  await page.click('#memberAddBtn');
  assert.equal(await status(), 'Please enter an email.');
  const cases = [
    [{ status: 500, json: { detail: 'Already <listed>' } }, 'Error: Already <listed>'],
    [{ status: 500, body: 'Internal Server Error' }, 'Error: Failed'],
    [{ abort: true }, 'Error: Failed to fetch'],
  ];
  for (const [reply, expected] of cases) {
    replies['POST /api/admin/add-email'] = reply;
    await page.fill('#memberEmail', ' added@example.org ');
    await page.click('#memberAddBtn');
    await page.waitForFunction((t) => document.getElementById('memberStatus').textContent === t, expected);
  }
  replies['POST /api/admin/add-email'] = { json: { ok: true } };
  const before = callsOf('GET /api/admin/emails').length;
  await page.click('#memberAddBtn');
  await h.until(() => callsOf('GET /api/admin/emails').length === before + 1, 5000, 'the reload after add');
  assert.deepEqual(callsOf('POST /api/admin/add-email').at(-1).body, { email: 'added@example.org' });
  assert.equal(await page.locator('#memberEmail').inputValue(), '');
  assert.equal(await status(), '');

  const lists2 = [
    [{ json: { emails: [] } }, 'No approved emails yet.'],
    [{ json: {} }, 'No approved emails yet.'],
    [{ status: 403, json: { detail: 'Editor token not configured' } }, 'Could not load list.'],
    [{ status: 200, body: 'not json' }, 'Could not load list.'],
  ];
  for (const [reply, expected] of lists2) {
    replies['GET /api/admin/emails'] = reply;
    await page.evaluate(() => window._loadEmailList());
    assert.equal(await text('#memberList'), expected);
  }
});

test('inside the shell under its policy: the box, the tabs and the panels take their styles, nothing is blocked', async () => {
  await openPage({ shell: true, editor: true });
  await page.waitForFunction(() => /Settings → /.test(document.getElementById('treeContainer').textContent));
  await page.evaluate(() => { window._isEditor = true; });
  replies['GET /api/admin/emails'] = { json: { emails: [{ email: 'a@example.org', used: false, used_at: '' }] } };
  replies['GET /api/admin/db-status'] = { json: EDITOR_STATUS };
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

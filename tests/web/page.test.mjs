// The main page itself: theme, dialogs, modes, bottom panel, resizers,
// shortcuts, top tabs and the forwarding research page.

import { test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './support/harness.mjs';

let browser;
let library;
let backend;

before(async () => {
  library = await h.makeDatabase(h.LIBRARY_SQL);
  backend = await h.startBackend(h.copyDatabase(library));
  browser = await h.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (backend) await backend.stop();
});

let context = null;
afterEach(async () => {
  if (context) await context.close();
  context = null;
});

let policyViolations = [];
async function openPage({ shell = false, url } = {}) {
  const made = await h.newContext(browser, { shell });
  context = made.context;
  policyViolations = made.policyViolations;
  const page = await context.newPage();
  await page.goto(url || made.pageUrl);
  await page.waitForSelector('#treeContainer .tree-node');
  return page;
}

const bodyHas = (page, cls) => page.evaluate((c) => document.body.classList.contains(c), cls);
const height = (page, sel) => page.locator(sel).evaluate((el) => el.getBoundingClientRect().height);
const width = (page, sel) => page.locator(sel).evaluate((el) => el.getBoundingClientRect().width);

test('the theme switch toggles, tells open document frames and survives a reload', async () => {
  const page = await openPage();
  assert.equal(await bodyHas(page, 'dark-theme'), false, 'light by default');
  assert.equal(await page.locator('#themeToggle .icon-moon').isVisible(), true);
  assert.equal(await page.locator('.app-logo.light-only').isVisible(), true);
  assert.equal(await page.locator('.app-logo.dark-only').isVisible(), false);
  const colour = () => page.evaluate(() => getComputedStyle(document.body).getPropertyValue('--bg-primary').trim());
  assert.equal(await colour(), '#f5f5f7');

  // A document frame of the page receives the theme message.
  await page.evaluate(() => {
    const frame = document.createElement('iframe');
    frame.className = 'doc-iframe';
    document.getElementById('docArea').appendChild(frame);
    frame.contentWindow.__got = [];
    frame.contentWindow.addEventListener('message', (e) => frame.contentWindow.__got.push(e.data));
  });
  await page.click('#themeToggle');
  assert.equal(await bodyHas(page, 'dark-theme'), true);
  assert.equal(await colour(), '#1e1e1e');
  assert.equal(await page.locator('#themeToggle .icon-sun').isVisible(), true);
  assert.equal(await page.locator('#themeToggle .icon-moon').isVisible(), false);
  assert.equal(await page.locator('.app-logo.dark-only').isVisible(), true);
  assert.equal(await page.evaluate(() => localStorage.getItem('ombrel-theme')), 'dark');
  await page.waitForFunction(() => document.querySelector('.doc-iframe').contentWindow.__got.length === 1);
  assert.deepEqual(await page.evaluate(() => document.querySelector('.doc-iframe').contentWindow.__got),
    [{ type: 'setTheme', dark: true }]);

  await page.reload();
  await page.waitForSelector('#treeContainer .tree-node');
  assert.equal(await bodyHas(page, 'dark-theme'), true);
  await page.click('#themeToggle');
  assert.equal(await page.evaluate(() => localStorage.getItem('ombrel-theme')), 'light');
  await page.reload();
  await page.waitForSelector('#treeContainer .tree-node');
  assert.equal(await bodyHas(page, 'dark-theme'), false);
});

test('read-only mode hides every editing control; edit mode needs the editor check too', async () => {
  const page = await openPage();
  assert.equal(await bodyHas(page, 'readonly-mode'), true);
  assert.equal(await page.evaluate(() => _isEditor), false);
  const visible = async () => ({
    editMode: await page.locator('#editModeBtn').isVisible(),
    importBtn: await page.locator('#importBtn').isVisible(),
    actions: await page.locator('#actionsMenu').isVisible(),
    newFolder: await page.locator('#newRootFolderBtn').isVisible(),
  });
  const rowButtons = async () => {
    await page.locator('.tree-node[data-path="01_Books"] > .tree-node-content').hover();
    return page.locator('.tree-node[data-path="01_Books"] > .tree-node-content .tree-row-btn').evaluateAll(
      (bs) => bs.filter((b) => b.offsetParent !== null).map((b) => b.title));
  };
  assert.deepEqual(await visible(), { editMode: false, importBtn: false, actions: false, newFolder: false });
  await page.evaluate(() => document.body.classList.add('edit-mode'));
  assert.deepEqual(await visible(), { editMode: false, importBtn: false, actions: false, newFolder: false },
    'read-only wins over edit mode');
  assert.deepEqual(await rowButtons(), []);
  await page.evaluate(() => document.body.classList.remove('edit-mode'));

  // As after an editor check that said yes: the header buttons appear, but
  // editing controls wait for Edit Mode.
  await page.evaluate(() => document.body.classList.remove('readonly-mode'));
  assert.deepEqual(await visible(), { editMode: true, importBtn: true, actions: false, newFolder: false });
  assert.deepEqual(await rowButtons(), []);
  await page.click('#editModeBtn');
  assert.equal(await bodyHas(page, 'edit-mode'), true);
  assert.match(await page.locator('#editModeBtn').getAttribute('class'), /active/);
  assert.deepEqual(await visible(), { editMode: true, importBtn: true, actions: true, newFolder: true });
  assert.deepEqual(await rowButtons(),
    ['Rename folder', 'Import files into this folder', 'New subfolder', 'Edit folder metadata…']);
  await page.click('#editModeBtn');
  assert.equal(await bodyHas(page, 'edit-mode'), false);
});

test('dialogs in a browser use the browser boxes', async () => {
  const page = await openPage();
  const seen = [];
  page.on('dialog', async (d) => {
    seen.push([d.type(), d.message()]);
    if (d.type() === 'confirm') await d.dismiss(); else await d.accept();
  });
  assert.equal(await page.evaluate(() => appConfirm('Delete it?')), false);
  assert.equal(await page.evaluate(() => appAlert('Done.')), undefined);
  assert.deepEqual(seen, [['confirm', 'Delete it?'], ['alert', 'Done.']]);
});

test('dialogs inside the shell use its native ask and message dialogs', async () => {
  const page = await openPage({ shell: true });
  assert.equal(await page.evaluate(() => [inDesktopShell, API_BASE].join(' ')), 'true http://127.0.0.1:8000');
  page.on('dialog', () => assert.fail('no browser dialog inside the shell'));
  assert.equal(await page.evaluate(() => appConfirm('Delete it?')), true);
  await page.evaluate(() => { window.__shellAskAnswer = false; });
  assert.equal(await page.evaluate(() => appConfirm('Really?')), false);
  await page.evaluate(() => appAlert('Saved.'));
  assert.deepEqual(policyViolations, [], 'every script of the page runs under the shell policy');
  assert.deepEqual(await page.evaluate(() => window.__shellCalls), [
    { call: 'ask', message: 'Delete it?', options: { title: 'Confirm', kind: 'warning' } },
    { call: 'ask', message: 'Really?', options: { title: 'Confirm', kind: 'warning' } },
    { call: 'message', message: 'Saved.', options: { title: 'Kestrane Ombrel' } },
  ]);
});

test('the prompt overlay answers text, empty text or null', async () => {
  const page = await openPage();
  const cases = [
    { name: 'OK keeps the default', act: async () => page.click('#promptOkBtn'), want: 'Gita' },
    { name: 'OK on an emptied field', act: async () => { await page.fill('#promptInput', ''); await page.click('#promptOkBtn'); }, want: '' },
    { name: 'Enter takes the typed text untrimmed', act: async () => { await page.fill('#promptInput', ' New name '); await page.press('#promptInput', 'Enter'); }, want: ' New name ' },
    { name: 'Cancel', act: async () => page.click('#promptCancelBtn'), want: null },
    { name: 'Escape', act: async () => page.press('#promptInput', 'Escape'), want: null },
  ];
  for (const c of cases) {
    await page.evaluate(() => { window.__answer = appPrompt('Name <b>it</b>:', 'Gita'); });
    await page.waitForSelector('#promptOverlay.open');
    assert.equal(await page.locator('#promptLabel').innerText(), 'Name <b>it</b>:', c.name);
    await page.waitForFunction(() => document.activeElement === document.getElementById('promptInput'));
    await c.act();
    assert.equal(await page.evaluate(() => window.__answer), c.want, c.name);
    assert.equal(await page.locator('#promptOverlay').isVisible(), false, c.name);
  }
  // A click beside the box does nothing.
  await page.evaluate(() => { window.__answer = appPrompt('Name:'); });
  await page.mouse.click(5, 5);
  assert.equal(await page.locator('#promptOverlay').isVisible(), true);
  assert.equal(await page.inputValue('#promptInput'), '');
  await page.click('#promptOkBtn');
  assert.equal(await page.evaluate(() => window.__answer), '');
});

test('under the window\'s policy a click beside the prompt box keeps the focus in it, so Escape still cancels', async () => {
  const page = await openPage({ shell: true });
  const box = await page.locator('#promptOverlay .prompt-box');
  const spots = [
    { name: 'the backdrop', at: async () => ({ x: 5, y: 5 }) },
    { name: 'the box beside its field', at: async () => { const b = await box.boundingBox(); return { x: b.x + 3, y: b.y + b.height - 3 }; } },
    { name: 'the label', at: async () => { const b = await page.locator('#promptLabel').boundingBox(); return { x: b.x + 2, y: b.y + b.height / 2 }; } },
  ];
  for (const spot of spots) {
    await page.evaluate(() => { window.__answer = 'pending'; appPrompt('Name:', 'Gita').then((v) => { window.__answer = v; }); });
    await page.waitForFunction(() => document.activeElement === document.getElementById('promptInput'));
    const { x, y } = await spot.at();
    await page.mouse.click(x, y);
    assert.equal(await page.locator('#promptOverlay').isVisible(), true, spot.name);
    assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), 'promptInput', spot.name);
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => window.__answer !== 'pending');
    assert.equal(await page.evaluate(() => window.__answer), null, spot.name);
    assert.equal(await page.locator('#promptOverlay').isVisible(), false, spot.name);
  }
  // Escape cancels with the focus on the box's own buttons too.
  await page.evaluate(() => { window.__answer = 'pending'; appPrompt('Name:', 'Gita').then((v) => { window.__answer = v; }); });
  await page.waitForFunction(() => document.activeElement === document.getElementById('promptInput'));
  await page.keyboard.press('Tab');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => window.__answer !== 'pending');
  assert.equal(await page.evaluate(() => window.__answer), null);
  assert.deepEqual(policyViolations, []);
});

test('the progress overlay shows its message', async () => {
  const page = await openPage();
  await page.evaluate(() => showProgress('Deleting 3 items…'));
  assert.equal(await page.locator('#progressOverlay').isVisible(), true);
  assert.equal(await page.locator('#progressMessage').innerText(), 'Deleting 3 items…');
  await page.evaluate(() => showProgress(''));
  assert.equal(await page.locator('#progressMessage').innerText(), 'Processing…');
  await page.evaluate(() => hideProgress());
  assert.equal(await page.locator('#progressOverlay').isVisible(), false);
});

test('the bottom panel closes and opens again at its height, by button and shortcut', async () => {
  const page = await openPage();
  assert.equal(await height(page, '#bottomPanelBody'), 320);
  await page.click('#togglePanelBtn');
  assert.equal(await page.evaluate(() => state.bottomPanelOpen), false);
  assert.match(await page.locator('#bottomPanel').getAttribute('class'), /collapsed/);
  assert.equal(await height(page, '#bottomPanelBody'), 0);
  assert.equal(await page.locator('.bottom-panel-header').isVisible(), true);
  await page.click('#togglePanelBtn');
  assert.equal(await height(page, '#bottomPanelBody'), 320);

  // Ctrl+Down toggles, except while typing in a text field.
  await page.locator('#treeContainer').click();
  await page.keyboard.press('Control+ArrowDown');
  assert.equal(await page.evaluate(() => state.bottomPanelOpen), false);
  await page.keyboard.press('Control+ArrowUp');
  assert.equal(await page.evaluate(() => state.bottomPanelOpen), true);
  await page.click('[data-bottom-tab="ai"]');
  await page.focus('#aiQuestion');
  await page.keyboard.press('Control+ArrowDown');
  assert.equal(await page.evaluate(() => state.bottomPanelOpen), true);

  // A panel closed while 0 px high opens at 200 px.
  await page.evaluate(() => { document.getElementById('bottomPanelBody').style.height = '0px'; toggleBottomPanel(); });
  await page.evaluate(() => expandBottomPanel());
  assert.equal(await height(page, '#bottomPanelBody'), 200);
  await page.evaluate(() => expandBottomPanel());
  assert.equal(await page.evaluate(() => state.bottomPanelOpen), true, 'expanding an open panel keeps it open');
});

test('the bottom tabs switch panes', async () => {
  const page = await openPage();
  assert.equal(await page.locator('#searchPane').isVisible(), true);
  assert.equal(await page.locator('#aiAssistPane').isVisible(), false);
  await page.click('[data-bottom-tab="ai"]');
  assert.equal(await page.evaluate(() => state.activeBottomTab), 'ai');
  assert.equal(await page.locator('#searchPane').isVisible(), false);
  assert.equal(await page.locator('#aiAssistPane').isVisible(), true);
  assert.match(await page.locator('[data-bottom-tab="ai"]').getAttribute('class'), /active/);
  await page.evaluate(() => switchBottomTab('search'));
  assert.equal(await page.locator('#searchPane').isVisible(), true);
  assert.equal(await page.locator('[data-bottom-tab="ai"]').getAttribute('class'), 'bottom-tab');
});

test('dragging the divider and the panel handle stops at their bounds', async () => {
  const page = await openPage();
  assert.equal(await width(page, '#leftPane'), 320);
  const drag = async (sel, toX, toY) => {
    const box = await page.locator(sel).boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(toX, toY, { steps: 4 });
    await page.mouse.up();
  };
  await drag('#divider', 900, 300);
  assert.equal(await width(page, '#leftPane'), 600);
  await drag('#divider', 20, 300);
  assert.equal(await width(page, '#leftPane'), 200);
  await drag('#divider', 400, 300);
  assert.equal(await width(page, '#leftPane'), 400);
  assert.equal(await bodyHas(page, 'resizing-col'), false, 'the drag marks are gone');

  await drag('#panelResizeHandle', 700, 5);
  assert.equal(await height(page, '#bottomPanelBody'), 800 * 0.6);
  await drag('#panelResizeHandle', 700, 795);
  assert.equal(await height(page, '#bottomPanelBody'), 60);
});

test('the Works tab hides the document view and the panel and loads its data once', async () => {
  const page = await openPage();
  await page.evaluate(() => { window.__worksLoads = 0; window._loadWorksTabData = () => { window.__worksLoads += 1; }; });
  assert.equal(await page.locator('#worksTabPane').isVisible(), false);
  await page.click('[data-top-tab="works"]');
  assert.equal(await page.locator('#worksTabPane').isVisible(), true);
  assert.equal(await page.locator('#docArea').isVisible(), false);
  assert.equal(await page.locator('#bottomPanel').isVisible(), false);
  await page.click('[data-top-tab="docview"]');
  assert.equal(await page.locator('#docArea').isVisible(), true);
  assert.equal(await page.locator('#bottomPanel').isVisible(), true);
  assert.equal(await page.locator('#worksTabPane').isVisible(), false);
  await page.click('[data-top-tab="works"]');
  assert.equal(await page.evaluate(() => window.__worksLoads), 1);
});

test('the find shortcut opens the find bar only over a document view', async () => {
  const page = await openPage();
  await page.evaluate(() => { window.__finds = []; window.openFindBar = (v) => window.__finds.push(v.className); });
  await page.locator('#treeContainer').click();
  await page.keyboard.press('Control+f');
  assert.deepEqual(await page.evaluate(() => window.__finds), []);
  await page.evaluate(() => {
    const view = document.createElement('div');
    view.className = 'doc-view';
    document.getElementById('docArea').replaceChildren(view);
  });
  await page.keyboard.press('Control+f');
  assert.deepEqual(await page.evaluate(() => window.__finds), ['doc-view']);
});

test('the page and its research forwarder are served from the root and from /static', async () => {
  for (const url of [h.SERVICE + '/', h.SERVICE + '/index.html', h.SERVICE + '/static/index.html']) {
    const page = await openPage({ url });
    assert.equal(await page.locator('.app-logo.light-only').evaluate((img) => img.naturalWidth), 204, url);
    assert.equal(await page.evaluate(() => typeof marked), 'object', url);
    await context.close();
    context = null;
  }
  for (const url of [h.SERVICE + '/research.html', h.SERVICE + '/static/research.html']) {
    const made = await h.newContext(browser);
    context = made.context;
    const page = await context.newPage();
    await page.goto(url);
    await page.waitForURL(/\/index\.html$/);
    await page.waitForSelector('#treeContainer .tree-node');
    await context.close();
    context = null;
  }
});

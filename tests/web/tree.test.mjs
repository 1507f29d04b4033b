// The library tree pane against the real service: lazy loading, display
// names, awkward folder paths, ticks and their cascade, reveal, breadcrumbs,
// reloads and their failure texts.

import { test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './support/harness.mjs';

const ODD = 'Odd "quoted" <b>folder</b> & co';

let browser;
let library;
let dbPath;
let backend = null;
let context = null;
let page;
let requests;

before(async () => {
  library = await h.makeDatabase(h.LIBRARY_SQL);
  browser = await h.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
});

beforeEach(async () => {
  dbPath = h.copyDatabase(library);
  backend = await h.startBackend(dbPath);
  const made = await h.newContext(browser, { ignore: h.MODULE_LOAD_REQUESTS });
  context = made.context;
  requests = made.requests;
  page = await context.newPage();
  await page.goto(made.pageUrl);
  await page.waitForSelector('#treeContainer .tree-node');
});

afterEach(async () => {
  if (context) await context.close();
  context = null;
  if (backend) await backend.stop();
  backend = null;
});

const childRequests = () => requests.filter((r) => r.startsWith('/api/tree/children'));
const childRequest = (path) => '/api/tree/children?path=' + encodeURIComponent(path);

function folder(path) {
  return page.locator(`.tree-node[data-path="${path.replace(/["\\]/g, '\\$&')}"]`);
}
function folderRow(path) {
  return folder(path).locator(':scope > .tree-node-content');
}
function docNode(id) {
  return page.locator(`.tree-node[data-docid="${id}"]`);
}
async function docId(title) {
  return JSON.parse(h.querySql(dbPath, `SELECT id FROM docs WHERE title = '${title.replace(/'/g, "''")}'`))[0].id;
}
// Labels of the nodes of a level (the top level by default).
async function levelLabels(path) {
  return (await h.levelRows(page, path)).map((r) => r.label);
}
async function openFolder(path) {
  await folderRow(path).locator('.tree-label').click();
  await waitLoaded(path);
}
async function waitLoaded(path) {
  await page.waitForFunction((p) => {
    const node = [...document.querySelectorAll('.tree-node[data-path]')].find((n) => n.dataset.path === p);
    const c = node && node.querySelector(':scope > .tree-node-children');
    return c && c.dataset.populated && !c.querySelector(':scope > .tree-loading');
  }, path);
}
const tickBox = (row) => row.locator(':scope > .tree-checkbox');
const boxState = (row) => tickBox(row).evaluate((b) => ({ checked: b.checked, indeterminate: b.indeterminate }));

test('the top level comes in one request with display names and tooltips', async () => {
  assert.deepEqual(requests, ['/api/settings/keys', '/api/tree']);
  assert.deepEqual(await levelLabels(), ['📁 Books', '📁 Notes', '📁 12-Notes', '📁 ' + ODD, '📄 x']);
  assert.equal(await folderRow('01_Books').locator('.tree-label').getAttribute('title'), '01_Books');
  const top = await docId('007_x');
  assert.equal(await docNode(top).locator('.tree-label').getAttribute('title'), '007_x.md');
  // Folders with children get an arrow; an empty folder does not.
  assert.equal(await folderRow('01_Books').locator('.tree-arrow').isVisible(), true);
  assert.equal(await folderRow('12-Notes').locator('.tree-arrow').isVisible(), false);
  assert.equal(await folder('12-Notes').locator(':scope > .tree-node-children').count(), 0);
});

test('opening a folder asks for its level once; closing keeps the loaded children', async () => {
  const label = folderRow('01_Books').locator('.tree-label');
  // Open, close and open again before the level has come: one request.
  await page.evaluate(() => { toggleNode('01_Books'); toggleNode('01_Books'); toggleNode('01_Books'); });
  await waitLoaded('01_Books');
  assert.deepEqual(childRequests(), [childRequest('01_Books')]);
  assert.deepEqual(await levelLabels('01_Books'), ['📁 Gita', '📄 Intro']);
  assert.equal(await folderRow('01_Books').locator('.tree-arrow').innerText(), '▼');

  await label.click();
  assert.equal(await folder('01_Books').locator(':scope > .tree-node-children').isVisible(), false);
  assert.equal(await folderRow('01_Books').locator('.tree-arrow').innerText(), '▶');
  assert.equal(await folder('01_Books/02_Gita').count(), 1, 'closed children stay in the page');
  await label.click();
  assert.equal(await folder('01_Books').locator(':scope > .tree-node-children').isVisible(), true);

  await openFolder('01_Books/02_Gita');
  assert.deepEqual(await levelLabels('01_Books/02_Gita'), ['📄 Ch1', '📄 Ch2', '📁 Deep']);
  assert.deepEqual(childRequests(), [childRequest('01_Books'), childRequest('01_Books/02_Gita')]);
});

test('a folder listed without children still opens from its label', async () => {
  await openFolder('12-Notes');
  assert.deepEqual(childRequests(), [childRequest('12-Notes')]);
  assert.equal(await folderRow('12-Notes').locator('.tree-arrow').isVisible(), true);
  assert.equal(await folderRow('12-Notes').locator('.tree-arrow').innerText(), '▼');
  assert.deepEqual(await levelLabels('12-Notes'), []);
});

test('a folder path holding quotes, < and & opens and is shown as text', async () => {
  const row = folderRow(ODD);
  assert.equal(await row.count(), 1);
  assert.equal(await row.locator('.tree-label').innerText(), '📁 ' + ODD);
  assert.equal(await row.locator('.tree-label b').count(), 0, 'no markup from the name');
  assert.equal(await row.locator('.tree-label').getAttribute('title'), ODD);
  await openFolder(ODD);
  assert.deepEqual(childRequests(), [childRequest(ODD)]);
  assert.deepEqual(await levelLabels(ODD), ['📄 <i>odd</i> "doc"']);
  assert.equal(await folder(ODD).locator('.tree-label i').count(), 0);

  // Ticking it cascades into its document; revealing it finds the node.
  await tickBox(row).check();
  const id = await docId('<i>odd</i> "doc"');
  assert.deepEqual(await page.evaluate(() => [[...state.checkedFolders], [...state.checkedDocs]]), [[ODD], [id]]);
  await page.evaluate(() => resetTree());
  await page.evaluate((p) => expandToFolder(p, true), ODD);
  assert.equal(await folder(ODD).locator(':scope > .tree-node-children').isVisible(), true);
  assert.match(await row.getAttribute('class'), /active-folder/);
});

test('ticking a closed folder ticks its children as they load; unticking one marks the folder partly ticked', async () => {
  await page.evaluate(() => document.body.classList.add('edit-mode'));
  const books = folderRow('01_Books');
  await tickBox(books).check();
  assert.deepEqual(await page.evaluate(() => [[...state.checkedFolders], [...state.checkedDocs]]), [['01_Books'], []],
    'nothing below is loaded yet');
  await openFolder('01_Books');
  const intro = await docId('0_Intro');
  assert.deepEqual(await page.evaluate(() => [...state.checkedFolders]), ['01_Books', '01_Books/02_Gita']);
  assert.deepEqual(await page.evaluate(() => [...state.checkedDocs]), [intro]);
  assert.equal(await tickBox(docNode(intro).locator('.tree-node-content')).isChecked(), true);
  assert.equal(await tickBox(folderRow('01_Books/02_Gita')).isChecked(), true);

  await openFolder('01_Books/02_Gita');
  const ch1 = await docId('03_Ch1');
  const ch2 = await docId('04_Ch2');
  assert.deepEqual(new Set(await page.evaluate(() => [...state.checkedDocs])), new Set([intro, ch1, ch2]));
  assert.deepEqual(await boxState(books), { checked: true, indeterminate: false });

  // Unticking one document leaves the folders ticked, partly.
  await tickBox(docNode(ch1).locator('.tree-node-content')).uncheck();
  assert.deepEqual(await boxState(books), { checked: true, indeterminate: true });
  assert.deepEqual(await boxState(folderRow('01_Books/02_Gita')), { checked: true, indeterminate: true });
  assert.ok(await page.evaluate(() => state.checkedFolders.has('01_Books')));

  // The partly-ticked state counts loaded documents in closed folders too.
  await folderRow('01_Books/02_Gita').locator('.tree-label').click();
  assert.deepEqual(await boxState(books), { checked: true, indeterminate: true });

  // Unticking the top folder clears everything loaded below it; ticking all
  // of a folder's documents never ticks the folder.
  await tickBox(books).uncheck();
  assert.deepEqual(await page.evaluate(() => [[...state.checkedFolders], [...state.checkedDocs]]), [[], []]);
  await tickBox(docNode(intro).locator('.tree-node-content')).check();
  assert.deepEqual(await boxState(books), { checked: false, indeterminate: true });
  assert.equal(await page.evaluate(() => state.checkedFolders.size), 0);
});

test('the Actions items follow the ticks', async () => {
  await page.evaluate(() => document.body.classList.add('edit-mode'));
  const enabled = () => page.evaluate(() =>
    ['actionDelete', 'actionCategorize', 'actionSortAI'].map((id) => !document.getElementById(id).disabled));
  assert.deepEqual(await enabled(), [false, false, false]);
  await tickBox(docNode(await docId('007_x')).locator('.tree-node-content')).check();
  assert.deepEqual(await enabled(), [true, true, false]);
  await tickBox(folderRow('12_Notes')).check();
  assert.deepEqual(await enabled(), [true, true, true]);
  await page.click('#resetTreeBtn');
  assert.deepEqual(await enabled(), [false, false, false]);
});

test('reset collapses and unticks everything without a request', async () => {
  await openFolder('01_Books');
  await tickBox(folderRow('12_Notes')).check();
  const before = requests.length;
  await page.click('#resetTreeBtn');
  assert.equal(requests.length, before);
  assert.deepEqual(await page.evaluate(() => [state.expandedNodes.size, state.checkedFolders.size, state.checkedDocs.size]),
    [0, 0, 0]);
  assert.equal(await folder('01_Books/02_Gita').count(), 0, 'the top level is drawn again, closed');
  assert.equal(await tickBox(folderRow('12_Notes')).isChecked(), false);
});

test('reloading the tree re-opens remembered folders, shallowest first', async () => {
  await openFolder('01_Books');
  await openFolder('01_Books/02_Gita');
  await openFolder('01_Books/02_Gita/01_Deep');
  // A folder added meanwhile appears after the reload.
  h.runSql(dbPath, "INSERT INTO folders (path, name, parent_path, sort_order) VALUES ('01_Books/05_New', '05_New', '01_Books', 50);");
  requests.length = 0;
  await page.click('#reloadTreeBtn');
  await page.waitForFunction(() => !document.getElementById('reloadTreeBtn').classList.contains('spinning'));
  assert.deepEqual(requests, ['/api/tree', childRequest('01_Books'), childRequest('01_Books/02_Gita'),
    childRequest('01_Books/02_Gita/01_Deep')]);
  assert.deepEqual(await levelLabels('01_Books'), ['📁 Gita', '📄 Intro', '📁 New']);
  assert.deepEqual(await levelLabels('01_Books/02_Gita/01_Deep'), ['📄 Deep doc']);
  assert.equal(await folder('01_Books/02_Gita/01_Deep').locator(':scope > .tree-node-children').isVisible(), true);
});

test('a folder remembered open inside a closed one is loaded when its parent opens', async () => {
  await openFolder('01_Books');
  await openFolder('01_Books/02_Gita');
  await folderRow('01_Books').locator('.tree-label').click();
  await page.click('#reloadTreeBtn');
  await page.waitForFunction(() => !document.getElementById('reloadTreeBtn').classList.contains('spinning'));
  assert.equal(await folder('01_Books/02_Gita').count(), 0);
  requests.length = 0;
  await openFolder('01_Books');
  await waitLoaded('01_Books/02_Gita');
  assert.deepEqual(requests, [childRequest('01_Books'), childRequest('01_Books/02_Gita')]);
  assert.equal(await folderRow('01_Books/02_Gita').locator('.tree-arrow').innerText(), '▼');
  assert.deepEqual(await levelLabels('01_Books/02_Gita'), ['📄 Ch1', '📄 Ch2', '📁 Deep']);
});

test('reloading one level keeps its open subfolders open; a renamed folder comes back closed', async () => {
  await openFolder('01_Books');
  await openFolder('01_Books/02_Gita');
  requests.length = 0;
  await page.evaluate(() => refreshParentChildren('01_Books'));
  assert.deepEqual(requests, [childRequest('01_Books'), childRequest('01_Books/02_Gita')]);
  assert.deepEqual(await levelLabels('01_Books/02_Gita'), ['📄 Ch1', '📄 Ch2', '📁 Deep']);

  h.runSql(dbPath, `
    UPDATE folders SET path = '01_Books/02_Song', name = '02_Song' WHERE path = '01_Books/02_Gita';
    UPDATE folders SET parent_path = '01_Books/02_Song' WHERE parent_path = '01_Books/02_Gita';
    UPDATE docs SET folder_path = '01_Books/02_Song' WHERE folder_path = '01_Books/02_Gita';`);
  requests.length = 0;
  await page.evaluate(() => refreshParentChildren('01_Books'));
  assert.deepEqual(requests, [childRequest('01_Books')]);
  assert.deepEqual(await levelLabels('01_Books'), ['📁 Song', '📄 Intro']);
  assert.equal(await folder('01_Books/02_Song').locator(':scope > .tree-node-children').isVisible(), false);
  assert.equal(await page.locator('#treeContainer .tree-load-failed').count(), 0);

  // A folder that is not in the page falls back to reloading the whole tree.
  requests.length = 0;
  await page.evaluate(() => refreshParentChildren('no/such/folder'));
  assert.equal(requests[0], '/api/tree');
});

// The nodes of a folder's level as the page shows them, and the same level
// as the service lists it now.
async function shownLevel(path) {
  return (await h.levelRows(page, path)).map(({ key, label, tooltip }) => ({ key, label, tooltip }));
}
async function listedLevel(path) {
  const res = await fetch(h.SERVICE + '/api/tree/children?path=' + encodeURIComponent(path));
  return (await res.json()).items.map((i) => i.type === 'doc'
    ? { key: 'doc ' + i.id, label: '📄 ' + i.title.replace(/^[0-9]+_/, ''), tooltip: i.rel_path }
    : { key: 'folder ' + i.path, label: '📁 ' + i.name.replace(/^[0-9]+_/, ''), tooltip: i.path });
}

test('a level reload shows the new listing and keeps the document rows that still fit it', async () => {
  h.runSql(dbPath, `INSERT INTO docs (folder_path, title, body, rel_path, sort_order) VALUES
    ('12_Notes', '1_A', 'a', '12_Notes/a.md', 1), ('12_Notes', '2_B', 'b', '12_Notes/b.md', 2),
    ('12_Notes', '3_C', 'c', '12_Notes/c.md', 3), ('12_Notes', '4_D', 'd', '12_Notes/d.md', 4);`);
  await openFolder('12_Notes');
  await tickBox(folderRow('12_Notes')).check();
  // Each change, then the titles whose rows are the same elements after the reload.
  const cases = [
    ['a title in the middle changes', `UPDATE docs SET title = '3_Sea' WHERE title = '3_C'`,
      ['A', 'B', 'Sea', 'D', 'Note one']],
    ['a document in the middle goes', `DELETE FROM docs WHERE title = '2_B'`, ['A', 'Sea', 'D', 'Note one']],
    ['a document comes first', `INSERT INTO docs (folder_path, title, body, rel_path, sort_order)
      VALUES ('12_Notes', '0_Zero', 'z', '12_Notes/zero.md', 0)`, ['A', 'Sea', 'D', 'Note one']],
    ['two documents change places', `UPDATE docs SET sort_order = 5 - sort_order WHERE title IN ('1_A', '4_D')`,
      ['Zero', 'Note one']],
    ['a tooltip changes', `UPDATE docs SET rel_path = '12_Notes/moved.md' WHERE title = 'Note one'`,
      ['Zero', 'D', 'Sea', 'A', 'Note one']],
    ['a folder comes between documents', `INSERT INTO folders (path, name, parent_path, sort_order)
      VALUES ('12_Notes/05_Sub', '05_Sub', '12_Notes', 2)`, ['Zero', 'D', 'Sea', 'A', 'Note one']],
    ['every document goes', `DELETE FROM docs WHERE folder_path = '12_Notes'`, []],
  ];
  // The focus is on the row of 'Note one', which every change but the last keeps.
  const focusedLabel = () => page.evaluate(() => {
    const el = document.activeElement;
    return el && el.classList.contains('tree-label') ? el.textContent : null;
  });
  for (const [what, sql, kept] of cases) {
    await page.evaluate(() => findFolderNode('12_Notes').querySelectorAll('.tree-node').forEach((n) => { n.kept = true; }));
    await page.evaluate(() => [...findFolderNode('12_Notes').querySelectorAll('.tree-label')]
      .find((l) => l.textContent === '📄 Note one').focus());
    h.runSql(dbPath, sql);
    await page.evaluate(() => refreshParentChildren('12_Notes'));
    assert.deepEqual(await shownLevel('12_Notes'), await listedLevel('12_Notes'), what);
    const after = await h.levelRows(page, '12_Notes');
    assert.deepEqual(after.filter((n) => n.kept).map((n) => n.label.slice(3)), kept, what + ': rows kept');
    assert.ok(after.every((n) => n.ticked), what + ': the ticked folder ticks every row');
    assert.equal(await focusedLabel(), kept.includes('Note one') ? '📄 Note one' : null, what + ': the focus');
  }
});

test('a level reload drops a reply overtaken by a later one, and shows a failure in place', async () => {
  await openFolder('01_Books');
  await openFolder('01_Books/02_Gita');
  // The first reload's reply is held and answered late with the listing of before the change.
  let held = null;
  const gita = (url) => url.pathname === '/api/tree/children' && url.searchParams.get('path') === '01_Books/02_Gita';
  await page.route(gita, async (route) => {
    if (held) return route.continue();
    const stale = await route.fetch();
    held = () => route.fulfill({ response: stale });
  });
  const first = page.evaluate(() => refreshParentChildren('01_Books/02_Gita'));
  await h.until(() => held !== null, 10000, 'the held listing');
  h.runSql(dbPath, `UPDATE docs SET title = '03_Verse' WHERE title = '03_Ch1'`);
  await page.evaluate(() => refreshParentChildren('01_Books/02_Gita'));
  assert.deepEqual(await levelLabels('01_Books/02_Gita'), ['📄 Verse', '📄 Ch2', '📁 Deep']);
  held();
  await first;
  assert.deepEqual(await levelLabels('01_Books/02_Gita'), ['📄 Verse', '📄 Ch2', '📁 Deep']);
  assert.deepEqual(await page.evaluate(() => state.folderMap.get('01_Books/02_Gita').docs.map((d) => d.title)),
    ['03_Verse', '04_Ch2'], 'the folder keeps the later listing');
  await page.unroute(gita);

  await backend.stop();
  backend = null;
  await page.evaluate(() => refreshParentChildren('01_Books/02_Gita'));
  assert.deepEqual(await folder('01_Books/02_Gita').locator(':scope > .tree-node-children').innerText(), 'Failed to load');
});

test('reveal and breadcrumbs open the ancestors and mark the row', async () => {
  const crumb = await page.evaluate(() => {
    const el = buildBreadcrumb('01_Books/02_Gita/03_Ch1.rtf');
    el.id = 'testCrumb';
    document.getElementById('docArea').appendChild(el);
    return el.textContent;
  });
  assert.equal(crumb, 'Books » Gita » Ch1.rtf');
  assert.equal(await page.locator('#testCrumb').innerText(), 'Books » Gita » Ch1.rtf');
  assert.equal(await page.locator('#testCrumb a').count(), 2, 'the file name is plain text without a record');
  await page.locator('#testCrumb a', { hasText: 'Gita' }).click();
  await page.waitForFunction(() => state.expandedNodes.has('01_Books/02_Gita'));
  await page.waitForSelector('.tree-node[data-path="01_Books/02_Gita"] > .tree-node-content.active-folder');
  assert.deepEqual(await page.evaluate(() => [...state.expandedNodes]), ['01_Books', '01_Books/02_Gita']);
  assert.equal(await folderRow('01_Books').getAttribute('class'), 'tree-node-content', 'only the target flashes');

  // With a document record the last segment reveals and marks the document.
  const deep = await docId('Deep doc');
  await page.evaluate((id) => {
    const el = buildBreadcrumb('01_Books/02_Gita/01_Deep/deep.md',
      { id, folder_path: '01_Books/02_Gita/01_Deep' });
    el.id = 'docCrumb';
    document.getElementById('docArea').appendChild(el);
  }, deep);
  await page.locator('#docCrumb a', { hasText: 'deep.md' }).click();
  await page.waitForSelector(`.tree-node[data-docid="${deep}"] > .tree-node-content.active-doc`);
  assert.equal(await page.locator('.active-doc').count(), 1);

  // A top-level document is marked without opening anything.
  const top = await docId('007_x');
  const opened = await page.evaluate(() => state.expandedNodes.size);
  await page.evaluate((id) => highlightDocInTree({ id, folder_path: '' }), top);
  assert.equal(await page.locator('.active-doc').count(), 1);
  assert.match(await docNode(top).locator('.tree-node-content').getAttribute('class'), /active-doc/);
  assert.equal(await page.evaluate(() => state.expandedNodes.size), opened);
});

test('load failures show their texts and a failed level is not asked again', async () => {
  await backend.stop();
  backend = null;
  await folderRow('01_Books').locator('.tree-label').click();
  await page.waitForSelector('.tree-node[data-path="01_Books"] .tree-load-failed');
  assert.equal(await folder('01_Books').locator('.tree-load-failed').innerText(), 'Failed to load');
  const asked = childRequests().length;
  await folderRow('01_Books').locator('.tree-label').click();
  await folderRow('01_Books').locator('.tree-label').click();
  assert.equal(childRequests().length, asked, 'no retry until the level is reloaded');

  await page.click('#reloadTreeBtn');
  await page.waitForFunction(() => document.getElementById('treeContainer').textContent ===
    'Failed to load. Click reload to retry.');
  assert.equal(await page.locator('#reloadTreeBtn.spinning').count(), 0);
  assert.ok(await page.evaluate(() => state.expandedNodes.has('01_Books')), 'the sets stay');

  // Once the service is back the reload brings the remembered folder back open.
  backend = await h.startBackend(dbPath);
  await page.click('#reloadTreeBtn');
  await page.waitForSelector('.tree-node[data-path="01_Books"] > .tree-node-children.expanded .tree-node');
  assert.deepEqual(await levelLabels('01_Books'), ['📁 Gita', '📄 Intro']);
});

test('a tree request still unanswered after 8 s ends as a failed load', async () => {
  // A paused clock: only fastForward moves the page's time, however slow the machine.
  await h.stopClock(page, new Date('2026-03-01T08:00:00Z'));
  // Hold the listing on its way to the service, as a slow service would.
  const held = [];
  await page.route('**/api/tree', (route) => { held.push(route); });
  await page.click('#reloadTreeBtn');
  await h.until(() => held.length === 1, 10000, 'the held tree request');
  await page.clock.fastForward(7900);
  assert.equal(await page.locator('#treeContainer').innerText(), 'Loading tree…');
  await page.clock.fastForward(200);
  await page.waitForFunction(() => document.getElementById('treeContainer').textContent ===
    'Failed to load. Click reload to retry.');
  assert.equal(await page.locator('#reloadTreeBtn.spinning').count(), 0);
  await held[0].continue().catch(() => {});
});

test('text helpers', async () => {
  const results = await page.evaluate(() => ({
    strip: ['0_Intro', '12_Notes', '007_x', '12-Notes', 'Gita_2', '03_Gita', '_x', '1_2_x', ''].map(stripPrefix),
    html: escapeHtml(`<a href="x">Tom & 'Jerry'</a>`),
    regex: escapeRegex('a.b*c+d?e^f$g{h}i(j)k[l]m\\n|o/p-q'),
    literal: new RegExp(escapeRegex('(1+1)*[x]? $5|.')).test('sum (1+1)*[x]? $5|. ok'),
  }));
  assert.deepEqual(results.strip, ['Intro', 'Notes', 'x', '12-Notes', 'Gita_2', 'Gita', '_x', '2_x', '']);
  assert.equal(results.html, '&lt;a href=&quot;x&quot;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;');
  assert.equal(results.regex, 'a\\.b\\*c\\+d\\?e\\^f\\$g\\{h\\}i\\(j\\)k\\[l\\]m\\\\n\\|o/p-q');
  assert.equal(results.literal, true);
});

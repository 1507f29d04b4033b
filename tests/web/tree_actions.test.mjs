// The tree's editing actions against the real service: new folders, inline
// renames, drags (reorder, move, across levels, refused drops), the
// selection move, deleting and categorising ticked items, and the order
// dialog. Routes the service does not serve here (document deletes, a
// working language model) are answered by the test.

import { test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './support/harness.mjs';

let browser;
let library;
let dbPath;
let backend = null;
let context = null;
let page;
let sent;      // [{method, path, body}] of every request to the service's /api/
let answered;  // the entries of `sent` whose reply has come or whose request failed
let dialogs;   // messages of confirm and alert dialogs, in order
let confirmAnswer;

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
  const made = await h.newContext(browser);
  context = made.context;
  page = await context.newPage();
  sent = [];
  answered = new Set();
  dialogs = [];
  confirmAnswer = true;
  const entries = new Map();
  const done = (req) => { if (entries.has(req)) answered.add(entries.get(req)); };
  page.on('requestfinished', done);
  page.on('requestfailed', done);
  page.on('request', (req) => {
    const url = new URL(req.url());
    if (!url.pathname.startsWith('/api/')) return;
    let body = null;
    try { body = req.postData() ? JSON.parse(req.postData()) : null; } catch (e) { body = req.postData(); }
    const entry = { method: req.method(), path: decodeURIComponent(url.pathname + url.search), body };
    entries.set(req, entry);
    sent.push(entry);
  });
  page.on('dialog', async (d) => {
    dialogs.push(d.message());
    if (d.type() === 'confirm' && !confirmAnswer) await d.dismiss();
    else await d.accept();
  });
  // An editor: the header's edit button is offered.
  await page.route('**/api/settings/keys', (route) =>
    route.fulfill({ status: 200, contentType: 'application/json', body: '{"is_editor": true}' }));
  await page.goto(made.pageUrl);
  await page.waitForSelector('#treeContainer .tree-node');
  // Each dragstart and dragend that reaches the document, after the tree's
  // own handlers: [type, whether the page refused it].
  await page.evaluate(() => {
    window.__drags = [];
    for (const type of ['dragstart', 'dragend']) {
      document.addEventListener(type, (e) => window.__drags.push([type, e.defaultPrevented]));
    }
  });
  await page.click('#editModeBtn');
});

afterEach(async () => {
  if (context) await context.close();
  context = null;
  if (backend) await backend.stop();
  backend = null;
});

// ---- Helpers ----

const sql = (q) => JSON.parse(h.querySql(dbPath, q) || '[]');
const writes = () => sent.filter((r) => r.method !== 'GET');
const writesTo = (path) => writes().filter((r) => r.path === path);

function folder(path) {
  return page.locator(`.tree-node[data-path="${path.replace(/["\\]/g, '\\$&')}"]`);
}
function folderRow(path) {
  return folder(path).locator(':scope > .tree-node-content');
}
function docRow(id) {
  return page.locator(`.tree-node[data-docid="${id}"] > .tree-node-content`);
}
async function docId(title) {
  return sql(`SELECT id FROM docs WHERE title = '${title.replace(/'/g, "''")}'`)[0].id;
}
async function waitLoaded(path) {
  await page.waitForFunction((p) => {
    const node = [...document.querySelectorAll('.tree-node[data-path]')].find((n) => n.dataset.path === p);
    const c = node && node.querySelector(':scope > .tree-node-children');
    return c && c.dataset.populated && !c.querySelector(':scope > .tree-loading');
  }, path);
}
async function openFolder(path) {
  await folderRow(path).locator('.tree-label').click();
  await waitLoaded(path);
}
async function levelLabels(path) {
  return (await h.levelRows(page, path)).map((r) => r.label);
}
async function rowButton(row, text) {
  await row.hover();
  await row.locator('.tree-row-btn', { hasText: text }).first().click();
}
const tickBox = (row) => row.locator(':scope > .tree-checkbox');

// Drags `source` onto `target` at a height within the target row: "top",
// "middle" or "bottom". Resolves once the page has handled the gesture:
// with 'ended' when the drag ended (its drop handled before that), with
// 'refused' when the page refused the drag as it began.
async function drag(source, target, where) {
  const box = await target.boundingBox();
  const y = where === 'top' ? 2 : where === 'bottom' ? box.height - 2 : box.height / 2;
  const before = await page.evaluate(() => window.__drags.length);
  await source.dragTo(target, { targetPosition: { x: 40, y } });
  const outcome = await page.waitForFunction((n) => {
    const seen = window.__drags.slice(n);
    if (seen.some(([type]) => type === 'dragend')) return 'ended';
    if (seen.some(([type, refused]) => type === 'dragstart' && refused)) return 'refused';
    return null;
  }, before);
  return outcome.jsonValue();
}

// The `n`-th write (counted from 1) to `path`, once the page has sent it.
async function nthWrite(path, n = 1) {
  await h.until(() => writesTo(path).length >= n, 60000, `write ${n} to ${path}`);
  return writesTo(path)[n - 1];
}

// Resolves once the level `path` has been reloaded after the request
// `entry` of `sent`: its listing, asked after that request, answered and
// drawn.
async function levelReloadedAfter(entry, path) {
  await h.until(() => sent.slice(sent.indexOf(entry) + 1)
    .some((r) => r.method === 'GET' && r.path === '/api/tree/children?path=' + path && answered.has(r)),
  60000, 'the reload of ' + path);
  await waitLoaded(path);
}

// Resolves once the whole tree has been reloaded after the request `entry`
// of `sent`: a GET /api/tree sent after it has been answered and the page
// has drawn it (the reload button, busy from before that request until the
// tree is drawn, is idle again).
async function treeReloadedAfter(entry) {
  await h.until(() => sent.slice(sent.indexOf(entry) + 1)
    .some((r) => r.method === 'GET' && r.path === '/api/tree' && answered.has(r)), 60000, 'the tree reload');
  await page.waitForFunction(() => !document.getElementById('reloadTreeBtn').classList.contains('spinning'));
}

// Asserts that `get()` comes to deep-equal `want` (the page's requests and
// reloads finish in their own time); the minute only catches a hang.
async function eventually(get, want, what) {
  const deadline = Date.now() + 60000;
  for (;;) {
    try {
      assert.deepEqual(await get(), want, what);
      return;
    } catch (e) {
      if (Date.now() > deadline) throw e;
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function actions(item) {
  await page.click('#actionsBtn');
  await page.click('#' + item);
}

// ---- Creating ----

test('"New folder at root" creates a top-level folder and 📁+ a subfolder; a refusal shows its text', async () => {
  await page.click('#newRootFolderBtn');
  await page.fill('#promptInput', '  Fresh  ');
  await page.click('#promptOkBtn');
  await treeReloadedAfter(await nthWrite('/api/folder', 1));
  assert.deepEqual(writesTo('/api/folder'), [{ method: 'POST', path: '/api/folder', body: { name: 'Fresh', parent_path: null } }]);
  assert.ok((await levelLabels()).includes('📁 Fresh'), 'the new folder among the top-level labels');
  assert.deepEqual(sql("SELECT parent_path FROM folders WHERE path = 'Fresh'"), [{ parent_path: null }]);

  await rowButton(folderRow('12_Notes'), '📁+');
  assert.equal(await page.locator('#promptLabel').innerText(), 'New folder name:');
  await page.fill('#promptInput', 'Sub');
  await page.click('#promptOkBtn');
  await levelReloadedAfter(await nthWrite('/api/folder', 2), '12_Notes');
  assert.deepEqual(writesTo('/api/folder').map((r) => r.body), [{ name: 'Fresh', parent_path: null }, { name: 'Sub', parent_path: '12_Notes' }]);
  assert.ok((await levelLabels('12_Notes')).includes('📁 Sub'), 'the new subfolder in its level');
  assert.deepEqual(sql("SELECT parent_path FROM folders WHERE path = '12_Notes/Sub'"), [{ parent_path: '12_Notes' }]);

  // Cancel and a blank name send nothing; a name in use is refused.
  await page.click('#newRootFolderBtn');
  await page.click('#promptCancelBtn');
  await page.click('#newRootFolderBtn');
  await page.fill('#promptInput', '   ');
  await page.click('#promptOkBtn');
  assert.equal(writesTo('/api/folder').length, 2);
  await page.click('#newRootFolderBtn');
  await page.fill('#promptInput', 'Fresh');
  await page.click('#promptOkBtn');
  await h.until(() => dialogs.length === 1, 10000, 'the refusal');
  assert.deepEqual(dialogs, ['Error creating folder: A folder with that name already exists here']);
  assert.deepEqual(writesTo('/api/folder').map((r) => r.body.name), ['Fresh', 'Sub', 'Fresh']);
});

// ---- Renaming ----

test('inline rename shows the name without its prefix, Enter sends once, Escape and no change send nothing', async () => {
  const row = folderRow('12_Notes');
  await rowButton(row, '✎');
  const input = row.locator('.tree-rename-input');
  assert.equal(await input.inputValue(), 'Notes');
  assert.equal(await input.evaluate((i) => i.selectionStart === 0 && i.selectionEnd === i.value.length), true);
  await input.fill('Preface');
  await input.press('Enter');
  await treeReloadedAfter(await nthWrite('/api/folder'));
  assert.deepEqual(writesTo('/api/folder'), [{ method: 'PUT', path: '/api/folder', body: { path: '12_Notes', new_name: 'Preface' } }]);
  assert.equal(await folderRow('Preface').locator('.tree-label').innerText(), '📁 Preface');

  // Escape restores the label; the later loss of focus sends nothing.
  const other = folderRow('12-Notes');
  await rowButton(other, '✎');
  await other.locator('.tree-rename-input').fill('Changed');
  await other.locator('.tree-rename-input').press('Escape');
  assert.equal(await other.locator('.tree-label').innerText(), '📁 12-Notes');
  await page.click('#treeContainer', { position: { x: 5, y: 5 } });
  // Leaving the field with the name unchanged sends nothing either.
  await rowButton(other, '✎');
  await page.locator('.tree-title').click();
  assert.equal(await other.locator('.tree-label').innerText(), '📁 12-Notes');
  assert.equal(writesTo('/api/folder').length, 1);
});

test('a document renamed inline keeps its body and shows the new title at once', async () => {
  const id = await docId('007_x');
  await page.route(`**/api/doc/${id}`, async (route) => {
    if (route.request().method() === 'PUT') {
      const body = JSON.parse(route.request().postData());
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ id, title: body.title }) });
    } else {
      await route.fallback();
    }
  });
  await rowButton(docRow(id), '✎');
  assert.equal(await docRow(id).locator('.tree-rename-input').inputValue(), 'x');
  await docRow(id).locator('.tree-rename-input').fill('02_Renamed');
  await docRow(id).locator('.tree-rename-input').press('Enter');
  await h.until(() => writes().length === 1, 10000, 'the PUT');
  await eventually(async () => writes()[0], { method: 'PUT', path: `/api/doc/${id}`, body: { title: '02_Renamed', body: 'Top level.' } });
  await h.until(async () => (await docRow(id).locator('.tree-label').innerText()) === '📄 Renamed', 10000, 'the label');
});

// ---- Dragging ----

test('a folder dropped above another at its level is reordered before it', async () => {
  await drag(folderRow('12-Notes'), folderRow('01_Books'), 'top');
  await treeReloadedAfter(await nthWrite('/api/reorder'));
  assert.deepEqual(writes().map((r) => r.body), [{ item_type: 'folder', item_id: '12-Notes', before_id: '01_Books' }]);
  assert.deepEqual((await levelLabels()).slice(0, 2), ['📁 12-Notes', '📁 Books']);
});

test('a document dropped below the last document of its folder is placed before the next row', async () => {
  await openFolder('01_Books');
  await openFolder('01_Books/02_Gita');
  const ch1 = await docId('03_Ch1');
  const ch2 = await docId('04_Ch2');
  await drag(docRow(ch1), docRow(ch2), 'bottom');
  await levelReloadedAfter(await nthWrite('/api/reorder'), '01_Books/02_Gita');
  // The next row is a folder: the document goes last among the documents.
  assert.deepEqual(writes().map((r) => r.body), [{ item_type: 'doc', item_id: String(ch1), before_id: '01_Books/02_Gita/01_Deep' }]);
  // Folders and documents are numbered apart: it lands after Ch2, and Deep
  // (number 30) still follows both.
  assert.deepEqual(await levelLabels('01_Books/02_Gita'), ['📄 Ch2', '📄 Ch1', '📁 Deep']);
});

test('in a folder of many documents, a drop below a row is placed before the row after it', async () => {
  h.runSql(dbPath, `INSERT INTO folders (path, name, parent_path, sort_order) VALUES ('20_Many', '20_Many', NULL, 200);
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150)
    INSERT INTO docs (folder_path, title, body, rel_path, sort_order)
      SELECT '20_Many', printf('%03d_Row %d', i, i), 'Row.', printf('20_Many/%03d.md', i), i FROM n;`);
  await page.evaluate(() => refreshTree());
  await openFolder('20_Many');
  const id = (n) => docId(`${String(n).padStart(3, '0')}_Row ${n}`);
  // Row 100 ends the first hundred rows, which the page draws as one block;
  // row 150 is the folder's last. The row dragged is the one just above, so
  // both are in view together.
  for (const [below, next] of [[100, 101], [150, null]]) {
    const n = writes().length;
    await docRow(await id(below)).scrollIntoViewIfNeeded();
    await drag(docRow(await id(below - 1)), docRow(await id(below)), 'bottom');
    await levelReloadedAfter(await nthWrite('/api/reorder', n + 1), '20_Many');
    assert.deepEqual(writes()[n].body, { item_type: 'doc', item_id: String(await id(below - 1)),
      before_id: next == null ? null : String(await id(next)) }, 'below row ' + below);
  }
});

test('a drop into a folder moves the item; onto itself or into its own subfolder nothing is sent', async () => {
  const top = await docId('007_x');
  await drag(docRow(top), folderRow('12_Notes'), 'middle');
  // The top level is reloaded, then the folder it went into.
  await levelReloadedAfter(await nthWrite('/api/move'), '12_Notes');
  assert.deepEqual(writes().map((r) => r.body), [{ item_type: 'doc', item_id: String(top), target_folder_path: '12_Notes' }]);
  assert.deepEqual(sql(`SELECT folder_path FROM docs WHERE id = ${top}`), [{ folder_path: '12_Notes' }]);
  assert.ok((await levelLabels('12_Notes')).includes('📄 x'), 'the document in its new level');

  // These drops end the drag having sent nothing.
  await openFolder('01_Books');
  assert.equal(await drag(folderRow('01_Books'), folderRow('01_Books'), 'middle'), 'ended');
  assert.equal(await drag(folderRow('01_Books'), folderRow('01_Books/02_Gita'), 'middle'), 'ended');
  assert.equal(writesTo('/api/move').length, 1);
  // Outside edit mode a row cannot be dragged at all.
  await page.click('#editModeBtn');
  assert.equal(await drag(folderRow('12-Notes'), folderRow('12_Notes'), 'middle'), 'refused');
  assert.equal(writes().length, 1);
});

test('a document dropped on the upper half of a row in another folder moves there and stands before it', async () => {
  await openFolder('01_Books');
  await openFolder('12_Notes');
  const note = await docId('Note one');
  const intro = await docId('0_Intro');
  await drag(docRow(note), docRow(intro), 'top');
  await treeReloadedAfter(await nthWrite('/api/reorder'));
  assert.deepEqual(writes().map((r) => [r.path, r.body]), [
    ['/api/move', { item_type: 'doc', item_id: String(note), target_folder_path: '01_Books' }],
    ['/api/reorder', { item_type: 'doc', item_id: String(note), before_id: String(intro) }],
  ]);
  assert.deepEqual(await levelLabels('01_Books'), ['📁 Gita', '📄 Note one', '📄 Intro']);
});

test('a dragged selection moves once per top item after one confirmation, then everything is unticked', async () => {
  await openFolder('12_Notes');  // its document is ticked with it
  await tickBox(folderRow('12_Notes')).check();
  const top = await docId('007_x');
  await tickBox(docRow(top)).check();
  await drag(docRow(top), folderRow('01_Books'), 'middle');
  await treeReloadedAfter(await nthWrite('/api/move', 2));
  assert.deepEqual(dialogs, ['Move 1 folder (and all contents) and 1 document into “Books”?']);
  assert.deepEqual(writes().map((r) => r.body), [
    { item_type: 'folder', item_id: '12_Notes', target_folder_path: '01_Books' },
    { item_type: 'doc', item_id: String(top), target_folder_path: '01_Books' },
  ]);
  assert.deepEqual(await page.evaluate(() => [state.checkedFolders.size, state.checkedDocs.size]), [0, 0]);
  assert.deepEqual(sql("SELECT path FROM folders WHERE path = '01_Books/12_Notes'"), [{ path: '01_Books/12_Notes' }]);

  // A refused confirmation sends nothing: the drop's handler asks and
  // returns before the drag ends.
  confirmAnswer = false;
  await tickBox(folderRow('12-Notes')).check();
  await tickBox(folderRow('Odd "quoted" <b>folder</b> & co')).check();
  assert.equal(await drag(folderRow('12-Notes'), folderRow('01_Books'), 'middle'), 'ended');
  assert.deepEqual(dialogs.slice(1), ['Move 2 folders (and all contents) into “Books”?']);
  assert.equal(writes().length, 2);
});

// ---- Deleting ----

test('deleting ticked items ignores a 404 of what went with its folder and shows a clean-up failure', async () => {
  await openFolder('01_Books');
  await openFolder('01_Books/02_Gita');
  await tickBox(folderRow('01_Books/02_Gita')).check();
  const ch1 = await docId('03_Ch1');
  const ch2 = await docId('04_Ch2');
  await page.route('**/api/doc/*', (route) => route.request().method() === 'DELETE'
    ? route.fulfill({ status: 404, contentType: 'application/json', body: '{"detail": "Document not found"}' })
    : route.fallback());
  await page.route('**/api/folder', async (route) => {
    const response = await route.fetch();
    const body = await response.json();
    if (body.ok) body.cleanup_error = 'POST /qdrant/delete failed: HTTP 500';
    await route.fulfill({ response, body: JSON.stringify(body) });
  });
  await actions('actionDelete');
  // The clean-up message comes once the levels have been reloaded.
  await h.until(() => dialogs.length === 2, 60000, 'the clean-up message');
  assert.deepEqual(dialogs, [
    'Delete 2 folder(s) and 2 document(s)? This cannot be undone.',
    'Deleted, but clean-up failed: POST /qdrant/delete failed: HTTP 500',
  ]);
  assert.deepEqual(writes().map((r) => r.method + ' ' + r.path), [
    'DELETE /api/folder', 'DELETE /api/folder', `DELETE /api/doc/${ch1}`, `DELETE /api/doc/${ch2}`,
  ]);
  assert.deepEqual(sql("SELECT COUNT(*) AS n FROM folders WHERE path LIKE '01_Books/02_Gita%'"), [{ n: 0 }]);
  assert.deepEqual(await levelLabels('01_Books'), ['📄 Intro']);
  assert.deepEqual(await page.evaluate(() => [state.checkedFolders.size, state.checkedDocs.size]), [0, 0]);
});

test('a refused delete ends the loop with its text; nothing ticked shows a message', async () => {
  await page.evaluate(() => deleteSelectedItems());
  await eventually(async () => dialogs, ['No items selected.']);
  await tickBox(folderRow('12_Notes')).check();
  await tickBox(folderRow('12-Notes')).check();
  await page.route('**/api/folder', (route) =>
    route.fulfill({ status: 500, contentType: 'application/json', body: '{"detail": "disk full"}' }));
  await actions('actionDelete');
  await h.until(() => dialogs.length === 3, 60000, 'the refusal');
  assert.deepEqual(dialogs.slice(1), ['Delete 2 folder(s)? This cannot be undone.', 'Error deleting items: disk full']);
  assert.equal(writesTo('/api/folder').length, 1);
});

// ---- Categorising ----

test('categorise sends the chosen category, Remove sends null, a refusal shows its text', async () => {
  await tickBox(folderRow('12_Notes')).check();
  await actions('actionCategorize');
  assert.equal(await page.locator('#categoryTitle').innerText(), 'Set source authority');
  // The three categories are outlined in their fixed colours.
  const outlines = await page.evaluate(() => ['authoritative', 'scriptural', 'general'].map((c) => {
    const style = getComputedStyle(document.querySelector(`#categoryOverlay button[data-category="${c}"]`));
    return [style.borderTopColor, style.color];
  }));
  assert.deepEqual(outlines, [['rgb(59, 130, 246)', 'rgb(59, 130, 246)'], ['rgb(217, 119, 6)', 'rgb(217, 119, 6)'],
    ['rgb(22, 163, 74)', 'rgb(22, 163, 74)']]);
  await page.click('#categoryOverlay button:has-text("Scriptural")');
  await treeReloadedAfter(await nthWrite('/api/tree/categorize', 1));
  assert.deepEqual(sql("SELECT category FROM folders WHERE path = '12_Notes'"), [{ category: 'scriptural' }]);
  assert.equal(await page.evaluate(() => state.checkedFolders.has('12_Notes')), true, 'ticks stay');

  await actions('actionCategorize');
  await page.click('#categoryOverlay button:has-text("Remove")');
  await treeReloadedAfter(await nthWrite('/api/tree/categorize', 2));
  assert.deepEqual(writesTo('/api/tree/categorize').map((r) => r.body.category), ['scriptural', null]);
  assert.deepEqual(sql("SELECT category FROM folders WHERE path = '12_Notes'"), [{ category: null }]);

  // Cancel closes the chooser, and the action ends there.
  await actions('actionCategorize');
  await page.click('#categoryOverlay button:has-text("Cancel")');
  assert.equal(await page.locator('#categoryOverlay').evaluate((e) => e.classList.contains('open')), false);
  assert.equal(writesTo('/api/tree/categorize').length, 2);

  await page.route('**/api/tree/categorize', (route) =>
    route.fulfill({ status: 400, contentType: 'application/json', body: '{"detail": "bad category"}' }));
  await actions('actionCategorize');
  await page.click('#categoryOverlay button:has-text("General")');
  await h.until(() => dialogs.length === 1, 10000, 'the refusal');
  await eventually(async () => dialogs, ['Error: bad category']);
});

// ---- The order dialog ----

test('the order dialog shows the suggestion for the shallowest ticked folder and applies the edited order', async () => {
  await openFolder('01_Books');
  await tickBox(folderRow('01_Books')).check();  // ticks 01_Books/02_Gita too
  await page.route('**/api/ai_sort_suggest', (route) => route.fulfill({
    status: 200, contentType: 'application/json',
    body: JSON.stringify({ names: ['0_Intro', '02_Gita'], original: ['02_Gita', '0_Intro'], fallback: false }),
  }));
  await actions('actionSortAI');
  assert.equal(await page.locator('#sortTitle').innerText(), 'Sort children — 01_Books');
  await h.until(async () => (await page.locator('#sortText').inputValue()) !== '', 10000, 'the suggestion');
  assert.equal(await page.locator('#sortText').inputValue(), '0_Intro\n02_Gita');
  assert.equal(await page.locator('#sortStatus').innerText(), 'AI-suggested order shown below. Edit as needed, then click Apply.');
  assert.equal(await page.locator('.sort-hint').innerText(), 'One item per line. Edit or rearrange lines to set the order, then click Apply.');
  await page.fill('#sortText', '  0_Intro \n\n02_Gita\n');
  await page.click('#sortApplyBtn');
  await treeReloadedAfter(await nthWrite('/api/apply_sort_order'));
  assert.deepEqual(writesTo('/api/apply_sort_order').map((r) => r.body),
    [{ folder_path: '01_Books', ordered_names: ['0_Intro', '02_Gita'] }]);
  assert.equal(await page.locator('#sortOverlay').isVisible(), false, 'the order dialog closed');
  assert.deepEqual(await levelLabels('01_Books'), ['📄 Intro', '📁 Gita']);
});

test('a failed suggestion leaves an editable order; typed names apply', async () => {
  // The service has no language-model key here: its own refusal.
  await openFolder('01_Books');
  await tickBox(folderRow('01_Books')).check();
  await actions('actionSortAI');
  await h.until(async () => (await page.locator('#sortStatus').innerText()).startsWith('Error'), 10000, 'the failure');
  assert.equal(await page.locator('#sortStatus').innerText(), 'Error: Anthropic API key not configured');
  assert.equal(await page.locator('#sortText').isEnabled(), true);
  assert.equal(await page.locator('#sortText').inputValue(), '');
  await page.fill('#sortText', '0_Intro');
  await page.click('#sortApplyBtn');
  await treeReloadedAfter(await nthWrite('/api/apply_sort_order'));
  assert.deepEqual(writesTo('/api/apply_sort_order').map((r) => r.body), [{ folder_path: '01_Books', ordered_names: ['0_Intro'] }]);
  assert.deepEqual(await levelLabels('01_Books'), ['📄 Intro', '📁 Gita']);
});

test('a suggestion arriving after its dialog closed or reopened is dropped', async () => {
  await tickBox(folderRow('12_Notes')).check();
  // Each reply body the page has read, by path: the page has handled a
  // reply once its body is read (what follows runs in the same turn).
  await page.evaluate(() => {
    window.__repliesRead = [];
    const json = Response.prototype.json;
    Response.prototype.json = function () {
      const pathname = new URL(this.url).pathname;
      return json.call(this).finally(() => window.__repliesRead.push(pathname));
    };
  });
  const repliesRead = (n) => page.waitForFunction((n) =>
    window.__repliesRead.filter((p) => p === '/api/ai_sort_suggest').length >= n, n);
  const held = [];
  await page.route('**/api/ai_sort_suggest', (route) => { held.push(route); });
  const answer = (route, names) => route.fulfill({
    status: 200, contentType: 'application/json', body: JSON.stringify({ names, original: names, fallback: true }),
  });

  await actions('actionSortAI');
  await h.until(() => held.length === 1, 10000, 'the first request');
  await page.click('#sortCancelBtn');
  await answer(held[0], ['late']);
  await actions('actionSortAI');
  await h.until(() => held.length === 2, 10000, 'the second request');
  await page.click('#sortCloseBtn');
  await actions('actionSortAI');
  await h.until(() => held.length === 3, 10000, 'the third request');
  await answer(held[1], ['stale']);
  await repliesRead(2);
  assert.equal(await page.locator('#sortText').inputValue(), '');
  assert.equal(await page.locator('#sortText').isEnabled(), false);
  await answer(held[2], ['Note one']);
  await h.until(async () => (await page.locator('#sortText').inputValue()) === 'Note one', 10000, 'the current reply');
  assert.equal(await page.locator('#sortStatus').innerText(),
    'Warning: AI response was too long to parse — showing original order. Edit as needed, then click Apply.');
});

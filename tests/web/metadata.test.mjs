// The metadata dialogs against the real service: linking a folder and a
// document, creating a work with a new author, the read-only part of a work,
// author search without regard to case, chips removed at once, and the
// failures the dialogs must report instead of closing (injected through
// page.route).

import { test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './support/harness.mjs';

const META_SQL = `
INSERT INTO works (id, title, category, literary_type, subject, subject_group, focus) VALUES
  (1, 'Bhagavad Gita', 'source', 'kavya', 'gita', 'My Own Group', 'bhakti'),
  (2, 'Gita Commentary', 'itihasa & puranas', NULL, NULL, NULL, NULL),
  (3, 'Other <b>Work</b>', NULL, NULL, NULL, NULL, NULL);
UPDATE works SET source_work_id = 1 WHERE id = 2;
INSERT INTO authors (id, name, tradition) VALUES (1, 'Vyasa', 'Vedic'), (2, 'Shankara', NULL);
INSERT INTO work_authors (work_id, author_id, role) VALUES (1, 1, 'author'), (2, 2, 'author'), (2, 1, 'editor');
UPDATE docs SET work_id = 2, relative_path = NULL, chapter = '2.1' WHERE title = '03_Ch1';
UPDATE docs SET work_id = 1, relative_path = 'Deep/deep.md' WHERE title = 'Deep doc';
INSERT INTO folder_metadata (folder_path, work_id, relative_path) VALUES ('01_Books/02_Gita/01_Deep', 1, 'Deep');
`;

let browser;
let library;
let dbPath;
let backend = null;
let context = null;
let page;
let requests;
let dialogs;

before(async () => {
  library = await h.makeDatabase(h.LIBRARY_SQL + META_SQL);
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
  dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.accept(); });
  await page.goto(made.pageUrl);
  await page.waitForSelector('#treeContainer .tree-node');
});

afterEach(async () => {
  if (context) await context.close();
  context = null;
  if (backend) await backend.stop();
  backend = null;
});

const sql = (q) => JSON.parse(h.querySql(dbPath, q) || '[]');
const docId = (title) => sql(`SELECT id FROM docs WHERE title = '${title}'`)[0].id;
const dialog = () => page.locator('.meta-dialog');
const footerButtons = () => dialog().locator('.meta-footer button').allInnerTexts();

async function openDoc(title, withCallback = true) {
  const id = docId(title);
  await page.evaluate(([docid, t, cb]) => {
    window.__saved = 0;
    window.OmbrelMetadata.openDocMetadataModal(docid, t, cb ? () => { window.__saved += 1; } : undefined);
  }, [id, title, withCallback]);
  await dialog().locator('.meta-debug').waitFor({ state: 'attached' }).catch(() => {});
  return id;
}
async function openFolder(path) {
  await page.evaluate((p) => {
    window.__saved = 0;
    window._metadataModule.openFolderMetadataModal(p, () => { window.__saved += 1; });
  }, path);
  await dialog().locator('.meta-debug').waitFor({ state: 'attached' }).catch(() => {});
}
// Types into a search box and waits for its result list.
async function search(box, text) {
  await box.fill(text);
  await page.waitForSelector('.meta-results .meta-result');
}
const results = () => page.locator('.meta-results .meta-result').allInnerTexts();
const saved = () => page.evaluate(() => window.__saved);

test('the module is published under both names with its fixed lists', async () => {
  const info = await page.evaluate(() => ({
    same: window.OmbrelMetadata === window._metadataModule,
    cats: window.OmbrelMetadata.WORK_CATS.length,
    groups: window.OmbrelMetadata.SUBJECT_GROUPS,
  }));
  assert.equal(info.same, true);
  assert.equal(info.cats, 10);
  assert.equal(info.groups.length, 9);
  assert.equal(info.groups[0], 'Kestrane Vaishnavism');
});

test('linking an unlinked folder posts the chosen work with cascade', async () => {
  await openFolder('12_Notes');
  assert.equal(await dialog().locator('.meta-title').innerText(), 'Folder metadata — 12_Notes');
  assert.deepEqual(await footerButtons(), ['Save', 'Cancel']);
  await search(dialog().locator('input[placeholder="Search for a work…"]'), 'other');
  assert.deepEqual(await results(), ['Other <b>Work</b>']);
  await page.locator('.meta-results .meta-result').first().dispatchEvent('mousedown');
  await dialog().locator('button', { hasText: 'Save' }).click();
  await dialog().waitFor({ state: 'detached' });
  assert.equal(await saved(), 1);
  assert.deepEqual(sql("SELECT work_id, relative_path FROM folder_metadata WHERE folder_path = '12_Notes'"),
    [{ work_id: 3, relative_path: null }]);
  assert.deepEqual(sql("SELECT work_id, relative_path FROM docs WHERE title = 'Note one'"),
    [{ work_id: 3, relative_path: 'note.md' }]);
});

test('the unlinked folder dialog sends nothing when no work is chosen', async () => {
  await openFolder('12_Notes');
  const before = requests.length;
  await dialog().locator('button', { hasText: 'Save' }).click();
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(requests.slice(before).filter((r) => r.startsWith('/api/folders/metadata')).length, 0);
  assert.equal(await dialog().count(), 1);
  assert.equal(await saved(), 0);
});

test('creating a work with a new author from an unlinked document', async () => {
  const id = await openDoc('Note one');
  await dialog().locator('button', { hasText: '+ New work' }).click();
  const form = dialog().locator('.meta-new-work');
  await form.locator('button', { hasText: 'Create & link' }).click();
  await h.until(() => dialogs.length === 1, 10000, 'the alert');
  assert.deepEqual(dialogs, ['Title is required']);
  await form.locator('input[placeholder="Title *"]').fill('  New <i>Work</i> ');
  await form.locator('input[placeholder="Author (optional)"]').fill('Madhva');
  await form.locator('input[placeholder="Subject (e.g. kestrane vaishnavism)"]').fill('gita');
  await h.until(async () => (await form.locator('select').nth(1).inputValue()) === 'My Own Group', 10000, 'the group');
  await form.locator('button', { hasText: 'Create & link' }).click();
  await h.until(async () => (await dialog().locator('input[placeholder="Search for a work…"]').inputValue()) === 'New <i>Work</i>',
    5000, 'the new work in the box');
  await dialog().locator('.meta-chapter').fill(' 1.2 ');
  await dialog().locator('.meta-footer button', { hasText: 'Save' }).click();
  await dialog().waitFor({ state: 'detached' });
  assert.equal(await saved(), 1);
  const work = sql("SELECT id, title, subject, subject_group FROM works WHERE title = 'New <i>Work</i>'");
  assert.equal(work.length, 1);
  assert.equal(work[0].subject_group, 'My Own Group');
  assert.deepEqual(sql(`SELECT a.name, l.role FROM work_authors l JOIN authors a ON a.id = l.author_id WHERE l.work_id = ${work[0].id}`),
    [{ name: 'Madhva', role: 'author' }]);
  assert.deepEqual(sql(`SELECT work_id, chapter FROM docs WHERE id = ${id}`), [{ work_id: work[0].id, chapter: '1.2' }]);

  // Linked through its own dialog, it opens next time as a work root.
  await openDoc('Note one');
  assert.equal(await dialog().locator('.meta-work-title').innerText(), 'New <i>Work</i>');
  assert.equal(await dialog().locator('.meta-chapter').inputValue(), '1.2');
  assert.deepEqual(await footerButtons(), ['Save', 'Close']);
});

test('a name differing only in case offers no create entry; a new one does', async () => {
  await openDoc('Note one');
  await dialog().locator('button', { hasText: '+ New work' }).click();
  const author = dialog().locator('input[placeholder="Author (optional)"]');
  await search(author, 'vyasa');
  assert.deepEqual(await results(), ['Vyasa (Vedic)']);
  await author.fill('vyas');
  await h.until(async () => (await results()).length === 2, 10000, 'the create entry');
  assert.deepEqual(await results(), ['Vyasa (Vedic)', '➕ Create "vyas"']);
});

test('a document below a work root is shown read-only', async () => {
  await openDoc('Deep doc');
  assert.match(await dialog().locator('.meta-part').innerText(), /^Part of work — relative path: Deep\/deep\.md$/);
  assert.deepEqual(await footerButtons(), ['Close']);
  assert.equal(await dialog().locator('input').count(), 0);
  await openFolder('01_Books/02_Gita/01_Deep');
  assert.match(await dialog().last().locator('.meta-part').innerText(), /^Sub-folder of work root — relative path: Deep$/);
});

test('a work root: chips, source, chapter, and a chip removed at once even after Cancel', async () => {
  await openDoc('03_Ch1');
  await h.until(async () => (await dialog().locator('.meta-chip').count()) > 0, 10000, 'chips');
  assert.equal(await dialog().locator('.meta-work-title').innerText(), 'Gita Commentary');
  assert.equal(await dialog().locator('.meta-source-btn').innerText(), 'Bhagavad Gita');
  assert.equal(await dialog().locator('.meta-chapter').inputValue(), '2.1');
  assert.deepEqual(await footerButtons(), ['Save', 'Close']);
  await dialog().locator('button', { hasText: 'Edit work' }).click();
  const form = dialog().locator('.meta-inline-work');
  await form.waitFor();
  const chip = form.locator('.meta-author-chips .meta-chip', { hasText: 'Vyasa · editor' });
  await chip.locator('button').click();
  await h.until(() => sql('SELECT COUNT(*) AS n FROM work_authors WHERE work_id = 2')[0].n === 1, 10000, 'the link deleted');
  await form.locator('button', { hasText: 'Cancel' }).click();
  assert.equal(await dialog().locator('button', { hasText: 'Edit work' }).isVisible(), true);
  assert.deepEqual(sql('SELECT author_id, role FROM work_authors WHERE work_id = 2'), [{ author_id: 2, role: 'author' }]);
});

test('the inline form keeps a category outside the fixed list when saving', async () => {
  // Work 1 carries the category "source" and a group outside the nine.
  h.runSql(dbPath, "INSERT INTO folder_metadata (folder_path, work_id) VALUES ('01_Books/02_Gita', 1)");
  await openFolder('01_Books/02_Gita');
  await dialog().locator('button', { hasText: 'Edit work' }).click();
  const form = dialog().locator('.meta-inline-work');
  await form.waitFor();
  assert.equal(await form.locator('select').first().inputValue(), 'source');
  assert.equal(await form.locator('select').nth(1).inputValue(), 'My Own Group');
  await form.locator('button', { hasText: 'Save' }).click();
  await h.until(async () => (await form.count()) === 0, 10000, 'the form saved');
  assert.deepEqual(sql('SELECT category, subject_group FROM works WHERE id = 1'),
    [{ category: 'source', subject_group: 'My Own Group' }]);
});

test('failed link writes and work saves say "Save failed" and keep the dialog', async () => {
  // Document link write.
  await page.route('**/api/documents/*/metadata', (route) => route.fulfill({ status: 500, body: 'boom' }));
  await openDoc('03_Ch1');
  await dialog().locator('.meta-footer button', { hasText: 'Save' }).click();
  await h.until(() => dialogs.length === 1, 10000, 'the alert');
  assert.deepEqual(dialogs, ['Save failed']);
  assert.equal(await dialog().count(), 1);
  assert.equal(await saved(), 0);
  await page.locator('.meta-dialog .meta-close').click();

  // Folder link write.
  await page.route('**/api/folders/metadata', (route) =>
    route.request().method() === 'POST' ? route.fulfill({ status: 500, body: 'boom' }) : route.continue());
  await openFolder('12_Notes');
  await search(dialog().locator('input[placeholder="Search for a work…"]'), 'gita');
  await page.locator('.meta-results .meta-result').first().dispatchEvent('mousedown');
  await dialog().locator('.meta-footer button', { hasText: 'Save' }).click();
  await h.until(() => dialogs.length === 2, 10000, 'the second alert');
  assert.equal(dialogs[1], 'Save failed');
  assert.equal(await dialog().count(), 1);
  assert.equal(await saved(), 0);
  assert.equal(sql("SELECT COUNT(*) AS n FROM folder_metadata WHERE folder_path = '12_Notes'")[0].n, 0);
  await page.locator('.meta-dialog .meta-close').click();

  // Inline work save.
  await page.route('**/api/works/2', (route) =>
    route.request().method() === 'PATCH' ? route.fulfill({ status: 500, body: 'boom' }) : route.continue());
  await openDoc('03_Ch1');
  await dialog().locator('button', { hasText: 'Edit work' }).click();
  await dialog().locator('.meta-inline-work button', { hasText: 'Save' }).click();
  await h.until(() => dialogs.length === 3, 10000, 'the third alert');
  assert.equal(dialogs[2], 'Save failed');
  assert.equal(await dialog().locator('.meta-inline-work').count(), 1);
});

test('a failed read shows "Could not load metadata." with only Close', async () => {
  await page.route('**/api/doc/*', (route) => route.fulfill({ status: 500, body: 'boom' }));
  await openDoc('Note one');
  await dialog().locator('.meta-muted').waitFor();
  assert.equal(await dialog().locator('.meta-body').innerText(), 'Could not load metadata.');
  assert.deepEqual(await footerButtons(), ['Close']);
  await page.route('**/api/folders/metadata?*', (route) => route.fulfill({ status: 500, body: 'boom' }));
  await page.locator('.meta-dialog .meta-close').click();
  await openFolder('12_Notes');
  await dialog().locator('.meta-muted').waitFor();
  assert.deepEqual(await footerButtons(), ['Close']);
});

test('the source-work dialog refuses an empty title', async () => {
  await openDoc('03_Ch1');
  await dialog().locator('.meta-source-btn').click();
  const source = page.locator('.meta-dialog').nth(1);
  await source.waitFor();
  assert.equal(await source.locator('.meta-title').innerText(), 'Edit — Bhagavad Gita');
  await source.locator('input').first().fill('   ');
  await source.locator('.meta-footer button', { hasText: 'Save' }).click();
  await h.until(() => dialogs.length === 1, 10000, 'the alert');
  assert.deepEqual(dialogs, ['Title is required']);
  assert.equal(sql('SELECT title FROM works WHERE id = 1')[0].title, 'Bhagavad Gita');
  await source.locator('input').first().fill('Gita');
  await source.locator('.meta-footer button', { hasText: 'Save' }).click();
  await source.waitFor({ state: 'detached' });
  assert.equal(await dialog().locator('.meta-source-btn').innerText(), 'Gita');
  assert.equal(sql('SELECT title FROM works WHERE id = 1')[0].title, 'Gita');
});

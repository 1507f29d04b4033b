// The Works tab against the real service: the one catalogue request, the
// three dropdowns narrowing one another, the summary tags, sorting, revealing
// a work in the tree, and names shown as text.

import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './support/harness.mjs';

// Works: ids fixed so that the tests can name them.
const WORKS_SQL = `
INSERT INTO works (id, title, language, category, literary_type, subject, subject_group, focus) VALUES
  (1, 'Bhagavad Gita', 'sa', 'itihasa & puranas', 'kavya', 'gita', 'Vaishnavism', 'bhakti'),
  (2, 'brahma Sutra', 'sa', 'aphorisms', 'sutra', 'vedanta', 'Darshana & Philosophy', NULL),
  (3, 'Alpha <b>bold</b> & co', 'en', NULL, 'essay', 'misc', 'Local Group', NULL),
  (4, 'Chaitanya Charitamrita', 'bn', 'itihasa & puranas', 'kavya', 'lila', 'Vaishnavism', NULL),
  (5, 'Upadeshamrita', 'sa', NULL, NULL, 'gita', 'Vaishnavism', NULL);
INSERT INTO authors (id, name) VALUES (1, 'Vyasa'), (2, 'Badarayana'), (3, 'Krishnadasa <i>K</i>'), (4, 'Rupa');
INSERT INTO work_authors (work_id, author_id, role) VALUES
  (1, 1, 'author'), (2, 2, 'author'), (2, 1, 'compiler'), (4, 3, 'author'), (5, 4, 'author'), (3, 4, 'author');
INSERT INTO folder_metadata (folder_path, work_id, relative_path) VALUES
  ('01_Books/02_Gita/01_Deep', 1, NULL), ('12_Notes', 1, NULL);
UPDATE docs SET work_id = 4 WHERE title = 'Deep doc';
`;

let browser;
let library;
let emptyLibrary;
let backend = null;
let context = null;
let page;
let requests;

before(async () => {
  library = await h.makeDatabase(h.LIBRARY_SQL + WORKS_SQL);
  emptyLibrary = await h.makeDatabase(h.LIBRARY_SQL);
  browser = await h.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
});

async function openPage(template) {
  backend = await h.startBackend(h.copyDatabase(template));
  const made = await h.newContext(browser);
  context = made.context;
  requests = made.requests;
  page = await context.newPage();
  await page.goto(made.pageUrl);
  await page.waitForSelector('#treeContainer .tree-node');
}

afterEach(async () => {
  if (context) await context.close();
  context = null;
  if (backend) await backend.stop();
  backend = null;
});

async function showWorks() {
  await page.click('.top-tab[data-top-tab="works"]');
  await page.waitForFunction(() => !/Loading/.test(document.getElementById('worksListContainer').textContent));
}
const titles = () => page.locator('#worksListContainer .works-title').allInnerTexts();
const summary = () => page.locator('#worksSummary').textContent();
async function panelItems(panel) {
  return page.locator(`#${panel} .works-dropdown-item, #${panel} .works-dropdown-header-text`)
    .evaluateAll((els) => els.map((e) => e.textContent));
}
// Opens a dropdown, opens the header `group` when given, and chooses the row `text`.
async function choose(btn, panel, text, group) {
  await page.click('#' + btn);
  if (group) await page.locator(`#${panel} .works-dropdown-header`, { hasText: group }).first().click();
  await page.locator(`#${panel} .works-dropdown-item`, { hasText: text }).first().click();
}

test('an empty catalogue shows a count of 0, empty dropdowns and "No works found."', async () => {
  await openPage(emptyLibrary);
  await showWorks();
  assert.equal((await summary()).trim(), 'All Works (0)');
  assert.equal(await page.locator('#worksListContainer').innerText(), 'No works found.');
  assert.deepEqual(await panelItems('worksAuthorPanel'), ['All authors']);
  assert.deepEqual(await panelItems('worksSubjectPanel'), ['All subjects']);
  assert.deepEqual(await panelItems('worksLitTypePanel'), ['All literary types']);
});

test('one catalogue request over several tab switches, names shown as text', async () => {
  await openPage(library);
  for (let i = 0; i < 3; i++) {
    await showWorks();
    await page.click('.top-tab[data-top-tab="docview"]');
  }
  await showWorks();
  assert.equal(requests.filter((r) => r.startsWith('/api/works/catalog')).length, 1);
  assert.deepEqual(await titles(),
    ['Alpha <b>bold</b> & co', 'Bhagavad Gita', 'brahma Sutra', 'Chaitanya Charitamrita', 'Upadeshamrita']);
  assert.equal(await page.locator('#worksListContainer b, #worksAuthorPanel i').count(), 0);
  assert.equal((await summary()).trim(), 'All Works (5)');
  // Authors by number of works, then by id.
  assert.deepEqual(await panelItems('worksAuthorPanel'),
    ['All authors', 'Vyasa (2)', 'Rupa (2)', 'Badarayana (1)', 'Krishnadasa <i>K</i> (1)']);
});

test('choosing an author narrows the other two dropdowns, not its own', async () => {
  await openPage(library);
  await showWorks();
  await choose('worksAuthorBtn', 'worksAuthorPanel', 'Vyasa');
  assert.deepEqual(await titles(), ['Bhagavad Gita', 'brahma Sutra']);
  assert.equal(await page.locator('#worksAuthorBtnLabel').innerText(), 'Vyasa');
  assert.match(await summary(), /^Filters: Author: Vyasa✕ \(2\)$/);
  assert.deepEqual(await panelItems('worksSubjectPanel'),
    ['All subjects', 'Vaishnavism (1)', 'All Vaishnavism', 'gita (1)', 'Darshana & Philosophy (1)',
      'All Darshana & Philosophy', 'vedanta (1)']);
  assert.deepEqual(await panelItems('worksLitTypePanel'),
    ['All literary types', 'Itihasa & puranas (1)', 'kavya (1)', 'Aphorisms (1)', 'sutra (1)']);
  assert.equal((await panelItems('worksAuthorPanel')).length, 5);

  await choose('worksLitTypeBtn', 'worksLitTypePanel', 'sutra', 'Aphorisms');
  assert.deepEqual(await titles(), ['brahma Sutra']);
  // The author dropdown lists the authors of the works of that type.
  assert.deepEqual(await panelItems('worksAuthorPanel'), ['All authors', 'Vyasa (1)', 'Badarayana (1)']);
  await page.locator('#worksSummary .works-filter-tag', { hasText: 'Author:' }).locator('button[title="Remove filter"]').click();
  assert.equal(await page.locator('#worksAuthorBtnLabel').innerText(), 'All authors');
  assert.deepEqual(await titles(), ['brahma Sutra']);
});

test('a subject group: the fixed nine first, others after, each opening with one click', async () => {
  await openPage(library);
  await showWorks();
  await page.click('#worksSubjectBtn');
  const headers = page.locator('#worksSubjectPanel .works-dropdown-header-text');
  assert.deepEqual(await headers.allTextContents(),
    ['Vaishnavism (3)', 'Darshana & Philosophy (1)', 'Local Group (1)']);
  const local = page.locator('#worksSubjectPanel .works-dropdown-item', { hasText: 'All Local Group' });
  assert.equal(await local.isVisible(), false);
  await page.locator('#worksSubjectPanel .works-dropdown-header', { hasText: 'Local Group' }).click();
  assert.equal(await local.isVisible(), true);
  await local.click();
  assert.deepEqual(await titles(), ['Alpha <b>bold</b> & co']);
  assert.equal(await page.locator('#worksSubjectBtnLabel').innerText(), 'Local Group');

  await choose('worksSubjectBtn', 'worksSubjectPanel', 'All Vaishnavism', 'Vaishnavism');
  assert.deepEqual(await titles(), ['Bhagavad Gita', 'Chaitanya Charitamrita', 'Upadeshamrita']);
  assert.match(await summary(), /Vaishnavism✕/);
  await page.click('#worksSummary button[title="Remove filter"]');
  assert.equal(await page.locator('#worksSubjectBtnLabel').innerText(), 'All subjects');
  assert.equal((await summary()).trim(), 'All Works (5)');
});

test('sort toggles: Title descending, then Author(s) ascending, equal values in catalogue order', async () => {
  await openPage(library);
  await showWorks();
  const th = (label) => page.locator('#worksListContainer th', { hasText: label });
  await th('Title').click();
  assert.match(await th('Title').innerText(), / ▼$/);
  assert.deepEqual(await titles(),
    ['Upadeshamrita', 'Chaitanya Charitamrita', 'brahma Sutra', 'Bhagavad Gita', 'Alpha <b>bold</b> & co']);
  await th('Author(s)').click();
  assert.match(await th('Author(s)').innerText(), / ▲$/);
  // Badarayana, Vyasa | Krishnadasa | Rupa | Rupa | Vyasa (the two Rupa works keep catalogue order)
  assert.deepEqual(await titles(),
    ['brahma Sutra', 'Chaitanya Charitamrita', 'Alpha <b>bold</b> & co', 'Upadeshamrita', 'Bhagavad Gita']);
  await th('Author(s)').click();
  assert.deepEqual(await titles(),
    ['Bhagavad Gita', 'Alpha <b>bold</b> & co', 'Upadeshamrita', 'Chaitanya Charitamrita', 'brahma Sutra']);
});

test('a row reveals the first root folder, or the first document, without opening it', async () => {
  await openPage(library);
  await showWorks();
  await page.locator('#worksListContainer .works-row', { hasText: 'Bhagavad Gita' }).click();
  await page.waitForFunction(() => {
    const row = document.querySelector('.tree-node-content.active-folder');
    return row && row.parentElement.dataset.path === '01_Books/02_Gita/01_Deep';
  });
  assert.equal(await page.locator('#worksTabPane').isHidden(), true);

  await showWorks();
  await page.locator('#worksListContainer .works-row', { hasText: 'Chaitanya' }).click();
  await page.waitForFunction(() => {
    const row = document.querySelector('.tree-node-content.active-doc');
    return row && row.parentElement.dataset.docid;
  });
  const title = await page.locator('.tree-node-content.active-doc .tree-label').textContent();
  assert.match(title, /Deep doc/);
  assert.equal(requests.filter((r) => r.startsWith('/api/document') || r.startsWith('/api/doc/')).length, 0);

  // A work without roots changes nothing.
  await showWorks();
  await page.locator('#worksListContainer .works-row', { hasText: 'Upadeshamrita' }).click();
  await h.until(() => requests.some((r) => r === '/api/works/5/structure'), 10000, 'the structure request');
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(await page.locator('#worksTabPane').isHidden(), false);
});

test('a failed catalogue read shows "Failed to load works."', async () => {
  await openPage(library);
  await page.route('**/api/works/catalog', (route) => route.fulfill({ status: 500, body: 'boom' }));
  await showWorks();
  assert.equal(await page.locator('#worksListContainer').innerText(), 'Failed to load works.');
});

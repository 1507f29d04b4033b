// The main page by keyboard alone, under the window's policy: the Tab key
// reaches the tree's labels, search hits, research sources and Works rows,
// and Enter (or Space, or the arrow keys on a folder) opens what a click
// opens.

import { test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './support/harness.mjs';

const WORKS_SQL = `
INSERT INTO works (id, title, language, literary_type, subject, subject_group) VALUES
  (1, 'Bhagavad Gita', 'sa', 'kavya', 'gita', 'Vaishnavism');
INSERT INTO folder_metadata (folder_path, work_id, relative_path) VALUES ('01_Books/02_Gita/01_Deep', 1, NULL);
`;
const SEARCH = h.SERVICE + '/api/research/search';

let browser;
let library;
let dbPath;
let backend = null;
let context = null;
let page;
let policyViolations;

before(async () => {
  library = await h.makeDatabase(h.LIBRARY_SQL + WORKS_SQL);
  browser = await h.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
});

beforeEach(async () => {
  dbPath = h.copyDatabase(library);
  backend = await h.startBackend(dbPath);
  const made = await h.newContext(browser, { shell: true });
  context = made.context;
  policyViolations = made.policyViolations;
  page = await context.newPage();
  await page.goto(made.pageUrl);
  await page.waitForSelector('#treeContainer .tree-node');
});

afterEach(async () => {
  const violations = policyViolations;
  if (context) await context.close();
  context = null;
  if (backend) await backend.stop();
  backend = null;
  assert.deepEqual(violations, [], 'the page keeps to the window\'s policy');
});

function docId(title) {
  return JSON.parse(h.querySql(dbPath, `SELECT id FROM docs WHERE title = '${title}'`))[0].id;
}

const focused = (selector) => page.evaluate((s) => !!document.activeElement && document.activeElement.matches(s), selector);

// Presses Tab until the focus is on an element matching `selector`.
async function tabTo(selector) {
  for (let i = 0; i < 200; i++) {
    await page.keyboard.press('Tab');
    if (await focused(selector)) return;
  }
  throw new Error('the Tab key never reached ' + selector);
}

const folderLabel = (path) => `.tree-node[data-path="${path}"] > .tree-node-content > .tree-label`;
const folderArrow = (path) => `.tree-node[data-path="${path}"] > .tree-node-content > .tree-arrow`;
const docLabel = (id) => `.tree-node[data-docid="${id}"] > .tree-node-content > .tree-label`;

async function folderState(path) {
  return page.evaluate((p) => {
    const node = findFolderNode(p);
    const children = node.querySelector(':scope > .tree-node-children');
    return {
      open: !!children && children.classList.contains('expanded'),
      loaded: !!children && !!children.dataset.populated && !children.querySelector(':scope > .tree-loading'),
      label: node.querySelector(':scope > .tree-node-content > .tree-label').getAttribute('aria-expanded'),
      arrow: node.querySelector(':scope > .tree-node-content > .tree-arrow').getAttribute('aria-expanded'),
    };
  }, path);
}

async function waitFolder(path, open) {
  await page.waitForFunction(([p, open]) => {
    const c = findFolderNode(p).querySelector(':scope > .tree-node-children');
    return open ? c && c.classList.contains('expanded') && c.dataset.populated && !c.querySelector('.tree-loading')
      : !c || !c.classList.contains('expanded');
  }, [path, open]);
}

async function waitOpened(id) {
  await page.waitForFunction((id) => state.currentDocId === id && !!document.querySelector('#docArea .doc-view'), id);
}

test('tree: Enter, ArrowLeft and ArrowRight open and close a folder; Enter and Space open a document', async () => {
  await tabTo(folderLabel('01_Books'));
  assert.deepEqual(await folderState('01_Books'), { open: false, loaded: false, label: 'false', arrow: 'false' });

  await page.keyboard.press('Enter');
  await waitFolder('01_Books', true);
  assert.deepEqual(await folderState('01_Books'), { open: true, loaded: true, label: 'true', arrow: 'true' });
  await page.keyboard.press('ArrowRight');  // already open: stays open
  await page.keyboard.press('ArrowLeft');
  await waitFolder('01_Books', false);
  assert.deepEqual(await folderState('01_Books'), { open: false, loaded: true, label: 'false', arrow: 'false' });
  await page.keyboard.press('ArrowLeft');  // already closed: stays closed
  await page.keyboard.press('ArrowRight');
  await waitFolder('01_Books', true);
  assert.equal((await folderState('01_Books')).open, true);

  // The arrow takes the focus too and hears the same keys.
  await page.locator(folderArrow('01_Books')).focus();
  await page.keyboard.press('ArrowLeft');
  await waitFolder('01_Books', false);
  await page.keyboard.press('Enter');
  await waitFolder('01_Books', true);

  // From the folder's label the Tab key goes on into its level.
  const intro = docId('0_Intro');
  await page.locator(folderLabel('01_Books')).focus();
  await tabTo(docLabel(intro));
  await page.keyboard.press('Enter');
  await waitOpened(intro);
  assert.equal(await focused(docLabel(intro)), true, 'the focus stays on the row');

  const top = docId('007_x');
  await tabTo(docLabel(top));
  await page.keyboard.press(' ');
  await waitOpened(top);
});

test('search: a hit takes the focus and opens with Enter or Space', async () => {
  await tabTo('#searchInput');
  await page.keyboard.type('Chapter');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelectorAll('#searchResultsPane .search-result').length === 2);
  const cases = [['Enter', 'first-child'], [' ', 'last-child']];
  for (const [key, which] of cases) {
    const selector = '#searchResultsPane .search-result:' + which;
    await page.locator('#searchInput').focus();
    await tabTo(selector);
    const id = Number(await page.locator(selector).getAttribute('data-docid'));
    await page.keyboard.press(key);
    await waitOpened(id);
  }
});

test('research: a source and one of its passages take the focus and open with Enter', async () => {
  const id = docId('Note one');
  const group = {
    group_index: 1, doc_id: id, title: 'Note one', rel_path: '12_Notes/note.md', language: 'en', category: null,
    retrieval_source: 'vec', work_title: '', authors: '', literary_type: '', subtype: '', doc_relative_path: '12_Notes/note.md',
    best_chunk: { chunk_id: 1, chunk_text: 'A note.', page_number: null, chunk_index: 0, rerank_score: 1,
      boosted_score: 1, matched_role_names: [] },
    other_chunks: [{ chunk_id: 2, chunk_text: 'A note.', page_number: null, chunk_index: 1, rerank_score: 1,
      boosted_score: 1, matched_role_names: [] }],
  };
  const body = [{ type: 'citations', data: [group] }, { type: 'chunk', text: 'See [1].' }, { type: 'done' }]
    .map((e) => JSON.stringify(e)).join('\n') + '\n';
  await page.route(SEARCH, (route) => route.fulfill({ status: 200, contentType: 'application/x-ndjson', body }));

  await tabTo('.bottom-tab[data-bottom-tab="ai"]');
  await page.keyboard.press('Enter');
  await tabTo('#aiQuestion');
  await page.keyboard.type('What is a note?');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#citationsContainer .citation-header');

  await tabTo('#citationsContainer .citation-header');
  await page.keyboard.press('Enter');
  await waitOpened(id);

  await page.evaluate(() => { state.currentDocId = null; });
  await tabTo('#citationsContainer .citation-more');
  await page.keyboard.press('Enter');  // a real button: shows the passages
  await tabTo('#citationsContainer .citation-passage:last-child');
  await page.keyboard.press('Enter');
  await waitOpened(id);
});

test('works: a row takes the focus and reveals its work in the tree with Enter', async () => {
  await tabTo('.top-tab[data-top-tab="works"]');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#worksListContainer .works-row');
  await tabTo('#worksListContainer .works-row');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => {
    const row = document.querySelector('.tree-node-content.active-folder');
    return row && row.parentElement.dataset.path === '01_Books/02_Gita/01_Deep';
  });
  assert.equal(await page.locator('#worksTabPane').isHidden(), true);
});

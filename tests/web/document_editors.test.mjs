// The document view's editors against the real routes: the plain editor
// (PUT /api/doc/{id}) and the rich-text editor in the real edit frame (PUT
// /api/doc/{id}/html), with what the database file and the worker peer's
// object store hold afterwards, failures from a locked database and the
// peer's failure hooks, and the discard prompt (support/document_library.mjs).

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import * as h from './support/harness.mjs';
import {
  page, requests, dialogs, answerDialogs, dbPath, serve, openPage, installClock, useDocumentLibrary, open, kind,
  viewFrame, frameGot, storedObject, row, chunkTexts,
} from './support/document_library.mjs';

useDocumentLibrary();

// Holds the write lock of the database file until the returned function is
// called: the service's writes wait for it and then fail.
async function holdWriteLock() {
  const proc = spawn('sqlite3', [dbPath], { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  proc.stdout.on('data', (d) => { out += d; });
  proc.stdin.write("BEGIN IMMEDIATE;\nSELECT 'locked';\n");
  await h.until(() => out.includes('locked'), 10000, 'the write lock');
  return () => new Promise((resolve) => {
    proc.once('exit', resolve);
    proc.stdin.end('ROLLBACK;\n.quit\n');
  });
}

test('plain editor: empty title, refusals keep the editor, a save is stored and labelled', async () => {
  await page.evaluate(() => expandToFolder('Edits', false));
  await page.waitForSelector('.tree-node[data-docid="11"]');
  await open(11, true);
  assert.equal(await kind(), 'plain-editor');
  const title = page.locator('.doc-title-input');
  const text = page.locator('.doc-edit-body');
  assert.equal(await title.inputValue(), '11_Draft');
  assert.ok(await title.evaluate((el) => el === document.activeElement));
  const saves = () => requests.filter((r) => r === '/api/doc/11').length;
  const opened = saves();
  await title.fill('   ');
  await page.click('.doc-save-btn');
  await h.until(() => dialogs.length === 1, 10000, 'the alert');
  assert.deepEqual(dialogs, ['Title cannot be empty.']);
  assert.equal(saves(), opened, 'nothing sent');

  // The title of a sibling with the same extension: the service refuses.
  const before = row(11);
  await title.fill(' 12_Other ');
  await text.fill('Changed text.');
  await page.click('.doc-save-btn');
  await h.until(() => dialogs.length === 2, 10000, 'the refusal');
  assert.equal(dialogs[1], 'Error saving document: A document with that title already exists in this folder');
  assert.equal(await kind(), 'plain-editor');
  assert.equal(await text.inputValue(), 'Changed text.');
  assert.equal(await title.inputValue(), ' 12_Other ');
  assert.deepEqual(row(11), before);

  // The database stays locked past the service's wait: the service's 503
  // detail, the overlay shown meanwhile. The page's save is held until the
  // overlay has been seen: once sent, the service's wait runs out in its own
  // time and the overlay goes.
  const release = await holdWriteLock();
  let sendSave;
  const saveHeld = new Promise((r) => { sendSave = r; });
  await page.route('**/api/doc/11', async (route) => {
    if (route.request().method() === 'PUT') await saveHeld;
    await route.fallback();
  });
  try {
    await title.fill('11_Saved');
    await page.click('.doc-save-btn');
    await page.waitForSelector('#progressOverlay.open');
    assert.equal(await page.locator('#progressMessage').innerText(), 'Saving document…');
    sendSave();
    await h.until(() => dialogs.length === 3, 15000, 'the failure');
  } finally {
    sendSave();
    await page.unroute('**/api/doc/11');
    await release();
  }
  assert.equal(dialogs[2],
    'Error saving document: The library is busy: the change was not saved. Try again in a moment.');
  assert.equal(await page.locator('#progressOverlay.open').count(), 0);
  assert.equal(await kind(), 'plain-editor');
  assert.deepEqual(row(11), before);
  assert.equal(await page.locator('.tree-node[data-docid="11"] .tree-label').innerText(), '📄 Draft');

  // A failure with no detail in its reply: "Failed to save".
  await page.route('**/api/doc/11', (route) => route.request().method() === 'PUT'
    ? route.fulfill({ status: 500, contentType: 'text/plain', body: 'Internal Server Error' })
    : route.fallback());
  try {
    await page.click('.doc-save-btn');
    await h.until(() => dialogs.length === 4, 15000, 'the failure without a detail');
  } finally {
    await page.unroute('**/api/doc/11');
  }
  assert.equal(dialogs[3], 'Error saving document: Failed to save');
  assert.equal(await kind(), 'plain-editor');
  assert.deepEqual(row(11), before);

  await page.click('.doc-save-btn');
  await page.waitForSelector('.doc-view[data-docid="11"][data-kind="plain"]');
  assert.equal(await page.locator('.doc-title').innerText(), 'Saved');
  assert.equal(await page.locator('.doc-body').innerText(), 'Changed text.');
  assert.equal(await page.locator('.tree-node[data-docid="11"] .tree-label').innerText(), '📄 Saved');
  assert.deepEqual(row(11), { title: '11_Saved', body: 'Changed text.', rel_path: 'Edits/11_Saved.txt', storage_url: null });
  assert.deepEqual(chunkTexts(11), ['Changed text.']);
  assert.equal(dialogs.length, 4);
});

test('rich-text editor: format bar and content through the real edit frame, refusal, save stored', async () => {
  await page.evaluate(() => expandToFolder('Edits', false));
  await page.waitForSelector('.tree-node[data-docid="9"]');
  await open(9, true);
  assert.equal(await kind(), 'rich-editor');
  assert.match(await page.locator('iframe.doc-iframe').getAttribute('src'), /\/api\/document-content\/9\?edit=1$/);
  assert.equal(await page.locator('iframe.doc-iframe').getAttribute('sandbox'), 'allow-scripts allow-same-origin');
  assert.deepEqual(await page.locator('.format-btn').evaluateAll((bs) => bs.map((b) => [b.textContent, b.title])), [
    ['B', 'Bold'], ['I', 'Italic'], ['H2', 'Heading 2'], ['H3', 'Heading 3'], ['¶', 'Normal paragraph'],
    ['≣ Center', 'Center align'], ['≡ Left', 'Left align']]);
  const frame = await viewFrame(true);
  assert.equal(await frame.evaluate(() => document.body.isContentEditable), true);
  await h.until(async () => (await frameGot(frame, 'setTheme')).length === 1, 10000, 'the theme on load');
  assert.deepEqual(await frameGot(frame, 'setFont'), [{ type: 'setFont', size: '17px' }]);
  await frame.evaluate(() => {
    const range = document.createRange();
    range.setStart(document.getElementById('e').firstChild, 0);
    range.setEnd(document.getElementById('e').firstChild, 4);
    getSelection().removeAllRanges();
    getSelection().addRange(range);
  });
  await page.locator('.format-btn[data-format="bold"]').dispatchEvent('pointerdown');
  await page.locator('.format-btn', { hasText: 'H2' }).dispatchEvent('pointerdown');
  await h.until(async () => (await frameGot(frame, 'execCmd')).length === 2, 10000, 'both commands');
  assert.deepEqual(await frameGot(frame, 'execCmd'),
    [{ type: 'execCmd', format: 'bold' }, { type: 'execCmd', format: 'formatBlock', value: 'h2' }]);
  assert.match(await frame.evaluate(() => document.body.innerHTML), /<h2[^>]*><b>Edit<\/b> this text please\.<\/h2>/);

  // Ctrl+F searches the edit frame.
  const title = page.locator('.doc-title-input');
  await title.focus();
  await page.keyboard.press('Control+f');
  await page.locator('.find-input').fill('please');
  await page.waitForFunction(() => document.querySelector('.find-count').textContent === '1 / 1');
  await page.locator('.find-input').press('Escape');

  const saveButton = page.locator('.doc-save-btn');
  const stored = storedObject(9);
  const before = row(9);
  const puts = () => requests.filter((r) => r === '/api/doc/9/html').length;
  await title.fill('  ');
  await saveButton.click();
  await h.until(() => dialogs.length === 1, 10000, 'the alert');
  assert.deepEqual(dialogs, ['Title cannot be empty.']);
  assert.equal(puts(), 0);

  await title.fill('10_Taken');
  await saveButton.click();
  await h.until(() => dialogs.length === 2, 10000, 'the refusal');
  assert.equal(dialogs[1], 'Error saving document: A document with that title already exists in this folder');
  assert.equal(await saveButton.innerText(), 'Save');
  assert.equal(await saveButton.isDisabled(), false);
  assert.equal(await kind(), 'rich-editor');
  assert.deepEqual(row(9), before);
  assert.equal(storedObject(9), stored);

  await title.fill('09_Rich saved');
  await saveButton.click();
  await page.waitForSelector('.doc-view[data-docid="9"][data-kind="frame"]');
  assert.equal(await page.locator('.doc-title').innerText(), 'Rich saved');
  assert.equal(await page.locator('.tree-node[data-docid="9"] .tree-label').innerText(), '📄 Rich saved');
  const saved = row(9);
  assert.equal(saved.title, '09_Rich saved');
  assert.equal(saved.rel_path, 'Edits/09_Rich saved.html');
  assert.equal(saved.storage_url, 'documents/9.html');
  // The plain text breaks lines at inline markup too.
  assert.equal(saved.body, 'Edit\nthis text please.\n\n\nSecond paragraph stays.');
  const object = storedObject(9);
  assert.match(object, /<title>09_Rich saved<\/title>/);
  assert.match(object, /<h2[^>]*><b>Edit<\/b> this text please\.<\/h2>/);
  assert.doesNotMatch(object, /<mark/);
  assert.ok(chunkTexts(9).join(' ').includes('Second paragraph stays.'));
  // The view frame shows what was stored.
  const view = await viewFrame();
  assert.match(await view.evaluate(() => document.body.innerHTML), /<b>Edit<\/b> this text please\./);
  assert.equal(dialogs.length, 2);
});

test('rich-text editor: an upload failure keeps the editor; the text is saved, the stored page stays', async () => {
  await serve(['--fail', '/r2/upload:500']);
  const before = row(13);
  const stored = storedObject(13);
  const passages = chunkTexts(13);
  // The service's unexpected failure carries the cross-origin headers of
  // every reply, so the page on the service's origin and the desktop
  // program's page (cross-origin, dialogs through its bridge) both show its
  // status text, never a bare failed fetch.
  for (const shell of [false, true]) {
    const expected = 'Internal Server Error';
    await openPage({ shell });
    const messages = shell
      ? () => page.evaluate(() => window.__shellCalls.map((c) => c.message))
      : () => dialogs.slice();
    await open(13, true);
    const frame = await viewFrame(true);
    await frame.click('p');
    await page.keyboard.type('More ');
    await page.locator('.doc-title-input').fill('13_Renamed');
    await page.click('.doc-save-btn');
    await h.until(async () => (await messages()).length === 1, 10000, 'the failure');
    assert.deepEqual(await messages(), ['Error saving document: ' + expected]);
    assert.equal(await page.locator('.doc-save-btn').innerText(), 'Save');
    assert.equal(await page.locator('.doc-save-btn').isDisabled(), false);
    assert.equal(await kind(), 'rich-editor');
    assert.match(await frame.evaluate(() => document.body.textContent), /text\.More/);
    // The service committed the save before the upload failed: the row holds
    // it, the page stays due and the old passages stay.
    const saved = row(13);
    assert.equal(saved.title, '13_Renamed');
    assert.equal(saved.rel_path, 'Edits/13_Renamed.html');
    assert.match(saved.body, /text\.More/);
    assert.equal(saved.storage_url, before.storage_url);
    assert.equal(storedObject(13), stored);
    assert.deepEqual(chunkTexts(13), passages);
  }
  // Cancel shows the stored document in the view frame.
  await page.click('.doc-cancel-btn');
  await page.waitForSelector('.doc-view[data-docid="13"][data-kind="frame"]');
  const view = await viewFrame();
  assert.equal(await view.evaluate(() => document.body.textContent.trim()), 'Failing save text.');
});

test('rich-text editor: a frame that never answers gives up after 5,000 ms', async () => {
  // Every fetch of stored HTML fails: the edit frame gets the service's 502
  // page and no script.
  await serve(['--fail', '/r2/fetch:500']);
  await openPage();
  // The page's clock stands still from here on: the 5,000 ms pass only
  // when the test says so.
  await installClock({ time: new Date('2026-06-01T00:00:00Z') });
  await page.clock.pauseAt(new Date('2026-06-01T00:01:00Z'));
  await open(13, true);
  const frameHandle = await page.waitForSelector('iframe.doc-iframe');
  const frame = await frameHandle.contentFrame();
  await frame.waitForFunction(() => document.readyState === 'complete' && /Could not fetch document/.test(document.body.textContent));
  await page.click('.doc-save-btn');
  await page.clock.runFor(4900);
  assert.deepEqual(dialogs, []);
  await page.clock.runFor(200);
  await h.until(() => dialogs.length === 1, 10000, 'the alert');
  assert.deepEqual(dialogs, ['Could not retrieve document content from editor.']);
  assert.equal(requests.filter((r) => r === '/api/doc/13/html').length, 0);
  assert.equal(await kind(), 'rich-editor');
  assert.equal(await page.locator('.doc-save-btn').innerText(), 'Save');
});

test('unsaved edits ask before they are dropped', async () => {
  await open(3, true);
  await page.locator('.doc-edit-body').fill('Edited.');
  answerDialogs(false);
  await page.evaluate(() => openDocument(4));
  await h.until(() => dialogs.length === 1, 10000, 'the prompt');
  assert.equal(dialogs[0], 'Discard unsaved changes?');
  assert.equal(await kind(), 'plain-editor');
  answerDialogs(true);
  await page.click('#resetButton');
  await page.waitForSelector('#docArea .doc-placeholder');
  assert.equal(dialogs.length, 2);
  // Cancel shows the document as stored, without asking.
  await open(3, true);
  await page.locator('.doc-edit-body').fill('Dropped.');
  await page.click('.doc-cancel-btn');
  await page.waitForSelector('.doc-view[data-docid="3"][data-kind="plain"]');
  assert.equal(await page.locator('.doc-body').innerText(), 'substance over form and again Substance over form.');
  assert.equal(dialogs.length, 2);
  // An editor left unchanged is replaced without asking.
  await open(3, true);
  await open(4);
  assert.equal(dialogs.length, 2);

  // Rich text: find marks in the edit frame are no change ...
  await open(10, true);
  const frame = await viewFrame(true);
  await h.until(async () => (await frameGot(frame, 'getHtml')).length === 1, 10000, 'the content on load');
  await page.keyboard.press('Control+f');
  await page.locator('.find-input').fill('taken');
  await page.waitForFunction(() => document.querySelector('.find-count').textContent === '1 / 1');
  await open(4);
  assert.equal(dialogs.length, 2);
  // ... typed text is.
  await open(10, true);
  const again = await viewFrame(true);
  await h.until(async () => (await frameGot(again, 'getHtml')).length === 1, 10000, 'the content on load');
  await again.click('p');
  await page.keyboard.type('New words ');
  answerDialogs(false);
  await page.evaluate(() => openDocument(4));
  await h.until(() => dialogs.length === 3, 10000, 'the prompt');
  assert.equal(dialogs[2], 'Discard unsaved changes?');
  assert.equal(await kind(), 'rich-editor');
  assert.equal(row(10).title, '10_Taken');
});

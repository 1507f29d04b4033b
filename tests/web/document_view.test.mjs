// The document view against the real service: display kinds, progressive
// rendering, search marks, the find bar and locating passages, in the page
// and in the real document frame (support/document_library.mjs).

import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './support/harness.mjs';
import {
  CITED, page, useDocumentLibrary, installClock, open, kind, countText, viewFrame, frameGot, openPage, visibleArea,
} from './support/document_library.mjs';

useDocumentLibrary();

async function setSearch(terms, mode) {
  await page.evaluate(([t, m]) => { state.lastSearchTerms = t; state.lastSearchMode = m; }, [terms, mode]);
}

test('each document is shown as its kind', async () => {
  const cases = [
    [1, 'plain'], [2, 'markdown'], [3, 'plain'], [6, 'frame'], [7, 'frame'], [8, 'plain'],
  ];
  for (const [id, expected] of cases) {
    await open(id);
    assert.equal(await kind(), expected, `document ${id}`);
  }
  // A frame keeps the service's origin, without forms, popups or top-level
  // navigation, and is sized from the window.
  await open(6);
  const frame = page.locator('#docArea iframe.doc-iframe');
  assert.equal(await frame.getAttribute('sandbox'), 'allow-scripts allow-same-origin');
  assert.match(await frame.getAttribute('src'), /\/api\/document-content\/6$/);
  assert.equal(await frame.evaluate((f) => f.getBoundingClientRect().height), 800 - 280);
  // Header: title without its prefix and a breadcrumb whose last part is the document.
  assert.equal(await page.locator('.doc-title').innerText(), 'Html');
  // Edit and Delete belong to edit mode; this service has no editor.
  assert.deepEqual(await page.locator('.doc-toolbar .btn').evaluateAll((bs) =>
    bs.map((b) => [b.textContent, b.title, getComputedStyle(b).display !== 'none'])), [
    ['← Prev', '', true], ['Next →', '', true], ['A', 'Small', true], ['A', 'Medium', true], ['A', 'Large', true],
    ['🔍', 'Find in document (Ctrl+F)', true], ['✎ Edit', '', false], ['✕ Delete', '', false]]);
  assert.deepEqual(await page.locator('.doc-breadcrumb .breadcrumb-link').allInnerTexts(), ['Books', 'Html.html']);

  // Stored HTML with a script and a handler aimed at the page: the frame
  // shows the document and the page stays untouched.
  await open(14);
  const scripted = await viewFrame();
  assert.match(await scripted.evaluate(() => document.body.textContent), /Safe text\./);
  await page.waitForTimeout(200);
  assert.equal(await page.evaluate(() => document.body.dataset.pwned), undefined);
});

test('a long plain document shows 500 lines at once and the rest one step later', async () => {
  await installClock({ time: new Date('2026-06-01T00:00:00Z') });
  await page.clock.pauseAt(new Date('2026-06-01T00:01:00Z'));
  await open(1);
  const parts = () => page.locator('#docArea .doc-part').allInnerTexts();
  let shown = await parts();
  assert.equal(shown.length, 1);
  assert.equal(shown[0].split('\n').length, 500);
  assert.ok(shown[0].endsWith('Line 500'));
  await page.clock.runFor(1);
  shown = await parts();
  assert.equal(shown.length, 2);
  assert.ok(shown[1].startsWith('Line 501') && shown[1].endsWith('Line 1200'));

  // A second opening before the next step stops the first rendering.
  await open(1);
  await open(4);
  await page.clock.runFor(5);
  assert.equal(await page.locator('#docArea .doc-part').count(), 1);
  assert.equal(await page.locator('#docArea .doc-view').getAttribute('data-docid'), '4');
});

test('search marks follow the kind, the phrase rule and never touch escapes', async () => {
  await setSearch('substance over form', 'phrase');
  await open(4);
  assert.deepEqual(await page.locator('.doc-body mark').allInnerTexts(), ['substance, over form']);
  await open(3);
  assert.deepEqual(await page.locator('.doc-body mark').allInnerTexts(), ['substance over form', 'Substance over form']);
  await open(2);
  // Markdown: the first match of each run of text only.
  assert.deepEqual(await page.locator('.doc-body mark').allInnerTexts(), ['substance over form']);

  await setSearch('amp lt', 'any_word');
  await open(5);
  assert.deepEqual(await page.locator('.doc-body mark').allInnerTexts(), ['amp', 'lt']);
  assert.equal(await page.locator('.doc-body').innerText(), 'AT&T writes amp & lt < and that is all.');
});

test('markdown passes only what markdown makes, and links stay in place', async () => {
  await open(2);
  const body = page.locator('.doc-body');
  assert.equal(await body.locator('script, iframe, form, input, svg, img[onerror], [style]').count(), 0);
  assert.equal(await body.locator('a[href^="javascript"]').count(), 0);
  assert.equal(await body.locator('h1').innerText(), 'Heading');
  assert.equal(await body.locator('strong').first().innerText(), 'first');
  await body.locator('a[href="https://example.org/"]').click();
  assert.equal(new URL(page.url()).pathname, '/');
  assert.equal(await page.evaluate(() => window.__ran), undefined);
});

test('the find bar marks, counts, wraps and clears in the page', async () => {
  await open(3);
  await page.keyboard.press('Control+f');
  const input = page.locator('.find-input');
  assert.ok(await input.evaluate((el) => el === document.activeElement));
  await input.fill('substance');
  await page.waitForFunction(() => document.querySelector('.find-count').textContent === '1 / 2');
  assert.equal(await page.locator('mark.find-current').innerText(), 'substance');
  await input.press('Enter');
  assert.equal(await page.locator('.find-count').innerText(), '2 / 2');
  await input.press('Enter');
  assert.equal(await page.locator('.find-count').innerText(), '1 / 2', 'wraps to the first');
  await input.press('Shift+Enter');
  assert.equal(await page.locator('.find-count').innerText(), '2 / 2');
  await input.fill('nothing here');
  await page.waitForFunction(() => document.querySelector('.find-count').textContent === 'No matches');
  assert.equal(await page.locator('.find-prev').isDisabled(), true);
  assert.equal(await page.locator('.find-next').isDisabled(), true);
  await input.fill('form');
  await page.waitForFunction(() => document.querySelectorAll('mark.find-highlight').length === 2);
  await input.press('Escape');
  assert.equal(await page.locator('.find-bar').count(), 0);
  assert.equal(await page.locator('mark.find-highlight').count(), 0);
  assert.equal(await page.locator('.doc-body').innerText(), 'substance over form and again Substance over form.');
});

test('Enter moves to the next match also while a changed query waits for its 200 ms', async () => {
  await installClock({ time: new Date('2026-06-01T00:00:00Z') });
  await page.clock.pauseAt(new Date('2026-06-01T00:01:00Z'));
  await open(3);
  await page.keyboard.press('Control+f');
  const input = page.locator('.find-input');
  await input.fill('substance');
  await page.clock.runFor(200);
  assert.equal(await countText(), '1 / 2');
  await input.fill('form');
  await input.press('Enter');
  assert.equal(await countText(), '2 / 2', 'Enter moved among the current matches');
  assert.equal(await page.locator('mark.find-current').innerText(), 'Substance');
  await page.clock.runFor(200);
  assert.equal(await countText(), '1 / 2');
  assert.equal(await page.locator('mark.find-current').innerText(), 'form');
});

test('the find bar drives the real frame and shows only its own frame\'s reports', async () => {
  await open(6);
  const frame = await viewFrame();
  await page.click('.doc-find-btn');
  const input = page.locator('.find-input');
  await input.fill('word');
  await page.waitForFunction(() => document.querySelector('.find-count').textContent === '1 / 3');
  const marks = () => frame.evaluate(() => [...document.querySelectorAll('mark')].map((m) => m.className));
  assert.deepEqual(await marks(), ['find-current', 'find-highlight', 'find-highlight']);
  await input.press('Enter');
  await page.waitForFunction(() => document.querySelector('.find-count').textContent === '2 / 3');
  assert.deepEqual(await marks(), ['find-highlight', 'find-current', 'find-highlight']);
  await page.click('.find-prev');
  await page.click('.find-prev');
  await page.waitForFunction(() => document.querySelector('.find-count').textContent === '3 / 3');
  assert.equal(await page.locator('.find-next').isDisabled(), false);

  await input.fill('nowhere at all');
  await page.waitForFunction(() => document.querySelector('.find-count').textContent === 'No matches');
  assert.equal(await page.locator('.find-next').isDisabled(), true);
  assert.equal(await page.locator('.find-prev').isDisabled(), true);
  // With no match Enter asks nothing of the frame.
  const navs = (await frameGot(frame, 'findNav')).length;
  await input.press('Enter');
  // A report that does not come from the view's frame is ignored.
  await page.evaluate(() => window.postMessage({ type: 'findResult', total: 9, current: 0 }, '*'));
  await page.waitForTimeout(150);
  assert.equal(await countText(), 'No matches');
  assert.equal((await frameGot(frame, 'findNav')).length, navs);

  await input.fill('count');
  await page.waitForFunction(() => document.querySelector('.find-count').textContent === '1 / 1');
  await input.press('Escape');
  assert.equal(await page.locator('.find-bar').count(), 0);
  await h.until(async () => (await marks()).length === 0, 10000, 'the frame\'s marks cleared');
  const got = await frame.evaluate(() => window.__got.map((m) => m.type));
  assert.deepEqual(got.slice(0, 2), ['setFont', 'setTheme']);
  assert.equal(got.at(-1), 'clearFind');
  assert.deepEqual((await frameGot(frame, 'find')).map((m) => m.query), ['word', 'nowhere at all', 'count']);
});

const countIs = (text) => page.waitForFunction((t) => document.querySelector('.find-count').textContent === t, text);

// The page box of the current find match, in the frame or in the page.
async function currentMatchBox(frame) {
  const rectOf = () => {
    const r = document.querySelector('mark.find-current').getBoundingClientRect();
    return { top: r.top, bottom: r.bottom };
  };
  if (!frame) return page.evaluate(rectOf);
  const frameBox = await page.locator('#docArea iframe.doc-iframe').boundingBox();
  const r = await frame.evaluate(rectOf);
  return { top: frameBox.y + r.top, bottom: frameBox.y + r.bottom };
}

test('under the window\'s policy the current find match stands in the part of the area the open panel leaves', async () => {
  await openPage({ shell: true });
  // A long stored document in the frame (taller than the room above the
  // panel) and a long one rendered in the page; the query's two matches lie
  // far below the first screen.
  for (const id of [15, 16]) {
    await open(id);
    const frame = id === 15 ? await viewFrame() : null;
    await page.click('.doc-find-btn');
    const input = page.locator('.find-input');
    await input.fill('number 55 of');
    for (const [count, key] of [['1 / 2', null], ['2 / 2', 'Enter'], ['1 / 2', 'Shift+Enter']]) {
      if (key) await input.press(key);
      await countIs(count);
      const area = await visibleArea();
      assert.equal(area.panelOpen, true);
      if (frame) {
        const frameBox = await page.locator('#docArea iframe.doc-iframe').boundingBox();
        assert.ok(frameBox.height > area.bottom - area.top, 'the frame is taller than the room above the panel');
      }
      // The frame reports after it has scrolled; the page scrolls at once.
      const box = await currentMatchBox(frame);
      assert.ok(box.top >= area.top - 1 && box.bottom <= area.bottom + 1,
        `document ${id}, match ${count}: ${JSON.stringify(box)} outside ${JSON.stringify(area)}`);
    }
    if (frame) {
      const finds = [...await frameGot(frame, 'find'), ...await frameGot(frame, 'findNav')];
      for (const m of finds) assert.ok(m.visible && m.visible.bottom > m.visible.top, JSON.stringify(m));
    }
  }
});

test('frame messages go to the frame\'s own origin; reports count only from the service\'s origins', async () => {
  await openPage({ shell: true });
  await open(6);
  const frame = await viewFrame();
  await page.click('.doc-find-btn');
  await page.locator('.find-input').fill('word');
  await countIs('1 / 3');

  // The frame's window on a page of another origin: its report is ignored.
  await page.route(h.SHELL_ORIGIN + '/report.html', (route) => route.fulfill({ status: 200,
    contentType: 'text/html; charset=utf-8',
    body: '<script>parent.postMessage({ type: "findResult", total: 9, current: 4 }, "*");</script>' }));
  await page.evaluate(() => {
    window.__origins = [];
    addEventListener('message', (e) => window.__origins.push(e.origin));
  });
  await frame.evaluate((url) => { location.href = url; }, h.SHELL_ORIGIN + '/report.html');
  // The page's own listener has seen the report once this later one has.
  await page.waitForFunction((o) => window.__origins.includes(o), h.SHELL_ORIGIN);
  assert.equal(await countText(), '1 / 3');
  assert.equal(await page.locator('.find-next').isDisabled(), false);

  // The same document under the service's other name: the page's posts are
  // addressed to the origin the frame was loaded from, so none reaches it.
  const other = 'http://localhost:8000/api/document-content/6';
  const handle = await page.$('#docArea iframe.doc-iframe');
  await (await handle.contentFrame()).evaluate((url) => { location.href = url; }, other);
  let moved = null;
  await h.until(async () => {
    moved = await handle.contentFrame();
    return moved && moved.url() === other &&
      await moved.evaluate(() => document.readyState === 'complete' && !!document.getElementById('_f')).catch(() => false);
  }, 60000, 'the frame under the other name');
  await page.click('.font-btn-large');
  // A marker posted to any origin after the click: once it is in, the
  // click's posts would have been too.
  await page.evaluate(() => document.querySelector('#docArea iframe.doc-iframe').contentWindow.postMessage({ type: 'marker' }, '*'));
  await moved.waitForFunction(() => window.__got.some((m) => m && m.type === 'marker'));
  assert.deepEqual(await moved.evaluate(() => window.__got.map((m) => m.type)), ['marker']);
});

test('font sizes apply to the next document and reach frames as lengths', async () => {
  await open(3);
  await page.click('.font-btn[data-font="font-large"]');
  assert.ok(await page.locator('.doc-body.font-large').count());
  await open(6);
  const frame = await viewFrame();
  const fontSize = () => frame.evaluate(() => getComputedStyle(document.body).fontSize);
  await h.until(async () => (await fontSize()) === '21px', 10000, 'the large size in the frame');
  await page.click('.font-btn[data-font="font-small"]');
  await h.until(async () => (await fontSize()) === '14px', 10000, 'the small size in the frame');
  assert.deepEqual((await frameGot(frame, 'setFont')).map((m) => m.size), ['21px', '14px']);
  assert.ok(await page.locator('.font-btn[data-font="font-small"].active').count());
  // The theme switch reaches the frame too.
  await page.click('#themeToggle');
  await h.until(() => frame.evaluate(() => getComputedStyle(document.body).backgroundColor === 'rgb(30, 30, 30)'),
    3000, 'the dark theme in the frame');
  assert.equal((await frameGot(frame, 'setTheme')).at(-1).dark, true);
});

test('passages: located in the page, needles in the real frame, chunk index alone', async () => {
  await open(2, 'a paragraph that is LONG enough to be located by the passage finder');
  await page.waitForSelector('.chunk-highlight');
  assert.match(await page.locator('.chunk-highlight').innerText(), /^A paragraph that is long enough/);

  // A three-character line, a blank line, then the passage: one needle, the
  // passage's first 100 characters lower-cased; the frame highlights its block.
  await open(6, 'abc\n\n' + CITED);
  const frame = await viewFrame();
  await frame.waitForSelector('#cited._hl');
  assert.deepEqual((await frameGot(frame, 'scrollChunk')).map((m) => m.text),
    [[Array.from(CITED).slice(0, 100).join('').toLowerCase().trim()]]);

  // A plain body has no blocks: the chunk index alone scrolls about 1,400 characters a passage.
  await page.setViewportSize({ width: 1280, height: 500 });
  await open(1, '', 1);
  await page.waitForFunction(() => document.getElementById('docArea').scrollTop > 0);
});

test('a reply for an older opening is dropped; a failed opening says why', async () => {
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route('**/api/doc/1', async (route) => { await held; await route.continue(); });
  const first = page.evaluate(() => openDocument(1));
  await open(3);
  release();
  await first;
  assert.equal(await page.locator('#docArea .doc-view').getAttribute('data-docid'), '3');

  await page.evaluate(() => openDocument(999));
  await page.waitForSelector('#docArea .doc-error');
  assert.equal(await page.locator('#docArea .doc-error').innerText(), '⚠️ Error loading document: Document not found');
});

test('prev and next follow the folder\'s loaded documents', async () => {
  await page.evaluate(() => expandToFolder('Books', false));
  await page.waitForSelector('.tree-node[data-docid="7"]');
  await open(1);
  assert.equal(await page.locator('.doc-prev').isDisabled(), true);
  await page.click('.doc-next');
  await page.waitForSelector('.doc-view[data-docid="2"]');
  await page.click('.doc-prev');
  await page.waitForSelector('.doc-view[data-docid="1"]');
  await open(7);
  assert.equal(await page.locator('.doc-next').isDisabled(), true);
  await open(8);
  assert.equal(await page.locator('.doc-prev').isDisabled(), true);
  assert.equal(await page.locator('.doc-next').isDisabled(), true);
});

// A cited passage opened from the research pane, in both themes: in the real
// document frame and in a page-rendered document, the highlight's text and
// background contrast at least 4.5:1 (also for the texts inside it that have
// colours of their own), and the located block stands inside the part of the
// document area that the open bottom panel leaves visible.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './support/harness.mjs';
import { FAR_CITED, page, useDocumentLibrary, viewFrame, installClock, visibleArea } from './support/document_library.mjs';

useDocumentLibrary();

const { contrast } = h;

async function setTheme(dark) {
  const isDark = await page.evaluate(() => document.body.classList.contains('dark-theme'));
  if (isDark !== dark) await page.click('#themeToggle');
}

for (const dark of [false, true]) {
  const theme = dark ? 'dark' : 'light';

  test(`${theme} theme: the frame's highlighted passage is readable and above the open panel`, async () => {
    await setTheme(dark);
    await page.evaluate((text) => openDocumentFromResearch(15, text, 3), FAR_CITED);
    const frame = await viewFrame();
    // Read while the highlight is on (it goes after a few seconds), in one
    // turn of the frame's script.
    const colours = await (await frame.waitForFunction(() => {
      if (!document.getElementById('far').classList.contains('_hl')) return null;
      return ['#far', '#far a', '#far span'].map((sel) => {
        const el = document.querySelector(sel);
        let bg = 'rgba(0, 0, 0, 0)';
        for (let p = el; p && /rgba\(0, 0, 0, 0\)|transparent/.test(bg); p = p.parentElement) {
          bg = getComputedStyle(p).backgroundColor;
        }
        return [sel, getComputedStyle(el).color, bg];
      });
    }, null, { polling: 'raf' })).jsonValue();
    for (const [sel, text, background] of colours) {
      assert.ok(contrast(text, background) >= 4.5, `${sel}: ${text} on ${background}`);
    }
    if (dark) {
      // The frame's dark theme is in force around the highlight.
      assert.equal(await frame.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(30, 30, 30)');
    }

    const frameBox = await page.locator('#docArea iframe.doc-iframe').boundingBox();
    const area = await visibleArea();
    assert.equal(area.panelOpen, true);
    assert.ok(frameBox.height > area.bottom - area.top, 'the frame is taller than the room above the panel');
    // Once the smooth scroll has settled, the block lies inside that room.
    await h.until(async () => {
      const block = await frame.evaluate(() => {
        const r = document.getElementById('far').getBoundingClientRect();
        return { top: r.top, bottom: r.bottom };
      });
      return frameBox.y + block.top >= area.top - 1 && frameBox.y + block.bottom <= area.bottom + 1;
    }, 10000, 'the block inside the visible part of the frame');
  });

  test(`${theme} theme: the page's highlighted passage is readable and above the open panel`, async () => {
    await setTheme(dark);
    await page.evaluate((text) => openDocumentFromResearch(16, text, 3), FAR_CITED);
    const block = page.locator('#docArea .chunk-highlight');
    await block.waitFor();
    assert.equal(await block.evaluate((el) => el.localName), 'blockquote');
    const [text, background] = await page.evaluate(() => {
      const el = document.querySelector('#docArea .chunk-highlight');
      const inner = el.querySelector('p') || el;
      return [getComputedStyle(inner).color, getComputedStyle(el).backgroundColor];
    });
    assert.ok(contrast(text, background) >= 4.5, `${text} on ${background}`);
    const area = await visibleArea();
    assert.equal(area.panelOpen, true);
    await h.until(async () => {
      const box = await block.boundingBox();
      return box.y >= area.top - 1 && box.y + box.height <= area.bottom + 1;
    }, 10000, 'the block inside the visible part of the area');
  });
}

test('an empty passage text opens the document without locating anything', async () => {
  await installClock({ time: new Date('2026-06-01T00:00:00Z') });
  await page.clock.pauseAt(new Date('2026-06-01T00:01:00Z'));
  await page.evaluate(() => openDocumentFromResearch(16, '', 40));
  await page.waitForSelector('#docArea .doc-view[data-docid="16"]');
  // Past the page's 200 ms and 800 ms attempts: nothing was scrolled or marked.
  await page.clock.runFor(2000);
  assert.equal(await page.locator('#docArea .chunk-highlight').count(), 0);
  assert.equal(await page.evaluate(() => document.getElementById('docArea').scrollTop), 0);
  // A frame gets its font and theme on load, and no passage after them.
  await page.evaluate(() => openDocumentFromResearch(15, '', 40));
  const frame = await viewFrame();
  await frame.waitForFunction(() => window.__got.some((m) => m.type === 'setTheme'));
  assert.deepEqual(await frame.evaluate(() => window.__got.map((m) => m.type)), ['setFont', 'setTheme']);
});

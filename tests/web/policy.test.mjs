// The pages under the desktop program's policy: the harness sends each page
// with the header the window's scheme handler sends (through the program's
// own serving code), style nonces included, so markup styles and run-time
// style elements are dropped here as they are in the window. And the
// service's pages may be framed only by the program's pages and its own.

import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import * as h from './support/harness.mjs';

let suite;
let browser;
let context = null;

before(async () => {
  suite = await h.startServiceAndBrowser();
  ({ browser } = suite);
});

after(async () => {
  if (suite) await suite.close();
});

afterEach(async () => {
  if (context) await context.close();
  context = null;
});

const withoutNonces = (policy) => policy.replace(/'nonce-[0-9]+'/g, "'nonce-N'");
const noncesOf = (policy) => [...policy.matchAll(/'nonce-([0-9]+)'/g)].map((m) => m[1]);

test('each page reaches the browser with the policy header of the window', async () => {
  const pages = fs.readdirSync(h.STATIC_DIR).filter((f) => f.endsWith('.html'));
  assert.ok(pages.includes('index.html'));
  ({ context } = await h.newContext(browser, { shell: true }));
  const page = await context.newPage();
  for (const name of pages) {
    const shell = h.shellPage('/' + name);
    assert.equal(shell.status, 200, name);
    assert.match(shell.policy, /^default-src 'self'; /, name);
    const response = await page.goto(h.SHELL_ORIGIN + '/' + name);
    const sent = response.headers()['content-security-policy'];
    assert.equal(withoutNonces(sent), withoutNonces(shell.policy), name);
    // One fresh nonce per style element of the page, the same in the header
    // and in the page.
    const styles = (shell.body.match(/<style[\s>]/g) || []).length;
    assert.equal(noncesOf(sent).length, styles, name);
    if (name === 'index.html') {
      assert.ok(styles > 0, 'index.html keeps a style element, so its nonce holds the policy');
      const inPage = await page.evaluate(() => [...document.querySelectorAll('style')].map((s) => s.nonce));
      assert.deepEqual(inPage, noncesOf(sent));
      assert.notDeepEqual(noncesOf(h.shellPage('/index.html').policy), noncesOf(sent), 'nonces are fresh');
    }
  }
});

test('under that policy markup styles and run-time style elements do not apply', async () => {
  const made = await h.newContext(browser, { shell: true });
  context = made.context;
  const page = await context.newPage();
  await page.goto(made.pageUrl);
  await page.waitForSelector('#treeContainer .tree-node');
  const colours = await page.evaluate(async () => {
    const box = document.createElement('div');
    box.innerHTML = '<span id="styledByAttribute" style="color: rgb(1, 2, 3)">a</span><span id="styledBySheet">b</span>';
    document.body.appendChild(box);
    const sheet = document.createElement('style');
    sheet.textContent = '#styledBySheet { color: rgb(4, 5, 6); }';
    document.head.appendChild(sheet);
    await new Promise((r) => requestAnimationFrame(r));
    const colour = (id) => getComputedStyle(document.getElementById(id)).color;
    // Styles set through the style object are not markup: they apply.
    const scripted = document.createElement('span');
    document.body.appendChild(scripted);
    scripted.style.color = 'rgb(7, 8, 9)';
    return { attribute: colour('styledByAttribute'), sheet: colour('styledBySheet'), scripted: getComputedStyle(scripted).color };
  });
  assert.notEqual(colours.attribute, 'rgb(1, 2, 3)');
  assert.notEqual(colours.sheet, 'rgb(4, 5, 6)');
  assert.equal(colours.scripted, 'rgb(7, 8, 9)');
  assert.ok(made.policyViolations.some((v) => /style-src/.test(v)), made.policyViolations.join('\n'));
});

test("the service's pages may be framed only by the program's pages and the service", async () => {
  context = await browser.newContext();
  context.setDefaultTimeout(60000);  // a limit on a hang, never on speed
  const framer = (target) => `<!doctype html><iframe id="f" src="${target}"></iframe>`;
  for (const origin of ['http://elsewhere.localhost', h.SHELL_ORIGIN]) {
    await context.route((url) => url.origin === origin && url.pathname === '/framer.html', (route, request) => route.fulfill({
      status: 200,
      contentType: 'text/html',
      body: framer(new URL(request.url()).searchParams.get('target')),
    }));
  }
  const page = await context.newPage();
  const frameShows = async (origin, target) => {
    await page.goto(`${origin}/framer.html?target=${encodeURIComponent(h.SERVICE + target)}`);
    const frame = await (await page.waitForSelector('#f')).contentFrame();
    await frame.waitForLoadState('load');
    return frame.url().startsWith(h.SERVICE);
  };
  for (const target of ['/', '/index.html', '/research.html', '/static/index.html']) {
    assert.equal(await frameShows('http://elsewhere.localhost', target), false, `${target} framed by another site`);
    assert.equal(await frameShows(h.SHELL_ORIGIN, target), true, `${target} framed by the program's page`);
  }
  const res = await fetch(h.SERVICE + '/static/js/core.js');
  assert.equal(res.headers.get('x-content-type-options'), 'nosniff');
});

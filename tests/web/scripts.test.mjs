// The main page's scripts as separate files: each one keeps its own names
// inside its function, so no two of them set the same window-level name and
// none leaves a top-level let, const or class behind (a repeated one would
// stop every script after it with a SyntaxError).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as h from './support/harness.mjs';

let suite;
let browser;

before(async () => {
  suite = await h.startServiceAndBrowser();
  ({ browser } = suite);
});

after(async () => {
  if (suite) await suite.close();
});

// The page's own scripts in the order index.html loads them (the vendored
// packages left out).
function pageScripts(html) {
  return [...html.matchAll(/<script\s+src="([^"]+)"><\/script>/g)]
    .map((m) => m[1])
    .filter((src) => !src.startsWith('vendor/'));
}

test('index.html loads every script of js/, core.js first and main.js last', () => {
  const html = fs.readFileSync(path.join(h.STATIC_DIR, 'index.html'), 'utf8');
  const loaded = pageScripts(html);
  const onDisk = fs.readdirSync(path.join(h.STATIC_DIR, 'js')).filter((f) => f.endsWith('.js')).map((f) => 'js/' + f);
  assert.deepEqual([...loaded].filter((s) => s.startsWith('js/')).sort(), onDisk.sort());
  assert.equal(loaded[0], 'js/core.js');
  assert.equal(loaded[loaded.length - 1], 'js/main.js');
  assert.equal(new Set(loaded).size, loaded.length, 'a script loaded twice');
});

test('no two page scripts set the same window-level name', async () => {
  const html = fs.readFileSync(path.join(h.STATIC_DIR, 'index.html'), 'utf8');
  const scripts = pageScripts(html);
  const made = await h.newContext(browser);
  const { context } = made;
  try {
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    // The page's markup with the vendored scripts but none of its own: the
    // test adds those one at a time and sees what each one sets.
    const bare = html.replace(/<script\s+src="([^"]+)"><\/script>\n?/g,
      (tag, src) => (src.startsWith('vendor/') ? tag : ''));
    await page.route('**/static/index.html', (route) =>
      route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: bare }));
    await page.goto(h.SERVICE + '/static/index.html');
    const cdp = await context.newCDPSession(page);
    const lexicalNames = async () => (await cdp.send('Runtime.globalLexicalScopeNames')).names;

    const snapshot = () => page.evaluate(() => {
      const seen = new Map();
      for (const name of Object.getOwnPropertyNames(window)) {
        let value;
        try { value = window[name]; } catch (e) { value = e; }
        seen.set(name, value);
      }
      window.__seenNames = seen;
    });
    // Names created or given another value since the last snapshot.
    const changed = () => page.evaluate(() => {
      const seen = window.__seenNames;
      const out = [];
      for (const name of Object.getOwnPropertyNames(window)) {
        if (name === '__seenNames') continue;
        let value;
        try { value = window[name]; } catch (e) { value = e; }
        if (!seen.has(name) || !Object.is(seen.get(name), value)) out.push(name);
      }
      return out;
    });

    const owners = new Map();
    const lexical = {};
    const baseLexical = new Set(await lexicalNames());
    for (const src of scripts) {
      await snapshot();
      const before = errors.length;
      await page.addScriptTag({ url: new URL(src, h.SERVICE + '/static/index.html').href });
      assert.equal(errors.length, before, `${src} failed while loading: ${errors.slice(before).join('; ')}`);
      for (const name of await changed()) owners.set(name, [...(owners.get(name) || []), src]);
      const added = (await lexicalNames()).filter((n) => !baseLexical.has(n));
      if (added.length) lexical[src] = added;
      added.forEach((n) => baseLexical.add(n));
    }
    const shared = [...owners].filter(([, files]) => files.length > 1);
    assert.deepEqual(shared, [], 'names set by more than one script');
    assert.deepEqual(lexical, {}, 'top-level let, const or class names');
    // The names the regions call each other by are there.
    for (const name of ['state', 'appConfirm', 'appPrompt', 'escapeHtml', 'fetchTree', 'renderTree',
      'toggleNode', 'switchBottomTab', 'expandBottomPanel', '_initEditorMode', 'OmbrelPage']) {
      assert.ok(owners.has(name), `${name} is not set by any page script`);
    }
    // Started up as the whole page does.
    await page.waitForSelector('#treeContainer .tree-node');
  } finally {
    await context.close();
  }
});

// Text and controls the reader can read: tree rows of every script are one
// height, and in the dark theme the search-mode select and the checkboxes
// take the theme's colours instead of the native white.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as h from './support/harness.mjs';

// Names in the scripts of the library: Latin, IAST, Devanagari, Bengali and
// Kannada.
const INDIC_SQL = fs.readFileSync(path.join(h.SRC, 'tests/fixtures/indic_tree.sql'), 'utf8');

let suite;
let browser;

before(async () => {
  suite = await h.startServiceAndBrowser(INDIC_SQL);
  ({ browser } = suite);
});

after(async () => {
  if (suite) await suite.close();
});

async function openPage(shell) {
  const made = await h.newContext(browser, { shell });
  const page = await made.context.newPage();
  await page.goto(made.pageUrl);
  await page.waitForSelector('#treeContainer .tree-node');
  return { context: made.context, page, policyViolations: made.policyViolations };
}

test('tree rows have one height whatever the script of their names', async () => {
  const { context, page, policyViolations } = await openPage(true);
  try {
    assert.deepEqual(policyViolations, [], 'the page starts without breaking its policy');
    const rows = await page.locator('#treeContainer .tree-node > .tree-node-content').evaluateAll((els) =>
      els.map((el) => ({ text: el.querySelector('.tree-label').textContent, height: el.getBoundingClientRect().height })));
    assert.equal(rows.length, 7);
    assert.deepEqual([...new Set(rows.map((r) => r.height))], [24], JSON.stringify(rows));
  } finally {
    await context.close();
  }
});

test('in the dark theme the select and the checkboxes take the theme colours', async () => {
  const { context, page } = await openPage(true);
  try {
    await page.click('#themeToggle');
    const look = await page.evaluate(() => {
      const css = (el) => getComputedStyle(el);
      const rootVar = (name) => {
        const probe = document.createElement('span');
        probe.style.color = `var(${name})`;
        document.body.appendChild(probe);
        const colour = getComputedStyle(probe).color;
        probe.remove();
        return colour;
      };
      const select = document.getElementById('searchMode');
      const box = document.querySelector('.tree-checkbox');
      const before = { background: css(box).backgroundColor };
      box.click();
      return {
        input: rootVar('--bg-input'),
        text: rootVar('--text-primary'),
        accent: rootVar('--accent'),
        selectBackground: css(select).backgroundColor,
        selectColour: css(select).color,
        selectAppearance: css(select).appearance,
        boxAppearance: css(box).appearance,
        boxUnticked: before.background,
        boxTicked: css(box).backgroundColor,
      };
    });
    assert.equal(look.selectAppearance, 'none');
    assert.equal(look.boxAppearance, 'none');
    assert.equal(look.selectBackground, look.input);
    assert.equal(look.selectColour, look.text);
    assert.equal(look.boxUnticked, look.input);
    assert.equal(look.boxTicked, look.accent);
    assert.equal(look.input, 'rgb(58, 58, 58)');
  } finally {
    await context.close();
  }
});

// Every character of the pages' own scripts and markup (labels of buttons,
// row icons, dialog texts) is covered by a font that the install brings, so
// no control draws as a box; the one label outside every installed font is
// an icon of the page's own.
test('every glyph of the pages is in an installed font', async () => {
  const { execFileSync } = await import('node:child_process');
  const files = [];
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) { if (entry.name !== 'vendor') walk(full); }
      else if (/\.(html|js)$/.test(entry.name)) files.push(full);
    }
  };
  walk(h.STATIC_DIR);
  const chars = new Map();
  for (const file of files) {
    for (const c of fs.readFileSync(file, 'utf8')) {
      const cp = c.codePointAt(0);
      if (cp > 0x7f && !(cp >= 0xfe00 && cp <= 0xfe0f) && !chars.has(cp)) chars.set(cp, path.relative(h.STATIC_DIR, file));
    }
  }
  assert.ok(chars.size > 10, 'the pages hold their symbols');
  const missing = [];
  for (const [cp, file] of chars) {
    const families = execFileSync('fc-list', [`:charset=${cp.toString(16)}`, 'family']).toString().trim();
    if (!families) missing.push(`U+${cp.toString(16).toUpperCase()} ${String.fromCodePoint(cp)} (${file})`);
  }
  assert.deepEqual(missing, []);

  const { context, page } = await openPage(true);
  try {
    const icon = await page.evaluate(() => {
      const b = document.getElementById('newRootFolderBtn');
      return { svg: !!b.querySelector('svg'), text: b.textContent.trim(), title: b.title };
    });
    assert.deepEqual(icon, { svg: true, text: '', title: 'New folder at root' });
  } finally {
    await context.close();
  }
});

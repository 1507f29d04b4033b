// Every glyph of the pages' controls draws from a font the install brings:
// the texts of buttons, tabs, toggles, menu items, options, close marks and
// arrows (anything clickable), and the content of their ::before and ::after
// boxes, gathered in the states of the pages that build them. Each character
// is drawn alone in its control's font; Chromium names the font it drew it
// with (CSS.getPlatformFontsForNode) and fontconfig must say that this font
// has the character. A character of none of the fonts comes out in the first
// font of the stack, which lacks it: a box.
//
// The fonts are those the install brings: the font packages that
// scripts/install-deps names. Fonts that other packages happen to pull in
// (DejaVu as one of fontconfig's alternatives, URW through Ghostscript) are
// no promise, so the browser and fc-list see only these, through a fontconfig
// file of the test's own.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import * as h from './support/harness.mjs';

// Works with an author and a source work for the Works tab and the metadata
// dialogs, and one RTF document for the rich-text editor.
const GLYPHS_SQL = `
INSERT INTO works (id, title, category, literary_type, subject, subject_group) VALUES
  (1, 'Bhagavad Gita', 'source', 'kavya', 'gita', 'Vaishnavism'),
  (2, 'Gita Commentary', 'itihasa & puranas', 'tika', 'gita', 'Vaishnavism');
UPDATE works SET source_work_id = 1 WHERE id = 2;
INSERT INTO authors (id, name) VALUES (1, 'Vyasa');
INSERT INTO work_authors (work_id, author_id, role) VALUES (1, 1, 'author'), (2, 1, 'author');
UPDATE docs SET work_id = 2, source_type = 'rtf' WHERE title = '03_Ch1';
`;

let library;
let browser;
let fontEnv;

// A fontconfig file whose fonts are those of the install's font packages,
// with the system's rules (aliases of the generic families) kept.
function installFontsConfig() {
  const script = fs.readFileSync(path.join(h.SRC, 'scripts/install-deps'), 'utf8').replace(/#.*$/gm, '');
  const packages = [...new Set(script.match(/\bfonts-[a-z0-9-]+/g))];
  const files = execFileSync('dpkg', ['-L', ...packages]).toString().split('\n')
    .filter((f) => /\.(ttf|otf|ttc)$/i.test(f));
  const dir = h.tempDir('ombrel-fonts-');
  const file = path.join(dir, 'fonts.conf');
  fs.writeFileSync(file, [
    '<?xml version="1.0"?>',
    '<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">',
    '<fontconfig>',
    ...[...new Set(files.map((f) => path.dirname(f)))].map((d) => `  <dir>${d}</dir>`),
    `  <cachedir>${path.join(dir, 'cache')}</cachedir>`,
    '  <cachedir>/var/cache/fontconfig</cachedir>',
    '  <include ignore_missing="yes">/etc/fonts/conf.d</include>',
    '</fontconfig>', ''].join('\n'));
  const env = { FONTCONFIG_FILE: file };
  // The folders hold no font of another package.
  const seen = execFileSync('fc-list', ['--format', '%{file}\n'], { env: { ...process.env, ...env } }).toString();
  assert.deepEqual(seen.split('\n').filter((f) => f && !files.includes(f)), [], 'fonts of other packages');
  return env;
}

before(async () => {
  fontEnv = installFontsConfig();
  library = await h.makeDatabase(h.LIBRARY_SQL + GLYPHS_SQL);
  browser = await h.launchBrowser({ env: fontEnv });
});

after(async () => {
  if (browser) await browser.close();
});

// In the page: the non-ASCII texts of every control with the font each is
// drawn in and where it stands. Hidden controls count too.
function controlTexts() {
  const CONTROLS = ['button', 'select', 'option', 'summary', 'a[href]', 'input[type=button]', 'input[type=submit]',
    '[role=button]', '[role=tab]', '[role=menuitem]', '[role=option]', '[role=switch]', '.tab', '[class*="-tab"]',
    '[onclick]'].join(', ');
  const found = [];
  const where = (el) => el.localName + (el.id ? '#' + el.id : '') + [...el.classList].map((c) => '.' + c).join('');
  const add = (text, style, el) => {
    if (/[^\x00-\x7f]/.test(text)) {
      found.push({ text, font: { family: style.fontFamily, weight: style.fontWeight, style: style.fontStyle }, where: where(el) });
    }
  };
  const quoted = (content) => [...content.matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => m[1].replace(/\\(.)/g, '$1'));
  for (const el of document.body.querySelectorAll('*')) {
    const style = getComputedStyle(el);
    if (!el.closest(CONTROLS) && style.cursor !== 'pointer') continue;
    for (const node of el.childNodes) if (node.nodeType === Node.TEXT_NODE) add(node.data, style, el);
    if (el.matches('input[type=button], input[type=submit]')) add(el.value, style, el);
    for (const pseudo of ['::before', '::after']) {
      const box = getComputedStyle(el, pseudo);
      for (const text of quoted(box.content)) add(text, box, el);
    }
  }
  return found;
}

// Code points a font need not have: variation selectors, joiners.
const IGNORABLE = /\p{Default_Ignorable_Code_Point}/u;
const segmenter = new Intl.Segmenter('en', { granularity: 'grapheme' });

// The drawings to check: each non-ASCII grapheme once per font it is drawn
// in, with the places it was seen.
function addGlyphs(glyphs, texts, state) {
  for (const { text, font, where } of texts) {
    for (const { segment } of segmenter.segment(text)) {
      if (!/[^\x00-\x7f]/.test(segment)) continue;
      const key = JSON.stringify([segment, font]);
      if (!glyphs.has(key)) glyphs.set(key, { text: segment, font, seen: new Set() });
      glyphs.get(key).seen.add(`${where} (${state})`);
    }
  }
}

// The fonts Chromium draws each glyph with: one span per glyph in its
// control's font, on a page of the main page's language.
async function drawnWith(context, glyphs) {
  const page = await context.newPage();
  try {
    await page.setContent('<!doctype html><html lang="en"><body><div id="probes"></div></body></html>');
    await page.evaluate((list) => new Promise((drawn) => {
      const box = document.getElementById('probes');
      for (const g of list) {
        const span = document.createElement('span');
        span.style.fontFamily = g.font.family;
        span.style.fontWeight = g.font.weight;
        span.style.fontStyle = g.font.style;
        span.textContent = g.text;
        box.append(span, ' ');
      }
      requestAnimationFrame(() => requestAnimationFrame(drawn));
    }), glyphs.map((g) => ({ text: g.text, font: g.font })));
    const cdp = await context.newCDPSession(page);
    await cdp.send('DOM.enable');
    await cdp.send('CSS.enable');
    const { root } = await cdp.send('DOM.getDocument');
    const { nodeIds } = await cdp.send('DOM.querySelectorAll', { nodeId: root.nodeId, selector: '#probes > span' });
    const fonts = [];
    for (const nodeId of nodeIds) {
      let used = [];
      await h.until(async () => {
        ({ fonts: used } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId }));
        return used.length > 0;
      }, 60000, 'the fonts of a drawn glyph');
      fonts.push(used);
    }
    return fonts;
  } finally {
    await page.close();
  }
}

// PostScript names of the install's fonts that have code point `cp`.
const coverage = new Map();
function fontsHaving(cp) {
  if (!coverage.has(cp)) {
    const out = execFileSync('fc-list', ['--format', '%{postscriptname}\n', `:charset=${cp.toString(16)}`],
      { env: { ...process.env, ...fontEnv } }).toString();
    coverage.set(cp, new Set(out.split('\n').filter(Boolean)));
  }
  return coverage.get(cp);
}

// Each character that the font Chromium drew it with lacks: its code point,
// the fonts drawn with and where it was seen.
async function boxes(context, glyphMap) {
  const glyphs = [...glyphMap.values()];
  const fonts = await drawnWith(context, glyphs);
  const missing = [];
  glyphs.forEach((g, i) => {
    for (const c of g.text) {
      const cp = c.codePointAt(0);
      if (cp <= 0x7f || IGNORABLE.test(c)) continue;
      if (fonts[i].some((f) => fontsHaving(cp).has(f.postScriptName))) continue;
      missing.push({ code: 'U+' + cp.toString(16).toUpperCase().padStart(4, '0'), char: c,
        drawnWith: fonts[i].map((f) => f.postScriptName), seen: [...g.seen] });
    }
  });
  return missing;
}

test('a character of none of the fonts is caught', async () => {
  const outside = 0x10fffd;  // the last private-use code point
  assert.deepEqual([...fontsHaving(outside)], [], 'no font has the probe character');
  const context = await browser.newContext();
  context.setDefaultTimeout(60000);  // a limit on a hang, never on speed
  try {
    const page = await context.newPage();
    await page.setContent('<!doctype html><html lang="en"><body style="font-family: sans-serif">' +
      '<button id="odd">\u{10fffd}</button><button id="fine">\u00d7</button></body></html>');
    const glyphs = new Map();
    addGlyphs(glyphs, await page.evaluate(controlTexts), 'probe page');
    const missing = await boxes(context, glyphs);
    assert.deepEqual(missing.map((m) => [m.code, m.seen]), [['U+10FFFD', ['button#odd (probe page)']]],
      JSON.stringify(missing));
  } finally {
    await context.close();
  }
});

const folderRow = (path) => `.tree-node[data-path="${path}"] > .tree-node-content`;
const docId = (dbPath, title) => JSON.parse(h.querySql(dbPath, `SELECT id FROM docs WHERE title = '${title}'`))[0].id;

// The states of the desktop program's main page that build controls, in
// order; each starts where the one before it left the page.
const MAIN_STATES = [
  { name: 'as loaded', act: async () => {} },
  {
    name: 'edit mode with a folder open',
    act: async (page) => {
      await page.evaluate(() => document.body.classList.remove('readonly-mode'));
      await page.click('#editModeBtn');
      await page.click(`${folderRow('01_Books')} .tree-arrow`);
      await page.waitForSelector('.tree-node[data-path="01_Books/02_Gita"]');
    },
  },
  {
    name: 'a document with its find bar',
    act: async (page) => {
      await page.click(`${folderRow('12_Notes')} .tree-label`);
      await page.click('.tree-node[data-path="12_Notes"] .tree-node[data-docid] .tree-label');
      await page.click('.doc-view .doc-find-btn');
      await page.waitForSelector('.find-close');
    },
  },
  {
    name: 'the rich-text editor',
    act: async (page, dbPath) => {
      await page.click(`${folderRow('01_Books/02_Gita')} .tree-label`);
      const id = docId(dbPath, '03_Ch1');
      await page.click(`.tree-node[data-docid="${id}"] .tree-label`);
      await page.click(`.doc-view[data-docid="${id}"] .doc-edit-btn`);
      await page.waitForSelector('.doc-editor .format-bar');
    },
  },
  {
    name: 'the Works tab with a filter and a dropdown open',
    act: async (page) => {
      await page.click('.top-tab[data-top-tab="works"]');
      await page.waitForSelector('#worksListContainer .works-title');
      await page.click('#worksAuthorBtn');
      await page.click('#worksAuthorPanel .works-dropdown-item[data-label="Vyasa"]');
      await page.waitForSelector('.works-filter-remove');
      await page.click('#worksLitTypeBtn');
      await page.waitForSelector('#worksLitTypePanel .works-dropdown-arrow');
      await page.click('.top-tab[data-top-tab="docview"]');
    },
  },
  {
    name: 'the settings dialog',
    act: async (page) => {
      await page.click('#settingsBtn');
      for (const tab of ['sync', 'access', 'assistant']) await page.click(`.settings-tab[data-tab="${tab}"]`);
      await page.click('#advancedToggle');
      await page.click('#settingsCloseBtn');
    },
  },
  {
    name: 'the import dialog with a file and its destinations',
    act: async (page) => {
      await page.evaluate(() => { window.__shellOpenAnswers = [['/tmp/glyphs/a.md']]; openImportModal(); });
      await page.click('#importAddBtn');
      await page.click('#importAddFiles');
      await page.waitForSelector('.import-item-remove');
      await page.click('#importDestDisplay');
      await page.click('.import-dest-row[data-path="01_Books"] .import-dest-toggle');
      await page.waitForSelector('.import-dest-row[data-path="01_Books/02_Gita"]');
      await page.click('#importCloseBtn');
    },
  },
  {
    name: 'the metadata dialog of a work root, its work form open',
    act: async (page, dbPath) => {
      await page.evaluate((id) => window.OmbrelMetadata.openDocMetadataModal(id, '03_Ch1'), docId(dbPath, '03_Ch1'));
      await page.locator('.meta-dialog button', { hasText: 'Edit work' }).click();
      await page.waitForSelector('.meta-inline-work .meta-chip-remove');
    },
  },
  {
    name: 'a new work with an author search',
    act: async (page, dbPath) => {
      await page.click('.meta-dialog .meta-close');
      await page.evaluate((id) => window.OmbrelMetadata.openDocMetadataModal(id, 'Note one'), docId(dbPath, 'Note one'));
      await page.locator('.meta-dialog button', { hasText: '+ New work' }).click();
      await page.locator('.meta-dialog input[placeholder="Author (optional)"]').fill('Zed');
      await page.waitForSelector('.meta-results .meta-result-create');
    },
  },
  {
    name: 'a research answer with more passages',
    act: async (page) => {
      await page.click('.meta-dialog .meta-close');
      const chunk = (n) => ({ chunk_id: n, chunk_text: 'Passage ' + n, page_number: null, chunk_index: n,
        rerank_score: 0.5, boosted_score: 0.5, matched_role_names: [] });
      const group = { group_index: 1, doc_id: 1, title: 'Title', rel_path: 'r/1.html', language: 'en',
        category: 'scriptural', retrieval_source: 'vec', work_title: '', authors: '', literary_type: '', subtype: '',
        doc_relative_path: '', best_chunk: chunk(1), other_chunks: [chunk(2)] };
      const stream = [{ type: 'citations', data: [group] }, { type: 'done' }].map((e) => JSON.stringify(e) + '\n').join('');
      await page.route('**/api/research/search', (route) =>
        route.fulfill({ status: 200, contentType: 'application/x-ndjson', body: stream }));
      await page.evaluate(() => switchBottomTab('ai'));
      await page.fill('#aiQuestion', 'What is dharma?');
      await page.click('#aiSubmitBtn');
      await page.click('.citation-more');
      await page.waitForSelector('.citation-passages:not([hidden])');
    },
  },
];

test('every glyph of the controls of the pages draws from a font the install brings', async () => {
  const dbPath = h.copyDatabase(library);
  const backend = await h.startBackend(dbPath);
  const made = await h.newContext(browser, { shell: true });
  try {
    const glyphs = new Map();
    const page = await made.context.newPage();
    await page.goto(made.pageUrl);
    await page.waitForSelector('#treeContainer .tree-node');
    for (const state of MAIN_STATES) {
      await state.act(page, dbPath);
      addGlyphs(glyphs, await page.evaluate(controlTexts), 'main page, ' + state.name);
    }
    await page.goto(h.SHELL_ORIGIN + '/indexer.html');
    await page.waitForSelector('#selectFilesBtn');
    addGlyphs(glyphs, await page.evaluate(controlTexts), 'import page');
    assert.deepEqual(await boxes(made.context, glyphs), []);
  } finally {
    await made.context.close();
    await backend.stop();
  }
});

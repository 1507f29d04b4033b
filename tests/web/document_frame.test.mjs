// The document frame: a harness page on the shell origin frames the content
// route of the real backend, sandboxed as the document view frames it, and
// talks to the frame script through posted messages. Stored HTML lives in
// the loopback worker peer's store, written there directly as another
// device would.

import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import * as h from './support/harness.mjs';

const APP_TOKEN = 'frame-test-token';
const FOREIGN_ORIGIN = 'http://foreign.localhost';

const LONG_BLOCK = 'Filler words keep this block long. '.repeat(150);  // about 5,200 characters

const DOCS = {
  1: `<!DOCTYPE html>\n<html><head><meta charset="utf-8"><title>T</title></head><body>
<p id="dots">a.b axb A.B</p>
<p id="three">one one one</p>
<p id="short">The cited passage is right here in a short paragraph.</p>
<div id="big"><p id="long">${LONG_BLOCK}the needle passage sits inside a long block of text. ${LONG_BLOCK}</p></div>
<p id="cross">${LONG_BLOCK}crossing the <b>inline</b> element boundary here. ${LONG_BLOCK}</p>
<p id="edit">Edit this text please.</p>
</body></html>`,
  // Stored by someone else: a script, an error handler and a javascript: link.
  2: `<!DOCTYPE html>\n<html><head><meta charset="utf-8">
<script>window.parent.postMessage({ type: 'pwned', via: 'script' }, '*');</script></head><body>
<img id="img" src="missing.png" onerror="window.parent.postMessage({ type: 'pwned', via: 'onerror' }, '*')">
<a id="js" href="javascript:window.parent.postMessage({ type: 'pwned', via: 'link' }, '*')">link</a>
<p>Safe text here.</p></body></html>`,
  // No head at all: the script stands in front.
  3: '<p>No head here, find me.</p>',
  // Text outside any block, with a short unique word at the end.
  4: `<html><head></head><body>${'Loose text line. '.repeat(400)}<span>qqqq</span></body></html>`,
};

const HARNESS_PAGE = `<!DOCTYPE html><html><head><meta charset="utf-8"></head><body>
<script>
  window.__got = [];
  window.addEventListener('message', (e) => {
    const frame = document.querySelector('iframe');
    window.__got.push({ origin: e.origin, fromFrame: !!frame && e.source === frame.contentWindow, data: e.data });
  });
</script></body></html>`;

let browser;
let backend;
let peer;
let context = null;

// Some installed TrueType font (Chromium's packages bring several).
function anyTrueTypeFont(dir = '/usr/share/fonts') {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isFile() && entry.name.endsWith('.ttf')) return full;
    if (entry.isDirectory()) {
      const found = anyTrueTypeFont(full);
      if (found) return found;
    }
  }
  return null;
}

function startPeer(dataDir) {
  const portFile = path.join(dataDir, 'port');
  const proc = spawn(path.join(h.BIN, 'ombrel-peer-worker'),
    ['--data-dir', path.join(dataDir, 'data'), '--port-file', portFile, '--app-token', APP_TOKEN],
    { stdio: ['ignore', 'ignore', 'inherit'] });
  return { proc, portFile };
}

before(async () => {
  const peerDir = h.tempDir('ombrel-frame-peer-');
  peer = startPeer(peerDir);
  await h.until(() => fs.existsSync(peer.portFile), 10000, 'the worker peer');
  const port = Number(fs.readFileSync(peer.portFile, 'utf8').trim());
  for (const [id, html] of Object.entries(DOCS)) {
    for (const [dir, text] of [['objects', html], ['types', 'text/html']]) {
      const file = path.join(peerDir, 'data', dir, 'documents', `${id}.html`);
      fs.mkdirSync(path.dirname(file), { recursive: true });
      fs.writeFileSync(file, text);
    }
  }

  const rows = Object.keys(DOCS).map((id) =>
    `(${id}, 'F', 'Doc ${id}', 'b', 'F/doc${id}.html', 'html', 'documents/${id}.html')`).join(',\n');
  const template = await h.makeDatabase(
    `INSERT INTO docs (id, folder_path, title, body, rel_path, source_type, storage_url) VALUES ${rows};`);
  const dbPath = h.copyDatabase(template);
  fs.writeFileSync(path.join(path.dirname(dbPath), '.env'),
    `OMBREL_WORKER_URL=http://127.0.0.1:${port}\nOMBREL_APP_TOKEN=${APP_TOKEN}\n`);

  // A static folder with one of the display fonts (any TrueType file serves).
  const staticDir = h.tempDir('ombrel-frame-static-');
  fs.mkdirSync(path.join(staticDir, 'fonts'));
  fs.copyFileSync(anyTrueTypeFont(), path.join(staticDir, 'fonts', 'Indevr-20.ttf'));
  backend = await h.startBackend(dbPath, { staticDir });
  browser = await h.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (backend) await backend.stop();
  if (peer) peer.proc.kill('SIGKILL');
});

afterEach(async () => {
  if (context) await context.close();
  context = null;
});

// A harness page at `origin` holding the sandboxed frame of document `id`.
async function openFrame(id, { edit = false, origin = h.SHELL_ORIGIN } = {}) {
  context = await browser.newContext({ viewport: { width: 900, height: 500 } });
  context.setDefaultTimeout(60000);  // a limit on a hang, never on speed
  const violations = [];
  context.on('console', (msg) => {
    if (/Content Security Policy/i.test(msg.text())) violations.push(msg.text());
  });
  for (const o of [h.SHELL_ORIGIN, FOREIGN_ORIGIN]) {
    await context.route(o + '/harness.html', (route) =>
      route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: HARNESS_PAGE }));
  }
  const page = await context.newPage();
  await page.goto(origin + '/harness.html');
  const src = `${h.SERVICE}/api/document-content/${id}${edit ? '?edit=1' : ''}`;
  await page.evaluate((url) => new Promise((resolve) => {
    const frame = document.createElement('iframe');
    frame.setAttribute('sandbox', 'allow-scripts allow-same-origin');
    frame.style.width = '860px';
    frame.style.height = '460px';
    frame.onload = () => resolve();
    frame.src = url;
    document.body.appendChild(frame);
  }), src);
  const frame = page.frames().find((f) => f.url().startsWith(h.SERVICE));
  return { page, frame, violations };
}

const post = (page, message) =>
  page.evaluate((m) => document.querySelector('iframe').contentWindow.postMessage(m, '*'), message);
const got = (page) => page.evaluate(() => window.__got);

// Posts `message` and resolves with the next reply from the frame.
async function ask(page, message) {
  const before = (await got(page)).length;
  await post(page, message);
  await h.until(async () => (await got(page)).length > before, 10000, `a reply to ${message.type}`);
  const reply = (await got(page))[before];
  assert.equal(reply.fromFrame, true);
  return reply.data;
}

// Posts `message`, then a find for '' as a marker: resolves with every reply
// that came before the marker's.
async function repliesTo(page, message) {
  const before = (await got(page)).length;
  await post(page, message);
  await ask(page, { type: 'find', query: '' });
  return (await got(page)).slice(before, -1).map((r) => r.data);
}

test('find marks literal matches, moves through them with wrap-around and clears them', async () => {
  const { page, frame } = await openFrame(1);
  assert.deepEqual(await ask(page, { type: 'find', query: 'a.b' }), { type: 'findResult', total: 2, current: 0 });
  assert.deepEqual(await frame.evaluate(() => [...document.querySelectorAll('mark')].map((m) => [m.textContent, m.className])),
    [['a.b', 'find-current'], ['A.B', 'find-highlight']]);

  assert.deepEqual(await ask(page, { type: 'find', query: 'one' }), { type: 'findResult', total: 3, current: 0 });
  assert.equal(await frame.evaluate(() => document.querySelectorAll('#dots mark').length), 0, 'earlier marks removed');
  assert.deepEqual(await ask(page, { type: 'findNav', direction: -1 }), { type: 'findNavResult', current: 2, total: 3 });
  assert.deepEqual(await ask(page, { type: 'findNav', direction: 1 }), { type: 'findNavResult', current: 0, total: 3 });
  assert.equal(await frame.evaluate(() => document.querySelectorAll('mark.find-current').length), 1);

  assert.deepEqual(await repliesTo(page, { type: 'clearFind' }), []);
  assert.deepEqual(await frame.evaluate(() => {
    const p = document.getElementById('three');
    return [document.querySelectorAll('mark').length, p.childNodes.length, p.textContent];
  }), [0, 1, 'one one one'], 'marks unwrapped and the text nodes merged');
  assert.deepEqual(await repliesTo(page, { type: 'findNav', direction: 1 }), [], 'findNav without marks says nothing');
  assert.deepEqual(await ask(page, { type: 'find', query: '' }), { type: 'findResult', total: 0, current: -1 });
  assert.deepEqual(await ask(page, { type: 'find', query: 'nowhere at all' }), { type: 'findResult', total: 0, current: -1 });
});

test('scrollChunk highlights a short block, marks inside a long one, or scrolls to it', async () => {
  const { page, frame } = await openFrame(1);
  // Needles shorter than 5 characters are skipped; the next one is used.
  await repliesTo(page, { type: 'scrollChunk', text: ['abc', 'the cited passage is right here'] });
  assert.equal(await frame.evaluate(() => document.getElementById('short').classList.contains('_hl')), true);
  assert.match(await frame.evaluate(() => document.getElementById('_hl_css').textContent), /\._hl, #_hl_needle \{ background: #ff0 !important; color: #000 !important/);

  await repliesTo(page, { type: 'scrollChunk', text: 'The  needle passage sits inside a long block' });
  const marker = await frame.evaluate(() => {
    const span = document.getElementById('_hl_needle');
    return span && { text: span.textContent, parent: span.parentNode.id, hl: document.getElementById('long').classList.contains('_hl') };
  });
  assert.ok(marker, 'a marker span inside the long block');
  assert.equal(marker.parent, 'long');
  assert.equal(marker.hl, false, 'no whole-block highlight');
  assert.ok(marker.text.length <= 60);
  assert.equal(marker.text.toLowerCase(), 'the needle passage sits inside a long block'.slice(0, marker.text.length));

  // Across an inline element: no marker, a proportional scroll to the block.
  await frame.evaluate(() => window.scrollTo(0, 0));
  await repliesTo(page, { type: 'scrollChunk', text: ['crossing the inline element boundary'] });
  const block = await frame.evaluate(() => {
    const r = document.getElementById('cross').getBoundingClientRect();
    return { top: r.top + window.scrollY, bottom: r.bottom + window.scrollY };
  });
  // The scroll is smooth: wait until it reaches the block's part of the page.
  await h.until(() => frame.evaluate((b) => window.scrollY >= b.top - 500, block), 10000, 'the proportional scroll');
  assert.equal(await frame.evaluate(() => document.querySelector('#cross #_hl_needle')), null);
  const y = { ...block, at: await frame.evaluate(() => window.scrollY) };
  assert.ok(y.at >= y.top - 500 && y.at <= y.bottom, JSON.stringify(y));
});

test('scrollChunk falls back to the whole body with the first needle, even a short one', async () => {
  const { page, frame } = await openFrame(4);
  assert.equal(await frame.evaluate(() => window.scrollY), 0);
  await repliesTo(page, { type: 'scrollChunk', text: ['qqqq', 'not in this document at all'] });
  const at = await frame.evaluate(() => [window.scrollY, document.body.scrollHeight - window.innerHeight]);
  assert.ok(at[0] > 0.9 * at[1], `jumped near the end: ${at}`);
  // Nothing happens for an empty list or a missing text.
  await frame.evaluate(() => window.scrollTo(0, 0));
  await repliesTo(page, { type: 'scrollChunk', text: [] });
  await repliesTo(page, { type: 'scrollChunk' });
  assert.equal(await frame.evaluate(() => window.scrollY), 0);
});

test('setFont and setTheme restyle the document; the display fonts load from the service', async () => {
  const { page, frame } = await openFrame(1);
  const style = () => frame.evaluate(() => {
    const body = getComputedStyle(document.body);
    return { size: body.fontSize, bg: body.backgroundColor, colour: body.color, lineHeight: body.lineHeight };
  });
  assert.equal((await style()).size, '17px', '17px at start');
  assert.match(await frame.evaluate(() => document.getElementById('_f').textContent),
    /font-family: 'Indevr'; src: url\('\/static\/fonts\/Indevr-20\.ttf'\) format\('truetype'\)/);
  await repliesTo(page, { type: 'setFont', size: '21px' });
  assert.equal((await style()).size, '21px');
  assert.equal(await frame.evaluate(() => document.head.querySelectorAll('style#_f').length), 1, 'rewritten, not added');

  await repliesTo(page, { type: 'setTheme', dark: true });
  assert.deepEqual(await style().then((s) => [s.bg, s.colour]), ['rgb(30, 30, 30)', 'rgb(221, 221, 221)']);
  await repliesTo(page, { type: 'setTheme', dark: false });
  assert.equal(await frame.evaluate(() => document.getElementById('_t').textContent), '');
  assert.notEqual((await style()).bg, 'rgb(30, 30, 30)');

  // The display font loads from the service's static folder.
  assert.deepEqual(await frame.evaluate(async () => {
    const faces = await document.fonts.load("16px 'Indevr'");
    return faces.map((f) => f.status);
  }), ['loaded']);
  assert.deepEqual(await frame.evaluate(async () => {
    try {
      return (await document.fonts.load("16px 'Inbenr'")).map((f) => f.status);
    } catch (e) {
      return ['failed'];
    }
  }), ['failed'], 'a missing font file falls back');
});

test('the edit script makes the body editable, runs commands and hands back the HTML', async () => {
  const { page, frame } = await openFrame(1, { edit: true });
  assert.equal(await frame.evaluate(() => document.body.isContentEditable), true);
  await frame.evaluate(() => {
    const text = document.getElementById('edit').firstChild;
    const range = document.createRange();
    range.setStart(text, 0);
    range.setEnd(text, 4);
    getSelection().removeAllRanges();
    getSelection().addRange(range);
  });
  await repliesTo(page, { type: 'execCmd', format: 'bold' });
  await repliesTo(page, { type: 'execCmd', format: 'formatBlock', value: 'h2' });
  assert.equal(await frame.evaluate(() => document.activeElement === document.body), true);
  await ask(page, { type: 'find', query: 'one' });
  const reply = await ask(page, { type: 'getHtml' });
  assert.equal(reply.type, 'htmlContent');
  assert.equal(reply.html, await frame.evaluate(() => document.body.innerHTML));
  assert.match(reply.html, /<h2 id="edit"><b>Edit<\/b> this text please\.<\/h2>|<h2><b>Edit<\/b> this text please\.<\/h2>/);
  assert.match(reply.html, /<mark class="find-current">one<\/mark>/, 'find marks included');

  // The view script answers neither.
  await context.close();
  const view = await openFrame(1);
  assert.deepEqual(await repliesTo(view.page, { type: 'getHtml' }), []);
  assert.deepEqual(await repliesTo(view.page, { type: 'execCmd', format: 'bold' }), []);
  assert.equal(await view.frame.evaluate(() => document.body.isContentEditable), false);
});

test('a page of a foreign origin cannot frame a document; unknown messages are ignored', async () => {
  // The content route allows only the pages' own origins as frame
  // ancestors: the foreign page's frame never holds the document.
  const { page, frame } = await openFrame(1, { origin: FOREIGN_ORIGIN });
  const holds = frame
    ? await frame.evaluate(() => !!document.body && document.body.textContent.includes('one one one')).catch(() => false)
    : false;
  assert.equal(holds, false, 'the foreign page got a frame of the document');
  await post(page, { type: 'find', query: 'one' });
  assert.deepEqual(await got(page), []);
  await context.close();

  const shell = await openFrame(1);
  assert.deepEqual(await repliesTo(shell.page, { type: 'noSuchType' }), []);
  assert.deepEqual(await repliesTo(shell.page, 'find'), []);
  const reply = (await got(shell.page)).at(-1);
  assert.equal(reply.origin, h.SERVICE, 'the frame keeps the origin it was loaded from');
});

test('stored scripts, handlers and javascript: links run none of them', async () => {
  const { page, frame, violations } = await openFrame(2);
  await frame.click('#js');
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(await ask(page, { type: 'find', query: 'safe' }), { type: 'findResult', total: 1, current: 0 });
  const pwned = (await got(page)).filter((r) => r.data && r.data.type === 'pwned');
  assert.deepEqual(pwned, []);
  assert.ok(violations.length >= 2, violations.join('\n'));
});

test('a stored document without a head still gets a working script', async () => {
  const { page } = await openFrame(3);
  assert.deepEqual(await ask(page, { type: 'find', query: 'find me' }), { type: 'findResult', total: 1, current: 0 });
});

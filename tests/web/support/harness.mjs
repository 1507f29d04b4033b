// Browser test harness: the real ombrel-backend over a seeded database file,
// Debian's Chromium driven headless by playwright-core, and a stand-in for the
// desktop program's page bridge.
//
// The backend listens on 127.0.0.1:8000, so the suite runs under
// scripts/isolated-net and one test file at a time. OMBREL_BIN names the
// build folder (ombrel-backend and static/), OMBREL_SRC the source folder.

import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const here = path.dirname(new URL(import.meta.url).pathname);
export const SRC = process.env.OMBREL_SRC || path.resolve(here, '../../..');
export const BIN = process.env.OMBREL_BIN || path.join(SRC, 'build');
export const STATIC_DIR = path.join(BIN, 'static');
export const SERVICE = 'http://127.0.0.1:8000';
// The desktop program's page origin in its http form; the service allows it
// for cross-origin calls. Pages for it are served from the static folder.
export const SHELL_ORIGIN = 'http://ombrel.localhost';

const require = createRequire(path.join(SRC, 'package.json'));
const { chromium } = require('playwright-core');

export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  // Pages of the stand-in shell origin are served by the test itself, so the
  // browser cannot place them in the loopback address space; let them reach
  // the service as the desktop program's pages do.
  '--disable-features=LocalNetworkAccessChecks',
];

const madeDirs = [];
process.on('exit', () => {
  for (const dir of madeDirs) fs.rmSync(dir, { recursive: true, force: true });
});

// A fresh temporary folder, removed when the test process ends.
export function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  madeDirs.push(dir);
  return dir;
}

// Runs SQL on a database file with the sqlite3 program. The running service
// may hold a write lock for a moment, so both wait for it as the service's
// own connections do.
const SQLITE_WAIT = ['-cmd', '.timeout 10000'];

export function runSql(dbPath, sql) {
  execFileSync('sqlite3', [...SQLITE_WAIT, '-bail', dbPath], { input: sql });
}

export function querySql(dbPath, sql) {
  return execFileSync('sqlite3', [...SQLITE_WAIT, '-json', dbPath, sql]).toString().trim();
}

function backendEnv(dbPath, staticDir, extra) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (!k.startsWith('OMBREL_') && k !== 'ANTHROPIC_API_KEY' && k !== 'SSL_CERT_FILE') env[k] = v;
  }
  env.OMBREL_DB_PATH = dbPath;
  env.OMBREL_STATIC_DIR = staticDir;
  env.HOME = path.dirname(dbPath);
  return Object.assign(env, extra);
}

async function healthy() {
  try {
    const res = await fetch(SERVICE + '/api/health');
    return res.ok;
  } catch {
    return false;
  }
}

// Starts ombrel-backend over `dbPath` (and `staticDir`, the assembled static
// folder unless given) and resolves once /api/health answers. `env` adds
// variables (e.g. SSL_CERT_FILE, OMBREL_KEY_STORE) to its environment.
export async function startBackend(dbPath, { staticDir = STATIC_DIR, env = {} } = {}) {
  if (await healthy()) throw new Error('something already listens on 127.0.0.1:8000');
  const proc = spawn(path.join(BIN, 'ombrel-backend'), [], {
    cwd: path.dirname(dbPath),
    env: backendEnv(dbPath, staticDir, env),
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => proc.once('exit', resolve));
  const deadline = Date.now() + 60000;
  while (!(await healthy())) {
    if (proc.exitCode !== null) throw new Error('ombrel-backend exited at start:\n' + stderr);
    if (Date.now() > deadline) {
      proc.kill('SIGKILL');
      throw new Error('ombrel-backend did not answer within 60 s:\n' + stderr);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  return {
    proc,
    async stop() {
      if (proc.exitCode === null) proc.kill('SIGKILL');
      await exited;
    },
  };
}

// A small library: nested numbered folders, an empty folder, a folder whose
// path holds quotes, '<' and '&', and documents at several depths.
export const LIBRARY_SQL = `
INSERT INTO folders (path, name, parent_path, sort_order) VALUES
  ('01_Books', '01_Books', NULL, 10),
  ('01_Books/02_Gita', '02_Gita', '01_Books', 10),
  ('01_Books/02_Gita/01_Deep', '01_Deep', '01_Books/02_Gita', 30),
  ('12_Notes', '12_Notes', '', 20),
  ('12-Notes', '12-Notes', NULL, 30),
  ('Odd "quoted" <b>folder</b> & co', 'Odd "quoted" <b>folder</b> & co', NULL, 40);
INSERT INTO docs (folder_path, title, body, rel_path, sort_order) VALUES
  ('01_Books', '0_Intro', 'Introduction.', '01_Books/0_Intro.md', 20),
  ('01_Books/02_Gita', '03_Ch1', 'Chapter one.', '01_Books/02_Gita/03_Ch1.rtf', 10),
  ('01_Books/02_Gita', '04_Ch2', 'Chapter two.', '01_Books/02_Gita/04_Ch2.rtf', 20),
  ('01_Books/02_Gita/01_Deep', 'Deep doc', 'Deep.', '01_Books/02_Gita/01_Deep/deep.md', 10),
  ('12_Notes', 'Note one', 'A note.', '12_Notes/note.md', 10),
  ('Odd "quoted" <b>folder</b> & co', '<i>odd</i> "doc"', 'Odd.', 'Odd "quoted" <b>folder</b> & co/odd.md', 10),
  ('', '007_x', 'Top level.', '007_x.md', 50);
`;

// Creates a database file with the backend's schema (by starting it once over
// the file) and then runs `sql` on it. Returns the file's path.
export async function makeDatabase(sql) {
  const dir = tempDir('ombrel-web-db-');
  const dbPath = path.join(dir, 'ombrel.db');
  const backend = await startBackend(dbPath);
  await backend.stop();
  if (sql) runSql(dbPath, sql);
  return dbPath;
}

// A fresh folder holding a copy of the database file `template`.
export function copyDatabase(template) {
  const dir = tempDir('ombrel-web-run-');
  const dbPath = path.join(dir, 'ombrel.db');
  fs.copyFileSync(template, dbPath);
  return dbPath;
}

// `env` adds variables (e.g. FONTCONFIG_FILE) to the browser's environment.
export async function launchBrowser({ env } = {}) {
  return chromium.launch({
    executablePath: process.env.OMBREL_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
    env: env ? Object.assign({}, process.env, env) : undefined,
  });
}

// The usual set-up of a test file: the service over a copy of a library
// made from `sql` and a browser; close() ends both.
export async function startServiceAndBrowser(sql = LIBRARY_SQL) {
  const library = await makeDatabase(sql);
  const backend = await startBackend(copyDatabase(library));
  const browser = await launchBrowser();
  return {
    backend,
    browser,
    async close() {
      await browser.close();
      await backend.stop();
    },
  };
}

// The page bridge of the desktop program: native dialogs answered at once and
// recorded in window.__shellCalls for the test to read.
function installShellBridge() {
  window.__shellCalls = [];
  window.__shellAskAnswer = true;
  window.shellBridge = {
    dialog: {
      ask: async (message, options) => {
        window.__shellCalls.push({ call: 'ask', message, options });
        return window.__shellAskAnswer;
      },
      message: async (message, options) => {
        window.__shellCalls.push({ call: 'message', message, options });
      },
      // Answers come from window.__shellOpenAnswers, first in first out
      // (null when none is queued); an Error entry makes the dialog fail.
      open: async (options) => {
        window.__shellCalls.push({ call: 'open', options });
        const answer = (window.__shellOpenAnswers || []).shift();
        if (answer instanceof Error) throw answer;
        return answer === undefined ? null : answer;
      },
    },
  };
}

const MEDIA_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.css': 'text/css; charset=utf-8',
};

// The desktop program's own page serving (ombrel_shell_pages, built from
// its asset table, build settings and serving code): a page with exactly the
// Content-Security-Policy header the window gets, fresh style nonces
// included.
export const SHELL_PAGES = path.join(BIN, 'shell', 'ombrel_shell_pages');
export function shellPage(pathname) {
  return JSON.parse(execFileSync(SHELL_PAGES, [pathname]).toString('utf8'));
}

// Serves the static folder at SHELL_ORIGIN, the way the desktop program
// serves its embedded pages from its own scheme: pages through the
// program's own serving code, other files as they are in the folder.
async function serveShellPages(context) {
  await context.route(SHELL_ORIGIN + '/**', async (route) => {
    const url = new URL(route.request().url());
    const pathname = decodeURIComponent(url.pathname);
    if (path.extname(pathname) === '.html' || pathname === '/') {
      const page = shellPage(pathname);
      const headers = page.policy ? { 'Content-Security-Policy': page.policy } : {};
      await route.fulfill({ status: page.status, contentType: page.media_type, headers, body: page.body });
      return;
    }
    const file = path.join(STATIC_DIR, path.normalize(pathname));
    if (!file.startsWith(STATIC_DIR + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      await route.fulfill({ status: 404, body: 'not found' });
      return;
    }
    await route.fulfill({
      status: 200,
      contentType: MEDIA_TYPES[path.extname(file)] || 'application/octet-stream',
      body: fs.readFileSync(file),
    });
  });
}

// A fresh browser context. With `shell`, pages get the bridge and are served
// at SHELL_ORIGIN; otherwise they come from the service itself.
// `requests` collects the paths (with query) of every request to the service,
// `policyViolations` the console reports of blocked content.
// The request the page's script modules make once at load (the research
// pane's preference); tests of the page's own start-up leave it out.
export const MODULE_LOAD_REQUESTS = ['/api/settings/research'];

// `ignore` lists request paths (with query) that `requests` leaves out.
export async function newContext(browser, { shell = false, ignore = [] } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  context.setDefaultTimeout(60000);  // a limit on a hang, never on speed
  if (shell) {
    await context.addInitScript(installShellBridge);
    await serveShellPages(context);
  }
  const requests = [];
  const policyViolations = [];
  context.on('console', (msg) => {
    if (/Content Security Policy/i.test(msg.text())) policyViolations.push(msg.text());
  });
  context.on('request', (req) => {
    const url = new URL(req.url());
    const asked = url.pathname + url.search;
    if (url.origin === SERVICE && url.pathname.startsWith('/api/') && !ignore.includes(asked)) requests.push(asked);
  });
  return { context, requests, policyViolations, pageUrl: shell ? SHELL_ORIGIN + '/index.html' : SERVICE + '/' };
}

// Starts the loopback peer program ombrel-peer-`name` with `args` on a free
// port; resolves once it has written its port. stop() kills it. Its
// standard error goes on to the test's; said(line) counts the lines it
// printed that equal `line`, and held(path, n) resolves once it has begun
// holding its `n`-th held call of `path` (see holdCall).
export async function startPeer(name, args) {
  const dir = tempDir('ombrel-peer-');
  const portFile = path.join(dir, 'port');
  const proc = spawn(path.join(BIN, 'ombrel-peer-' + name), [...args, '--port-file', portFile],
    { stdio: ['ignore', 'ignore', 'pipe'] });
  const lines = [];
  let partial = '';
  proc.stderr.on('data', (d) => {
    process.stderr.write(d);
    const parts = (partial + d).split('\n');
    partial = parts.pop();
    lines.push(...parts);
  });
  const said = (line) => lines.filter((l) => l === line).length;
  await until(() => fs.existsSync(portFile) && fs.readFileSync(portFile, 'utf8').trim() !== '', 10000, name + ' port');
  const port = Number(fs.readFileSync(portFile, 'utf8').trim());
  return {
    port,
    url: 'http://127.0.0.1:' + port,
    proc,
    stop: () => proc.kill('SIGKILL'),
    said,
    held: (pathname, n = 1) => until(() => said('holding ' + pathname) >= n, 60000, `${name} holding ${pathname} (${n})`),
  };
}

// A call that a peer holds until the test lets it go on: `args` go to the
// peer (its --hold of the `from`-th to the `to`-th call of `pathname`, by
// default every call); peer.held(pathname) tells when a held call has
// begun. release() lets the held calls and every later one go on;
// releaseOne(peer) lets the one held call go on and holds the next one
// again (for calls that come one after another).
export function holdCall(pathname, { from, to } = {}) {
  const file = path.join(tempDir('ombrel-hold-'), 'release');
  const range = from === undefined ? '' : ':' + from + (to === undefined ? '' : ':' + to);
  return {
    args: ['--hold', pathname + ':' + file + range],
    release: () => fs.writeFileSync(file, ''),
    async releaseOne(peer) {
      const before = peer.said('released ' + pathname);
      fs.writeFileSync(file, '');
      await until(() => peer.said('released ' + pathname) > before, 60000, pathname + ' released');
      fs.rmSync(file);
    },
  };
}

// Installs the page clock at `time` and stops it a second on. From its
// install the clock runs with the machine's until it is stopped, and a busy
// machine may take longer than that second between the two steps: the stop
// is put on by as long as they took, so it never lies in the clock's past.
export async function stopClock(page, time) {
  const installed = Date.now();
  await page.clock.install({ time });
  await page.clock.pauseAt(new Date(time.getTime() + (Date.now() - installed) + 1000));
}

// Records in window.__timerDelays the delay of each timer the page sets from
// then on. Run it after the page clock is installed (page.evaluate on a
// loaded page, or context.addInitScript after page.clock.install), so that
// it wraps the clock's own setTimeout: a test then moves the clock only once
// the page has set the timer it means to fire.
export function recordTimers() {
  if (window.__timerDelays) return;
  window.__timerDelays = [];
  const set = window.setTimeout;
  window.setTimeout = function (fn, ms, ...rest) {
    window.__timerDelays.push(Number(ms) || 0);
    return set.call(this, fn, ms, ...rest);
  };
}

// Resolves once the page has set `n` timers whose delay is one of `delays`
// (a number or a list) since recordTimers.
export async function timersSet(page, delays, n) {
  const list = [].concat(delays);
  await page.waitForFunction(([list, n]) => window.__timerDelays.filter((d) => list.includes(d)).length >= n, [list, n]);
}

// WCAG contrast ratio of two computed colours ("rgb(r, g, b)" or "rgba(...)").
function luminance(rgb) {
  const [r, g, b] = rgb.match(/[\d.]+/g).slice(0, 3).map(Number).map((v) => {
    const c = v / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}
export function contrast(a, b) {
  const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}

// The nodes of one tree level as the page shows them, in order: those whose
// nearest level container is the folder's (the top level when `path` is
// null), however the page groups them. For each: its key ("doc <id>" or
// "folder <path>"), its label's text, its tooltip, whether its box is ticked
// and whether the node carries the test's mark `kept`. The text is read as
// set, not as drawn: a row the page has just put in skips its drawing until
// the next frame, and its innerText is empty until then.
export function levelRows(page, path = null) {
  return page.evaluate((p) => {
    const container = p == null ? document.getElementById('treeContainer')
      : findFolderNode(p).querySelector(':scope > .tree-node-children');
    return [...container.querySelectorAll('.tree-node')]
      .filter((n) => n.parentElement.closest('.tree-node-children, #treeContainer') === container)
      .map((n) => {
        const label = n.querySelector(':scope > .tree-node-content > .tree-label');
        return {
          key: n.dataset.docid !== undefined ? 'doc ' + n.dataset.docid : 'folder ' + n.dataset.path,
          label: label ? label.textContent : null,
          tooltip: label ? label.getAttribute('title') : null,
          ticked: n.querySelector(':scope > .tree-node-content > .tree-checkbox').checked,
          kept: n.kept === true,
        };
      });
  }, path);
}

// Resolves when `predicate` holds, polling every 10 ms. A limit of a second
// or more only catches a hang, so it is never under a minute on a busy
// machine; a shorter one is a wait meant to run out.
export async function until(predicate, ms = 60000, what = 'condition') {
  const deadline = Date.now() + (ms < 1000 ? ms : Math.max(ms, 60000));
  for (;;) {
    if (await predicate()) return;
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 10));
  }
}

// A throw-away certificate authority made with the openssl program in `dir`:
// the CA (P-256) and a server certificate for localhost and 127.0.0.1.
// `caCert` is what a client trusts (SSL_CERT_FILE).
export function makeTestPki(dir) {
  const f = (name) => path.join(dir, name);
  const openssl = (...args) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  const ecKey = (file) => openssl('genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256', '-out', file);
  ecKey(f('ca.key'));
  openssl('req', '-x509', '-new', '-key', f('ca.key'), '-subj', '/CN=Ombrel Test CA', '-days', '3',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign',
    '-out', f('ca.crt'));
  ecKey(f('server.key'));
  openssl('req', '-new', '-key', f('server.key'), '-subj', '/CN=localhost', '-out', f('server.csr'));
  fs.writeFileSync(f('server.ext'),
    'basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n');
  openssl('x509', '-req', '-in', f('server.csr'), '-CA', f('ca.crt'), '-CAkey', f('ca.key'),
    '-set_serial', '2', '-days', '3', '-extfile', f('server.ext'), '-out', f('server.crt'));
  return { caCert: f('ca.crt'), caKey: f('ca.key'), serverCert: f('server.crt'), serverKey: f('server.key') };
}

// Starts ombrel-peer-dbserver over TLS with `pki` (which also signs the
// device certificates it issues), `token` as X-Token and `editorToken` as
// the editor token, the addresses `allow` on its allow-list, and `args`
// (e.g. ['--fail', '/auth/request-cert:500']). Its URL is https; requests()
// reads its request log; call() sends one request to it from the test,
// trusting the CA.
export async function startDbServer(pki, { token, editorToken, allow = [], args = [] } = {}) {
  const dir = tempDir('ombrel-dbserver-');
  const log = path.join(dir, 'requests.log');
  const peerArgs = ['--data-dir', path.join(dir, 'data'), '--request-log', log,
    '--tls-cert', pki.serverCert, '--tls-key', pki.serverKey, '--ca-cert', pki.caCert, '--ca-key', pki.caKey];
  if (token) peerArgs.push('--token', token);
  if (editorToken) peerArgs.push('--editor-token', editorToken);
  for (const email of allow) peerArgs.push('--allow', email);
  const peer = await startPeer('dbserver', [...peerArgs, ...args]);
  const url = 'https://127.0.0.1:' + peer.port;
  return Object.assign(peer, {
    url,
    requests: () => readRequestLog(log),
    call: (method, pathname, { headers = {}, body } = {}) => new Promise((resolve, reject) => {
      const sized = body === undefined ? headers : Object.assign({ 'Content-Length': Buffer.byteLength(body) }, headers);
      const req = https.request(url + pathname, { method, ca: fs.readFileSync(pki.caCert), headers: sized }, (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (d) => { text += d; });
        res.on('end', () => resolve({ status: res.statusCode, text }));
      });
      req.on('error', reject);
      req.end(body);
    }),
  });
}

// A peer's request log: one JSON object per line, in order.
export function readRequestLog(file) {
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter((l) => l.trim() !== '').map((l) => JSON.parse(l));
}

// Settings dialog of the main page: the language-model key and the research
// preferences (Assistant), the first archive download, the editor token and
// the shared database's status, push and pull (Sync), and the device's
// registration with the editors' list of approved addresses (Access).
//
// The dialog is built once, at its first opening, and keeps its state (the
// active tab, a running download) across closings. Service and server texts
// go in as text; no inline handlers or style attributes. The key and the
// token are sent once and kept nowhere: the field is emptied after a save.
//
// Window-level names: openSettingsModal, loadDbSyncStatus, saveResearchSettings,
// streamProgress, _loadAccessTab, _loadEmailList.
(function () {
  'use strict';

  const { fetchJson, callIfDefined } = window.OmbrelPage;
  const make = window.OmbrelPage.el;

  const SAVED_FLASH_MS = 1500;
  const ARCHIVE_FIRST_POLL_MS = 1000;
  const ARCHIVE_POLL_MS = 1500;
  const ARCHIVE_TIMEOUT_MS = 1800000;
  const RELOAD_DELAY_MS = 1500;
  const GB = 1073741824;
  const MB = 1048576;

  const TOKEN_HINT_ACTIVE = 'Editor access active. Enter a new token to replace it.';
  const TOKEN_HINT_NONE = 'Grants push access. Leave blank if you are a read-only member.';
  const FORCE_PUSH_CONFIRM = "Force Full Push replaces the cloud database with this device's copy. Continue?";
  const ENDED_EARLY = 'The operation ended before it finished.';

  const $ = (id) => document.getElementById(id);

  function button(id, label, className) {
    const b = make('button', 'btn ' + (className || ''), label);
    b.type = 'button';
    if (id) b.id = id;
    return b;
  }

  // The detail of a refused reply as text, else `fallback`.
  async function refusalText(res, fallback) {
    const { detail } = await window.OmbrelStream.replyDetail(res);
    return detail != null ? detail : fallback;
  }

  function withId(el, id) { el.id = id; return el; }

  function errorMessage(e) { return e && e.message ? e.message : String(e); }

  // A status line's text, plain or styled as an error or a success.
  function setStatus(el, text, kind) {
    el.textContent = text;
    el.classList.toggle('settings-error', kind === 'error');
    el.classList.toggle('settings-success', kind === 'success');
  }

  // ---- Building ----

  const SVG_NS = 'http://www.w3.org/2000/svg';

  function svgIcon(className, paths) {
    const svg = document.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('class', className);
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('fill', 'none');
    svg.setAttribute('stroke', 'currentColor');
    svg.setAttribute('stroke-width', '2');
    svg.setAttribute('stroke-linecap', 'round');
    svg.setAttribute('stroke-linejoin', 'round');
    for (const [tag, attrs] of paths) {
      const el = document.createElementNS(SVG_NS, tag);
      for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, v);
      svg.appendChild(el);
    }
    return svg;
  }

  // A hidden-input field with its eye button: the button carries both icons
  // and the class "revealed" while the field shows plain text.
  function secretField(inputId, eyeId, label, placeholder, eyeTitle) {
    const wrap = make('div', 'settings-field');
    const lab = make('label', 'settings-label', label);
    lab.htmlFor = inputId;
    const row = make('div', 'settings-secret-row');
    const input = make('input', 'text-input settings-input');
    input.type = 'password';
    input.id = inputId;
    input.placeholder = placeholder;
    input.autocomplete = 'off';
    input.spellcheck = false;
    const eye = button(eyeId, null, 'settings-eye');
    eye.title = eyeTitle;
    eye.append(
      svgIcon('eye-open', [['path', { d: 'M1 12s4-8 11-8 11 8 11 8-4 8-11 8-11-8-11-8z' }], ['circle', { cx: '12', cy: '12', r: '3' }]]),
      svgIcon('eye-off', [['path', { d: 'M17.9 17.9A10.1 10.1 0 0 1 12 20c-7 0-11-8-11-8a18.5 18.5 0 0 1 5.1-5.9' }],
        ['path', { d: 'M9.9 4.2A9.1 9.1 0 0 1 12 4c7 0 11 8 11 8a18.5 18.5 0 0 1-2.2 3.2' }],
        ['path', { d: 'M14.1 14.1a3 3 0 1 1-4.2-4.2' }], ['line', { x1: '1', y1: '1', x2: '23', y2: '23' }]]));
    eye.addEventListener('click', () => setRevealed(input, eye, input.type === 'password'));
    row.append(input, eye);
    wrap.append(lab, row);
    return { wrap, input, eye };
  }

  function setRevealed(input, eye, revealed) {
    input.type = revealed ? 'text' : 'password';
    eye.classList.toggle('revealed', revealed);
  }

  function section(title) {
    const s = make('div', 'settings-section');
    if (title) s.appendChild(make('div', 'settings-section-title', title));
    return s;
  }

  function statusLine(id) { return withId(make('div', 'settings-status'), id); }

  function checkboxRow(id, label) {
    const row = make('label', 'settings-check');
    const box = make('input');
    box.type = 'checkbox';
    box.id = id;
    box.checked = true;
    row.append(box, make('span', null, label));
    return { row, box };
  }

  function buildAssistant() {
    const panel = make('div', 'settings-panel');
    panel.dataset.panel = 'assistant';

    const ai = section('AI Assistant');
    const key = secretField('apiKeyInput', 'apiKeyEye', 'Anthropic API Key', 'sk-ant-…', 'Show / hide key');
    ai.appendChild(key.wrap);
    ai.appendChild(make('div', 'settings-hint', 'Used by the AI Assistant. Stored locally in your app data folder.'));
    const keyRow = make('div', 'settings-actions');
    const keySave = button('apiKeySaveBtn', 'Save', 'btn-primary');
    keyRow.append(keySave, statusLine('apiKeyStatus'));
    ai.appendChild(keyRow);
    panel.appendChild(ai);

    const adv = section(null);
    const head = withId(make('div', 'settings-advanced-head'), 'advancedToggle');
    head.append(make('span', 'advanced-arrow', '▶'), make('span', 'settings-section-title', 'Advanced Search Settings'),
      withId(make('span', 'advanced-saved', '✓ Saved'), 'advancedSaved'));
    const body = withId(make('div', 'settings-advanced-body'), 'advancedBody');
    body.hidden = true;

    body.appendChild(make('div', 'settings-label', 'Search balance'));
    const sliderRow = make('div', 'settings-slider-row');
    const slider = withId(make('input', 'settings-slider'), 'searchBalance');
    slider.type = 'range';
    slider.min = '0';
    slider.max = '100';
    slider.step = '10';
    slider.value = '50';
    sliderRow.append(make('span', 'settings-slider-end', 'Keyword match'), slider, make('span', 'settings-slider-end', 'Semantic match'));
    body.appendChild(sliderRow);
    body.appendChild(make('div', 'settings-hint',
      'How much weight to give keyword matches vs. semantic similarity when finding research sources.'));
    const unc = checkboxRow('includeUncategorized', 'Include uncategorized sources in AI results');
    body.appendChild(unc.row);
    body.appendChild(make('div', 'settings-hint',
      'When off, only Authoritative, Scriptural and General sources appear in AI Assist results.'));
    const labels = checkboxRow('showLabels', 'Show source type labels (V / F / V+F)');
    body.appendChild(labels.row);
    body.appendChild(make('div', 'settings-hint', 'Show retrieval type badges next to each AI source.'));
    adv.append(head, body);
    panel.appendChild(adv);

    head.addEventListener('click', () => {
      body.hidden = !body.hidden;
      head.classList.toggle('open', !body.hidden);
    });
    for (const control of [slider, unc.box, labels.box]) {
      control.addEventListener('change', () => saveResearchSettings());
    }
    keySave.addEventListener('click', () => saveApiKey());
    return panel;
  }

  function buildSync() {
    const panel = make('div', 'settings-panel');
    panel.dataset.panel = 'sync';

    const archive = withId(section('Archive Download'), 'archiveSection');
    archive.hidden = true;
    archive.appendChild(make('div', 'settings-hint', 'Download the full archive database to this device for the first time.'));
    const archiveBtn = button('archiveBtn', 'Download Archive', 'btn-primary');
    const track = withId(make('div', 'archive-track'), 'archiveTrack');
    track.hidden = true;
    track.appendChild(withId(make('div', 'archive-bar'), 'archiveBar'));
    const label = withId(make('div', 'archive-label'), 'archiveLabel');
    label.hidden = true;
    archive.append(archiveBtn, track, label, statusLine('archiveStatus'));
    panel.appendChild(archive);

    const sync = section('Database Sync');
    const token = secretField('tokenInput', 'tokenEye', 'Editor Token', 'Enter token to enable push…', 'Show / hide token');
    sync.appendChild(token.wrap);
    sync.appendChild(withId(make('div', 'settings-hint', TOKEN_HINT_NONE), 'tokenHint'));
    const tokenRow = make('div', 'settings-actions');
    const tokenSave = button('tokenSaveBtn', 'Save', 'btn-primary');
    tokenRow.append(tokenSave, statusLine('tokenStatus'));
    sync.appendChild(tokenRow);

    sync.appendChild(statusLine('syncStatus'));
    sync.appendChild(withId(make('div', 'settings-status sync-version'), 'syncVersion'));
    const buttons = make('div', 'settings-actions');
    const push = button('pushBtn', 'Push to Cloud', 'btn-primary');
    push.hidden = true;
    const force = button('forcePushBtn', 'Force Full Push', 'settings-minor');
    force.title = 'Ignore op_log and push the full DB — use for recovery or after upgrading';
    force.hidden = true;
    const pull = button('pullBtn', 'Full Sync (? GB)');
    pull.hidden = true;
    buttons.append(push, force, pull);
    sync.appendChild(buttons);
    sync.appendChild(statusLine('syncProgress'));
    panel.appendChild(sync);

    archiveBtn.addEventListener('click', () => startArchiveDownload());
    tokenSave.addEventListener('click', () => saveEditorToken());
    push.addEventListener('click', () => runSyncStream('push'));
    force.addEventListener('click', () => runSyncStream('force'));
    pull.addEventListener('click', () => runSyncStream('pull'));
    return panel;
  }

  function buildAccess() {
    const panel = make('div', 'settings-panel');
    panel.dataset.panel = 'access';

    const registered = withId(section(null), 'registeredState');
    registered.hidden = true;
    registered.append(make('div', 'settings-registered', '✓ Registered'), withId(make('div', 'settings-status'), 'registeredInfo'));
    panel.appendChild(registered);

    const form = withId(section('Device Registration'), 'registerForm');
    const row = make('div', 'settings-actions');
    const email = withId(make('input', 'text-input settings-input'), 'registerEmail');
    email.type = 'email';
    email.placeholder = 'you@gmail.com';
    email.autocomplete = 'off';
    const reg = button('registerBtn', 'Register', 'btn-primary');
    row.append(email, reg);
    form.append(row, make('div', 'settings-hint', 'Use the email address your administrator pre-approved.'), statusLine('registerStatus'));
    panel.appendChild(form);

    const members = withId(section('Approved Members'), 'memberSection');
    members.hidden = true;
    members.appendChild(withId(make('div', 'member-list'), 'memberList'));
    const addRow = make('div', 'settings-actions');
    const memberEmail = withId(make('input', 'text-input settings-input'), 'memberEmail');
    memberEmail.type = 'email';
    memberEmail.placeholder = 'member@gmail.com';
    memberEmail.autocomplete = 'off';
    const add = button('memberAddBtn', 'Add');
    addRow.append(memberEmail, add);
    members.append(addRow, statusLine('memberStatus'));
    panel.appendChild(members);

    reg.addEventListener('click', () => registerDevice());
    add.addEventListener('click', () => addMember());
    return panel;
  }

  const dialog = {
    built: false,
    activeTab: 'assistant',
    flashTimer: null,
    archiveRunning: false,
    statusSeq: 0,
    streamButton: null,   // the sync button whose stream is running
  };

  function ensureBuilt() {
    if (dialog.built) return;
    const overlay = $('settingsOverlay');
    const box = make('div', 'modal-box settings-box');
    const header = make('div', 'settings-header');
    header.appendChild(make('h2', 'settings-title', 'Settings'));
    const close = button('settingsCloseBtn', '✕', 'settings-close');
    close.title = 'Close';
    header.appendChild(close);
    box.appendChild(header);

    const tabs = make('div', 'settings-tabs');
    for (const [name, label] of [['assistant', 'Assistant'], ['sync', 'Sync'], ['access', 'Access']]) {
      const tab = button(null, label, 'settings-tab');
      tab.dataset.tab = name;
      tab.addEventListener('click', () => switchTab(name));
      tabs.appendChild(tab);
    }
    box.appendChild(tabs);
    const panels = make('div', 'settings-panels');
    panels.append(buildAssistant(), buildSync(), buildAccess());
    box.appendChild(panels);
    overlay.replaceChildren(box);
    close.addEventListener('click', () => overlay.classList.remove('open'));
    dialog.built = true;
    showTab(dialog.activeTab);
  }

  function showTab(name) {
    dialog.activeTab = name;
    for (const tab of document.querySelectorAll('#settingsOverlay .settings-tab')) {
      tab.classList.toggle('active', tab.dataset.tab === name);
    }
    for (const panel of document.querySelectorAll('#settingsOverlay .settings-panel')) {
      panel.hidden = panel.dataset.panel !== name;
    }
  }

  function switchTab(name) {
    showTab(name);
    if (name === 'access') _loadAccessTab();
    else if (name === 'sync') loadDbSyncStatus();
  }

  // ---- Opening ----

  function resetSecret(inputId, eyeId) {
    const input = $(inputId);
    input.value = '';
    setRevealed(input, $(eyeId), false);
  }

  function openSettingsModal() {
    ensureBuilt();
    setStatus($('apiKeyStatus'), '');
    resetSecret('apiKeyInput', 'apiKeyEye');
    resetSecret('tokenInput', 'tokenEye');
    setStatus($('tokenStatus'), '');
    $('settingsOverlay').classList.add('open');
    loadDbSyncStatus();
    $('tokenHint').textContent = window._isEditor ? TOKEN_HINT_ACTIVE : TOKEN_HINT_NONE;
    return loadResearchSettings();
  }

  // ---- Assistant ----

  async function loadResearchSettings() {
    let data;
    try {
      data = await fetchJson(API_BASE + '/api/settings/research');
    } catch (e) {
      return;
    }
    if (!data || typeof data !== 'object') return;
    const balance = data.search_balance == null ? 50 : data.search_balance;
    $('searchBalance').value = String(balance);
    $('includeUncategorized').checked = data.include_uncategorized !== false;
    $('showLabels').checked = data.show_source_labels !== false;
  }

  async function saveResearchSettings() {
    ensureBuilt();
    const showLabels = $('showLabels').checked;
    window.showSourceLabels = showLabels;
    const body = {
      search_balance: parseInt($('searchBalance').value, 10),
      include_uncategorized: $('includeUncategorized').checked,
      show_source_labels: showLabels,
    };
    const flash = $('advancedSaved');
    flash.classList.add('visible');
    if (dialog.flashTimer !== null) clearTimeout(dialog.flashTimer);
    dialog.flashTimer = setTimeout(() => {
      dialog.flashTimer = null;
      flash.classList.remove('visible');
    }, SAVED_FLASH_MS);
    try {
      await fetch(API_BASE + '/api/settings/research', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      });
    } catch (e) {
      // The preference stays in effect on the page; the next change saves it.
    }
  }

  // Posts one member of the keys route. Resolves null on success, else the
  // text to show.
  async function postKey(member, value, fallback) {
    try {
      const res = await fetch(API_BASE + '/api/settings/keys', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ [member]: value }),
      });
      if (res.ok) return null;
      const detail = await refusalText(res, null);
      return detail != null ? 'Error: ' + detail : fallback;
    } catch (e) {
      return 'Error: ' + errorMessage(e);
    }
  }

  async function saveApiKey() {
    const input = $('apiKeyInput');
    const status = $('apiKeyStatus');
    const key = input.value.trim();
    if (!key) { setStatus(status, 'Please enter a key.', 'error'); return; }
    const failure = await postKey('anthropic_api_key', key, 'Save failed');
    if (failure !== null) { setStatus(status, failure, 'error'); return; }
    setStatus(status, 'Saved.', 'success');
    resetSecret('apiKeyInput', 'apiKeyEye');
  }

  // ---- Sync: editor token ----

  async function saveEditorToken() {
    const input = $('tokenInput');
    const status = $('tokenStatus');
    const token = input.value.trim();
    if (!token) { setStatus(status, 'Please enter a token.'); return; }
    const failure = await postKey('editor_token', token, 'Save failed');
    if (failure !== null) { setStatus(status, failure); return; }
    setStatus(status, 'Saved. Editor access active.');
    resetSecret('tokenInput', 'tokenEye');
    $('tokenHint').textContent = TOKEN_HINT_ACTIVE;
    try {
      await callIfDefined('_initEditorMode');
    } catch (e) {
      // The editor check keeps the page's mode when it fails.
    }
    loadDbSyncStatus();
  }

  // ---- Sync: archive download ----

  async function applyArchiveRule() {
    let health;
    try {
      health = await fetchJson(API_BASE + '/api/health');
    } catch (e) {
      return;
    }
    if (health && typeof health.documents === 'number') $('archiveSection').hidden = health.documents !== 0;
  }

  function resetArchiveButton(label) {
    const btn = $('archiveBtn');
    btn.textContent = label;
    btn.disabled = false;
    dialog.archiveRunning = false;
  }

  async function startArchiveDownload() {
    if (dialog.archiveRunning) return;
    dialog.archiveRunning = true;
    const btn = $('archiveBtn');
    const status = $('archiveStatus');
    btn.disabled = true;
    btn.textContent = 'Downloading…';
    $('archiveTrack').hidden = false;
    $('archiveLabel').hidden = false;
    setStatus(status, '');
    try {
      await fetchJson(API_BASE + '/api/bootstrap-download', { method: 'POST' });
    } catch (e) {
      setStatus(status, 'Error: ' + errorMessage(e), 'error');
      resetArchiveButton('Download Archive');
      return;
    }
    const startedAt = Date.now();
    const poll = async () => {
      let data = null;
      try {
        data = await fetchJson(API_BASE + '/api/bootstrap-progress');
      } catch (e) {
        data = null;
      }
      if (data && typeof data === 'object') {
        const total = Number(data.total) || 0;
        const pct = total ? (Number(data.pct) || 0) : 0;
        $('archiveBar').style.width = Math.max(0, Math.min(pct, 100)) + '%';
        const mb = ((Number(data.downloaded) || 0) / 1000000).toFixed(1);
        const totalMb = total ? (total / 1000000).toFixed(0) : '?';
        $('archiveLabel').textContent = `${mb} MB of ${totalMb} MB (${pct}%)`;
        if (data.done === true) {
          setStatus(status, '✓ Archive downloaded successfully.', 'success');
          resetArchiveButton('Download Archive');
          callIfDefined('refreshTree');
          return;
        }
        if (data.error && data.active !== true) {
          setStatus(status, 'Download failed: ' + String(data.error), 'error');
          resetArchiveButton('Retry');
          return;
        }
      }
      if (Date.now() - startedAt >= ARCHIVE_TIMEOUT_MS) {
        setStatus(status, 'Timed out. Try again.', 'error');
        resetArchiveButton('Retry');
        return;
      }
      setTimeout(poll, ARCHIVE_POLL_MS);
    };
    setTimeout(poll, ARCHIVE_FIRST_POLL_MS);
  }

  // ---- Sync: status ----

  function publishedDate(uploadedAt) {
    if (uploadedAt == null || uploadedAt === '') return 'unknown';
    const date = new Date(uploadedAt);
    return isNaN(date.getTime()) ? String(uploadedAt) : date.toLocaleString();
  }

  // Keeps the running stream's button disabled whatever a status reload shows.
  function holdStreamButton() {
    if (dialog.streamButton) dialog.streamButton.disabled = true;
  }

  // Shows the shared database's state. With `keepProgress` the progress line
  // keeps the outcome of the stream that just ended.
  async function loadDbSyncStatus(options) {
    ensureBuilt();
    const keepProgress = !!(options && options.keepProgress) || dialog.streamButton !== null;
    applyArchiveRule();
    const seq = ++dialog.statusSeq;
    const status = $('syncStatus');
    const version = $('syncVersion');
    const push = $('pushBtn');
    const force = $('forcePushBtn');
    const pull = $('pullBtn');
    status.textContent = 'Checking…';
    version.textContent = '';
    if (!keepProgress) $('syncProgress').textContent = '';
    push.hidden = true;
    force.hidden = true;
    pull.hidden = true;

    let data;
    try {
      const res = await fetch(API_BASE + '/api/admin/db-status');
      data = await res.json();
      if (!data || typeof data !== 'object') throw new Error('not an object');
    } catch (e) {
      if (seq === dialog.statusSeq) status.textContent = 'Could not check cloud status.';
      return;
    }
    if (seq !== dialog.statusSeq) return;

    const editor = data.is_editor === true;
    if (editor) {
      push.hidden = false;
      push.disabled = false;
      force.hidden = false;
      force.disabled = false;
    }
    if (data.exists === true) {
      const size = Number(data.size) || 0;
      status.textContent = 'Cloud DB last published: ' + publishedDate(data.uploadedAt) +
        (size !== 0 ? ' (' + (size / GB).toFixed(2) + ' GB)' : '');
      const lv = Number(data.local_version) || 0;
      const sv = Number(data.version) || 0;
      let line = lv > 0 && sv > 0 ? `Local: v${lv}  ·  Cloud: v${sv}` : '';
      if (data.has_local_changes === true) line += '  ·  ⚠ Unpushed local changes';
      version.textContent = line;

      const info = data.patch_info;
      pull.hidden = false;
      pull.disabled = false;
      if (info && typeof info === 'object' && info.up_to_date !== true && info.patches_available === true) {
        const count = Number(info.patch_count) || 0;
        pull.textContent = 'Apply ' + count + (count === 1 ? ' Patch' : ' Patches') +
          ' (' + ((Number(info.total_patch_size) || 0) / MB).toFixed(1) + ' MB)';
      } else if (lv > 0 && lv === sv) {
        if (editor) pull.hidden = true;
        pull.textContent = 'Up to date';
        pull.disabled = true;
      } else {
        pull.textContent = 'Full Sync (' + (size !== 0 ? (size / GB).toFixed(2) : '?') + ' GB)';
      }
    } else if (typeof data.error === 'string' && data.error !== '') {
      status.textContent = data.error;
    } else {
      status.textContent = editor ? 'No cloud DB yet. Push to publish.' : 'No cloud DB available.';
    }
    holdStreamButton();
  }

  // ---- Sync: push and pull streams ----

  // POSTs to `path` with no body and hands each event of the reply's stream
  // to `onEvent`; an event that the handler fails on is skipped. A reply
  // outside 2xx fails with its detail (or its status).
  async function streamProgress(path, onEvent) {
    const res = await fetch(API_BASE + path, { method: 'POST' });
    if (!res.ok) {
      const detail = await refusalText(res, null);
      throw new Error(detail != null ? detail : 'HTTP ' + res.status);
    }
    await window.OmbrelStream.readEvents(res, (event) => {
      try { onEvent(event); } catch (e) { /* skipped */ }
    });
  }

  const STREAMS = {
    push: { path: '/api/admin/db-push', button: 'pushBtn', start: 'Starting…', done: '✓ Published to cloud.' },
    force: { path: '/api/admin/db-force-push', button: 'forcePushBtn', start: 'Starting full push…', done: '✓ Full DB published to cloud.' },
    pull: { path: '/api/admin/db-pull', button: 'pullBtn', start: 'Starting…' },
  };

  async function runSyncStream(kind) {
    if (dialog.streamButton) return;
    const spec = STREAMS[kind];
    if (kind === 'force' && !(await appConfirm(FORCE_PUSH_CONFIRM))) return;
    const btn = $(spec.button);
    const progress = $('syncProgress');
    btn.disabled = true;
    dialog.streamButton = btn;
    progress.textContent = spec.start;
    let outcome = null;    // 'done' or 'error' once the stream has told its end
    let reload = false;
    try {
      await streamProgress(spec.path, (ev) => {
        if (outcome !== null || !ev || typeof ev !== 'object') return;
        const message = ev.message == null ? '' : String(ev.message);
        if (ev.type === 'status') {
          progress.textContent = message;
        } else if (ev.type === 'progress' && kind === 'pull') {
          progress.textContent = 'Downloading ' + ev.pct + '%…';
        } else if (ev.type === 'error') {
          outcome = 'error';
          progress.textContent = 'Error: ' + message;
        } else if (ev.type === 'done') {
          outcome = 'done';
          if (kind === 'pull') {
            progress.textContent = message.includes('patch') ? '✓ Patches applied. Reloading…' : '✓ Done. Reloading…';
            reload = true;
          } else {
            progress.textContent = message ? '✓ ' + message : spec.done;
          }
        }
      });
      if (outcome === null) progress.textContent = 'Error: ' + ENDED_EARLY;
    } catch (e) {
      progress.textContent = 'Error: ' + errorMessage(e);
    } finally {
      dialog.streamButton = null;
      btn.disabled = false;
    }
    if (reload) {
      setTimeout(() => window.location.reload(), RELOAD_DELAY_MS);
    } else if (outcome === 'done') {
      loadDbSyncStatus({ keepProgress: true });
    }
  }

  // ---- Access ----

  async function _loadAccessTab() {
    ensureBuilt();
    $('memberSection').hidden = true;
    try {
      const data = await fetchJson(API_BASE + '/api/auth/status');
      if (data && data.registered === true) {
        $('registerForm').hidden = true;
        $('registeredState').hidden = false;
        $('registeredInfo').textContent = String(data.email == null ? '' : data.email) +
          '  ·  Expires ' + String(data.cert_expires == null ? '' : data.cert_expires);
      } else if (data) {
        $('registerForm').hidden = false;
        $('registeredState').hidden = true;
      }
    } catch (e) {
      // The tab keeps what it showed.
    }
    if (window._isEditor) {
      $('memberSection').hidden = false;
      await _loadEmailList();
    }
  }

  async function registerDevice() {
    const input = $('registerEmail');
    const btn = $('registerBtn');
    const status = $('registerStatus');
    const email = input.value.trim();
    if (!email) { status.textContent = 'Please enter your email.'; return; }
    status.textContent = 'Registering…';
    btn.disabled = true;
    try {
      const res = await fetch(API_BASE + '/api/auth/register', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ email }),
      });
      if (!res.ok) {
        status.textContent = await refusalText(res, 'Registration failed');
        btn.disabled = false;
        return;
      }
      status.textContent = '✓ Registered! Go to Settings → Sync to download the archive.';
      btn.disabled = false;
      _loadAccessTab();
    } catch (e) {
      status.textContent = 'Error: ' + errorMessage(e);
      btn.disabled = false;
    }
  }

  function memberRow(entry) {
    const email = String(entry && entry.email != null ? entry.email : '');
    const row = make('div', 'member-row');
    row.appendChild(make('span', 'member-email', email));
    const used = entry && entry.used === true;
    const usedAt = entry && entry.used_at != null ? String(entry.used_at).slice(0, 10) : '';
    row.appendChild(make('span', 'member-state', used ? 'registered · ' + usedAt : 'unused'));
    const remove = button(null, '✕', 'member-remove');
    remove.title = 'Remove';
    remove.addEventListener('click', () => removeMember(email));
    row.appendChild(remove);
    return row;
  }

  async function _loadEmailList() {
    ensureBuilt();
    const list = $('memberList');
    list.replaceChildren(make('div', 'settings-muted', 'Loading…'));
    let emails;
    try {
      const data = await fetchJson(API_BASE + '/api/admin/emails');
      emails = data && Array.isArray(data.emails) ? data.emails : [];
    } catch (e) {
      list.replaceChildren(make('div', 'settings-muted', 'Could not load list.'));
      return;
    }
    if (!emails.length) {
      list.replaceChildren(make('div', 'settings-muted', 'No approved emails yet.'));
      return;
    }
    list.replaceChildren(...emails.map(memberRow));
  }

  async function removeMember(email) {
    if (!(await appConfirm(`Remove ${email}?`))) return;
    try {
      await fetch(API_BASE + '/api/admin/remove-email', {
        method: 'DELETE',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ email }),
      });
    } catch (e) {
      // The reloaded list shows what the server holds.
    }
    await _loadEmailList();
  }

  async function addMember() {
    const input = $('memberEmail');
    const status = $('memberStatus');
    const email = input.value.trim();
    if (!email) { status.textContent = 'Please enter an email.'; return; }
    status.textContent = 'Adding…';
    try {
      const res = await fetch(API_BASE + '/api/admin/add-email', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ email }),
      });
      if (!res.ok) {
        status.textContent = 'Error: ' + (await refusalText(res, 'Failed'));
        return;
      }
      input.value = '';
      status.textContent = '';
      await _loadEmailList();
    } catch (e) {
      status.textContent = 'Error: ' + errorMessage(e);
    }
  }

  Object.assign(window, {
    openSettingsModal, loadDbSyncStatus, saveResearchSettings, streamProgress, _loadAccessTab, _loadEmailList,
  });
})();

// Settings dialog of the main page: its frame (the box, the three tabs and
// their switching, the opening) and the helpers its tabs share. Each tab is
// a script of its own, loaded right after this one, that adds its builder
// and its work to OmbrelSettings:
//   settings_assistant.js  the language-model key and the research preferences
//   settings_sync.js       the first archive download, the editor token and the
//                          shared database's status, push and pull
//   settings_access.js     the device's registration and the editors' list of
//                          approved addresses
//
// The dialog is built once, at its first opening, and keeps its state (the
// active tab, a running download) across closings. Service and server texts
// go in as text; no inline handlers or style attributes. The key and the
// token are sent once and kept nowhere: the field is emptied after a save.
//
// Window-level names: openSettingsModal, OmbrelSettings.
(function () {
  'use strict';

  const make = window.OmbrelPage.el;

  const TOKEN_HINT_ACTIVE = 'Editor access active. Enter a new token to replace it.';
  const TOKEN_HINT_NONE = 'Grants push access. Leave blank if you are a read-only member.';

  // The tabs' parts, filled in by their scripts.
  const DS = {};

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
    panels.append(DS.buildAssistant(), DS.buildSync(), DS.buildAccess());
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
    if (name === 'access') window._loadAccessTab();
    else if (name === 'sync') window.loadDbSyncStatus();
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
    window.loadDbSyncStatus();
    $('tokenHint').textContent = window._isEditor ? TOKEN_HINT_ACTIVE : TOKEN_HINT_NONE;
    return DS.loadResearchSettings();
  }

  Object.assign(DS, {
    TOKEN_HINT_ACTIVE, TOKEN_HINT_NONE, dialog, $, make, button, refusalText, withId, errorMessage, setStatus,
    secretField, setRevealed, section, statusLine, checkboxRow, postKey, ensureBuilt, resetSecret,
  });
  Object.assign(window, { openSettingsModal, OmbrelSettings: DS });
})();

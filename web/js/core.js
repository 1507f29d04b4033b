// Main page core, loaded first: the address of the service, the page state
// record `state` shared by every region, the dialog functions through which
// every region asks or tells the user something, escaping, and the request
// helpers of OmbrelPage. Each page script is a plain script that keeps its
// own names inside its function and sets on `window` only the names other
// regions or modules call.

(function () {
  'use strict';

  const inDesktopShell = typeof window.shellBridge === 'object' && window.shellBridge !== null;
  const API_BASE = inDesktopShell ? 'http://127.0.0.1:8000' : '';
  const SESSION_KEY = 'ombrel-search-state';

  const state = {
    tree: null,
    folderMap: new Map(),
    expandedNodes: new Set(),
    checkedDocs: new Set(),
    checkedFolders: new Set(),
    currentDocId: null,
    lastSearchTerms: '',
    lastSearchMode: '',
    lastResultsHTML: null,
    lastSearchInfoText: null,
    fontSize: 'font-medium',
    bottomPanelOpen: true,
    activeBottomTab: 'search',
  };

  // ---- Dialogs ----

  function shellDialog() {
    return inDesktopShell && window.shellBridge && window.shellBridge.dialog;
  }

  // Asks a yes/no question; resolves true or false.
  async function appConfirm(message) {
    const dialog = shellDialog();
    if (dialog && typeof dialog.ask === 'function') {
      try {
        return (await dialog.ask(String(message), { title: 'Confirm', kind: 'warning' })) === true;
      } catch (e) {
        console.error('Native ask dialog failed:', e);
      }
    }
    return window.confirm(String(message));
  }

  // Tells the user something; resolves once the message has been dismissed.
  async function appAlert(message) {
    const dialog = shellDialog();
    if (dialog && typeof dialog.message === 'function') {
      try {
        await dialog.message(String(message), { title: 'Kestrane Ombrel' });
        return;
      } catch (e) {
        console.error('Native message dialog failed:', e);
      }
    }
    window.alert(String(message));
  }

  // Asks for a line of text in the page's own overlay; resolves with the text
  // as entered (possibly empty) or null when cancelled. While it is open the
  // overlay owns the keys: Escape cancels wherever the focus is, and a press
  // anywhere but on its field or buttons keeps the focus where it was, so a
  // click beside the box does nothing at all.
  function appPrompt(message, defaultText) {
    return new Promise((resolve) => {
      const overlay = document.getElementById('promptOverlay');
      const label = document.getElementById('promptLabel');
      const input = document.getElementById('promptInput');
      const ok = document.getElementById('promptOkBtn');
      const cancel = document.getElementById('promptCancelBtn');
      label.textContent = message == null ? '' : String(message);
      input.value = defaultText == null ? '' : String(defaultText);
      overlay.classList.add('open');
      const focusTimer = setTimeout(() => { input.focus(); input.select(); }, 50);

      function finish(value) {
        clearTimeout(focusTimer);
        overlay.classList.remove('open');
        ok.removeEventListener('click', onOk);
        cancel.removeEventListener('click', onCancel);
        document.removeEventListener('keydown', onKey, true);
        overlay.removeEventListener('mousedown', onPress);
        resolve(value);
      }
      function onOk() { finish(input.value); }
      function onCancel() { finish(null); }
      function onKey(e) {
        if (e.key === 'Escape') {
          e.preventDefault();
          e.stopPropagation();
          finish(null);
        } else if (e.key === 'Enter' && e.target === input && !e.isComposing) {
          e.preventDefault();
          e.stopPropagation();
          finish(input.value);
        }
      }
      function onPress(e) {
        if (!e.target.closest('input, button')) e.preventDefault();
      }
      ok.addEventListener('click', onOk);
      cancel.addEventListener('click', onCancel);
      document.addEventListener('keydown', onKey, true);
      overlay.addEventListener('mousedown', onPress);
    });
  }

  function showProgress(message) {
    document.getElementById('progressMessage').textContent = message ? String(message) : 'Processing…';
    document.getElementById('progressOverlay').classList.add('open');
  }

  function hideProgress() {
    document.getElementById('progressOverlay').classList.remove('open');
  }

  // ---- Escaping ----

  function escapeHtml(text) {
    return String(text == null ? '' : text)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;')
      .replace(/'/g, '&#39;');
  }

  function escapeRegex(text) {
    return String(text == null ? '' : text).replace(/[.*+?^${}()[\]\\|]/g, '\\$&');
  }

  // ---- Requests ----

  // Reads a reply as JSON; a reply outside 2xx fails with its "detail" text.
  async function readJsonReply(res) {
    const data = await res.json();
    if (!res.ok) {
      const detail = data && typeof data.detail === 'string' ? data.detail : 'HTTP ' + res.status;
      throw new Error(detail);
    }
    return data;
  }

  // GET (or `options`) `url` and read the reply as JSON with readJsonReply.
  // With `timeoutMs` the request, body included, is aborted after that many
  // milliseconds and fails with "Request timed out".
  async function fetchJson(url, options, timeoutMs) {
    const controller = timeoutMs ? new AbortController() : null;
    const timer = controller ? setTimeout(() => controller.abort(), timeoutMs) : null;
    try {
      const init = controller ? Object.assign({}, options, { signal: controller.signal }) : options;
      const res = await fetch(url, init);
      return await readJsonReply(res);
    } catch (e) {
      if (e && e.name === 'AbortError') throw new Error('Request timed out');
      throw e;
    } finally {
      if (timer !== null) clearTimeout(timer);
    }
  }

  // ---- Small shared helpers ----

  function sleep(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
  }

  // Calls the window-level function `name` of another region when that region
  // is loaded.
  function callIfDefined(name, ...args) {
    if (typeof window[name] === 'function') return window[name](...args);
    return undefined;
  }

  // The tree's reload button turns, takes no clicks and is dimmed while busy.
  function setReloadBusy(busy) {
    document.getElementById('reloadTreeBtn').classList.toggle('spinning', busy);
  }

  // A new element with its class and its text (as text), either optional.
  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text != null) node.textContent = text;
    return node;
  }

  // ---- Keyboard ----

  // Makes `element` a stop of the Tab key with the `role` assistive tools
  // read; keyActivates on one of its holders lets Enter and Space click it.
  function makeFocusable(element, role) {
    element.tabIndex = 0;
    if (role) element.setAttribute('role', role);
  }

  // One listener on `container` serves every element inside it that matches
  // `selector`: Enter or Space on the focused one clicks it, so the keyboard
  // opens what a click opens.
  function keyActivates(container, selector) {
    container.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter' && e.key !== ' ') return;
      if (e.altKey || e.ctrlKey || e.metaKey || e.shiftKey || e.isComposing) return;
      const target = e.target;
      if (!target.matches || !target.matches(selector)) return;
      e.preventDefault();  // Space would scroll the list
      target.click();
    });
  }

  Object.assign(window, {
    inDesktopShell, API_BASE, SESSION_KEY, state,
    appConfirm, appAlert, appPrompt, showProgress, hideProgress,
    escapeHtml, escapeRegex,
    // Helpers the page's scripts share; not reached from outside the page.
    OmbrelPage: Object.freeze({
      readJsonReply, fetchJson, sleep, callIfDefined, setReloadBusy, el, makeFocusable, keyActivates,
    }),
  });
})();

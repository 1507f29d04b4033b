// Main page layout: the theme switch, read-only and edit modes, the bottom
// panel and the top tabs, the pane and panel resizers and the keyboard
// shortcuts.

(function () {
  'use strict';

  const THEME_KEY = 'ombrel-theme';

  // ---- Theme ----

  function toggleTheme() {
    const dark = document.body.classList.toggle('dark-theme');
    try { localStorage.setItem(THEME_KEY, dark ? 'dark' : 'light'); } catch (e) { /* storage unavailable */ }
    // Each open document frame, addressed to the origin it was loaded from.
    const DV = window.OmbrelDocView;
    if (DV && DV.postToFrame) {
      document.querySelectorAll('.doc-iframe').forEach((frame) => DV.postToFrame(frame, { type: 'setTheme', dark }));
    }
  }

  function loadTheme() {
    let saved = null;
    try { saved = localStorage.getItem(THEME_KEY); } catch (e) { /* storage unavailable */ }
    if (saved === 'dark') document.body.classList.add('dark-theme');
  }

  // ---- Read-only and edit modes ----

  async function _initEditorMode() {
    try {
      const res = await fetch(API_BASE + '/api/settings/keys');
      const data = await res.json();
      window._isEditor = !!(data && data.is_editor === true);
    } catch (e) {
      // The check failed: keep the flag as it was (read-only at first).
    }
    document.body.classList.toggle('readonly-mode', !window._isEditor);
    const meta = window.OmbrelMetadata;
    if (meta && typeof meta.setEditorMode === 'function') meta.setEditorMode(window._isEditor);
  }

  function toggleEditMode() {
    const on = document.body.classList.toggle('edit-mode');
    document.getElementById('editModeBtn').classList.toggle('active', on);
  }

  // ---- Bottom panel ----

  function drawPanelChevron() {
    document.getElementById('bottomPanel').classList.toggle('collapsed', !state.bottomPanelOpen);
  }

  function toggleBottomPanel() {
    const body = document.getElementById('bottomPanelBody');
    state.bottomPanelOpen = !state.bottomPanelOpen;
    drawPanelChevron();
    if (!state.bottomPanelOpen) {
      const height = body.getBoundingClientRect().height;
      state._savedBottomPanelHeight = height > 0 ? height : 200;
      body.style.height = '0px';
      body.style.overflow = 'hidden';
    } else {
      body.style.height = (state._savedBottomPanelHeight || 200) + 'px';
      body.style.overflow = 'auto';
    }
  }

  function expandBottomPanel() {
    if (!state.bottomPanelOpen) toggleBottomPanel();
  }

  function switchBottomTab(tab) {
    if (tab !== 'search' && tab !== 'ai') return;
    state.activeBottomTab = tab;
    document.querySelectorAll('.bottom-tab').forEach((b) => {
      b.classList.toggle('active', b.dataset.bottomTab === tab);
    });
    document.getElementById('searchPane').hidden = tab !== 'search';
    document.getElementById('aiAssistPane').hidden = tab !== 'ai';
  }

  // ---- Top tabs ----

  let worksTabVisited = false;

  function switchTopTab(tab) {
    document.querySelectorAll('.top-tab').forEach((b) => {
      b.classList.toggle('active', b.dataset.topTab === tab);
    });
    const works = tab === 'works';
    document.getElementById('worksTabPane').hidden = !works;
    document.getElementById('middleSection').hidden = works;
    document.getElementById('bottomPanel').hidden = works;
    if (works && !worksTabVisited) {
      worksTabVisited = true;
      if (typeof window._loadWorksTabData === 'function') window._loadWorksTabData();
    }
  }

  // ---- Resizing ----

  // Calls apply(event) at most once per display frame while a drag lasts.
  function oncePerFrame(apply) {
    let pending = false;
    return (event) => {
      if (pending) return;
      pending = true;
      requestAnimationFrame(() => { pending = false; });
      apply(event);
    };
  }

  // Wires a pointer drag on `handle`: start(event) when it begins, move(event)
  // at most once per frame, and the page-wide marks `bodyClass` while it lasts.
  function wireDrag(handle, bodyClass, start, move) {
    let active = false;
    const throttled = oncePerFrame(move);
    function end() {
      if (!active) return;
      active = false;
      handle.classList.remove('dragging');
      document.body.classList.remove(bodyClass);
    }
    handle.addEventListener('pointerdown', (e) => {
      if (e.button !== 0) return;
      e.preventDefault();
      handle.setPointerCapture(e.pointerId);
      active = true;
      start(e);
      handle.classList.add('dragging');
      document.body.classList.add(bodyClass);
    });
    handle.addEventListener('pointermove', (e) => {
      if (active && handle.hasPointerCapture(e.pointerId)) throttled(e);
    });
    handle.addEventListener('pointerup', (e) => {
      if (handle.hasPointerCapture(e.pointerId)) handle.releasePointerCapture(e.pointerId);
      end();
    });
    handle.addEventListener('pointercancel', end);
  }

  function initResizers() {
    const leftPane = document.getElementById('leftPane');
    const mainRow = document.getElementById('mainRow');
    let rowLeft = 0;
    wireDrag(document.getElementById('divider'), 'resizing-col',
      () => { rowLeft = mainRow.getBoundingClientRect().left; },
      (e) => {
        const width = Math.min(600, Math.max(200, e.clientX - rowLeft));
        leftPane.style.width = width + 'px';
      });

    const body = document.getElementById('bottomPanelBody');
    let startY = 0;
    let startHeight = 0;
    wireDrag(document.getElementById('panelResizeHandle'), 'resizing-row',
      (e) => { startY = e.clientY; startHeight = body.getBoundingClientRect().height; },
      (e) => {
        const height = Math.min(window.innerHeight * 0.6, Math.max(60, startHeight + (startY - e.clientY)));
        body.style.height = height + 'px';
      });
  }

  // ---- Shortcuts ----

  function isTextEntry(el) {
    if (!el) return false;
    if (el.isContentEditable) return true;
    const tag = el.tagName;
    if (tag === 'TEXTAREA') return true;
    if (tag !== 'INPUT') return false;
    const type = (el.getAttribute('type') || 'text').toLowerCase();
    return !['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color', 'file', 'image'].includes(type);
  }

  const isMacPlatform = /Mac/.test(navigator.platform || '');

  function onKeyDown(e) {
    // The command key on a Mac; the control key elsewhere.
    const cmd = e.metaKey || (!isMacPlatform && e.ctrlKey);
    if ((e.metaKey || e.ctrlKey) && (e.key === 'f' || e.key === 'F')) {
      const view = document.querySelector('#docArea .doc-view');
      if (view) {
        e.preventDefault();
        if (typeof window.openFindBar === 'function') window.openFindBar(view);
      }
      return;
    }
    if (!cmd) return;
    if (e.key === 'ArrowUp' || e.key === 'ArrowDown') {
      if (isTextEntry(document.activeElement)) return;
      e.preventDefault();
      toggleBottomPanel();
    } else if (e.key === 'ArrowLeft' || e.key === 'ArrowRight') {
      if (isTextEntry(document.activeElement)) return;
      e.preventDefault();
    }
  }

  // ---- Wiring ----

  function wirePage() {
    document.getElementById('themeToggle').addEventListener('click', toggleTheme);
    document.getElementById('editModeBtn').addEventListener('click', toggleEditMode);
    document.getElementById('togglePanelBtn').addEventListener('click', toggleBottomPanel);
    document.querySelectorAll('.bottom-tab').forEach((b) => {
      b.addEventListener('click', () => switchBottomTab(b.dataset.bottomTab));
    });
    document.querySelectorAll('.top-tab').forEach((b) => {
      b.addEventListener('click', () => switchTopTab(b.dataset.topTab));
    });
    document.getElementById('aiCopyBtn').addEventListener('click', () => {
      if (typeof window.copyAiResponse === 'function') window.copyAiResponse();
    });
    document.getElementById('importBtn').addEventListener('click', () => {
      if (typeof window.openImportModal === 'function') window.openImportModal();
    });
    document.getElementById('settingsBtn').addEventListener('click', () => {
      if (typeof window.openSettingsModal === 'function') window.openSettingsModal();
    });
    if (!isMacPlatform) document.getElementById('panelHint').textContent = 'Ctrl ↑↓';
    document.addEventListener('keydown', onKeyDown);
    initResizers();
  }

  Object.assign(window, {
    _isEditor: false,
    _initEditorMode, toggleBottomPanel, expandBottomPanel, switchBottomTab,
  });

  loadTheme();
  wirePage();
})();

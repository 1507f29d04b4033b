// Search panel: full-text search over the library, restricted by the ticks of
// the tree, with phrase suggestions under the search field.
//
// The latest request wins: a reply to an older search or suggestion request
// is dropped, so the list and the document view's marks always belong to one
// search. Titles, paths and phrases go in as text; the snippet's only markup,
// the highlight marks, passes an allow-list of `mark` alone.
//
// Window-level names: performSearch, displaySearchResults, resetSearch.
(function () {
  'use strict';

  const SUGGEST_DELAY_MS = 150;
  const BLUR_CLOSE_MS = 150;
  const START_INFO = 'Select folders/documents and enter search terms';
  const EMPTY_AREA = 'Select a document from the tree, search results, or sources.';

  let searchSeq = 0;
  let suggestSeq = 0;
  let suggestTimer = null;
  let selected = -1;

  const $ = (id) => document.getElementById(id);

  const make = window.OmbrelPage.el;

  // A refusal shows the service's own text as it stands (its texts already
  // begin "Search error: "); a reply without one names its status.
  async function failureText(res) {
    const { detail } = await window.OmbrelStream.replyDetail(res);
    if (detail != null) return detail;
    return 'Search error: ' + (res.statusText || ('HTTP ' + res.status));
  }

  // A search that ended without hits to show: the list shows the failure and
  // the info line no longer says "Searching...".
  function showResultsError(text) {
    const box = make('div', 'search-error');
    box.append(make('span', 'search-error-sign', '⚠️'), document.createTextNode(' ' + text));
    $('searchResultsPane').replaceChildren(box);
    $('searchInfo').textContent = '';
  }

  // ---- Search ----

  async function performSearch() {
    const q = $('searchInput').value.trim();
    if (!q) {
      await appAlert('Please enter a search query');
      return;
    }
    // Suggestions for the text being searched are no longer wanted.
    clearTimeout(suggestTimer);
    suggestSeq++;
    closeSuggestions();
    const mode = $('searchMode').value;
    const folders = [...state.checkedFolders];
    const docs = [...state.checkedDocs];
    state.lastSearchTerms = q;
    state.lastSearchMode = mode;
    const seq = ++searchSeq;
    $('searchResultsPane').replaceChildren(make('div', 'search-status', 'Searching...'));
    $('searchInfo').textContent = 'Searching...';
    switchBottomTab('search');
    expandBottomPanel();

    const params = new URLSearchParams();
    params.append('q', q);
    params.append('mode', mode);
    params.append('size', '50');
    for (const f of folders) params.append('folder', f);
    for (const d of docs) params.append('doc', String(d));
    try {
      const res = await fetch(API_BASE + '/api/search?' + params.toString());
      if (!res.ok) {
        const text = await failureText(res);
        if (seq === searchSeq) showResultsError(text);
        return;
      }
      const data = await res.json();
      if (seq === searchSeq) displaySearchResults(data);
    } catch (e) {
      // A failed request, or a reply that could not be read.
      if (seq === searchSeq) showResultsError('Search error: ' + (e && e.message ? e.message : String(e)));
    }
  }

  function snippetNode(html) {
    const holder = make('div', 'search-snippet');
    if (window.DOMPurify) {
      holder.appendChild(window.DOMPurify.sanitize(String(html == null ? '' : html), {
        ALLOWED_TAGS: ['mark'], ALLOWED_ATTR: [], RETURN_DOM_FRAGMENT: true,
      }));
    } else {
      holder.textContent = String(html == null ? '' : html).replace(/<[^>]*>/g, '');
    }
    return holder;
  }

  function displaySearchResults(data) {
    const results = (data && Array.isArray(data.results)) ? data.results : [];
    const total = data && data.total != null ? data.total : results.length;
    $('searchInfo').textContent = 'Found ' + total + ' result(s)';
    const pane = $('searchResultsPane');
    if (!results.length) {
      const none = make('div', 'search-empty');
      none.append(make('div', 'search-empty-sign', '🔍'), make('div', null, 'No results found'));
      pane.replaceChildren(none);
      return;
    }
    const fragment = document.createDocumentFragment();
    for (const hit of results) {
      const item = make('div', 'search-result');
      item.dataset.docid = String(hit.id);
      window.OmbrelPage.makeFocusable(item, 'button');
      item.appendChild(make('div', 'search-result-title', stripPrefix(String(hit.title == null ? '' : hit.title))));
      const crumb = make('div', 'search-result-path');
      crumb.appendChild(buildBreadcrumb(hit.rel_path, null));
      // The path reveals folders; it never opens the hit.
      crumb.addEventListener('click', (e) => e.stopPropagation());
      item.appendChild(crumb);
      item.appendChild(snippetNode(hit.snippet_html));
      item.addEventListener('click', () => openDocument(hit.id));
      fragment.appendChild(item);
    }
    pane.replaceChildren(fragment);
  }

  // ---- Suggestions ----

  function dropdown() { return $('acDropdown'); }

  function closeSuggestions() {
    const list = dropdown();
    list.replaceChildren();
    list.classList.remove('open');
    selected = -1;
  }

  function suggestionItems() { return [...dropdown().querySelectorAll('.ac-item')]; }

  function boldTerms(phrase, query) {
    const terms = query.split(/[\s-]+/).filter(Boolean);
    const fragment = document.createDocumentFragment();
    if (!terms.length) {
      fragment.appendChild(document.createTextNode(phrase));
      return fragment;
    }
    const pattern = new RegExp(terms.map(escapeRegex).join('|'), 'gi');
    let last = 0;
    let m;
    while ((m = pattern.exec(phrase)) !== null) {
      if (m[0] === '') { pattern.lastIndex++; continue; }
      if (m.index > last) fragment.appendChild(document.createTextNode(phrase.slice(last, m.index)));
      fragment.appendChild(make('b', null, m[0]));
      last = m.index + m[0].length;
    }
    if (last < phrase.length) fragment.appendChild(document.createTextNode(phrase.slice(last)));
    return fragment;
  }

  function chooseSuggestion(phrase) {
    const input = $('searchInput');
    input.value = phrase;
    closeSuggestions();
    input.focus();
    performSearch();
  }

  function showSuggestions(list, query) {
    const box = dropdown();
    box.replaceChildren();
    selected = -1;
    for (const entry of list) {
      const phrase = String(entry && entry.phrase != null ? entry.phrase : '');
      const item = make('div', 'ac-item');
      item.appendChild(boldTerms(phrase, query));
      item.addEventListener('pointerdown', (e) => {
        e.preventDefault();  // the field keeps the focus
        chooseSuggestion(phrase);
      });
      item.dataset.phrase = phrase;
      box.appendChild(item);
    }
    box.classList.add('open');
  }

  async function requestSuggestions(query) {
    const seq = ++suggestSeq;
    const params = new URLSearchParams();
    params.append('q', query);
    params.append('limit', '5');
    if (state.checkedFolders.size) params.append('folders', [...state.checkedFolders].join(','));
    if (state.checkedDocs.size) params.append('docs', [...state.checkedDocs].join(','));
    try {
      const res = await fetch(API_BASE + '/api/autocomplete?' + params.toString());
      if (seq !== suggestSeq) return;
      if (!res.ok) { closeSuggestions(); return; }
      const data = await res.json();
      if (seq !== suggestSeq) return;
      if (!Array.isArray(data) || !data.length) { closeSuggestions(); return; }
      showSuggestions(data, query);
    } catch (e) {
      if (seq === suggestSeq) closeSuggestions();
    }
  }

  function onSearchInput() {
    clearTimeout(suggestTimer);
    suggestSeq++;  // a reply for the text before this change is stale
    const query = $('searchInput').value.trim();
    if (Array.from(query).length < 2) {
      closeSuggestions();
      return;
    }
    suggestTimer = setTimeout(() => requestSuggestions(query), SUGGEST_DELAY_MS);
  }

  function select(index) {
    const items = suggestionItems();
    items.forEach((item, i) => item.classList.toggle('selected', i === index));
    selected = index;
    if (index >= 0 && items[index]) items[index].scrollIntoView({ block: 'nearest' });
  }

  function onSearchKey(e) {
    if (e.isComposing || e.keyCode === 229) return;  // an input method is composing
    const items = suggestionItems();
    const showing = dropdown().classList.contains('open') && items.length > 0;
    if (e.key === 'ArrowDown' && showing) {
      e.preventDefault();
      select(Math.min(items.length - 1, selected + 1));
    } else if (e.key === 'ArrowUp' && showing) {
      e.preventDefault();
      select(selected - 1 < 0 ? -1 : selected - 1);
    } else if (e.key === 'Escape' && showing) {
      closeSuggestions();
    } else if (e.key === 'Enter') {
      e.preventDefault();
      if (showing && selected >= 0 && items[selected]) {
        chooseSuggestion(items[selected].dataset.phrase);
      } else {
        performSearch();
      }
    }
  }

  // ---- Reset ----

  async function resetSearch() {
    if (typeof window.confirmDiscardEdits === 'function' && !(await window.confirmDiscardEdits())) return;
    const input = $('searchInput');
    input.value = '';
    clearTimeout(suggestTimer);
    suggestSeq++;
    searchSeq++;
    closeSuggestions();
    $('searchInfo').textContent = START_INFO;
    $('searchResultsPane').replaceChildren();
    state.currentDocId = null;
    const placeholder = make('div', 'doc-placeholder', EMPTY_AREA);
    $('docArea').replaceChildren(placeholder);
    state.lastSearchTerms = '';
    state.lastSearchMode = '';
    if (typeof resetTree === 'function') resetTree();
    try { localStorage.removeItem(SESSION_KEY); } catch (e) { /* storage unavailable */ }
  }

  function wireSearchPanel() {
    const input = $('searchInput');
    input.addEventListener('input', onSearchInput);
    input.addEventListener('keydown', onSearchKey);
    input.addEventListener('blur', () => setTimeout(closeSuggestions, BLUR_CLOSE_MS));
    $('searchButton').addEventListener('click', () => performSearch());
    $('resetButton').addEventListener('click', () => resetSearch());
    window.OmbrelPage.keyActivates($('searchResultsPane'), '.search-result');
  }

  Object.assign(window, { performSearch, displaySearchResults, resetSearch });
  wireSearchPanel();
})();

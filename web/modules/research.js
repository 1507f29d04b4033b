// Research assistant pane: posts a question to the service, shows the answer
// as plain text while it streams in, then the numbered sources grouped by how
// well they match the question, and finally the rendered answer whose [N]
// marks open source N's document at the cited passage.
//
// Model output is untrusted (text planted in a document can steer it): every
// streamed text goes in as text, and the rendered answer passes an allow-list
// of markdown's formatting elements only; its links never navigate the
// window. The service is always addressed at http://127.0.0.1:8000.
//
// Window-level names: copyAiResponse, showSourceLabels.
(function () {
  'use strict';

  const SERVICE = 'http://127.0.0.1:8000';
  const BLURB_CHARS = 180;
  const COPIED_MS = 1500;
  const COPY_TITLE = 'Copy response to clipboard';

  const ANSWER_PURIFY = {
    ALLOWED_TAGS: ['p', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'em', 'strong', 'del', 'code', 'pre',
      'blockquote', 'ul', 'ol', 'li', 'table', 'thead', 'tbody', 'tr', 'th', 'td', 'br', 'hr', 'a'],
    ALLOWED_ATTR: ['href', 'title', 'align', 'start'],
    ALLOWED_URI_REGEXP: /^(?:https?:|mailto:)/i,
    ALLOW_DATA_ATTR: false,
  };

  const TIERS = [
    { key: 'all', header: 'Matches subject + topic' },
    { key: 'partial', header: 'Partial matches' },
    { key: 'none', header: 'Other results' },
  ];
  const BADGES = {
    vec: { text: 'V', title: 'Vector search' },
    fts: { text: 'F', title: 'Full-text search' },
    both: { text: 'V+F', title: 'Vector + full-text' },
  };

  // Source-authority categories, badged in their fixed colours.
  const CATEGORIES = { authoritative: 'Authoritative', scriptural: 'Scriptural', general: 'General' };

  const $ = (id) => document.getElementById(id);

  let currentQuestion = '';
  let currentGroups = [];
  let loading = false;
  let run = null;  // { controller } of the question being answered

  if (window.showSourceLabels === undefined) window.showSourceLabels = true;

  function make(tag, className, text) {
    const el = document.createElement(tag);
    if (className) el.className = className;
    if (text != null) el.textContent = text;
    return el;
  }

  function cutChars(text, n) { return Array.from(text).slice(0, n).join(''); }
  function withoutTags(text) { return String(text == null ? '' : text).replace(/<[^>]*>/g, ''); }

  function setLoading(on) {
    loading = on;
    $('aiSubmitBtn').disabled = on;
    $('aiSpinner').hidden = !on;
  }

  function clearShown() {
    $('answer').replaceChildren();
    $('answerScroll').hidden = true;
    $('aiSummaryHeader').hidden = true;
    $('aiCopyBtn').hidden = true;
    $('aiSumStatus').textContent = '';
    $('citationsContainer').replaceChildren();
    const line = $('sourcesQuestion');
    line.textContent = '';
    line.hidden = true;
  }

  function errorParagraph(message) {
    const p = make('p', 'error-msg');
    p.textContent = 'Error: ' + message;
    return p;
  }

  function showError(message) {
    $('answerScroll').hidden = false;
    $('answer').replaceChildren(errorParagraph(message));
  }

  // ---- Locators ----

  function readLocators(answer) {
    const found = /<locators>([\s\S]*?)<\/locators>/i.exec(answer);
    const locators = new Map();
    if (!found) return locators;
    for (const line of found[1].split('\n')) {
      // A line that begins with the number itself: an indented line is text.
      const m = /^(\d+)[.:][ \t]*(.*\S)\s*$/.exec(line);
      if (m) locators.set(Number(m[1]), m[2].trim());
    }
    return locators;
  }

  function removeLocators(answer) {
    return answer.replace(/<locators>[\s\S]*?<\/locators>/gi, '').trim();
  }

  // ---- Opening sources ----

  function openAt(docId, text, chunkIndex) {
    if (docId == null || typeof window.openDocumentFromResearch !== 'function') return;
    window.openDocumentFromResearch(docId, text == null ? '' : text, chunkIndex);
  }

  function bestChunk(group) { return (group && group.best_chunk) || {}; }

  // ---- Rendering the answer ----

  function renderMarkdown(text) {
    let html;
    if (window.marked && typeof window.marked.parse === 'function') {
      html = window.marked.parse(text);
    } else {
      html = text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
    }
    if (window.DOMPurify) {
      return window.DOMPurify.sanitize(html, Object.assign({ RETURN_DOM_FRAGMENT: true }, ANSWER_PURIFY));
    }
    const fallback = document.createDocumentFragment();
    fallback.appendChild(document.createTextNode(text));
    return fallback;
  }

  // Turns [2, 3] into [2][3] and every [N] of a current group into a
  // citation link, wherever it stands in the rendered text (code, quotes and
  // links included).
  function linkCitations(root, groups) {
    const byIndex = new Map(groups.map((g) => [Number(g.group_index), g]));
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    const nodes = [];
    for (let n = walker.nextNode(); n; n = walker.nextNode()) nodes.push(n);
    for (const node of nodes) {
      const text = node.data.replace(/\[(\d+(?:,\s*\d+)+)\]/g,
        (all, list) => list.split(/,\s*/).map((n) => '[' + n + ']').join(''));
      const pattern = /\[(\d+)\]/g;
      let last = 0;
      let m;
      const pieces = [];
      while ((m = pattern.exec(text)) !== null) {
        const group = byIndex.get(Number(m[1]));
        if (!group) continue;
        if (m.index > last) pieces.push(document.createTextNode(text.slice(last, m.index)));
        const a = make('a', 'cite-link', '[' + m[1] + ']');
        a.href = '#';
        a.dataset.cite = m[1];
        pieces.push(a);
        last = m.index + m[0].length;
      }
      if (!pieces.length) {
        if (text !== node.data) node.data = text;
        continue;
      }
      if (last < text.length) pieces.push(document.createTextNode(text.slice(last)));
      const fragment = document.createDocumentFragment();
      pieces.forEach((p) => fragment.appendChild(p));
      node.parentNode.replaceChild(fragment, node);
    }
  }

  // `failure`: the message of an answer that failed or broke off, shown
  // after what came of it.
  function renderAnswer(text, failure) {
    const answer = $('answer');
    const rendered = renderMarkdown(text);
    if (currentGroups.length) linkCitations(rendered, currentGroups);
    answer.replaceChildren(rendered);
    if (failure != null) answer.appendChild(errorParagraph(failure));
    $('aiCopyBtn').hidden = false;
  }

  function onAnswerClick(e) {
    const link = e.target && e.target.closest ? e.target.closest('a') : null;
    if (!link || !$('answer').contains(link)) return;
    e.preventDefault();
    if (link.classList.contains('cite-link')) {
      const group = currentGroups.find((g) => String(g.group_index) === link.dataset.cite);
      if (!group || group.doc_id == null) return;
      const best = bestChunk(group);
      const text = group.scroll_phrase || best.chunk_text || '';
      openAt(group.doc_id, text, best.chunk_index);
      return;
    }
    // An outside link never replaces the page: a new tab in a browser,
    // nothing inside the desktop program.
    const href = link.getAttribute('href') || '';
    if (!window.inDesktopShell && /^(?:https?:|mailto:)/i.test(href)) {
      window.open(href, '_blank', 'noopener,noreferrer');
    }
  }

  // ---- Sources ----

  function tierOf(group) {
    const roles = bestChunk(group).matched_role_names;
    const list = Array.isArray(roles) ? roles : [];
    const subject = list.includes('subject');
    const topic = list.includes('topic');
    if (subject && topic) return 'all';
    if (subject || topic) return 'partial';
    return 'none';
  }

  function folderOf(relativePath) {
    let path = String(relativePath == null ? '' : relativePath).replace(/\/+$/, '');
    const cut = path.lastIndexOf('/');
    if (cut >= 0) path = path.slice(0, cut);
    return path;
  }

  function sourceItem(group, tier) {
    const item = make('div', 'citation-item' + (tier ? ' tier-' + tier : ''));
    const best = bestChunk(group);
    const header = make('div', 'citation-header');
    header.appendChild(make('span', 'citation-index', '[' + group.group_index + ']'));
    const badge = BADGES[group.retrieval_source];
    if (badge && window.showSourceLabels !== false) {
      const b = make('span', 'source-badge', badge.text);
      b.title = badge.title;
      header.appendChild(b);
    }
    const titleLine = make('span', 'citation-title');
    const title = group.title == null || group.title === '' ? 'Untitled' : String(group.title);
    titleLine.appendChild(document.createTextNode(title));
    const folder = folderOf(group.doc_relative_path);
    if (folder) {
      titleLine.appendChild(document.createTextNode(' '));
      titleLine.appendChild(make('span', 'citation-path', folder));
    }
    header.appendChild(titleLine);
    const category = Object.prototype.hasOwnProperty.call(CATEGORIES, group.category) ? group.category : null;
    if (category) header.appendChild(make('span', 'category-badge category-' + category, CATEGORIES[category]));
    item.appendChild(header);

    const typeTag = [group.literary_type, group.subtype].filter((t) => t != null && t !== '').join(' / ');
    const tags = [group.work_title, group.authors, typeTag].filter((t) => t != null && t !== '');
    if (tags.length) {
      const row = make('div', 'citation-tags');
      for (const t of tags) row.appendChild(make('span', 'citation-tag', String(t)));
      item.appendChild(row);
    }

    const blurbText = cutChars(withoutTags(best.chunk_text), BLURB_CHARS);
    let blurb = null;
    if (blurbText) {
      blurb = make('div', 'citation-blurb', blurbText);
      item.appendChild(blurb);
    }
    if (group.doc_id != null) {
      const open = () => openAt(group.doc_id, best.chunk_text || '', best.chunk_index);
      window.OmbrelPage.makeFocusable(header, 'button');
      header.addEventListener('click', open);
      if (blurb) blurb.addEventListener('click', open);
      item.classList.add('citation-openable');
    }

    const others = Array.isArray(group.other_chunks) ? group.other_chunks : [];
    if (others.length) {
      const passages = [best, ...others];
      const toggle = make('button', 'citation-more', '▶ ' + passages.length + ' passages');
      toggle.type = 'button';
      const list = make('div', 'citation-passages');
      list.hidden = true;
      for (const chunk of passages) {
        const row = make('div', 'citation-passage', cutChars(withoutTags(chunk.chunk_text), BLURB_CHARS));
        if (group.doc_id != null) {
          window.OmbrelPage.makeFocusable(row, 'button');
          row.addEventListener('click', () => openAt(group.doc_id, chunk.chunk_text || '', chunk.chunk_index));
        }
        list.appendChild(row);
      }
      toggle.addEventListener('click', () => {
        list.hidden = !list.hidden;
        toggle.textContent = (list.hidden ? '▶ ' : '▼ ') + passages.length + ' passages';
      });
      item.append(toggle, list);
    }
    return item;
  }

  function drawSources() {
    const line = $('sourcesQuestion');
    line.textContent = currentQuestion;
    line.hidden = !currentQuestion;
    const box = $('citationsContainer');
    box.replaceChildren();
    if (!currentGroups.length) {
      box.appendChild(make('p', 'no-sources', 'No sources found.'));
      return;
    }
    const tiers = currentGroups.map(tierOf);
    const fragment = document.createDocumentFragment();
    if (tiers.some((t) => t !== 'none')) {
      for (const tier of TIERS) {
        const members = currentGroups.filter((g, i) => tiers[i] === tier.key);
        if (!members.length) continue;
        fragment.appendChild(make('div', 'concept-group-header tier-' + tier.key, tier.header));
        for (const g of members) fragment.appendChild(sourceItem(g, tier.key));
      }
    } else {
      for (const g of currentGroups) fragment.appendChild(sourceItem(g, null));
    }
    box.appendChild(fragment);
  }

  // ---- The stream ----

  // Calls onEvent for each JSON line of the body; blank, non-JSON and
  // failing lines are skipped, an unfinished last line is dropped.
  async function readEvents(res, onEvent, isCurrent) {
    const reader = res.body.getReader();
    const decoder = new TextDecoder('utf-8');
    let tail = '';
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      if (!isCurrent()) return;
      tail += decoder.decode(value, { stream: true });
      const lines = tail.split('\n');
      tail = lines.pop();
      for (const line of lines) {
        if (!line.trim()) continue;
        let event;
        try { event = JSON.parse(line); } catch (e) { continue; }
        try { onEvent(event); } catch (e) { /* a line whose handling fails is skipped */ }
        if (!isCurrent()) return;
      }
    }
  }

  // A refusal's text: its "detail"; the status text only when the body is
  // not JSON at all; else "Search failed".
  async function replyFailure(res) {
    let data;
    try { data = await res.json(); } catch (e) { return res.statusText || 'Search failed'; }
    const detail = data && data.detail;
    if (Array.isArray(detail)) {
      const msgs = detail.map((d) => (d && d.msg != null ? String(d.msg) : '')).filter(Boolean);
      if (msgs.length) return msgs.join('; ');
    } else if (detail != null && detail !== '') {
      return String(detail);
    }
    return 'Search failed';
  }

  async function submitQuestion() {
    if (loading) return;
    const question = $('aiQuestion').value.trim();
    if (!question) return;
    currentQuestion = question;
    currentGroups = [];
    setLoading(true);
    clearShown();
    const controller = new AbortController();
    const mine = { controller };
    run = mine;
    const isCurrent = () => run === mine;

    let raw = '';
    let pending = null;
    let firstChunk = true;
    let failure = null;  // a synthesis_error's or an error event's message
    try {
      const res = await fetch(SERVICE + '/api/research/search', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ question }),
        signal: controller.signal,
      });
      if (!isCurrent()) return;
      if (!res.ok) {
        const message = await replyFailure(res);
        if (isCurrent()) showError(message);
        return;
      }
      await readEvents(res, (event) => {
        switch (event.type) {
          case 'status':
            $('aiSumStatus').textContent = event.message == null ? '' : String(event.message);
            break;
          case 'citations':
            pending = Array.isArray(event.data) ? event.data : [];
            if (typeof window.switchBottomTab === 'function') window.switchBottomTab('ai');
            if (typeof window.expandBottomPanel === 'function') window.expandBottomPanel();
            break;
          case 'chunk': {
            if (firstChunk) {
              firstChunk = false;
              $('answer').replaceChildren();
              $('answerScroll').hidden = false;
              $('aiSummaryHeader').hidden = false;
            }
            const text = event.text == null ? '' : String(event.text);
            raw += text;
            $('answer').appendChild(document.createTextNode(text));
            break;
          }
          case 'done':
            $('aiSumStatus').textContent = '';
            if (pending) {
              currentGroups = pending;
              drawSources();
            }
            break;
          case 'synthesis_error':
            // The answer failed; the sources still come with done.
            $('aiSumStatus').textContent = '';
            failure = event.message == null ? 'Unknown error' : String(event.message);
            $('answerScroll').hidden = false;
            $('answer').appendChild(errorParagraph(failure));
            break;
          case 'error':
            // The stream ends here. What came of the answer stays, with the
            // error after it, and so do the sources that came.
            $('aiSumStatus').textContent = '';
            failure = event.message == null || event.message === '' ? 'Unknown error' : String(event.message);
            if (raw) {
              $('answerScroll').hidden = false;
              $('answer').appendChild(errorParagraph(failure));
            } else {
              showError(failure);
            }
            if (pending) {
              currentGroups = pending;
              drawSources();
            }
            break;
          default:
            break;
        }
      }, isCurrent);
      if (!isCurrent()) return;
      if (raw) {
        const locators = readLocators(raw);
        if (locators.size && currentGroups.length) {
          for (const g of currentGroups) {
            const phrase = locators.get(Number(g.group_index));
            if (phrase) g.scroll_phrase = phrase;
            else delete g.scroll_phrase;
          }
          drawSources();
        }
        const rest = removeLocators(raw);
        if (rest) renderAnswer(rest, failure);
      }
    } catch (e) {
      if (isCurrent()) showError(e && e.message ? e.message : String(e));
    } finally {
      if (isCurrent()) {
        run = null;
        setLoading(false);
      }
    }
  }

  // ---- Clear and copy ----

  function clearPane() {
    if (run) {
      run.controller.abort();
      run = null;
      setLoading(false);
    }
    currentGroups = [];
    currentQuestion = '';
    $('aiQuestion').value = '';
    clearShown();
  }

  async function copyAiResponse() {
    const text = ($('answer').innerText || '').trim();
    if (!text) return;
    const lines = [...$('citationsContainer').querySelectorAll('.citation-item')].map((item) => {
      const index = item.querySelector('.citation-index');
      const title = item.querySelector('.citation-title');
      return (index ? index.textContent : '') + ' ' + (title ? title.textContent : '');
    });
    const clip = lines.length ? text + '\n\nSources:\n' + lines.join('\n') : text;
    try {
      await navigator.clipboard.writeText(clip);
    } catch (e) {
      return;
    }
    const btn = $('aiCopyBtn');
    btn.classList.add('copied');
    btn.title = 'Copied!';
    setTimeout(() => {
      btn.classList.remove('copied');
      btn.title = COPY_TITLE;
    }, COPIED_MS);
  }

  // ---- Wiring ----

  async function loadPreference() {
    try {
      const res = await fetch(SERVICE + '/api/settings/research');
      if (!res.ok) return;
      const data = await res.json();
      window.showSourceLabels = !(data && data.show_source_labels === false);
    } catch (e) {
      // Unreachable: the badges stay shown.
    }
  }

  function wire() {
    const box = $('aiQuestion');
    box.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter' || e.shiftKey) return;
      if (e.isComposing || e.keyCode === 229) return;  // an input method is composing
      e.preventDefault();
      submitQuestion();
    });
    $('aiSubmitBtn').addEventListener('click', () => submitQuestion());
    $('aiClearBtn').addEventListener('click', clearPane);
    $('answer').addEventListener('click', onAnswerClick);
    window.OmbrelPage.keyActivates($('citationsContainer'), '.citation-header, .citation-passage');
  }

  window.copyAiResponse = copyAiResponse;
  wire();
  loadPreference();
})();

// Document view: the find bar (one per view). In-page documents are
// searched here; a frame searches itself on a posted "find" and reports back.
// A frame is told which band of it the document area shows, so that its
// current match is centred where the reader sees it, above the open bottom
// panel.
//
// Adds toggleFindBar, onFrameFindReport and viewFrame to OmbrelDocView.
// Window-level name: openFindBar.
(function () {
  'use strict';

  const DV = window.OmbrelDocView;
  const { make, button, postToFrame } = DV;

  // ---- Find bar ----

  // Per view: { bar, input, count, prev, next, marks, current, frame, frameTotal }.
  const finders = new WeakMap();

  function finderOf(view) {
    let f = finders.get(view);
    if (!f) {
      f = { bar: null, marks: [], current: -1, frameTotal: 0, timer: null };
      finders.set(view, f);
    }
    return f;
  }

  function viewFrame(view) { return view.querySelector('iframe.doc-iframe'); }
  function viewBody(view) { return view.querySelector('.doc-body:not(.doc-frame-body)'); }

  function clearPageFindMarks(f) {
    for (const mark of f.marks) {
      const parent = mark.parentNode;
      if (!parent) continue;
      parent.replaceChild(document.createTextNode(mark.textContent), mark);
      parent.normalize();
    }
    f.marks = [];
    f.current = -1;
  }

  function setArrows(f, enabled) {
    f.prev.disabled = !enabled;
    f.next.disabled = !enabled;
  }

  function findInPage(view, f, query) {
    const body = viewBody(view);
    if (!body) {
      f.count.textContent = 'No matches';
      setArrows(f, false);
      return;
    }
    const pattern = new RegExp(escapeRegex(query), 'gi');
    const walker = document.createTreeWalker(body, NodeFilter.SHOW_TEXT, {
      acceptNode(node) {
        const parent = node.parentNode;
        if (parent && parent.nodeName === 'MARK' && !parent.classList.contains('find-highlight')) {
          return NodeFilter.FILTER_REJECT;
        }
        return NodeFilter.FILTER_ACCEPT;
      },
    });
    const nodes = [];
    for (let n = walker.nextNode(); n; n = walker.nextNode()) nodes.push(n);
    for (const node of nodes) {
      const text = node.data;
      pattern.lastIndex = 0;
      let m;
      let last = 0;
      const pieces = [];
      while ((m = pattern.exec(text)) !== null) {
        if (m[0] === '') { pattern.lastIndex++; continue; }
        if (m.index > last) pieces.push(document.createTextNode(text.slice(last, m.index)));
        const mark = make('mark', 'find-highlight', m[0]);
        pieces.push(mark);
        f.marks.push(mark);
        last = m.index + m[0].length;
      }
      if (!pieces.length) continue;
      if (last < text.length) pieces.push(document.createTextNode(text.slice(last)));
      const fragment = document.createDocumentFragment();
      pieces.forEach((p) => fragment.appendChild(p));
      node.parentNode.replaceChild(fragment, node);
    }
    if (f.marks.length) {
      f.current = 0;
      f.marks[0].classList.add('find-current');
      f.marks[0].scrollIntoView({ block: 'center' });
      f.count.textContent = '1 / ' + f.marks.length;
      setArrows(f, true);
    } else {
      f.count.textContent = 'No matches';
      setArrows(f, false);
    }
  }

  function runFind(view) {
    const f = finderOf(view);
    if (!f.bar) return;
    const frame = viewFrame(view);
    clearPageFindMarks(f);
    if (frame) postToFrame(frame, { type: 'clearFind' });
    const query = f.input.value.trim();
    if (!query) {
      f.count.textContent = '';
      setArrows(f, false);
      return;
    }
    if (frame) {
      f.frameTotal = 0;
      f.current = -1;
      postToFrame(frame, { type: 'find', query, visible: DV.visibleBand(frame) });
      return;
    }
    findInPage(view, f, query);
  }

  function moveFind(view, direction) {
    const f = finderOf(view);
    if (!f.bar) return;
    const frame = viewFrame(view);
    if (frame) {
      if (f.frameTotal > 0) postToFrame(frame, { type: 'findNav', direction, visible: DV.visibleBand(frame) });
      return;
    }
    if (!f.marks.length) return;
    f.marks[f.current].classList.remove('find-current');
    f.current = (f.current + direction + f.marks.length) % f.marks.length;
    const mark = f.marks[f.current];
    mark.classList.add('find-current');
    mark.scrollIntoView({ block: 'center' });
    f.count.textContent = (f.current + 1) + ' / ' + f.marks.length;
  }

  // A frame's find report, for the view whose frame sent it.
  function onFrameFindReport(view, data) {
    const f = finderOf(view);
    if (!f.bar) return;
    const total = Number(data.total) || 0;
    f.frameTotal = total;
    if (total > 0) {
      f.current = Number(data.current) || 0;
      f.count.textContent = (f.current + 1) + ' / ' + total;
      setArrows(f, true);
    } else {
      setArrows(f, false);
      if (data.type === 'findResult') f.count.textContent = 'No matches';
    }
  }

  function closeFindBar(view) {
    const f = finderOf(view);
    if (!f.bar) return;
    clearTimeout(f.timer);
    f.bar.remove();
    f.bar = null;
    clearPageFindMarks(f);
    const frame = viewFrame(view);
    if (frame) postToFrame(frame, { type: 'clearFind' });
    f.frameTotal = 0;
  }

  function openFindBar(view) {
    if (!view) return;
    const f = finderOf(view);
    if (f.bar) {
      f.input.focus();
      return;
    }
    const bar = make('div', 'find-bar');
    const input = make('input', 'text-input find-input');
    input.type = 'text';
    input.placeholder = 'Find in document…';
    input.autocomplete = 'off';
    input.spellcheck = false;
    const count = make('span', 'find-count');
    const prev = button('▲', 'Previous match', 'find-prev', () => moveFind(view, -1));
    const next = button('▼', 'Next match', 'find-next', () => moveFind(view, 1));
    const close = button('✕', 'Close (Esc)', 'find-close', () => closeFindBar(view));
    prev.disabled = true;
    next.disabled = true;
    bar.append(input, count, prev, next, close);
    Object.assign(f, { bar, input, count, prev, next, marks: [], current: -1, frameTotal: 0 });
    input.addEventListener('input', () => {
      clearTimeout(f.timer);
      f.timer = setTimeout(() => runFind(view), 200);
    });
    input.addEventListener('keydown', (e) => {
      if (e.isComposing || e.keyCode === 229) return;
      if (e.key === 'Enter') {
        // Always a move among the current matches; a search still waiting
        // for its 200 ms runs when they are up.
        e.preventDefault();
        moveFind(view, e.shiftKey ? -1 : 1);
      } else if (e.key === 'Escape') {
        e.preventDefault();
        closeFindBar(view);
      }
    });
    const toolbar = view.querySelector('.doc-toolbar');
    if (toolbar) toolbar.after(bar);
    else view.prepend(bar);
    input.focus();
  }

  function toggleFindBar(view) {
    if (finderOf(view).bar) closeFindBar(view);
    else openFindBar(view);
  }

  Object.assign(DV, { toggleFindBar, onFrameFindReport, viewFrame });
  window.openFindBar = openFindBar;
})();

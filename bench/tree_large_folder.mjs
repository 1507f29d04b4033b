// A folder of 20,000 documents in the library tree, under the window's
// policy: opening it, ticking it and reloading its level, each against the
// page's own fetch and parse of that folder's listing in the same run (same
// page, same service), which bounds every one of them from below.
// Each measure runs from the user's action (or the reload's call) until the
// next frame after the tree has settled, so style and layout are counted.
// Before each reload one document in the middle of the folder is renamed,
// as an edit would before the reload that follows it.
// Prints the median time of several rounds for each and the median of the
// rounds' "ratio <measure>/listing";
// each ratio should stay at or under 5 (the process ends with status 1
// otherwise).
//
// Run: scripts/isolated-net node bench/tree_large_folder.mjs   (after a build)

import * as h from '../tests/web/support/harness.mjs';

const DOCS = 20000;
const ROUNDS = 7;
const LIMIT = 5;
const BIG = '02_Big';

const dbPath = await h.makeDatabase(`
INSERT INTO folders (path, name, parent_path, sort_order) VALUES
  ('01_Small', '01_Small', NULL, 10),
  ('${BIG}', '${BIG}', NULL, 20);
INSERT INTO docs (folder_path, title, body, rel_path, sort_order) VALUES
  ('01_Small', 'Alone', 'One.', '01_Small/alone.md', 10);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${DOCS})
INSERT INTO docs (folder_path, title, body, rel_path, sort_order)
  SELECT '${BIG}', printf('%05d_Document number %d', i, i), 'Body ' || i, printf('${BIG}/%05d.md', i), i FROM n;
`);
const backend = await h.startBackend(dbPath);
const browser = await h.launchBrowser();
try {
  const { context, pageUrl } = await h.newContext(browser, { shell: true });
  const page = await context.newPage();
  await page.goto(pageUrl);
  await page.waitForSelector('#treeContainer .tree-node');

  // Each measure runs inside the page: `act` starts the work and resolves when
  // the tree has settled; the time ends with the frame after that.
  const measure = (name) => page.evaluate(async ([name, big, docs]) => {
    const node = () => findFolderNode(big);
    const settled = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    const loaded = () => new Promise((resolve) => {
      const check = () => {
        const c = node() && node().querySelector(':scope > .tree-node-children');
        if (c && c.dataset.populated && !c.querySelector(':scope > .tree-loading')
            && c.querySelectorAll('.tree-node').length === docs) resolve();
        else setTimeout(check, 0);
      };
      check();
    });
    const acts = {
      listing: () => window.OmbrelPage.fetchJson(API_BASE + '/api/tree/children?path=' + encodeURIComponent(big)),
      open: () => { node().querySelector('.tree-label').click(); return loaded(); },
      tick: () => { node().querySelector('.tree-checkbox').click(); },
      reload: () => refreshParentChildren(big),
    };
    await settled();
    const start = performance.now();
    await acts[name]();
    await settled();
    return performance.now() - start;
  }, [name, BIG, DOCS]);

  // The machine may be busy with other work: each round measures the listing
  // again just before each action, and a ratio is taken within its round.
  const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const names = ['open', 'tick', 'reload'];
  const times = { listing: [], open: [], tick: [], reload: [] };
  const ratios = { open: [], tick: [], reload: [] };
  for (let r = 0; r < ROUNDS; r++) {
    // Closed and unticked first: the reset re-renders the top level.
    await page.evaluate(() => resetTree());
    for (const name of names) {
      if (name === 'reload') {
        h.runSql(dbPath, `UPDATE docs SET title = printf('%05d_Renamed in round %d', sort_order, ${r})
          WHERE folder_path = '${BIG}' AND sort_order = ${DOCS / 2 + r}`);
      }
      const base = await measure('listing');
      const took = await measure(name);
      times.listing.push(base);
      times[name].push(took);
      ratios[name].push(took / base);
    }
    const ticked = await page.evaluate((big) => state.checkedFolders.has(big) && state.checkedDocs.size, BIG);
    if (ticked !== DOCS) throw new Error('the tick did not reach every document: ' + ticked);
    const renamed = await page.evaluate(([big, text]) => [...findFolderNode(big).querySelectorAll('.tree-label')]
      .some((l) => l.textContent === text), [BIG, '📄 Renamed in round ' + r]);
    if (!renamed) throw new Error('the reload did not show the renamed document');
  }
  console.log(`${DOCS} documents in one folder, median of ${ROUNDS} rounds (ms):`);
  console.log(`  listing fetch and parse ${median(times.listing).toFixed(1)}`);
  let over = false;
  for (const name of names) {
    const ratio = median(ratios[name]);
    if (ratio > LIMIT) over = true;
    console.log(`  ${name} ${median(times[name]).toFixed(1)}   ratio ${name}/listing ${ratio.toFixed(2)}`
      + (ratio > LIMIT ? '  (over ' + LIMIT + ')' : ''));
  }
  if (over) process.exitCode = 1;
} finally {
  await browser.close();
  await backend.stop();
}

// Probe of the desktop program: reports what the page can and cannot do to
// the stand-in backend (POST http://127.0.0.1:8000/probe/report).
(async function () {
  const out = {
    origin: location.origin,
    secure: window.isSecureContext,
    hashedRan: window.probeHashedRan === true,
    bridge: typeof window.shellBridge,
    rawHandler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ombrel),
    styleNonce: (document.querySelector('style') || {}).nonce || '',
    violations: []
  };
  document.addEventListener('securitypolicyviolation', (e) => {
    out.violations.push(e.violatedDirective);
  });

  // An inline script whose text the build did not record must not run.
  window.probeUnhashedRan = false;
  const s = document.createElement('script');
  s.textContent = 'window.probeUnhashedRan = true;';
  document.head.appendChild(s);
  out.unhashedRan = window.probeUnhashedRan;

  // Each load gets fresh style nonces.
  const nonces = [];
  for (let i = 0; i < 2; i++) {
    const text = await (await fetch('/index.html')).text();
    const m = text.match(/<style nonce="([^"]*)"/);
    nonces.push(m ? m[1] : '');
  }
  out.fetchedNonces = nonces;

  async function settle(p) {
    try { return { ok: true, value: await p }; } catch (e) { return { ok: false, error: String(e && e.message) }; }
  }
  if (window.shellBridge) {
    out.appDataDir = await settle(shellBridge.invoke('get_app_data_dir'));
    out.dbPath = await settle(shellBridge.invoke('get_db_path'));
    out.unknown = await settle(shellBridge.invoke('delete_everything'));
  }
  // connect-src allows only the page itself and the service.
  out.foreignFetch = await settle(fetch('http://127.0.0.1:8001/').then((r) => r.status));

  // Web storage persists across launches.
  const runs = Number(localStorage.getItem('probe-runs') || '0') + 1;
  localStorage.setItem('probe-runs', String(runs));
  out.runs = runs;

  async function report(body) {
    for (let attempt = 0; attempt < 150; attempt++) {
      try {
        const r = await fetch('http://127.0.0.1:8000/probe/report', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify(body)
        });
        document.getElementById('status').textContent = 'reported ' + r.status;
        return;
      } catch (e) {
        await new Promise((res) => setTimeout(res, 200));
      }
    }
  }
  out.phase = 'load';
  await report(out);

  // Dialogs, when the test asks for them.
  const plan = (await (await fetch('http://127.0.0.1:8000/probe/plan')).json()).plan;
  if (plan === 'dialogs') {
    const asked = await settle(shellBridge.dialog.ask('Delete it?', { title: 'Confirm', kind: 'warning' }));
    await report({ phase: 'ask', result: asked });
    const folder = await settle(shellBridge.invoke('open_folder_dialog'));
    await report({ phase: 'folder', result: folder });

    // The service's frame loads; it cannot reach the bridge.
    const frame = document.createElement('iframe');
    frame.src = 'http://127.0.0.1:8000/probe/frame';
    document.body.appendChild(frame);
    await new Promise((res) => setTimeout(res, 1500));

    // Navigation away from the shell's pages and new windows are refused.
    const opened = window.open('https://example.invalid/', '_blank');
    location.assign('file:///etc/hostname');
    await new Promise((res) => setTimeout(res, 1500));
    await report({ phase: 'navigate', stayed: location.href, opened: opened === null ? null : typeof opened });
  }

  // The import sequence, `rounds` times: the folder picker and the file
  // picker (both as the import dialog opens them), the Confirm question and
  // a message, then a request to the service as Import sends one. Each
  // answer is reported; the test answers each dialog once its window shows.
  const pickers = /^pickers:(\d+)$/.exec(plan || '');
  if (pickers) {
    const rounds = Number(pickers[1]);
    for (let round = 1; round <= rounds; round++) {
      const folders = await settle(shellBridge.dialog.open({ directory: true, multiple: true, title: 'Select Folder(s) to Import' }));
      await report({ phase: 'pick', round, step: 'folders', result: folders });
      const files = await settle(shellBridge.dialog.open({ multiple: true,
        filters: [{ name: 'Documents', extensions: ['html', 'rtf'] }], title: 'Select Files to Import' }));
      await report({ phase: 'pick', round, step: 'files', result: files });
      const asked = await settle(shellBridge.dialog.ask('Import them?', { title: 'Confirm', kind: 'warning' }));
      await report({ phase: 'pick', round, step: 'confirm', result: asked });
      const told = await settle(shellBridge.dialog.message('Imported.', { title: 'Notice' }));
      await report({ phase: 'pick', round, step: 'message', result: told });
      const folder = await settle(shellBridge.invoke('open_folder_dialog'));
      await report({ phase: 'pick', round, step: 'import', result: folder, paths: [folders, files] });
    }
    await report({ phase: 'pickers-done', rounds });
  }

  // Frames of the service that try to take the window away: the test clicks
  // each one once it is armed; the page then says where it is.
  if (plan === 'escape') {
    for (const step of ['link', 'open', 'download']) {
      const seen = (what) => new Promise((resolve) => {
        window.addEventListener('message', function on(e) {
          if (e.data && e.data[what] === step) {
            window.removeEventListener('message', on);
            resolve();
          }
        });
      });
      const ready = seen('ready');
      const clicked = seen('clicked');
      const frame = document.createElement('iframe');
      frame.style.cssText = 'position:fixed;left:0;top:0;width:100vw;height:100vh;border:0;z-index:10';
      frame.src = 'http://127.0.0.1:8000/probe/escape?step=' + step;
      document.body.appendChild(frame);
      await ready;
      await report({ phase: 'armed', step });
      await clicked;
      await new Promise((res) => setTimeout(res, 1500));
      await report({ phase: 'after', step, stayed: location.href });
      frame.remove();
    }
  }
})();

// Settings dialog, Access tab: the device's registration and, for editors,
// the list of approved member addresses.
//
// Adds buildAccess to OmbrelSettings. Window-level names: _loadAccessTab,
// _loadEmailList.
(function () {
  'use strict';

  const DS = window.OmbrelSettings;
  const {
    $, make, button, withId, errorMessage, section, statusLine, refusalText, ensureBuilt,
  } = DS;
  const { fetchJson, callIfDefined } = window.OmbrelPage;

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
      callIfDefined('refreshFirstLaunchHint');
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

  DS.buildAccess = buildAccess;
  Object.assign(window, { _loadAccessTab, _loadEmailList });
})();

// Settings dialog, Assistant tab: the language-model key and the research
// preferences.
//
// Adds buildAssistant and loadResearchSettings to OmbrelSettings.
// Window-level name: saveResearchSettings.
(function () {
  'use strict';

  const DS = window.OmbrelSettings;
  const {
    $, make, button, withId, setStatus, section, statusLine, dialog, secretField, checkboxRow,
    postKey, ensureBuilt, resetSecret,
  } = DS;
  const { fetchJson } = window.OmbrelPage;

  const SAVED_FLASH_MS = 1500;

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

  Object.assign(DS, { buildAssistant, loadResearchSettings });
  window.saveResearchSettings = saveResearchSettings;
})();

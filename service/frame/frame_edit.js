  // ---- Editing (the edit form of the frame script only) ----
  //
  // Spliced into the frame script's body: it shares `handlers` and `reply`.

  function makeEditable() {
    const body = document.body;
    if (!body) return;
    body.contentEditable = 'true';
    body.style.outline = 'none';
    body.style.minHeight = '100vh';
    body.style.cursor = 'text';
    // New paragraphs from the Enter key are p elements.
    document.execCommand('defaultParagraphSeparator', false, 'p');
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', makeEditable);
  } else {
    makeEditable();
  }

  handlers.execCmd = (event, data) => {
    if (typeof data.format !== 'string' || data.format === '') return;
    if (data.format === 'formatBlock') {
      document.execCommand('formatBlock', false, String(data.value));
    } else {
      document.execCommand(data.format, false, null);
    }
    if (document.body) document.body.focus();
  };

  // The body's inner HTML, find marks included: the save's cleaner unwraps them.
  handlers.getHtml = (event) => {
    reply(event, { type: 'htmlContent', html: document.body ? document.body.innerHTML : '' });
  };

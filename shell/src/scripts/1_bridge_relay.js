// Isolated world of the top frame: relays the page's calls to the shell.
(function () {
  'use strict';
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ombrel;
  if (!handler) return;
  document.addEventListener('ombrel-call', function (event) {
    var call;
    try { call = JSON.parse(event.detail); } catch (e) { return; }
    if (!call || typeof call.id !== 'number') return;
    var reply = function (body) {
      body.id = call.id;
      document.dispatchEvent(new CustomEvent('ombrel-reply', { detail: JSON.stringify(body) }));
    };
    handler.postMessage(JSON.stringify(call)).then(function (value) {
      reply({ ok: true, value: value === undefined ? null : value });
    }, function (error) {
      reply({ ok: false, error: String(error && error.message !== undefined ? error.message : error) });
    });
  });
})();

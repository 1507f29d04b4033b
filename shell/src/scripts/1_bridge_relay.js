// Isolated world of the top frame: relays the page's calls to the shell.
// A call that opens a dialog is acknowledged at once ({deferred: true}) and
// answered later by the shell through ombrelShellAnswer(ticket, value); the
// tickets of one page load are its own, so an answer meant for an earlier
// load is ignored.
(function () {
  'use strict';
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ombrel;
  if (!handler) return;
  var load = Math.random().toString(36).slice(2);
  var nextTicket = 1;
  var deferred = new Map();
  Object.defineProperty(window, 'ombrelShellAnswer', {
    value: function (ticket, value) {
      var reply = deferred.get(ticket);
      if (!reply) return;
      deferred.delete(ticket);
      reply({ ok: true, value: value === undefined ? null : value });
    }
  });
  document.addEventListener('ombrel-call', function (event) {
    var call;
    try { call = JSON.parse(event.detail); } catch (e) { return; }
    if (!call || typeof call.id !== 'number') return;
    var reply = function (body) {
      body.id = call.id;
      document.dispatchEvent(new CustomEvent('ombrel-reply', { detail: JSON.stringify(body) }));
    };
    var ticket = load + ':' + nextTicket++;
    deferred.set(ticket, reply);
    call.ticket = ticket;
    handler.postMessage(JSON.stringify(call)).then(function (value) {
      if (value && typeof value === 'object' && value.deferred === true) return;
      deferred.delete(ticket);
      reply({ ok: true, value: value === undefined ? null : value });
    }, function (error) {
      deferred.delete(ticket);
      reply({ ok: false, error: String(error && error.message !== undefined ? error.message : error) });
    });
  });
})();

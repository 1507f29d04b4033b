// Page world of the top frame: the shell's page bridge, `shellBridge`.
(function () {
  'use strict';
  var nextId = 1;
  var pending = new Map();
  document.addEventListener('ombrel-reply', function (event) {
    var body;
    try { body = JSON.parse(event.detail); } catch (e) { return; }
    var waiter = body && pending.get(body.id);
    if (!waiter) return;
    pending.delete(body.id);
    if (body.ok) waiter.resolve(body.value); else waiter.reject(new Error(body.error));
  });
  function call(payload) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      payload.id = id;
      document.dispatchEvent(new CustomEvent('ombrel-call', { detail: JSON.stringify(payload) }));
    });
  }
  var dialog = Object.freeze({
    ask: function (message, options) {
      return call({ kind: 'dialog', name: 'ask', message: String(message), options: options || {} });
    },
    message: function (message, options) {
      return call({ kind: 'dialog', name: 'message', message: String(message), options: options || {} });
    },
    open: function (options) {
      return call({ kind: 'dialog', name: 'open', options: options || {} });
    }
  });
  Object.defineProperty(window, 'shellBridge', {
    value: Object.freeze({
      dialog: dialog,
      invoke: function (command) { return call({ kind: 'command', name: String(command) }); }
    }),
    enumerable: true
  });
})();

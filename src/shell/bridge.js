// The page bridge: injected at document start into the program's own pages only, and defined
// once per document. The request promise comes from the message handler's reply; the shell
// answers {ok, value} or {ok, error} and the page sees the plain value or the error.
// The shell puts this run's token (a JSON string) in place of the token's placeholder below.
(function () {
  if (window.__QM__) return;
  var port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qm;
  if (!port) return;
  var token = __QM_BRIDGE_TOKEN__;
  var nextId = 1;
  var bridge = {
    invoke: function (cmd, args) {
      var request = { id: nextId++, cmd: String(cmd), args: args === undefined ? {} : args, token: token };
      var sent;
      try {
        sent = port.postMessage(JSON.parse(JSON.stringify(request)));
      } catch (e) {
        return Promise.reject(String(e));
      }
      return Promise.resolve(sent).then(function (reply) {
        if (reply && reply.ok === true) return reply.value === undefined ? null : reply.value;
        throw reply && 'error' in reply ? reply.error : 'no answer from the program';
      });
    },
    __emit: function (event, payload, ids) {}
  };
  Object.defineProperty(window, '__QM__', { value: bridge, writable: false, configurable: false, enumerable: false });
})();

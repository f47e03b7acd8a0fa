// The page bridge's protocol (docs/bridge.md) as the stand-ins for the shell speak it, one
// piece for the page's tests (ui/tests/fakeBridge.ts) and the screenshot stand-in
// (ui_fake_bridge.js): commands answered by a table of handlers (one without a handler is
// refused with "Command {cmd} not found"), every request recorded, plugin:event|listen and
// |unlisten kept as a list of listeners, events delivered through window.__QM__.__emit to the
// handler ids that listen to them, and updater progress to the channel of the running download.
//
// A classic script with no imports or exports: the screenshot loaders put it in front of
// ui_fake_bridge.js, the page's tests import it for its effect. Either way it defines
// globalThis.qmFakeBridge(commands), which makes a stand-in and leaves window.__QM__ alone:
// installing it is the caller's choice.
globalThis.qmFakeBridge = (commands = {}) => {
  const handlers = { ...commands };
  const log = [];
  let listeners = [];
  let nextEventId = 1;
  let channel = null;

  const listenersOf = (event) => listeners.filter((l) => l.event === event);
  const deliver = (event, payload, ids) => window.__QM__.__emit(event, payload, ids);

  // An async function: a handler's throw becomes the rejection, as the shell's error value.
  // Everything up to the handler's answer happens at the call, so a listener stands in the
  // stand-in's list before the page has its answer.
  async function invoke(cmd, args) {
    args = args ?? {};
    log.push({ cmd, args });
    if (cmd === 'plugin:event|listen') {
      const eventId = nextEventId++;
      listeners.push({ event: args.event, handler: args.handler, eventId });
      return eventId;
    }
    if (cmd === 'plugin:event|unlisten') {
      listeners = listeners.filter((l) => l.eventId !== args.eventId);
      return null;
    }
    if (cmd === 'plugin:updater|download_and_install') channel = args.onEvent;
    const fn = handlers[cmd];
    if (!fn) throw `Command ${cmd} not found`;
    return fn(args);
  }

  return {
    invoke,
    /** Answers `cmd` with `fn` from now on. */
    on(cmd, fn) {
      handlers[cmd] = fn;
    },
    /** The requests so far, of one command or of all. */
    calls(cmd) {
      return cmd ? log.filter((c) => c.cmd === cmd) : log;
    },
    /** The subscriptions to `event` that stand: each with its page-side handler and event id. */
    listeners: listenersOf,
    listening: (event) => listenersOf(event).length,
    /** Sends `event` to every handler listening to it, as the shell does. */
    emit(event, payload) {
      deliver(event, payload, listenersOf(event).map((l) => l.handler));
    },
    downloading: () => channel !== null,
    /** Delivers an updater progress notice to the channel of the running download. */
    progress(payload) {
      if (channel === null) throw new Error('no download running');
      deliver('updater://progress', payload, [channel]);
    },
  };
};

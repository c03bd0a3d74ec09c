// A stand-in for the desktop shell's bridge, injected before the page script. It keeps the
// bridge contract (invoke / transformCallback / unregisterCallback / runCallback /
// unregisterListener, listen & unlisten as native commands) and lets a test inspect every
// call, hold, resolve or reject each reply, and emit events.
(() => {
  const callbacks = new Map();
  let nextCallbackId = 1;
  let nextEventId = 1;
  const listeners = []; // { event, eventId, handler, nativeRemoved, pageRemoved }
  const calls = []; // { command, args, state, settle(ok, value) }
  const log = []; // every bridge operation in order, for ordering checks

  const stub = {
    calls,
    listeners,
    log,
    // Commands answered at once: command -> { ok, value }. Others wait for settle().
    autoReplies: {},
    holdListen: false,

    snapshot() {
      return calls.map((c) => ({ command: c.command, args: c.args, state: c.state }));
    },

    settle(index, ok, value) {
      const call = calls[index];
      if (!call) throw new Error(`no call ${index}`);
      if (call.state !== "pending") throw new Error(`call ${index} (${call.command}) already ${call.state}`);
      call.settle(ok, value);
    },

    emit(event, payload) {
      for (const l of listeners) {
        if (l.event !== event || l.nativeRemoved) continue;
        bridge.runCallback(l.handler, { event, id: l.eventId, payload });
      }
    },

    activeListeners(event) {
      return listeners.filter((l) => l.event === event && !l.nativeRemoved && !l.pageRemoved).length;
    },
  };

  function answerListen(call) {
    const eventId = nextEventId++;
    listeners.push({ event: call.args.event, eventId, handler: call.args.handler, nativeRemoved: false, pageRemoved: false });
    return eventId;
  }

  const bridge = {
    invoke(command, args) {
      const copy = JSON.parse(JSON.stringify(args === undefined ? {} : args));
      log.push(["invoke", command]);
      return new Promise((resolve, reject) => {
        const call = { command, args: copy, state: "pending" };
        call.settle = (ok, value) => {
          if (command === "plugin:event|listen" && ok && value === undefined) value = answerListen(call);
          call.state = ok ? "resolved" : "rejected";
          // Replies cross the bridge as JSON, as the real one does.
          const decoded = value === undefined ? null : JSON.parse(JSON.stringify(value));
          (ok ? resolve : reject)(decoded);
        };
        calls.push(call);
        if (command === "plugin:event|listen" && !stub.holdListen) {
          call.settle(true, undefined);
        } else if (command === "plugin:event|unlisten") {
          for (const l of listeners) {
            if (l.event === copy.event && l.eventId === copy.eventId) l.nativeRemoved = true;
          }
          call.settle(true, null);
        } else if (Object.prototype.hasOwnProperty.call(stub.autoReplies, command)) {
          const r = stub.autoReplies[command];
          call.settle(r.ok, r.value);
        }
      });
    },
    transformCallback(fn, once) {
      const id = nextCallbackId++;
      callbacks.set(id, { fn, once: !!once });
      log.push(["transformCallback", id]);
      return id;
    },
    unregisterCallback(id) {
      log.push(["unregisterCallback", id]);
      callbacks.delete(id);
    },
    runCallback(id, data) {
      const entry = callbacks.get(id);
      if (!entry) return;
      const l = listeners.find((x) => x.handler === id);
      if (l && l.pageRemoved) return;
      if (entry.once) callbacks.delete(id);
      entry.fn(data);
    },
    unregisterListener(event, eventId) {
      log.push(["unregisterListener", event, eventId]);
      for (const l of listeners) {
        if (l.event === event && l.eventId === eventId) l.pageRemoved = true;
      }
    },
  };

  Object.defineProperty(window, "__AMBREL_BRIDGE__", { value: bridge, configurable: false, writable: false });
  Object.defineProperty(window, "__STUB__", { value: stub, configurable: false, writable: false });
})();

#include "framework/bridge_script.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace ambrel::framework {

namespace {

constexpr std::string_view kTemplate = R"JS((function () {
  'use strict';
  if (window.__AMBREL_BRIDGE__) return;
  const KEY = '@KEY@';
  const handler = window.webkit && window.webkit.messageHandlers &&
                  window.webkit.messageHandlers['@HANDLER@'];
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const callbacks = new Map();
  const listenerHandlers = new Map();
  const removedListeners = new Set();
  let nextCallback = 1;

  function listenerKey(event, eventId) { return String(event) + '\u0000' + String(eventId); }

  function transformCallback(fn, once) {
    const id = nextCallback++;
    callbacks.set(id, { fn: fn, once: !!once });
    return id;
  }
  function unregisterCallback(id) { callbacks.delete(id); }
  function runCallback(id, data) {
    if (data && typeof data === 'object' && typeof data.event === 'string' &&
        removedListeners.has(listenerKey(data.event, data.id))) return;
    const entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    entry.fn(data);
  }
  function unregisterListener(event, eventId) {
    removedListeners.add(listenerKey(event, eventId));
    const h = listenerHandlers.get(eventId);
    if (h !== undefined) { callbacks.delete(h); listenerHandlers.delete(eventId); }
  }
  function invoke(command, args) {
    let text;
    try {
      const message = { key: KEY, command: String(command) };
      if (args instanceof ArrayBuffer) {
        message.bytes = Array.from(new Uint8Array(args));
      } else if (ArrayBuffer.isView(args)) {
        message.bytes = Array.from(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
      } else {
        message.args = args === undefined ? {} : args;
      }
      text = stringify(message);
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return post(text).then(function (replyText) {
      const reply = parse(replyText);
      if (!reply.ok) throw reply.value;
      if (command === 'plugin:event|listen' && args && typeof args === 'object' &&
          typeof reply.value === 'number') {
        listenerHandlers.set(reply.value, args.handler);
      }
      return reply.value;
    }, function (error) {
      throw String(error && error.message ? error.message : error);
    });
  }
  Object.defineProperty(window, '__AMBREL_BRIDGE__', {
    value: Object.freeze({
      invoke: invoke,
      transformCallback: transformCallback,
      unregisterCallback: unregisterCallback,
      runCallback: runCallback,
      unregisterListener: unregisterListener,
    }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)JS";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
}

}  // namespace

std::string bridge_script(std::string_view run_key) {
    std::string script(kTemplate);
    replace_all(script, "@KEY@", run_key);
    replace_all(script, "@HANDLER@", kBridgeHandlerName);
    return script;
}

std::string new_run_key() {
    std::uint8_t bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::perror("getrandom");
            std::abort();
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string key;
    for (std::uint8_t b : bytes) {
        key.push_back(kHex[b >> 4]);
        key.push_back(kHex[b & 15]);
    }
    return key;
}

}  // namespace ambrel::framework

#include "framework/bridge_script.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace ambrel::framework {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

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

Result<Invocation> parse_bridge_message(std::string_view text, std::string_view run_key) {
    const json message = json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object()) return fail("the bridge message is not a JSON object");
    const auto key = message.find("key");
    if (key == message.end() || !key->is_string() || key->get_ref<const std::string&>() != run_key) {
        return fail("the bridge message does not carry this run's key");
    }
    const auto command = message.find("command");
    if (command == message.end() || !command->is_string()) return fail("the bridge message names no command");

    Invocation call;
    call.command = command->get<std::string>();
    if (const auto bytes = message.find("bytes"); bytes != message.end()) {
        if (!bytes->is_array()) return fail("the bridge message's bytes are not an array");
        std::vector<std::uint8_t> raw;
        raw.reserve(bytes->size());
        for (const json& b : *bytes) {
            if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) {
                return fail("the bridge message's bytes are not all in 0..255");
            }
            raw.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
        }
        call.body = std::move(raw);
    } else if (const auto args = message.find("args"); args != message.end()) {
        call.body = *args;
    }
    return call;
}

std::string encode_reply(const InvokeReply& reply) {
    ordered_json out;
    out["ok"] = reply.ok;
    out["value"] = reply.value;
    return out.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace ambrel::framework

/*
 * Carries command calls from page script to native code and their answers back. The page script
 * numbers each call and sends its text in a document event; the world script puts the run key in
 * front of the first member and posts the message to the native handler. parse_bridge_message
 * checks that key and yields an Invocation, and encode_reply writes the JSON text that the page
 * script unpacks to settle the promise kept under the call's number. new_run_key supplies a
 * suitable key, and bridge_world_script and parse_bridge_message must be given the same one.
 */
#include "framework/bridge_script.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "common/json_text.hpp"

namespace ambrel::framework {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The page's side, in the page's own script world. It never holds the run key:
// it hands the message text (without the key) to the bridge world through an
// event on the document and settles the call when the answer comes back the
// same way. What it calls was captured before any page script ran.
constexpr std::string_view kPageTemplate = R"JS((function () {
  'use strict';
  if (window.__AMBREL_BRIDGE__) return;
  const doc = document;
  const apply = Reflect.apply;
  const dispatchEvent = EventTarget.prototype.dispatchEvent;
  const addEventListener = EventTarget.prototype.addEventListener;
  const CustomEventCtor = CustomEvent;
  const eventDetail = Object.getOwnPropertyDescriptor(CustomEvent.prototype, 'detail').get;
  const indexOf = String.prototype.indexOf;
  const slice = String.prototype.slice;
  const join = Array.prototype.join;
  const toText = String;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const isView = ArrayBuffer.isView;
  const ArrayBufferCtor = ArrayBuffer;
  const Uint8ArrayCtor = Uint8Array;
  const PromiseCtor = Promise;
  const then = Promise.prototype.then;
  const MapCtor = Map;
  const SetCtor = Set;
  const mapGet = Map.prototype.get;
  const mapSet = Map.prototype.set;
  const mapDelete = Map.prototype.delete;
  const setAdd = Set.prototype.add;
  const setHas = Set.prototype.has;
  const callbacks = new MapCtor();
  const pending = new MapCtor();
  const listenerHandlers = new MapCtor();
  const removedListeners = new SetCtor();
  let nextCallback = 1;
  let nextCall = 1;

  function listenerKey(event, eventId) { return toText(event) + '\u0000' + toText(eventId); }

  apply(addEventListener, doc, ['@REPLY_EVENT@', function (e) {
    const text = apply(eventDetail, e, []);
    if (typeof text !== 'string') return;
    const cut = apply(indexOf, text, ['\n']);
    if (cut < 1) return;
    const id = +apply(slice, text, [0, cut]);
    const entry = apply(mapGet, pending, [id]);
    if (entry === undefined) return;
    apply(mapDelete, pending, [id]);
    const outcome = apply(slice, text, [cut + 1, cut + 2]);
    const body = apply(slice, text, [cut + 2]);
    if (outcome === 'r') entry.resolve(body); else entry.reject(body);
  }]);

  function transformCallback(fn, once) {
    const id = nextCallback++;
    apply(mapSet, callbacks, [id, { fn: fn, once: !!once }]);
    return id;
  }
  function unregisterCallback(id) { apply(mapDelete, callbacks, [id]); }
  function runCallback(id, data) {
    if (data && typeof data === 'object' && typeof data.event === 'string' &&
        apply(setHas, removedListeners, [listenerKey(data.event, data.id)])) return;
    const entry = apply(mapGet, callbacks, [id]);
    if (entry === undefined) return;
    if (entry.once) apply(mapDelete, callbacks, [id]);
    entry.fn(data);
  }
  function unregisterListener(event, eventId) {
    apply(setAdd, removedListeners, [listenerKey(event, eventId)]);
    const h = apply(mapGet, listenerHandlers, [eventId]);
    if (h !== undefined) { apply(mapDelete, callbacks, [h]); apply(mapDelete, listenerHandlers, [eventId]); }
  }
  function bytesText(buffer, offset, length) {
    return '[' + apply(join, new Uint8ArrayCtor(buffer, offset, length), [',']) + ']';
  }
  // The message without the key: {"command":<name>,"args":<JSON>} or "bytes":[…].
  function messageText(command, args) {
    let text = '{"command":' + stringify(toText(command));
    if (args instanceof ArrayBufferCtor) {
      text += ',"bytes":' + bytesText(args, 0, args.byteLength);
    } else if (isView(args)) {
      text += ',"bytes":' + bytesText(args.buffer, args.byteOffset, args.byteLength);
    } else {
      const argsText = stringify(args === undefined ? {} : args);
      if (argsText !== undefined) text += ',"args":' + argsText;
    }
    return text + '}';
  }
  function invoke(command, args) {
    let text;
    try {
      text = messageText(command, args);
    } catch (e) {
      return PromiseCtor.reject(toText(e && e.message ? e.message : e));
    }
    const id = nextCall++;
    const sent = new PromiseCtor(function (resolve, reject) {
      apply(mapSet, pending, [id, { resolve: resolve, reject: reject }]);
    });
    apply(dispatchEvent, doc, [new CustomEventCtor('@CALL_EVENT@', { detail: id + '\n' + text })]);
    return apply(then, sent, [function (replyText) {
      const reply = parse(replyText);
      if (!reply.ok) throw reply.value;
      if (command === 'plugin:event|listen' && args && typeof args === 'object' &&
          typeof reply.value === 'number') {
        apply(mapSet, listenerHandlers, [reply.value, args.handler]);
      }
      return reply.value;
    }]);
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

// The bridge world's side: the only script that can reach the message handler
// (registered in this world alone) and the only one that knows the run key. It
// runs in the top frame of our own page only. A call's answer goes back as
// "<id>\n" followed by "r" and the reply text, or "e" and the error text.
constexpr std::string_view kWorldTemplate = R"JS((function () {
  'use strict';
  const KEY = '@KEY@';
  const handler = window.webkit && window.webkit.messageHandlers &&
                  window.webkit.messageHandlers['@HANDLER@'];
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  function answer(id, text) {
    document.dispatchEvent(new CustomEvent('@REPLY_EVENT@', { detail: id + '\n' + text }));
  }
  document.addEventListener('@CALL_EVENT@', function (e) {
    const text = e.detail;
    if (typeof text !== 'string') return;
    const cut = text.indexOf('\n');
    const id = text.slice(0, cut);
    const message = text.slice(cut + 1);
    if (cut < 1 || message[0] !== '{') return;
    post('{"key":"' + KEY + '",' + message.slice(1)).then(function (reply) {
      answer(id, 'r' + reply);
    }, function (error) {
      answer(id, 'e' + String(error && error.message ? error.message : error));
    });
  });
})();
)JS";

// The search resumes behind the inserted text, so a replacement that contains the marker is not
// expanded again. The marker must not be empty: an empty one is found at every position and the
// loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
}

}  // namespace

// The script has to run before the page's own scripts, because it captures the built-in functions
// it later calls; a second run in the same window returns at once. When a listen call succeeds, it
// links the returned listener number to the callback number, so unregisterListener can drop both.
// That function also records the event and listener number, which makes runCallback ignore events
// that arrive after the removal. A one-time callback is deleted before it is called, so it cannot
// run twice even if it throws.
std::string bridge_page_script() {
    std::string script(kPageTemplate);
    replace_all(script, "@CALL_EVENT@", kCallEvent);
    replace_all(script, "@REPLY_EVENT@", kReplyEvent);
    return script;
}

// The key is pasted unescaped into a single-quoted script literal and from there into JSON text,
// so it must hold no quote, backslash or line break; the hex digits from new_run_key meet this.
// The handler must already be registered under kBridgeHandlerName when the script runs, otherwise
// the script returns without listening. Both scripts take the event names from the same constants,
// since a mismatch would leave calls unanswered.
std::string bridge_world_script(std::string_view run_key) {
    std::string script(kWorldTemplate);
    replace_all(script, "@KEY@", run_key);
    replace_all(script, "@HANDLER@", kBridgeHandlerName);
    replace_all(script, "@CALL_EVENT@", kCallEvent);
    replace_all(script, "@REPLY_EVENT@", kReplyEvent);
    return script;
}

std::string read_lone_surrogates_as_replacement(std::string_view text) {
    // Gives -1 when fewer than four characters remain or one is not a hex digit. As -1 lies
    // outside both surrogate ranges, a broken escape is copied unchanged.
    const auto hex4 = [text](std::size_t at) -> long {
        if (at + 4 > text.size()) return -1;
        long value = 0;
        for (std::size_t i = at; i < at + 4; ++i) {
            const char c = text[i];
            int digit;
            if (c >= '0' && c <= '9') digit = c - '0';
            else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
            else return -1;
            value = value * 16 + digit;
        }
        return value;
    };
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        // An escaped quote does not get here, because the escape branch below consumes it together
        // with its backslash; only real string delimiters flip the flag.
        if (c == '"') in_string = !in_string;
        if (!in_string || c != '\\' || i + 1 >= text.size()) {
            out.push_back(c);
            ++i;
            continue;
        }
        if (text[i + 1] == 'u') {
            const long unit = hex4(i + 2);
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                // The bound i + 7 covers both characters read here, and hex4 checks the four
                // digits after them itself.
                const bool escape_follows = i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u';
                const long low = escape_follows ? hex4(i + 8) : -1;
                if (low >= 0xDC00 && low <= 0xDFFF) {  // a whole pair
                    out.append(text.substr(i, 12));
                    i += 12;
                    continue;
                }
            }
            if (unit >= 0xD800 && unit <= 0xDFFF) {
                out.append("\\ufffd");
                i += 6;
                continue;
            }
        }
        out.append(text.substr(i, 2));  // any other escape, taken whole
        i += 2;
    }
    return out;
}

// Gives 16 random bytes as 32 lowercase hex digits.
std::string new_run_key() {
    std::uint8_t bytes[16];
    std::size_t got = 0;
    // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
    // continues from what it already has. On any other error the process aborts instead of going
    // on with a key that is not random.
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
        // High half first: the byte 0xA7 becomes "a7".
        key.push_back(kHex[b >> 4]);
        key.push_back(kHex[b & 15]);
    }
    return key;
}

// The key is compared before the command or its arguments are looked at, so a message with a wrong
// key fails with the key error whatever else it holds. Each failure returns a text and no partial
// call.
Result<Invocation> parse_bridge_message(std::string_view text, std::string_view run_key) {
    auto parsed = parse_outside_json(read_lone_surrogates_as_replacement(text));
    if (!parsed) return fail("the bridge message is not JSON: " + parsed.error());
    json message = std::move(*parsed);
    if (!message.is_object()) return fail("the bridge message is not a JSON object");
    const auto key = message.find("key");
    // The order of the tests matters: get_ref throws when the value is not a string.
    if (key == message.end() || !key->is_string() || key->get_ref<const std::string&>() != run_key) {
        return fail("the bridge message does not carry this run's key");
    }
    const auto command = message.find("command");
    if (command == message.end() || !command->is_string()) return fail("the bridge message names no command");

    Invocation call;
    call.command = command->get<std::string>();
    // "bytes" takes precedence when both members are present. The page script sends neither when
    // JSON.stringify gives undefined, as it does for a function; the body then keeps its initial
    // value.
    if (const auto bytes = message.find("bytes"); bytes != message.end()) {
        if (!bytes->is_array()) return fail("the bridge message's bytes are not an array");
        std::vector<std::uint8_t> raw;
        raw.reserve(bytes->size());
        for (const json& b : *bytes) {
            // The parser stores whole numbers from 0 up as unsigned, so -1 and 1.0 fail the first
            // test and 256 fails the second. Testing the type first also keeps get from throwing
            // on a string.
            if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) {
                return fail("the bridge message's bytes are not all in 0..255");
            }
            raw.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
        }
        call.body = std::move(raw);
    } else if (const auto args = message.find("args"); args != message.end()) {
        call.body = std::move(*args);
    }
    return call;
}

// The page script resolves the call with "value" when "ok" is true and rejects it with "value"
// otherwise, so both member names must match that script.
std::string encode_reply(const InvokeReply& reply) {
    ordered_json out;
    out["ok"] = reply.ok;
    out["value"] = reply.value;
    // With the replace handler, ill-formed UTF-8 in a value becomes U+FFFD; the default handler
    // would throw and the call would get no encoded reply. The indent of -1 keeps the text on one
    // line.
    return out.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace ambrel::framework

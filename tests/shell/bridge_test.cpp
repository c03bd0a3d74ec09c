/*
 * Exercises the way a page call travels: bridge text is parsed into an invocation, the router
 * checks access and runs the command, and the reply is encoded back to JSON. The router and opener
 * tests build their own Fixture, so listeners and opened links do not leak from one test to the
 * next. The message tests call the parser and encoder directly, without a router. The rest covers
 * the listener registry across page loads, the texts of the two injected scripts, and the executor
 * that runs posted jobs in sequence.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "config/app_config.hpp"
#include "lib/dispatcher.hpp"
#include "framework/bridge_script.hpp"
#include "framework/command_executor.hpp"
#include "framework/opener.hpp"
#include "framework/router.hpp"

namespace {

using namespace ambrel;
using namespace ambrel::framework;
using nlohmann::json;

// Both places that route a call pass this caller, so differences in the outcome come from the
// command and its arguments, not from who asks.
const Caller kOwnPage{"main", "main", true, "ambrel://localhost/"};

// Stands in for the running application; events sent to it are dropped, so routing needs no
// window.
class NullApp final : public AppHandle {
public:
    void emit(std::string_view, const nlohmann::ordered_json&) override {}
};

// Members are built in declaration order, and the router comes last because its opener callback
// holds this Fixture's address. Keep a Fixture where it was made: a copied callback would still
// write to the first object's list.
struct Fixture {
    NullApp app;
    EventRegistry events;
    AccessAuthority access{config::main_window_grant()};
    std::vector<std::string> opened;
    CallRouter router{&handle_invoke,
                      {event_plugin(), opener_plugin(true, [this](const std::string& url) -> Result<void> {
                           // A link with "fail" in it plays a system without a handler. The return
                           // comes before the push, so such a link does not show up in opened.
                           if (url.find("fail") != std::string::npos) return fail("no handler for " + url);
                           opened.push_back(url);
                           return {};
                       })}};

    InvokeReply call(std::string command, json args = json::object()) {
        // The generation is read at the moment of the call, so a listen made here counts as coming
        // from the current page load.
        return router.route(app, Invocation{std::move(command), std::move(args)}, events, access,
                            events.generation(), kOwnPage);
    }
};

TEST(Router, ProgramCommandsAndUnknownNames) {
    Fixture f;
    const auto greet = f.call("greet", {{"name", "Ann"}});
    EXPECT_TRUE(greet.ok);
    EXPECT_TRUE(greet.value.get<std::string>().starts_with("Hello, Ann"));
    // Near misses of a real name: other case, trailing space, a prefix and the empty name. The
    // name is echoed unchanged, so "greet " gives two spaces before "not found".
    for (const char* name : {"Greet", "greet ", "gree", ""}) {
        const auto r = f.call(name);
        EXPECT_FALSE(r.ok) << name;
        EXPECT_EQ(r.value, "Command " + std::string(name) + " not found");
    }
}

TEST(Router, ModuleCommandsPassTheAccessCheck) {
    Fixture f;
    struct Case {
        const char* command;
        const char* rejection;
    };
    // Names with the "plugin:" prefix get the access refusal, not the "not found" text of program
    // commands. The listen entry with a trailing space shows that a grant covers the exact name,
    // since the same name without the space is accepted in the next test.
    const Case refused[] = {
        {"plugin:window|close", "Command plugin:window|close not allowed by ACL"},
        {"plugin:window|set_title", "Command plugin:window|set_title not allowed by ACL"},
        {"plugin:opener|open_path", "Command plugin:opener|open_path not allowed by ACL"},
        {"plugin:event|listen ", "Command plugin:event|listen  not allowed by ACL"},
        {"plugin:", "Command plugin: not allowed by ACL"},
    };
    for (const Case& c : refused) {
        // These arguments would satisfy a listen, so the refusal must come from the name and not
        // from argument checking.
        const auto r = f.call(c.command, {{"event", "x"}, {"handler", 1}});
        EXPECT_FALSE(r.ok) << c.command;
        EXPECT_EQ(r.value, c.rejection);
    }
}

TEST(Router, ListenUnlistenAndTheirArguments) {
    Fixture f;
    const auto first = f.call("plugin:event|listen", {{"event", "codex-download-progress"},
                                                       {"target", {{"kind", "Any"}}},
                                                       {"handler", 7}});
    const auto second = f.call("plugin:event|listen", {{"event", "codex-download-progress"},
                                                        {"target", {{"kind", "Any"}}},
                                                        {"handler", 9}});
    // Later lines index the listener list and reuse the first id, so going on after a failed
    // listen would make no sense.
    ASSERT_TRUE(first.ok && second.ok);
    const auto listeners = f.events.listeners_of("codex-download-progress");
    ASSERT_EQ(listeners.size(), 2u);
    EXPECT_EQ(listeners[0].handler, 7u);  // registration order
    EXPECT_EQ(listeners[1].handler, 9u);
    // The reply value is turned to text and parsed again so that both sides of the comparison have
    // the plain json type.
    EXPECT_EQ(json(listeners[0].event_id), json::parse(first.value.dump()));
    // Two listeners on one event need different ids, because unlisten picks its listener by id.
    EXPECT_NE(first.value, second.value);

    // The eventId is the value that listen returned, not the page's handler number. Removing the
    // first id must leave handler 9 in place.
    const auto off = f.call("plugin:event|unlisten", {{"event", "codex-download-progress"}, {"eventId", first.value}});
    EXPECT_TRUE(off.ok);
    EXPECT_TRUE(off.value.is_null());
    ASSERT_EQ(f.events.listeners_of("codex-download-progress").size(), 1u);
    EXPECT_EQ(f.events.listeners_of("codex-download-progress")[0].handler, 9u);

    // Each entry pairs arguments with the exact error text. The event is checked before the
    // handler, so the empty object, which lacks both, is reported for event. The handler -1 is an
    // integer but lies outside u32, and "a b" fails because of its space.
    const std::pair<json, const char*> bad[] = {
        {json::object(), "invalid args `event` for command `listen`: command listen missing required key event"},
        {{{"event", 5}, {"handler", 1}},
         "invalid args `event` for command `listen`: invalid type: integer `5`, expected a string"},
        {{{"event", "a"}}, "invalid args `handler` for command `listen`: command listen missing required key handler"},
        {{{"event", "a"}, {"handler", -1}},
         "invalid args `handler` for command `listen`: invalid type: integer `-1`, expected u32"},
        {{{"event", "a b"}, {"handler", 1}},
         "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."},
    };
    for (const auto& [args, text] : bad) {
        const auto r = f.call("plugin:event|listen", args);
        EXPECT_FALSE(r.ok) << args;
        EXPECT_EQ(r.value, text) << args;
    }
    // The helper call() builds JSON bodies only, so the byte body goes to the router directly. A
    // byte body has no keys, so the first one wanted, event, is the one named in the error.
    const auto bytes = f.router.route(f.app, Invocation{"plugin:event|unlisten", std::vector<std::uint8_t>{1}},
                                      f.events, f.access, f.events.generation(), kOwnPage);
    EXPECT_EQ(bytes.value, "invalid args `event` for command `unlisten`: command unlisten expected a value for key "
                           "event but the IPC call used a bytes payload");
}

TEST(Events, ANewPageLoadDropsListenersAndLateListens) {
    EventRegistry events;
    // Kept from before the reset so that it can later play the part of a call from the page that
    // went away.
    const auto old_generation = events.generation();
    events.listen(old_generation, "e", 1);
    events.reset();
    EXPECT_TRUE(events.listeners_of("e").empty());
    // A listen sent by the old page but carried out after the new load committed.
    events.listen(old_generation, "e", 2);
    EXPECT_TRUE(events.listeners_of("e").empty());
    // The same event name is accepted again with the current generation, so it is the stale
    // generation that made the previous listen vanish. The handler found must be 3, not 2.
    events.listen(events.generation(), "e", 3);
    ASSERT_EQ(events.listeners_of("e").size(), 1u);
    EXPECT_EQ(events.listeners_of("e")[0].handler, 3u);
    EXPECT_TRUE(events.listeners_of("other").empty());
}

TEST(Opener, ScopeAndHandOver) {
    Fixture f;
    struct Case {
        json args;
        const char* rejection;  // nullptr: opened
    };
    // Covers both stages. The http, https, mailto and tel links pass the scope; other schemes, the
    // capitalised form and a named program in "with" are refused with the scope's text. The
    // fail.example link passes the scope and then fails in the Fixture's callback, so its error is
    // the callback's own.
    const Case cases[] = {
        {{{"url", "https://example.com/a?b=c"}}, nullptr},
        {{{"url", "http://127.0.0.1:8080/"}}, nullptr},
        {{{"url", "mailto:someone@example.com"}}, nullptr},
        {{{"url", "tel:+8610123"}}, nullptr},
        {{{"url", "file:///etc/passwd"}}, "Not allowed to open url file:///etc/passwd"},
        {{{"url", "javascript:alert(1)"}}, "Not allowed to open url javascript:alert(1)"},
        {{{"url", "HTTPS://EXAMPLE.COM"}}, "Not allowed to open url HTTPS://EXAMPLE.COM"},
        {{{"url", "ftp://example.com"}}, "Not allowed to open url ftp://example.com"},
        {{{"url", "https://example.com"}, {"with", "firefox"}},
         "Not allowed to open url https://example.com with firefox"},
        {{{"url", "https://fail.example"}}, "no handler for https://fail.example"},
        {json::object(), "invalid args `url` for command `open_url`: command open_url missing required key url"},
    };
    for (const Case& c : cases) {
        const auto r = f.call("plugin:opener|open_url", c.args);
        if (c.rejection == nullptr) {
            EXPECT_TRUE(r.ok) << c.args;
        } else {
            EXPECT_FALSE(r.ok) << c.args;
            EXPECT_EQ(r.value, c.rejection);
        }
    }
    // Only the accepted links arrive, unchanged and in call order. Refused ones did not reach the
    // callback, and the failing one returned before being stored.
    EXPECT_EQ(f.opened, (std::vector<std::string>{"https://example.com/a?b=c", "http://127.0.0.1:8080/",
                                                  "mailto:someone@example.com", "tel:+8610123"}));
}

TEST(BridgeMessages, ParseAndReply) {
    const std::string key = "k1";
    // The key in the text must equal the key passed beside it; the refused messages further down
    // include a wrong key and a missing one.
    auto call = parse_bridge_message(R"({"key":"k1","command":"greet","args":{"name":"A","name":"B","b":1}})", key);
    ASSERT_TRUE(call.ok()) << call.error();
    EXPECT_EQ(call->command, "greet");
    // The body holds either JSON or bytes, and std::get throws on the other kind, so this line
    // also checks which kind was chosen.
    const json& body = std::get<json>(call->body);
    EXPECT_EQ(body.at("name"), "B");  // a repeated key keeps its last value
    EXPECT_EQ(body.begin().key(), "b");  // keys in ascending order

    auto no_args = parse_bridge_message(R"({"key":"k1","command":"get_install_status"})", key);
    ASSERT_TRUE(no_args.ok());
    // Left-out arguments become an empty object rather than null, so a command can look up keys in
    // the body without a special case.
    EXPECT_EQ(std::get<json>(no_args->body), json::object());

    // 0 and 255 are the ends of the byte range; 256 is among the refused messages below.
    auto bytes = parse_bridge_message(R"({"key":"k1","command":"x","bytes":[0,255,7]})", key);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(std::get<std::vector<std::uint8_t>>(bytes->body), (std::vector<std::uint8_t>{0, 255, 7}));

    // In order: wrong key, no key, no command, a byte out of range, JSON that is not an object,
    // text that is not JSON, and empty text.
    for (const char* bad : {R"({"key":"k2","command":"greet"})", R"({"command":"greet"})", R"({"key":"k1"})",
                            R"({"key":"k1","command":"x","bytes":[256]})", "[1]", "not json", ""}) {
        EXPECT_FALSE(parse_bridge_message(bad, key).ok()) << bad;
    }

    // Text that does not parse is answered with the parser's own reason.
    const auto broken = parse_bridge_message(R"({"key":"k1","command":)", key);
    ASSERT_FALSE(broken.ok());
    // The text is 22 characters long, so column 23 is the place just past its end, where a value
    // was expected. Only the start is compared, as the rest is the parser's own wording.
    EXPECT_TRUE(broken.error().starts_with("the bridge message is not JSON: parse error at line 1, column 23: "))
        << broken.error();
    EXPECT_EQ(parse_bridge_message("[1]", key).error(), "the bridge message is not a JSON object");

    // A null value is written out, so the page finds both fields in a reply without a result too.
    EXPECT_EQ(encode_reply(InvokeReply{true, nullptr}), R"({"ok":true,"value":null})");
    EXPECT_EQ(encode_reply(InvokeReply{false, "Command Greet not found"}),
              R"({"ok":false,"value":"Command Greet not found"})");
}

// JSON.stringify writes a lone surrogate of page text as an escape; such a
// message must still be read, with U+FFFD in its place.
TEST(BridgeMessages, LoneSurrogatesReadAsReplacement) {
    // The UTF-8 bytes of U+FFFD.
    const std::string fffd = "\xEF\xBF\xBD";
    // The left side is a raw string, so the parser sees the backslash escapes themselves. In the
    // third case the first high half is followed by another high half and is replaced, while the
    // second joins the low half to give U+10000, bytes F0 90 80 80. In the sixth the two
    // backslashes form one escape, so "ud800" after them is ordinary text; a scan that did not
    // step over escapes whole would misread it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"(a\ud800b)", "a" + fffd + "b"},                       // high half alone
        {R"(a\udc00)", "a" + fffd},                              // low half alone
        {R"(\ud800\ud800\udc00)", fffd + "\xF0\x90\x80\x80"},  // lone high, then a whole pair
        {R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},                 // a pair in capitals
        {R"(\ud800\n)", fffd + "\n"},                          // followed by another escape
        {R"(\\ud800)", "\\ud800"},                              // an escaped backslash, then text
        {R"(x\ud800)", "x" + fffd},                              // at the end of the string
    };
    for (const auto& [escaped, expected] : cases) {
        const std::string text = R"({"key":"k1","command":"greet","args":{"name":")" + escaped + R"("}})";
        const auto call = parse_bridge_message(text, "k1");
        ASSERT_TRUE(call.ok()) << escaped << ": " << call.error();
        EXPECT_EQ(std::get<json>(call->body).at("name"), expected) << escaped;
    }
    // In a key too, and outside strings nothing changes.
    const auto keyed = parse_bridge_message(R"({"key":"k1","command":"x","args":{"\udfff":[1, 2]}})", "k1");
    // The replaced key must equal U+FFFD, and the array must come through untouched.
    ASSERT_TRUE(keyed.ok()) << keyed.error();
    EXPECT_EQ(std::get<json>(keyed->body), json::parse(R"({"\ufffd":[1,2]})"));
}

// A message nested far beyond the depth limit (it used to overflow the stack
// where the value was copied) is refused before anything recurses into it.
TEST(BridgeMessages, DeepNestingIsRefused) {
    // Far above the limit of 128, so a parser or copy that recursed once per level would be at
    // risk of running out of stack.
    const std::size_t depth = 150000;
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    const auto call = parse_bridge_message(R"({"key":"k1","command":"greet","args":)" + deep + "}", "k1");
    ASSERT_FALSE(call.ok());
    EXPECT_EQ(call.error(), "the bridge message is not JSON: JSON nested deeper than 128 levels");
    // Within the limit the value arrives whole.
    const std::string ok_depth = std::string(120, '[') + std::string(120, ']');
    // The message object adds one level to the 120 arrays, which makes 121 and stays under 128.
    const auto shallow = parse_bridge_message(R"({"key":"k1","command":"greet","args":)" + ok_depth + "}", "k1");
    ASSERT_TRUE(shallow.ok()) << shallow.error();
}

TEST(BridgeScript, OnlyTheWorldScriptCarriesTheRunKey) {
    // Two keys are drawn to show that they differ from one call to the next.
    const std::string a = new_run_key(), b = new_run_key();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    const std::string world = bridge_world_script(a);
    // The key must appear as a single-quoted string in the world script, while the page script
    // below must not contain it at all.
    EXPECT_NE(world.find("'" + a + "'"), std::string::npos);
    EXPECT_EQ(world.find('@'), std::string::npos);
    const std::string page = bridge_page_script();
    EXPECT_EQ(page.find(a), std::string::npos);
    EXPECT_EQ(page.find('@'), std::string::npos);
    EXPECT_NE(page.find("__AMBREL_BRIDGE__"), std::string::npos);
}

// The jobs borrow the locals declared here, which stand outside the inner block so that they
// outlive the executor.
TEST(CommandExecutor, RunsJobsOneAtATimeInArrivalOrder) {
    std::mutex mutex;
    std::condition_variable done;
    std::vector<int> order;
    std::atomic<int> running{0};
    bool overlapped = false;
    {
        CommandExecutor executor;
        for (int i = 0; i < 50; ++i) {
            // The index is captured by value; by reference, a job could see a later number or a
            // loop variable that is gone.
            executor.post([&, i] {
                // fetch_add returns the count from before, so anything but 0 means another job was
                // still between its own add and subtract.
                if (running.fetch_add(1) != 0) overlapped = true;
                {
                    std::lock_guard lock(mutex);
                    order.push_back(i);
                }
                running.fetch_sub(1);
                done.notify_one();
            });
        }
        std::unique_lock lock(mutex);
        // The size is tested under the mutex before sleeping, so a notification sent earlier is
        // not lost. At the end of the block the lock is released before the executor is destroyed,
        // because it was declared later.
        done.wait(lock, [&] { return order.size() == 50; });
    }
    EXPECT_FALSE(overlapped);
    // The posts come from one thread, so arrival order is simply 0 to 49.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

}  // namespace

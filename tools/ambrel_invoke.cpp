// ambrel-invoke COMMAND 'JSON-ARGS'
// Runs one command through the dispatcher without a window: prints each emitted
// event as one JSON line, then the reply JSON or "error: <text>". Exit code 0 on
// success, 1 on a rejection, 2 on bad usage.
//
// What it prints never moves a terminal: in the "error:" line a control
// character (the text's own line breaks kept) or DEL is shown as \xHH, a C1
// control or a bidirectional formatting mark as \uHHHH, and a byte that is not
// UTF-8 as \xHH; in a JSON line they are JSON escapes (\u001b, \u007f, \u0085,
// \u202e), and bytes that are not UTF-8 are U+FFFD.
//
// SIGTERM or SIGINT ends the command's requests and downloads (cancel::request):
// a download removes its temporary file, and the runner then ends by that
// signal. A second one ends the runner at once. A signal that was ignored when
// the runner started stays ignored.
//
// Like the window program, the runner ends with _Exit once its output is
// flushed: open_codex leaves localiser threads running, and exit() would tear
// down libraries (the TLS library among them) under their feet.
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/cancel.hpp"
#include "common/http_client.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "lib/dispatcher.hpp"

namespace {

// The signal that asked the runner to end, 0 before one came.
std::atomic<int> ending_signal{0};

bool is_bidi_control(char32_t cp) {
    return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

std::string hex(unsigned value, int digits) {
    static const char* kDigits = "0123456789abcdef";
    std::string out;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
    return out;
}

// Walks `text` as UTF-8: each well-formed character goes to `character` with
// its bytes, each byte of an ill-formed sequence to `stray`.
template <class Character, class Stray>
void walk_utf8(std::string_view text, Character&& character, Stray&& stray) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        std::size_t ill_formed = 0;
        if (const std::size_t length = ambrel::decode_utf8(text, i, cp, ill_formed)) {
            character(cp, text.substr(i, length));
            i += length;
            continue;
        }
        for (const std::size_t end = i + ill_formed; i < end; ++i) stray(static_cast<unsigned char>(text[i]));
    }
}

// The "error:" line's text with every character that could move a terminal escaped.
std::string shown_text(std::string_view text) {
    std::string out;
    walk_utf8(
        text,
        [&](char32_t cp, std::string_view bytes) {
            if ((cp < 0x20 && cp != '\n') || cp == 0x7F) {
                out += "\\x" + hex(cp, 2);
            } else if ((cp >= 0x80 && cp <= 0x9F) || is_bidi_control(cp)) {
                out += "\\u" + hex(cp, 4);
            } else {
                out += bytes;
            }
        },
        [&](unsigned char byte) { out += "\\x" + hex(byte, 2); });
    return out;
}

// A JSON line; the dump escapes control characters, and DEL, C1 controls and
// bidirectional marks (which can only stand inside strings) are escaped here.
std::string json_line(const nlohmann::ordered_json& value) {
    const std::string dumped = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    walk_utf8(
        dumped,
        [&](char32_t cp, std::string_view bytes) {
            if (cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || is_bidi_control(cp)) {
                out += "\\u" + hex(cp, 4);
            } else {
                out += bytes;
            }
        },
        [&](unsigned char byte) { out += static_cast<char>(byte); });  // none: the dump replaced them
    return out;
}

class ConsoleApp final : public ambrel::AppHandle {
public:
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        nlohmann::ordered_json line;
        line["event"] = std::string(event);
        line["payload"] = payload;
        std::cout << json_line(line) << '\n' << std::flush;
    }
};

void flush_all() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
}

[[noreturn]] void end(int code) {
    flush_all();
    std::_Exit(code);
}

// Ends the process by `signo` with its default action, as if it had never been caught.
[[noreturn]] void end_by_signal(int signo) {
    flush_all();
    std::signal(signo, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signo);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    std::raise(signo);
    std::_Exit(128 + signo);  // not reached
}

extern "C" void on_ending_signal(int signo) {
    int none = 0;
    if (ending_signal.compare_exchange_strong(none, signo)) {
        ambrel::cancel::request();
        return;
    }
    // A second signal: at once, with its default action once this handler returns.
    std::signal(signo, SIG_DFL);
    std::raise(signo);
}

// Catches SIGTERM and SIGINT (unless ignored from the start) and starts the
// thread that ends the runner after the first of them: once every download has
// removed its temporary file, however far the command has come.
void handle_ending_signals() {
    for (const int signo : {SIGTERM, SIGINT}) {
        struct sigaction current {};
        if (::sigaction(signo, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
        struct sigaction caught {};
        caught.sa_handler = on_ending_signal;
        sigemptyset(&caught.sa_mask);
        caught.sa_flags = SA_RESTART;
        ::sigaction(signo, &caught, nullptr);
    }
    std::thread([] {
        pollfd ending{ambrel::cancel::fd(), POLLIN, 0};
        while (::poll(&ending, 1, -1) < 0 && errno == EINTR) {
        }
        ambrel::cancel::wait_for_guards();
        if (const int signo = ending_signal.load()) end_by_signal(signo);
    }).detach();
}

int run(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: ambrel-invoke COMMAND ['JSON-ARGS']\n";
        return 2;
    }
    ambrel::Invocation call;
    call.command = argv[1];
    if (argc == 3) {
        // Every fault of the text (syntax, a number beyond the double range,
        // nesting deeper than the limit) is a usage error, never an abort.
        auto args = ambrel::parse_outside_json(argv[2]);
        if (!args) {
            std::cerr << "ambrel-invoke: the arguments are not JSON: " << shown_text(args.error()) << '\n';
            return 2;
        }
        call.body = std::move(*args);
    }
    ConsoleApp app;
    const auto reply = ambrel::handle_invoke(app, call);
    if (!reply) {
        std::cout << "error: " << shown_text(ambrel::not_found_text(call.command)) << '\n';
        return 1;
    }
    if (!reply->ok) {
        std::cout << "error: " << shown_text(reply->value.get<std::string>()) << '\n';
        return 1;
    }
    std::cout << json_line(reply->value) << '\n';
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any command can start a thread that makes requests.
    (void)ambrel::http::initialise();  // a failure shows in the first request's error text
    handle_ending_signals();
    const int code = run(argc, argv);
    if (const int signo = ending_signal.load()) end_by_signal(signo);
    end(code);
}

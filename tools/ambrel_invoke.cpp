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
// SIGTERM, SIGINT or SIGHUP ends the command's work (cancel::request): a
// download removes its temporary file, an extraction stops and removes its
// staging folder, a merge finishes; the runner then prints the command's
// result and ends by that signal. The same signals again from the same sender
// within a second (`timeout`, a kill of the process and its group) are the
// same request; any other signal of the three ends the runner at once (see
// cancel.hpp). A signal that was ignored when the runner started stays
// ignored. SIGQUIT keeps its default action (a core dump).
//
// A reader of its output that goes away (`... | head -n 2`) is an end too:
// SIGPIPE never ends the runner; the first write that fails asks the work to
// stop in the same way, and once it has, the runner ends by SIGPIPE.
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
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include "common/cancel.hpp"
#include "common/http_client.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "lib/dispatcher.hpp"

namespace {

// Set once a write of the output failed: the runner then ends by SIGPIPE.
std::atomic<bool> output_lost{false};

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

// Writes `text` and a line break to standard output, whole lines at a time
// from any thread. A failed write (the reader gone, a full disk) ends the
// runner: its work is asked to stop, and nothing more is written.
void print_line(std::string text) {
    static std::mutex output_mutex;
    text += '\n';
    std::lock_guard lock(output_mutex);
    if (output_lost) return;
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            output_lost = true;
            ambrel::cancel::request();
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

class ConsoleApp final : public ambrel::AppHandle {
public:
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        nlohmann::ordered_json line;
        line["event"] = std::string(event);
        line["payload"] = payload;
        print_line(json_line(line));
    }
};

[[noreturn]] void end(int code) {
    std::cerr.flush();
    std::_Exit(code);
}

// Ends the runner once it was asked to end: by the signal that asked, or by
// SIGPIPE when its output was lost.
void end_if_asked() {
    int signo = ambrel::cancel::ending_signal();
    if (signo == 0 && output_lost) signo = SIGPIPE;
    if (signo == 0) return;
    std::cerr.flush();
    ambrel::cancel::end_by_signal(signo);
}

// How long the runner, once its work has ended whole, waits for the command
// to return and its result to be printed; a command that never looks at the
// end (a keyring's unlock dialog) is then abandoned.
constexpr std::chrono::seconds kResultWait{10};

extern "C" void on_broken_pipe(int) {}

// Catches the ending signals and SIGPIPE (unless ignored from the start), and
// starts the thread that ends the runner once it was asked to: when every
// download has removed its temporary file and every installation has ended
// whole, and the command has returned (or kResultWait later).
void handle_ending() {
    ambrel::cancel::catch_ending_signals();
    // Caught rather than ignored, so that the programs the runner starts get
    // the default action back.
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
        struct sigaction caught {};
        caught.sa_handler = on_broken_pipe;
        sigemptyset(&caught.sa_mask);
        caught.sa_flags = SA_RESTART;
        ::sigaction(SIGPIPE, &caught, nullptr);
    }
    std::thread([] {
        pollfd ending{ambrel::cancel::fd(), POLLIN, 0};
        while (::poll(&ending, 1, -1) < 0 && errno == EINTR) {
        }
        ambrel::cancel::wait_for_guards();
        std::this_thread::sleep_for(kResultWait);
        end_if_asked();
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
        print_line("error: " + shown_text(ambrel::not_found_text(call.command)));
        return 1;
    }
    if (!reply->ok) {
        print_line("error: " + shown_text(reply->value.get<std::string>()));
        return 1;
    }
    print_line(json_line(reply->value));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any command can start a thread that makes requests.
    (void)ambrel::http::initialise();  // a failure shows in the first request's error text
    handle_ending();
    const int code = run(argc, argv);
    // Asked to end while the command ran: once its work has ended whole.
    if (ambrel::cancel::requested()) {
        ambrel::cancel::wait_for_guards();
        end_if_asked();
    }
    end(code);
}

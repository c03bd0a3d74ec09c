// ambrel-invoke COMMAND 'JSON-ARGS'
// Runs one command through the dispatcher without a window: prints each emitted
// event as one JSON line, then the reply JSON or "error: <text>". Exit code 0 on
// success, 1 on a rejection, 2 on bad usage.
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
#include "lib/dispatcher.hpp"

namespace {

// The signal that asked the runner to end, 0 before one came.
std::atomic<int> ending_signal{0};

class ConsoleApp final : public ambrel::AppHandle {
public:
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        nlohmann::ordered_json line;
        line["event"] = std::string(event);
        line["payload"] = payload;
        std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n'
                  << std::flush;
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
            std::cerr << "ambrel-invoke: the arguments are not JSON: " << args.error() << '\n';
            return 2;
        }
        call.body = std::move(*args);
    }
    ConsoleApp app;
    const auto reply = ambrel::handle_invoke(app, call);
    if (!reply) {
        std::cout << "error: " << ambrel::not_found_text(call.command) << '\n';
        return 1;
    }
    if (!reply->ok) {
        std::cout << "error: " << reply->value.get<std::string>() << '\n';
        return 1;
    }
    std::cout << reply->value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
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

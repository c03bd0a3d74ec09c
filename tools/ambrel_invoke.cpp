// ambrel-invoke COMMAND 'JSON-ARGS'
// Runs one command through the dispatcher without a window: prints each emitted
// event as one JSON line, then the reply JSON or "error: <text>". Exit code 0 on
// success, 1 on a rejection, 2 on bad usage.
//
// Like the window program, the runner ends with _Exit once its output is
// flushed: open_codex leaves localiser threads running, and exit() would tear
// down libraries (the TLS library among them) under their feet.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "common/http_client.hpp"
#include "common/json_text.hpp"
#include "lib/dispatcher.hpp"

namespace {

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

[[noreturn]] void end(int code) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(code);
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
    end(run(argc, argv));
}

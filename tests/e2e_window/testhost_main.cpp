// ambrel-codex-testhost: the real program (same run(), window, bridge and
// page) with three extra commands for the end-to-end tests. It is built only
// for the tests and never installed.
//   e2e_wait_for_file {path}        blocks the command thread until the file exists
//                                   (at most 120 s), then answers "released"
//   e2e_emit {event, payload}       emits the event, then answers "emitted"
// Every other name goes to the program's own handle_invoke.
// AMBREL_E2E_WINDOW_LABEL, when set, relabels the window (the access check
// must judge the window by its real label).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "config/app_config.hpp"
#include "lib/dispatcher.hpp"
#include "lib/run.hpp"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::optional<ambrel::InvokeReply> test_commands(ambrel::AppHandle& app, const ambrel::Invocation& call) {
    const json* args = std::get_if<json>(&call.body);
    if (call.command == "e2e_wait_for_file") {
        if (args == nullptr || !args->contains("path") || !(*args)["path"].is_string()) {
            return ambrel::InvokeReply{false, "e2e_wait_for_file needs a path"};
        }
        const std::filesystem::path path = (*args)["path"].get<std::string>();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return ambrel::InvokeReply{true, "released"};
    }
    if (call.command == "e2e_emit") {
        if (args == nullptr || !args->contains("event") || !(*args)["event"].is_string()) {
            return ambrel::InvokeReply{false, "e2e_emit needs an event"};
        }
        app.emit((*args)["event"].get<std::string>(), ordered_json(args->value("payload", json())));
        return ambrel::InvokeReply{true, "emitted"};
    }
    return ambrel::handle_invoke(app, call);
}

}  // namespace

int main(int argc, char** argv) {
    auto options = ambrel::run_options_from_args(argc, argv);
    options.command_handler = &test_commands;
    if (const char* label = std::getenv("AMBREL_E2E_WINDOW_LABEL")) {
        options.context_builder = [label = std::string(label)](ambrel::framework::AssetTable assets)
            -> ambrel::Result<ambrel::framework::AppContext> {
            auto context = ambrel::config::build_app_context(std::move(assets));
            if (context) context->configuration.windows.front().label = label;
            return context;
        };
    }
    ambrel::run(std::move(options));
}

// Start-up: the process entry hands the main thread to run(), which sets up the
// framework (the URL opener, the command handler), builds the application
// context on a thread of its own with an 8 MiB stack, and runs the event loop.
// Every start-up failure ends the process with exit code 101; closing the
// window ends it with 0.
#pragma once

#include <cstddef>
#include <functional>

#include "common/result.hpp"
#include "framework/asset_table.hpp"
#include "framework/context.hpp"
#include "framework/router.hpp"

namespace ambrel {

inline constexpr std::size_t kContextThreadStack = 8u * 1024u * 1024u;
// The context thread's name; Linux keeps only its first 15 bytes.
inline constexpr const char* kContextThreadName = "creates generated context thread";

struct RunOptions {
    // --automation: allow WebKit automation (WebDriver) of the main view.
    bool automation = false;
    // The command handler; empty means handle_invoke.
    CommandHandler command_handler;
    // Builds the context; empty means config::build_app_context.
    std::function<Result<framework::AppContext>(framework::AssetTable)> context_builder;
    std::size_t context_thread_stack = kContextThreadStack;
};

// Reads the process arguments: "--automation" is the only one the program knows.
RunOptions run_options_from_args(int argc, char** argv);

[[noreturn]] void run(RunOptions options = {});

}  // namespace ambrel

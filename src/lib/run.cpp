#include "lib/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "common/text.hpp"
#include "config/app_config.hpp"
#include "framework/app.hpp"
#include "framework/gtk/opener_gio.hpp"
#include "lib/dispatcher.hpp"

namespace ambrel {

namespace {

struct ContextJob {
    framework::AssetTable assets;
    std::function<Result<framework::AppContext>(framework::AssetTable)> builder;
    std::optional<framework::AppContext> context;  // set on success
};

void* build_context(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    // Linux allows 15 bytes of thread name; a shorter name is no failure.
    const std::string name = std::string(kContextThreadName).substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
    try {
        auto built = job->builder(job->assets);
        if (!built) {
            std::fprintf(stderr, "the application context cannot be built: %s\n", built.error().c_str());
            return nullptr;
        }
        job->context.emplace(std::move(built).value());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the application context cannot be built: %s\n", e.what());
    }
    return nullptr;
}

[[noreturn]] void exit_failed(const std::string& message) {
    std::fputs(message.c_str(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::_Exit(101);
}

}  // namespace

RunOptions run_options_from_args(int argc, char** argv) {
    RunOptions options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
    }
    return options;
}

void run(RunOptions options) {
    // The HTTP library is set up by the first request, on whichever thread
    // makes it: the process ends with _Exit, never through exit(), so no
    // thread ever meets the libraries' clean-up, and a start that makes no
    // request never loads the TLS library's state.

    // 1-3: the default builder, the URL opener with link handling, the command handler.
    auto builder = framework::Builder::default_builder();
    builder.plugin(framework::system_opener_plugin(true));
    if (options.command_handler) {
        builder.invoke_handler(std::move(options.command_handler));
    } else {
        builder.invoke_handler(&handle_invoke);
    }

    // 4-6: the context, built on its own thread and handed back through the join.
    ContextJob job{ASSET_TABLE,
                   options.context_builder ? std::move(options.context_builder) : &config::build_app_context,
                   std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, options.context_thread_stack);
    pthread_t thread;
    if (rc == 0) rc = pthread_create(&thread, &attr, &build_context, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) exit_failed("unable to create thread with 8MiB stack: " + os_error_text(rc));
    pthread_join(thread, nullptr);
    if (!job.context) exit_failed("error: the generated application context failed while it was being created");

    // 7-8: the event loop; it ends the process itself when the window closes.
    framework::RunFlags flags;
    flags.automation = options.automation;
    auto ran = std::move(builder).run(std::move(*job.context), flags);
    exit_failed("error while running the Ambrel Codex application: " +
                (ran ? std::string("the event loop ended unexpectedly") : ran.error()));
}

}  // namespace ambrel

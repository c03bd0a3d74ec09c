// The application builder: collects the plugins and the command handler, then
// builds the windows of the context and runs the event loop on the calling
// thread. The window build (GTK + WebKitGTK) lives in gtk/.
#pragma once

#include <vector>

#include "common/result.hpp"
#include "framework/context.hpp"
#include "framework/router.hpp"

namespace ambrel::framework {

struct RunFlags {
    // Allow WebKit automation and hand the main view to the WebDriver session.
    bool automation = false;
};

class Builder {
public:
    // The builder with the framework's own bridge and the event module.
    static Builder default_builder();

    Builder& plugin(Plugin plugin);
    // Replaces the previous handler.
    Builder& invoke_handler(CommandHandler handler);

    // Builds the application and runs its event loop. When the last window is
    // closed the process ends with exit code 0; SIGTERM, SIGINT or SIGHUP ends
    // it the same way, then by that signal (see cancel.hpp for a second one),
    // and a lost X display with exit code 1. Before it ends, running requests
    // and downloads stop (cancel::request), an extraction stops and a merge
    // ends whole: it waits up to 10 s for the downloads to remove their
    // temporary files and for as long as an installation takes to remove its
    // staging folder; commands still running on the command thread are then
    // abandoned. Returns only when the application cannot be built, e.g.
    // without a display.
    Result<void> run(AppContext context, RunFlags flags) &&;

private:
    std::vector<Plugin> plugins_;
    CommandHandler handler_;
};

}  // namespace ambrel::framework

// Routing of the page's calls: names that start with "plugin:" are the
// framework's module commands and pass the access check first (who calls:
// window, webview, and whether it is the program's own page); every other
// name goes to the program's command handler, which the framework takes as a
// value.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/args.hpp"
#include "command/invocation.hpp"
#include "common/result.hpp"
#include "framework/access.hpp"
#include "framework/events.hpp"

namespace ambrel::framework {

struct PluginCallContext {
    AppHandle& app;
    EventRegistry& events;
    const AccessAuthority& access;
    std::uint64_t generation;  // the page load that sent the call
    std::vector<const GrantedCommand*> granted;  // the grant entries that admitted the call
};

using PluginCommand = std::function<Result<nlohmann::ordered_json>(const Invocation&, PluginCallContext&)>;

struct Plugin {
    std::string name;         // the module name in "plugin:<name>|<command>"
    std::string page_script;  // injected into the top frame at document start, after the bridge
    std::map<std::string, PluginCommand, std::less<>> commands;
};

// The built-in event module: "listen" and "unlisten".
Plugin event_plugin();

class CallRouter {
public:
    CallRouter(CommandHandler handler, std::vector<Plugin> plugins);

    // Module commands are carried out only when the grant admits them for the
    // caller; the program's commands pass without a decision from the
    // program's own page (unless the grant covers them too) and are decided by
    // the grant from any other page. A granted module command that no plugin
    // of this program implements is answered with not_implemented_text.
    InvokeReply route(AppHandle& app, const Invocation& call, EventRegistry& events,
                      const AccessAuthority& access, std::uint64_t generation, const Caller& caller) const;
    const std::vector<Plugin>& plugins() const { return plugins_; }

private:
    CommandHandler handler_;
    std::vector<Plugin> plugins_;
};

// "Command <key> is not implemented by this program"
std::string not_implemented_text(std::string_view command_key);

// The scope entries that apply to a module command: those of the admitting
// grant entries' own scopes, then the module's global scope.
ScopeGrant gather_scopes(const PluginCallContext& ctx, std::string_view module);

}  // namespace ambrel::framework

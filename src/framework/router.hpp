// Routing of the page's calls: names that start with "plugin:" are the
// framework's module commands and pass the access check first (who calls:
// window, webview, and whether it is the program's own page); every other
// name goes to the program's command handler. Also the wire form of the
// bridge's messages and replies.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "framework/access.hpp"
#include "framework/events.hpp"
#include "lib/app_handle.hpp"
#include "lib/dispatcher.hpp"

namespace ambrel::framework {

// The program's command handler: answers a call, or no value for a name it does
// not know (answered with "Command <name> not found").
using CommandHandler = std::function<std::optional<InvokeReply>(AppHandle&, const Invocation&)>;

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

    // A call of the program's own page in window "main".
    InvokeReply route(AppHandle& app, const Invocation& call, EventRegistry& events,
                      const AccessAuthority& access, std::uint64_t generation) const;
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

// Argument reading for module commands, with the dispatcher's texts:
// "invalid args `key` for command `name`: <reason>".
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);
Result<std::string> read_text_arg(const Invocation& call, std::string_view command, std::string_view key);
Result<std::optional<std::string>> read_optional_text_arg(const Invocation& call, std::string_view command,
                                                          std::string_view key);
Result<std::uint64_t> read_u32_arg(const Invocation& call, std::string_view command, std::string_view key);

// One message of the page: {"key": <run key>, "command": <name>, "args": <JSON>}
// or, for a body of bytes, "bytes": [0..255, …] instead of "args".
Result<Invocation> parse_bridge_message(std::string_view text, std::string_view run_key);

// The reply that the page's bridge decodes: {"ok":<bool>,"value":<JSON>}.
std::string encode_reply(const InvokeReply& reply);

}  // namespace ambrel::framework

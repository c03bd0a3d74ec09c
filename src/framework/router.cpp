/*
 * Turns one page call into one reply. A name starting with "plugin:" must first resolve to a
 * non-empty grant; those grant entries then travel in a PluginCallContext to the command found
 * under the module's name, where gather_scopes can read them to collect the scopes that apply.
 * Other names reach the program's handler, which may decline by returning nothing. The handler and
 * plugins are set at construction and route() changes neither; event listeners live in the
 * registry passed in.
 */
#include "framework/router.hpp"

namespace ambrel::framework {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Both results are views into `name`, so its text must outlive them. The caller has already
// checked the seven-character prefix. "plugin:event|listen" gives "event" and "listen"; without a
// bar the command is empty, and a second bar stays in the command.
std::pair<std::string_view, std::string_view> split_plugin_name(std::string_view name) {
    // "plugin:<module>|<command>"
    std::string_view rest = name.substr(7);
    const std::size_t bar = rest.find('|');
    if (bar == std::string_view::npos) return {rest, {}};
    return {rest.substr(0, bar), rest.substr(bar + 1)};
}

Result<ordered_json> plugin_listen(const Invocation& call, PluginCallContext& ctx) {
    auto event = read_text_arg(call, "listen", "event");
    if (!event) return std::move(event).take_error();
    if (!is_valid_event_name(*event)) {
        return fail("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
    }
    auto handler = read_u32_arg(call, "listen", "handler");
    if (!handler) return std::move(handler).take_error();
    // The registration is tied to the page load in ctx.generation, and what the registry returns
    // becomes the reply's value.
    return ordered_json(ctx.events.listen(ctx.generation, std::move(*event), *handler));
}

Result<ordered_json> plugin_unlisten(const Invocation& call, PluginCallContext& ctx) {
    auto event = read_text_arg(call, "unlisten", "event");
    if (!event) return std::move(event).take_error();
    auto id = read_u32_arg(call, "unlisten", "eventId");
    if (!id) return std::move(id).take_error();
    // The reply is null whatever the registry found under this event and id.
    ctx.events.unlisten(*event, *id);
    return ordered_json(nullptr);
}

}  // namespace

Plugin event_plugin() {
    Plugin plugin;
    plugin.name = "event";
    plugin.commands.emplace("listen", &plugin_listen);
    plugin.commands.emplace("unlisten", &plugin_unlisten);
    return plugin;
}

CallRouter::CallRouter(CommandHandler handler, std::vector<Plugin> plugins)
    : handler_(std::move(handler)), plugins_(std::move(plugins)) {}

InvokeReply CallRouter::route(AppHandle& app, const Invocation& call, EventRegistry& events,
                              const AccessAuthority& access, std::uint64_t generation,
                              const Caller& caller) const {
    if (call.command.starts_with("plugin:")) {
        auto granted = access.resolve(call.command, caller);
        if (granted.empty()) return InvokeReply{false, not_allowed_text(call.command)};
        const auto [module, command] = split_plugin_name(call.command);
        for (const Plugin& plugin : plugins_) {
            if (plugin.name != module) continue;
            const auto it = plugin.commands.find(command);
            // The first plugin with a matching name decides: a command it lacks ends the search,
            // even if a later plugin has the same name.
            if (it == plugin.commands.end()) break;
            // The grant is moved into the context, so `granted` must not be read after this line.
            PluginCallContext ctx{app, events, access, generation, std::move(granted)};
            auto result = it->second(call, ctx);
            if (!result) return InvokeReply{false, result.error()};
            return InvokeReply{true, std::move(*result)};
        }
        return InvokeReply{false, not_implemented_text(call.command)};
    }
    // With no app manifest, a call from the program's own page skips the grant lookup entirely.
    if (!caller.own_page || access.app_manifest_present()) {
        if (access.resolve(call.command, caller).empty()) return InvokeReply{false, not_allowed_text(call.command)};
    }
    if (handler_) {
        // An empty reply means the handler does not know the command, which falls through to the
        // not-found text.
        if (auto reply = handler_(app, call)) return std::move(*reply);
    }
    return InvokeReply{false, not_found_text(call.command)};
}

std::string not_implemented_text(std::string_view command_key) {
    return "Command " + std::string(command_key) + " is not implemented by this program";
}

ScopeGrant gather_scopes(const PluginCallContext& ctx, std::string_view module) {
    ScopeGrant all;
    const auto append = [&all](const ScopeGrant& scope) {
        all.allow.insert(all.allow.end(), scope.allow.begin(), scope.allow.end());
        all.deny.insert(all.deny.end(), scope.deny.begin(), scope.deny.end());
    };
    // Entries are appended in grant order and duplicates are kept; an entry without a scope of its
    // own adds nothing.
    for (const GrantedCommand* entry : ctx.granted) {
        if (!entry->scope_ref) continue;
        if (auto scope = ctx.access.command_scope(*entry->scope_ref)) append(*scope);
    }
    if (auto scope = ctx.access.global_scope(module)) append(*scope);
    return all;
}

}  // namespace ambrel::framework

#include "framework/router.hpp"

#include "common/json_record.hpp"

namespace ambrel::framework {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

Result<const json*> arg_value(const Invocation& call, std::string_view command, std::string_view key,
                              bool required) {
    if (std::holds_alternative<std::vector<std::uint8_t>>(call.body)) {
        return fail(invalid_args_text(command, key,
                                      "command " + std::string(command) + " expected a value for key " +
                                          std::string(key) + " but the IPC call used a bytes payload"));
    }
    const json& body = std::get<json>(call.body);
    if (body.is_object()) {
        const auto it = body.find(key);
        if (it != body.end()) return &*it;
    }
    if (required) {
        return fail(invalid_args_text(command, key,
                                      "command " + std::string(command) + " missing required key " +
                                          std::string(key)));
    }
    return static_cast<const json*>(nullptr);
}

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
    return ordered_json(ctx.events.listen(ctx.generation, std::move(*event), *handler));
}

Result<ordered_json> plugin_unlisten(const Invocation& call, PluginCallContext& ctx) {
    auto event = read_text_arg(call, "unlisten", "event");
    if (!event) return std::move(event).take_error();
    auto id = read_u32_arg(call, "unlisten", "eventId");
    if (!id) return std::move(id).take_error();
    ctx.events.unlisten(*event, *id);
    return ordered_json(nullptr);
}

}  // namespace

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(reason);
}

Result<std::string> read_text_arg(const Invocation& call, std::string_view command, std::string_view key) {
    auto value = arg_value(call, command, key, true);
    if (!value) return std::move(value).take_error();
    if (!(*value)->is_string()) {
        return fail(invalid_args_text(command, key,
                                      "invalid type: " + jr::describe_unexpected(**value) + ", expected a string"));
    }
    return (*value)->get<std::string>();
}

Result<std::optional<std::string>> read_optional_text_arg(const Invocation& call, std::string_view command,
                                                          std::string_view key) {
    auto value = arg_value(call, command, key, false);
    if (!value) return std::move(value).take_error();
    if (*value == nullptr || (*value)->is_null()) return std::optional<std::string>();
    if (!(*value)->is_string()) {
        return fail(invalid_args_text(command, key,
                                      "invalid type: " + jr::describe_unexpected(**value) + ", expected a string"));
    }
    return std::optional<std::string>((*value)->get<std::string>());
}

Result<std::uint64_t> read_u32_arg(const Invocation& call, std::string_view command, std::string_view key) {
    auto value = arg_value(call, command, key, true);
    if (!value) return std::move(value).take_error();
    const json& v = **value;
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
        const std::uint64_t n = v.get<std::uint64_t>();
        if (n <= 0xFFFFFFFFu) return n;
    }
    return fail(invalid_args_text(command, key, "invalid type: " + jr::describe_unexpected(v) + ", expected u32"));
}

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
                              const AccessAuthority& access, std::uint64_t generation) const {
    return route(app, call, events, access, generation, Caller{"main", "main", true, {}});
}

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
            if (it == plugin.commands.end()) break;
            PluginCallContext ctx{app, events, access, generation, std::move(granted)};
            auto result = it->second(call, ctx);
            if (!result) return InvokeReply{false, result.error()};
            return InvokeReply{true, std::move(*result)};
        }
        return InvokeReply{false, not_implemented_text(call.command)};
    }
    if (!caller.own_page || access.app_manifest_present()) {
        if (access.resolve(call.command, caller).empty()) return InvokeReply{false, not_allowed_text(call.command)};
    }
    if (handler_) {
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
    for (const GrantedCommand* entry : ctx.granted) {
        if (!entry->scope_ref) continue;
        if (auto scope = ctx.access.command_scope(*entry->scope_ref)) append(*scope);
    }
    if (auto scope = ctx.access.global_scope(module)) append(*scope);
    return all;
}

Result<Invocation> parse_bridge_message(std::string_view text, std::string_view run_key) {
    const json message = json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object()) return fail("the bridge message is not a JSON object");
    const auto key = message.find("key");
    if (key == message.end() || !key->is_string() || key->get_ref<const std::string&>() != run_key) {
        return fail("the bridge message does not carry this run's key");
    }
    const auto command = message.find("command");
    if (command == message.end() || !command->is_string()) return fail("the bridge message names no command");

    Invocation call;
    call.command = command->get<std::string>();
    if (const auto bytes = message.find("bytes"); bytes != message.end()) {
        if (!bytes->is_array()) return fail("the bridge message's bytes are not an array");
        std::vector<std::uint8_t> raw;
        raw.reserve(bytes->size());
        for (const json& b : *bytes) {
            if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) {
                return fail("the bridge message's bytes are not all in 0..255");
            }
            raw.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
        }
        call.body = std::move(raw);
    } else if (const auto args = message.find("args"); args != message.end()) {
        call.body = *args;
    }
    return call;
}

std::string encode_reply(const InvokeReply& reply) {
    ordered_json out;
    out["ok"] = reply.ok;
    out["value"] = reply.value;
    return out.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace ambrel::framework

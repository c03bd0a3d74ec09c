/*
 * Permission names from a grant rule are expanded here into tables of allowed and denied commands,
 * and callers are later checked against those tables. resolve_grant checks the rule's label
 * patterns, then walks its permissions through one Resolver, which follows groups down to single
 * rules and collects everything in one AccessGrant. AccessAuthority holds such a grant beside the
 * manifests and answers lookups from it without changing it. Both halves meet in the command key,
 * "plugin:<module>|<command>", so the key built while expanding must match the one asked for
 * later.
 */
#include "framework/access.hpp"

#include <fnmatch.h>

#include <set>

namespace ambrel::framework {

namespace {

constexpr std::string_view kCorePrefix = "core:";

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// "core:window:default" -> {"core:window", "default"}; no colon -> {"", text}.
std::pair<std::string_view, std::string_view> split_permission(std::string_view text) {
    // The last colon splits, because a manifest key may hold a colon itself. A text ending in a
    // colon gives an empty name.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return {{}, text};
    return {text.substr(0, colon), text.substr(colon + 1)};
}

// Walks permissions depth first and gathers their effect in grant_. After a failed visit the grant
// is partial and visiting_ still holds the ids on the path, so the resolver has to be dropped, as
// resolve_grant does.
class Resolver {
public:
    Resolver(const Manifests& manifests, GrantedCommand entry) : manifests_(manifests), entry_(std::move(entry)) {}

    Result<void> visit(std::string_view manifest_key, std::string_view identifier) {
        const auto manifest = manifests_.find(manifest_key);
        if (manifest == manifests_.end()) {
            return fail("unknown permission " + std::string(manifest_key) + ":" + std::string(identifier) +
                        ": no manifest " + std::string(manifest_key));
        }
        const std::string id = std::string(manifest_key) + ":" + std::string(identifier);
        // A permission reached by two paths is applied once; a second pass would append its scope
        // entries again.
        if (done_.contains(id)) return {};
        // visiting_ holds the ids on the current path only. If a:x lists a:y and a:y lists a:x,
        // the second arrival at a:x fails here instead of recursing without end.
        if (!visiting_.insert(id).second) return fail("permission group " + id + " contains itself");

        const ModuleManifest& m = manifest->second;
        const PermissionGroup* group = nullptr;
        // For a name used more than once in a manifest, the default group wins over a named group,
        // and a group wins over a rule.
        if (m.default_group && m.default_group->identifier == identifier) {
            group = &*m.default_group;
        } else if (const auto it = m.groups.find(identifier); it != m.groups.end()) {
            group = &it->second;
        }
        if (group != nullptr) {
            for (const std::string& member : group->members) {
                // A member without a manifest key belongs to the manifest of its group:
                // "allow-close" inside "core:window" is visited as "core:window:allow-close".
                const auto [key, name] = split_permission(member);
                auto visited = visit(key.empty() ? manifest_key : key, name);
                if (!visited) return visited;
            }
        } else if (const auto rule = m.rules.find(identifier); rule != m.rules.end()) {
            apply(module_name_of(manifest_key), rule->second);
        } else {
            return fail("unknown permission " + id);
        }
        visiting_.erase(id);
        done_.insert(id);
        return {};
    }

    AccessGrant take() && { return std::move(grant_); }

private:
    // A scope that comes with commands gets its own number and is tied to those commands through
    // scope_ref. A scope without commands goes into the module's global scope, where the entries
    // of several rules add up.
    void apply(const std::string& module, const PermissionRule& rule) {
        const bool has_scope = rule.scope_allow.has_value() || rule.scope_deny.has_value();
        const bool has_commands = !rule.allowed_commands.empty() || !rule.denied_commands.empty();
        GrantedCommand entry = entry_;
        if (has_scope) {
            ScopeGrant* scope = nullptr;
            if (has_commands) {
                entry.scope_ref = next_scope_;
                scope = &grant_.command_scopes[next_scope_++];
            } else {
                scope = &grant_.global_scopes[module];
            }
            if (rule.scope_allow) scope->allow.insert(scope->allow.end(), rule.scope_allow->begin(), rule.scope_allow->end());
            if (rule.scope_deny) scope->deny.insert(scope->deny.end(), rule.scope_deny->begin(), rule.scope_deny->end());
        }
        add(grant_.allowed, module, rule.allowed_commands, entry);
        add(grant_.denied, module, rule.denied_commands, entry);
    }

    // A command reached through several rules is listed once, unless a later
    // rule brings a scope of its own.
    static void add(GrantTable& table, const std::string& module, const std::vector<std::string>& commands,
                    const GrantedCommand& entry) {
        for (const std::string& command : commands) {
            auto& entries = table["plugin:" + module + "|" + command];
            if (entries.empty() || entry.scope_ref) entries.push_back(entry);
        }
    }

    // Held by reference, so the manifests must outlive the resolver.
    const Manifests& manifests_;
    // The template with the rule's patterns and context; apply copies it for each permission rule,
    // so a scope_ref set for one never leaks into the next.
    GrantedCommand entry_;
    AccessGrant grant_;
    std::set<std::string, std::less<>> visiting_, done_;
    std::uint64_t next_scope_ = 0;
};

Result<std::vector<LabelPattern>> compile_all(const std::vector<std::string>& texts) {
    std::vector<LabelPattern> out;
    for (const std::string& text : texts) {
        auto pattern = LabelPattern::compile(text);
        if (!pattern) return std::move(pattern).take_error();
        out.push_back(std::move(*pattern));
    }
    return out;
}

// An empty pattern list matches no label.
bool any_matches(const std::vector<LabelPattern>& patterns, std::string_view label) {
    for (const LabelPattern& p : patterns) {
        if (p.matches(label)) return true;
    }
    return false;
}

}  // namespace

// Only checks the text and keeps it as it is; matching reads it again through fnmatch. A NUL is
// refused because fnmatch takes C strings and would see just the part before it.
Result<LabelPattern> LabelPattern::compile(std::string_view text) {
    if (has_nul(text)) return fail("invalid label pattern: it holds a NUL byte");
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '[') continue;
        // In "[]a]" the search for the closing bracket starts at index 2 and finds index 3, while
        // "[]" and "[!]" have none left and fail.
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '!' || text[j] == '^')) ++j;
        if (j < text.size() && text[j] == ']') ++j;  // a leading "]" is a member of the class
        const std::size_t close = text.find(']', j);
        if (close == std::string_view::npos) {
            return fail("invalid label pattern \"" + std::string(text) + "\": unclosed \"[\"");
        }
        i = close;
    }
    return LabelPattern(std::string(text));
}

bool LabelPattern::matches(std::string_view label) const {
    // Cut at its NUL, a label such as "main\0x" would otherwise pass for "main".
    if (has_nul(label)) return false;
    // FNM_NOESCAPE: a backslash is an ordinary character of a label.
    return fnmatch(text_.c_str(), std::string(label).c_str(), FNM_NOESCAPE) == 0;
}

std::string module_name_of(std::string_view manifest_key) {
    if (manifest_key.starts_with(kCorePrefix)) manifest_key.remove_prefix(kCorePrefix.size());
    return std::string(manifest_key);
}

Result<AccessGrant> resolve_grant(const Manifests& manifests, const GrantRule& rule) {
    GrantedCommand entry;
    auto windows = compile_all(rule.windows);
    if (!windows) return std::move(windows).take_error();
    auto webviews = compile_all(rule.webviews);
    if (!webviews) return std::move(webviews).take_error();
    entry.windows = std::move(*windows);
    entry.webviews = std::move(*webviews);
    entry.context = rule.context;

    Resolver resolver(manifests, std::move(entry));
    for (const std::string& permission : rule.permissions) {
        const auto [key, identifier] = split_permission(permission);
        // Unlike a group's member, a permission listed in the grant rule has no surrounding
        // manifest to fall back on.
        if (key.empty()) return fail("unknown permission " + permission + ": it names no manifest");
        auto visited = resolver.visit(key, identifier);
        if (!visited) return std::move(visited).take_error();
    }
    return std::move(resolver).take();
}

AccessAuthority::AccessAuthority(Manifests manifests, AccessGrant grant)
    : manifests_(std::move(manifests)), grant_(std::move(grant)) {}

// The returned pointers lead into grant_, so they must not outlive this object. An empty result
// means the command is refused.
std::vector<const GrantedCommand*> AccessAuthority::resolve(std::string_view command_key,
                                                            const Caller& caller) const {
    std::vector<const GrantedCommand*> applying;
    // A denial goes by key alone: the windows, context and scope of the denied entry are not
    // looked at, and no allowed entry can outweigh it.
    if (grant_.denied.contains(command_key)) return applying;
    const auto it = grant_.allowed.find(command_key);
    if (it == grant_.allowed.end()) return applying;
    for (const GrantedCommand& entry : it->second) {
        // A local entry applies to the program's own page only, and any other entry never does,
        // even if its URL pattern would match that page.
        const bool context_matches =
            entry.context.kind == CallerContext::Kind::Local
                ? caller.own_page
                : !caller.own_page && url_pattern_matches(entry.context.url_pattern, caller.page_url);
        if (!context_matches) continue;
        // One matching label is enough, the webview's or the window's.
        if (any_matches(entry.webviews, caller.webview_label) || any_matches(entry.windows, caller.window_label)) {
            applying.push_back(&entry);
        }
    }
    return applying;
}

std::optional<ScopeGrant> AccessAuthority::global_scope(std::string_view module) const {
    const auto it = grant_.global_scopes.find(module);
    if (it == grant_.global_scopes.end()) return std::nullopt;
    return it->second;
}

std::optional<ScopeGrant> AccessAuthority::command_scope(std::uint64_t scope_ref) const {
    const auto it = grant_.command_scopes.find(scope_ref);
    if (it == grant_.command_scopes.end()) return std::nullopt;
    return it->second;
}

// Asks on behalf of the program's own page with the label "main" for both window and webview, so a
// command granted only to other labels or to remote pages yields false.
bool AccessAuthority::allows(std::string_view command_key) const {
    return !resolve(command_key, Caller{"main", "main", true, {}}).empty();
}

// The whole URL has to match, not just a part: "a?b*" matches "a?b/c" but neither "axb/c" nor
// "xa?b".
bool url_pattern_matches(std::string_view pattern, std::string_view url) {
    if (has_nul(pattern) || has_nul(url)) return false;
    // fnmatch with "?", "[" and "\\" escaped leaves "*" the only wildcard; without
    // FNM_PATHNAME and FNM_PERIOD it also matches "/" and a leading ".".
    std::string escaped;
    escaped.reserve(pattern.size() + 8);
    for (const char c : pattern) {
        if (c == '?' || c == '[' || c == '\\') escaped.push_back('\\');
        escaped.push_back(c);
    }
    return fnmatch(escaped.c_str(), std::string(url).c_str(), 0) == 0;
}

std::string not_allowed_text(std::string_view command_key) {
    return "Command " + std::string(command_key) + " not allowed by ACL";
}

}  // namespace ambrel::framework

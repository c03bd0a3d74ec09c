// Access control over the framework's built-in module commands ("plugin:" +
// module + "|" + command). A page's call of a module command is carried out
// only when the grant lists the command for the calling window or webview and
// the kind of page that calls. The program's own commands are not in the grant:
// from the program's own page they pass without a decision.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "framework/permissions.hpp"

namespace ambrel::framework {

// A shell-style wildcard pattern for window and webview labels: "*" any run of
// characters, "?" any one character, "[...]" one character of a class; every
// other character is literal and the whole label must match, case-sensitive.
class LabelPattern {
public:
    // Fails for a pattern with an unclosed "[" or a NUL byte.
    static Result<LabelPattern> compile(std::string_view text);
    bool matches(std::string_view label) const;
    const std::string& text() const { return text_; }

private:
    explicit LabelPattern(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// Which page a grant entry is for: the program's own page (served from the
// embedded assets), or a remote page whose address matches `url_pattern`.
struct CallerContext {
    enum class Kind { Local, Remote };
    Kind kind = Kind::Local;
    std::string url_pattern;  // Remote only; "*" matches any run of characters

    static CallerContext local() { return {}; }
    static CallerContext remote(std::string pattern) { return {Kind::Remote, std::move(pattern)}; }
};

struct GrantedCommand {
    std::optional<std::uint64_t> scope_ref;  // a key of AccessGrant::command_scopes
    std::vector<LabelPattern> windows;
    std::vector<LabelPattern> webviews;
    CallerContext context;
};

// Scope entries (JSON values) a module or a command admits and refuses.
struct ScopeGrant {
    std::vector<nlohmann::json> allow;
    std::vector<nlohmann::json> deny;
};

using GrantTable = std::map<std::string, std::vector<GrantedCommand>, std::less<>>;

struct AccessGrant {
    GrantTable allowed;  // command key -> entries (never an empty list)
    GrantTable denied;
    std::map<std::uint64_t, ScopeGrant> command_scopes;
    std::map<std::string, ScopeGrant, std::less<>> global_scopes;  // module name -> scope
    bool app_manifest_present = false;  // the program's own commands fall under the grant too
};

// A grant rule: the permissions (a manifest key, a colon and a group or rule
// identifier, e.g. "core:default") given to pages of one kind in some windows.
struct GrantRule {
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    CallerContext context;
    std::vector<std::string> permissions;
};

// Resolves a rule against the manifests: every command that a reached rule
// allows (denies) becomes one entry of `allowed` (`denied`) under
// "plugin:<module>|<command>", the module being the manifest key without a
// leading "core:". A reached rule without commands gives its scope values to
// its module's global scope; one with commands and scope values gets a command
// scope of its own. Fails for an unknown manifest, group or rule, a group that
// contains itself, or a label pattern that does not compile.
Result<AccessGrant> resolve_grant(const Manifests& manifests, const GrantRule& rule);

// The module name used in command keys and global scopes: "core:event" gives
// "event", "opener" stays "opener".
std::string module_name_of(std::string_view manifest_key);

// Who sends a call.
struct Caller {
    std::string window_label;
    std::string webview_label;
    bool own_page = true;  // the program's own page
    std::string page_url;  // the calling page's address
};

class AccessAuthority {
public:
    AccessAuthority(Manifests manifests, AccessGrant grant);
    explicit AccessAuthority(AccessGrant grant) : AccessAuthority(Manifests{}, std::move(grant)) {}

    // The entries of `allowed` that apply to the caller; none when the key is
    // denied, absent, or no entry applies.
    std::vector<const GrantedCommand*> resolve(std::string_view command_key, const Caller& caller) const;
    std::optional<ScopeGrant> global_scope(std::string_view module) const;
    std::optional<ScopeGrant> command_scope(std::uint64_t scope_ref) const;
    bool app_manifest_present() const { return grant_.app_manifest_present; }

    // A module command from the main window's own page; for checks outside a call.
    bool allows(std::string_view command_key) const;

    const Manifests& manifests() const { return manifests_; }
    const AccessGrant& grant() const { return grant_; }

private:
    Manifests manifests_;
    AccessGrant grant_;
};

// URL-scope matching: "*" matches any run of characters ("/" and ":" and the
// empty run included); every other character compares exactly.
bool url_pattern_matches(std::string_view pattern, std::string_view url);

// "Command <key> not allowed by ACL"
std::string not_allowed_text(std::string_view command_key);

}  // namespace ambrel::framework

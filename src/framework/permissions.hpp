// Permission manifests of the framework's built-in modules: for each module the
// named rules that allow or deny its commands, and its default group of rules.
// The data is constant; builtin_manifests() builds the map once per context.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace ambrel::framework {

// A named set of permission identifiers. A member is a rule or group of the
// same manifest ("allow-join"), or another manifest's group or rule written as
// that manifest's key, a colon and the identifier ("core:path:default").
struct PermissionGroup {
    std::string identifier;
    std::string description;
    std::vector<std::string> members;  // stored order
};

// One named permission of a module. Command names keep their underscores
// ("set_title"); identifiers use hyphens ("allow-set-title").
struct PermissionRule {
    std::string identifier;
    std::optional<std::string> description;
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
    std::optional<std::vector<nlohmann::json>> scope_allow;
    std::optional<std::vector<nlohmann::json>> scope_deny;
    std::optional<std::vector<std::string>> platforms;
    std::optional<std::uint64_t> version;
};

// Keys are compared byte by byte (std::string's order), so "allow-remove"
// sorts directly before "allow-remove-at" and every "allow-" before "deny-".
struct ModuleManifest {
    std::optional<PermissionGroup> default_group;
    std::map<std::string, PermissionRule, std::less<>> rules;
    std::map<std::string, PermissionGroup, std::less<>> groups;
    std::optional<nlohmann::json> global_scope_schema;
};

// Module key ("core", "core:app", ..., "opener") to its manifest.
using Manifests = std::map<std::string, ModuleManifest, std::less<>>;

// The eleven manifests of the built-in modules.
Manifests builtin_manifests();

// The app module's query of this framework's version.
inline constexpr const char* kFrameworkVersionCommand = "toolkit_version";

// "allow-" / "deny-" followed by the command with "-" for "_".
std::string allow_identifier(std::string_view command);
std::string deny_identifier(std::string_view command);

}  // namespace ambrel::framework

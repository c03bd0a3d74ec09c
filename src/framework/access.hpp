// Access control over the framework's built-in module commands ("plugin:" +
// module + "|" + command). The program's own commands are never subject to it.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ambrel::framework {

// The resolved grant of one window: the module commands it may call and the URL
// scope of the opener (glob patterns, "*" matching any run of characters).
struct AccessGrant {
    std::string window_label;
    std::vector<std::string> commands;          // e.g. "plugin:event|listen"
    std::vector<std::string> opener_url_scope;  // e.g. "https://*"
};

class AccessAuthority {
public:
    explicit AccessAuthority(AccessGrant grant);

    bool allows(std::string_view command_key) const;
    bool url_in_opener_scope(std::string_view url) const;
    const AccessGrant& grant() const { return grant_; }

private:
    AccessGrant grant_;
    std::set<std::string, std::less<>> commands_;
};

// "Command <key> not allowed by ACL"
std::string not_allowed_text(std::string_view command_key);

}  // namespace ambrel::framework

#include "framework/access.hpp"

#include <fnmatch.h>

namespace ambrel::framework {

AccessAuthority::AccessAuthority(AccessGrant grant)
    : grant_(std::move(grant)), commands_(grant_.commands.begin(), grant_.commands.end()) {}

bool AccessAuthority::allows(std::string_view command_key) const {
    return commands_.find(command_key) != commands_.end();
}

bool AccessAuthority::url_in_opener_scope(std::string_view url) const {
    // A URL with a NUL byte cannot be handed to the system anyway.
    if (url.find('\0') != std::string_view::npos) return false;
    const std::string text(url);
    for (const std::string& pattern : grant_.opener_url_scope) {
        // Without FNM_PATHNAME, "*" also matches "/", as URL scopes need.
        if (fnmatch(pattern.c_str(), text.c_str(), 0) == 0) return true;
    }
    return false;
}

std::string not_allowed_text(std::string_view command_key) {
    return "Command " + std::string(command_key) + " not allowed by ACL";
}

}  // namespace ambrel::framework

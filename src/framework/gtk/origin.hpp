// The program's own origin for the embedded front end, and which navigations
// the main frame may make.
#pragma once

#include <string_view>

namespace ambrel::framework {

inline constexpr const char* kOwnScheme = "ambrel";
inline constexpr std::string_view kOwnOrigin = "ambrel://localhost";
inline constexpr const char* kOwnOriginPattern = "ambrel://localhost/*";

// True for URLs under ambrel://localhost (with a path, query or fragment).
inline bool is_own_origin(std::string_view uri) {
    if (!uri.starts_with(kOwnOrigin)) return false;
    const std::string_view rest = uri.substr(kOwnOrigin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// Our own pages, plus the empty document a frame starts with. A frame's
// srcdoc is never loaded: its text would run beside our page.
inline bool is_allowed_navigation(std::string_view uri) {
    return is_own_origin(uri) || uri == "about:blank";
}

}  // namespace ambrel::framework

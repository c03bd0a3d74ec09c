// The compiled-in application configuration: identity, the one window `main`,
// security and packaging settings, the package identity, the window icon and
// the page's access grant. Nothing here is read at run time.
#pragma once

#include <string_view>

#include "common/result.hpp"
#include "framework/context.hpp"

namespace ambrel::config {

inline constexpr std::string_view kWindowTitle = "Ambrel Codex（聚合安装）";
inline constexpr std::string_view kDevUrlText = "http://localhost:1420/";

// Builds the context around the embedded asset table. Fails only when one of
// the constant texts does not parse (the version or the development URL).
Result<framework::AppContext> build_app_context(framework::AssetTable assets);

// Semantic version 2.0: MAJOR.MINOR.PATCH[-PRE][+BUILD], no leading zeros in
// numeric parts.
Result<framework::SemVer> parse_semver(std::string_view text);

// An absolute URL with scheme and host, as GLib's URI parser reads it.
Result<framework::Url> parse_url(std::string_view text);

// What the page of window `main` may call of the built-in modules: the core
// set's and the URL opener's default groups, for the program's own page.
framework::GrantRule main_window_grant_rule();

// The grant rule resolved against the built-in manifests. The constant rule
// always resolves (the shell tests check it); were it ever not to, the grant
// would be empty and every module command refused.
framework::AccessGrant main_window_grant();

}  // namespace ambrel::config

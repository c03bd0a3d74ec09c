// The application context the framework runs with: configuration, package
// identity, window icon, access authority and the embedded assets. Built once
// by build_app_context (config/app_config.hpp) and owned by the framework after.
//
// Several settings describe other platforms or features this program does not
// use; they are kept so the record states the whole configuration, and are
// marked "inert here" where the GTK layer has nothing to apply them to.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "framework/access.hpp"
#include "framework/asset_table.hpp"

namespace ambrel::framework {

struct WindowSettings {
    std::string label;
    bool create = true;
    std::string url;  // start page, relative to the embedded front end
    std::string title;
    double width = 800;
    double height = 600;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool center = false;
    std::optional<double> x, y;
    std::optional<double> min_width, min_height, max_width, max_height;
    bool prevent_overflow = false;  // inert here
    bool fullscreen = false;
    bool maximized = false;
    bool visible = true;
    bool focus = true;
    bool focusable = true;
    bool decorations = true;
    bool transparent = false;
    bool shadow = true;  // inert here: the window manager draws shadows
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;  // inert here
    bool skip_taskbar = false;
    std::optional<std::string> theme;
    bool drag_drop_enabled = true;  // inert here: the page handles no dropped files
    bool zoom_hotkeys_enabled = false;
    std::optional<std::string> user_agent;
    std::optional<std::string> additional_browser_args;  // inert here
    std::optional<std::string> proxy_url;
    bool use_https_scheme = false;
    std::optional<bool> devtools;
    bool incognito = false;
    bool javascript_disabled = false;
    bool browser_extensions_enabled = false;  // inert here
    bool general_autofill_enabled = true;     // inert here
    std::optional<std::string> background_color;
    std::optional<std::string> background_throttling;
    std::string scroll_bar_style = "default";
    std::optional<std::string> window_classname;
    std::optional<std::string> data_directory;
    std::optional<std::string> data_store_identifier;
    std::optional<std::string> parent;
    std::string title_bar_style = "visible";
    // Settings of other desktop and mobile systems, inert here.
    bool hidden_title = false;
    bool accept_first_mouse = false;
    bool allow_link_preview = true;
    bool disable_input_accessory_view = false;
};

struct SecuritySettings {
    std::optional<std::string> csp;      // none: pages are served without a policy header
    std::optional<std::string> dev_csp;  // none
    std::map<std::string, std::string> headers;
    std::vector<std::string> capabilities;  // none named: every capability applies
    bool dangerous_disable_asset_csp_modification = false;
    bool asset_protocol_enabled = false;  // the local-file scheme is off
    std::vector<std::string> asset_protocol_scope;
    bool isolation_pattern = false;
    bool freeze_prototype = false;
};

struct Url {
    std::string scheme, host, path;
    int port = -1;
    std::string text;
};

struct BuildSettings {
    std::string frontend_dist;  // where the embedded assets came from at build time
    Url dev_url;                // parsed; never loaded by the built program
    bool remove_unused_commands = false;
};

struct PackagingSettings {
    bool active = true;
    std::string targets = "all";
    std::vector<std::string> icons;
    bool create_updater_artifacts = false;
    bool use_local_tools_dir = false;
};

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre, build;
    bool operator==(const SemVer&) const = default;
};

struct PackageIdentity {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct AppConfiguration {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::optional<std::string> main_binary_name;
    std::vector<WindowSettings> windows;
    SecuritySettings security;
    bool tray_icon = false;
    bool with_global_api_object = false;
    bool macos_private_api = false;
    bool gtk_application_id = false;
    BuildSettings build;
    PackagingSettings packaging;
    std::map<std::string, std::string> plugin_settings;
};

struct WindowIcon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::span<const std::uint8_t> rgba;  // top-down rows, 4 bytes a pixel, in constant data
};

struct AppContext {
    AppConfiguration configuration;
    PackageIdentity package_identity;
    std::optional<std::vector<std::uint8_t>> app_icon;
    std::optional<WindowIcon> window_icon;
    AccessAuthority access_authority;
    EmbeddedAssets assets;
    std::optional<std::vector<std::string>> page_scripts;
};

}  // namespace ambrel::framework

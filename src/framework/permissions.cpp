/*
 * Builds the table of permissions for the built-in modules, keyed by module name. Static lists
 * give each module's commands and the members of its default group; from the commands, one allow
 * rule and one deny rule each are derived by name. Default groups refer to those rules by
 * identifier, so the hand-written lists and the derived names have to agree. Two modules depart
 * from the pattern: "core" has a group but no rules of its own, and "opener" gains a rule that
 * carries URLs instead of a command.
 */
#include "framework/permissions.hpp"

#include <span>
#include <string_view>

namespace ambrel::framework {

namespace {

// Each module's commands in byte order of their names, and the members of its
// default group in their stored order (which is not key order).

// core:app: commands, then the default group
constexpr std::string_view kAppCommands[] = {
    "app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers",
    "identifier", "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme",
    "set_dock_visibility", "supports_multiple_windows", "toolkit_version", "version",
};
// Members are rule identifiers, not command names: hyphens replace underscores and "allow-" comes
// first. Seven of the fifteen commands are left out, among them app_hide, set_app_theme and
// remove_data_store, so each of those needs a grant of its own.
constexpr std::string_view kAppDefault[] = {
    "allow-version", "allow-name", "allow-toolkit-version", "allow-identifier", "allow-bundle-type",
    "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows",
};
// core:event: commands, then the default group
constexpr std::string_view kEventCommands[] = {
    "emit", "emit_to", "listen", "unlisten",
};
// The group admits all four commands. A command added to the list above gets its rules
// automatically but joins the default only when it is also named here.
constexpr std::string_view kEventDefault[] = {
    "allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to",
};
// core:image: commands, then the default group
constexpr std::string_view kImageCommands[] = {
    "from_bytes", "from_path", "new", "rgba", "size",
};
// Covers the module's whole command list.
constexpr std::string_view kImageDefault[] = {
    "allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size",
};
// core:menu: commands, then the default group
constexpr std::string_view kMenuCommands[] = {
    "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
    "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
    "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
    "set_text", "text",
};
// All 22 menu commands are here, those that change a menu as well as those that read one.
constexpr std::string_view kMenuDefault[] = {
    "allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove", "allow-remove-at",
    "allow-items", "allow-get", "allow-popup", "allow-create-default", "allow-set-as-app-menu",
    "allow-set-as-window-menu", "allow-text", "allow-set-text", "allow-is-enabled", "allow-set-enabled",
    "allow-set-accelerator", "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp",
    "allow-is-checked", "allow-set-checked", "allow-set-icon",
};
// core:path: commands, then the default group
constexpr std::string_view kPathCommands[] = {
    "basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory",
};
// Covers the module's whole command list.
constexpr std::string_view kPathDefault[] = {
    "allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname",
    "allow-extname", "allow-basename", "allow-is-absolute",
};
// core:resources: commands, then the default group
constexpr std::string_view kResourcesCommands[] = {
    "close",
};
constexpr std::string_view kResourcesDefault[] = {
    "allow-close",
};
// core:tray: commands, then the default group
constexpr std::string_view kTrayCommands[] = {
    "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
    "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible",
};
// All twelve tray commands are in the default, including the ones that create and remove icons.
constexpr std::string_view kTrayDefault[] = {
    "allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
    "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
    "allow-set-icon-as-template", "allow-set-icon-with-as-template", "allow-set-show-menu-on-left-click",
};
// core:webview: commands, then the default group
constexpr std::string_view kWebviewCommands[] = {
    "clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
    "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
    "set_webview_background_color", "set_webview_focus", "set_webview_position", "set_webview_size",
    "set_webview_zoom", "webview_close", "webview_hide", "webview_position", "webview_show", "webview_size",
};
// Just four of the eighteen commands. Creating, closing, moving or resizing a webview and clearing
// its browsing data stay outside the default.
constexpr std::string_view kWebviewDefault[] = {
    "allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
    "allow-internal-toggle-devtools",
};
// core:window: commands, then the default group
constexpr std::string_view kWindowCommands[] = {
    "activity_name", "available_monitors", "center", "close", "create", "current_monitor", "cursor_position",
    "destroy", "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
    "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
    "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible",
    "maximize", "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
    "request_user_attention", "scale_factor", "scene_identifier", "set_always_on_bottom", "set_always_on_top",
    "set_background_color", "set_badge_count", "set_badge_label", "set_closable", "set_content_protected",
    "set_cursor_grab", "set_cursor_icon", "set_cursor_position", "set_cursor_visible", "set_decorations",
    "set_effects", "set_enabled", "set_focus", "set_focusable", "set_fullscreen", "set_icon",
    "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size", "set_minimizable",
    "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow",
    "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
    "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging",
    "theme", "title", "toggle_maximize", "unmaximize", "unminimize",
};
// These members read state, except for allow-internal-toggle-maximize, which acts on the window.
// Commands such as close, set_title, start_dragging and even plain maximize need a separate grant.
constexpr std::string_view kWindowDefault[] = {
    "allow-get-all-windows", "allow-scale-factor", "allow-inner-position", "allow-outer-position",
    "allow-inner-size", "allow-outer-size", "allow-is-fullscreen", "allow-is-minimized", "allow-is-maximized",
    "allow-is-focused", "allow-is-decorated", "allow-is-resizable", "allow-is-maximizable",
    "allow-is-minimizable", "allow-is-closable", "allow-is-visible", "allow-is-enabled", "allow-title",
    "allow-current-monitor", "allow-primary-monitor", "allow-monitor-from-point", "allow-available-monitors",
    "allow-cursor-position", "allow-theme", "allow-is-always-on-top", "allow-activity-name",
    "allow-scene-identifier", "allow-internal-toggle-maximize",
};
// opener: commands, then the default group
constexpr std::string_view kOpenerCommands[] = {
    "open_path", "open_url", "reveal_item_in_dir",
};
// open_path is the one command left out. The last member matches no command; builtin_manifests()
// adds its rule by hand, and the identifier there must stay the same as here.
constexpr std::string_view kOpenerDefault[] = {
    "allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls",
};
// The members here are other modules' default groups, written as the module name plus ":default",
// rather than rules. The nine entries correspond to the nine "core:" manifests built below; a new
// core module has to be listed here too if "core" is to include its defaults.
constexpr std::string_view kCoreDefault[] = {
    "core:path:default", "core:event:default", "core:window:default", "core:webview:default",
    "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
    "core:tray:default",
};


// The same four schemes that the opener's link script forwards. A URL with another scheme, such as
// file:, matches none of these patterns.
constexpr std::string_view kOpenerDefaultUrls[] = {"mailto:*", "tel:*", "http://*", "https://*"};

// Copies the members in the order given, so the stored order of the lists above survives into the
// group.
PermissionGroup default_group(std::span<const std::string_view> members) {
    PermissionGroup group;
    group.identifier = "default";
    group.members.assign(members.begin(), members.end());
    return group;
}

// Changes underscores and nothing else: "set_icon_as_template" becomes "set-icon-as-template".
std::string hyphenated(std::string_view command) {
    std::string out(command);
    for (char& c : out) {
        if (c == '_') c = '-';
    }
    return out;
}

// The default group first, then one allow and one deny rule per command.
ModuleManifest module_manifest(std::span<const std::string_view> commands,
                               std::span<const std::string_view> default_members) {
    // For "emit_to" this yields "allow-emit-to" and "deny-emit-to". Only the identifiers are
    // hyphenated; the rules hold the command under its own name, "emit_to". The four event
    // commands therefore give eight rules. Default members are not checked against the rules, so a
    // misspelt one passes through here unnoticed.
    ModuleManifest manifest;
    manifest.default_group = default_group(default_members);
    for (const std::string_view command : commands) {
        PermissionRule allow;
        allow.identifier = allow_identifier(command);
        allow.allowed_commands.emplace_back(command);
        // A command listed twice would replace its earlier, equal rule and not raise an error.
        manifest.rules.insert_or_assign(allow.identifier, std::move(allow));
    }
    for (const std::string_view command : commands) {
        PermissionRule deny;
        deny.identifier = deny_identifier(command);
        deny.denied_commands.emplace_back(command);
        manifest.rules.insert_or_assign(deny.identifier, std::move(deny));
    }
    return manifest;
}

}  // namespace

// The default lists spell out by hand what this function produces, so a change to the prefix or
// the hyphenation means changing those lists as well.
std::string allow_identifier(std::string_view command) { return "allow-" + hyphenated(command); }
std::string deny_identifier(std::string_view command) { return "deny-" + hyphenated(command); }

// Builds a fresh table on each call and returns it by value, so a caller may alter its copy
// without affecting later calls.
Manifests builtin_manifests() {
    Manifests manifests;
    // Only the group is filled in; the rules stay empty because "core" has no commands itself.
    ModuleManifest core;
    core.default_group = default_group(kCoreDefault);
    manifests.insert_or_assign("core", std::move(core));
    manifests.insert_or_assign("core:app", module_manifest(kAppCommands, kAppDefault));
    manifests.insert_or_assign("core:event", module_manifest(kEventCommands, kEventDefault));
    manifests.insert_or_assign("core:image", module_manifest(kImageCommands, kImageDefault));
    manifests.insert_or_assign("core:menu", module_manifest(kMenuCommands, kMenuDefault));
    manifests.insert_or_assign("core:path", module_manifest(kPathCommands, kPathDefault));
    manifests.insert_or_assign("core:resources", module_manifest(kResourcesCommands, kResourcesDefault));
    manifests.insert_or_assign("core:tray", module_manifest(kTrayCommands, kTrayDefault));
    manifests.insert_or_assign("core:webview", module_manifest(kWebviewCommands, kWebviewDefault));
    manifests.insert_or_assign("core:window", module_manifest(kWindowCommands, kWindowDefault));

    // The opener's one rule without a command: the URLs its default group admits.
    ModuleManifest opener = module_manifest(kOpenerCommands, kOpenerDefault);
    // No command is put in this rule, so it contributes URLs only; the permission to call open_url
    // comes from the separate allow-open-url rule in the same group.
    PermissionRule urls;
    urls.identifier = "allow-default-urls";
    // The allow scope starts out absent. This creates an empty list, which must exist before the
    // loop can append to it.
    urls.scope_allow.emplace();
    for (const std::string_view pattern : kOpenerDefaultUrls) {
        // Each entry is an object with the single key "url", for example {"url": "mailto:*"}. The
        // opener ignores entries of any other shape, so an extra key here would stop the pattern
        // from matching.
        nlohmann::json entry = nlohmann::json::object();
        entry["url"] = std::string(pattern);
        urls.scope_allow->push_back(std::move(entry));
    }
    // Has to come before the manifest is moved into the table on the next line.
    opener.rules.insert_or_assign(urls.identifier, std::move(urls));
    manifests.insert_or_assign("opener", std::move(opener));
    return manifests;
}

}  // namespace ambrel::framework

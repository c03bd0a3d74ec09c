// Access control: the built-in modules' permission manifests, the grant of
// window "main" resolved from them, the access decisions and the opener's URL
// scope, through the router as the page's calls reach it.
#include <gtest/gtest.h>

#include <set>

#include "config/app_config.hpp"
#include "framework/access.hpp"
#include "framework/opener.hpp"
#include "framework/permissions.hpp"
#include "framework/router.hpp"
#include "lib/dispatcher.hpp"

namespace {

using namespace ambrel;
using namespace ambrel::framework;
using nlohmann::json;

// Every module command the page of window "main" may call, in key order.
const std::vector<std::string> kGrantedKeys = {
    "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name", "plugin:app|register_listener",
    "plugin:app|remove_listener", "plugin:app|supports_multiple_windows", "plugin:app|toolkit_version",
    "plugin:app|version", "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen",
    "plugin:event|unlisten", "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new",
    "plugin:image|rgba", "plugin:image|size", "plugin:menu|append", "plugin:menu|create_default",
    "plugin:menu|get", "plugin:menu|insert", "plugin:menu|is_checked", "plugin:menu|is_enabled",
    "plugin:menu|items", "plugin:menu|new", "plugin:menu|popup", "plugin:menu|prepend", "plugin:menu|remove",
    "plugin:menu|remove_at", "plugin:menu|set_accelerator", "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked", "plugin:menu|set_enabled",
    "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text", "plugin:opener|open_url",
    "plugin:opener|reveal_item_in_dir", "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname",
    "plugin:path|is_absolute", "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve",
    "plugin:path|resolve_directory", "plugin:resources|close", "plugin:tray|get_by_id", "plugin:tray|new",
    "plugin:tray|remove_by_id", "plugin:tray|set_icon", "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template", "plugin:tray|set_menu", "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path", "plugin:tray|set_title", "plugin:tray|set_tooltip",
    "plugin:tray|set_visible", "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position", "plugin:webview|webview_size", "plugin:window|activity_name",
    "plugin:window|available_monitors", "plugin:window|current_monitor", "plugin:window|cursor_position",
    "plugin:window|get_all_windows", "plugin:window|inner_position", "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top", "plugin:window|is_closable",
    "plugin:window|is_decorated", "plugin:window|is_enabled", "plugin:window|is_focused",
    "plugin:window|is_fullscreen", "plugin:window|is_maximizable", "plugin:window|is_maximized",
    "plugin:window|is_minimizable", "plugin:window|is_minimized", "plugin:window|is_resizable",
    "plugin:window|is_visible", "plugin:window|monitor_from_point", "plugin:window|outer_position",
    "plugin:window|outer_size", "plugin:window|primary_monitor", "plugin:window|scale_factor",
    "plugin:window|scene_identifier", "plugin:window|theme", "plugin:window|title",
};

// Turns a command name into the form used in rule identifiers, for example "set_icon" into
// "set-icon". It works on its own copy, so the caller keeps the command name.
std::string hyphenated(std::string text) {
    for (char& c : text) {
        if (c == '_') c = '-';
    }
    return text;
}

// Keeps the order in which the table is walked, so comparing the result with a list checks the
// order of the keys as well as their presence.
std::vector<std::string> keys_of(const GrantTable& table) {
    std::vector<std::string> keys;
    for (const auto& [key, entries] : table) keys.push_back(key);
    return keys;
}

// Builds the object {"url": pattern}, the form of a scope entry as the opener's rules carry it.
json url_entry(const char* pattern) { return json{{"url", pattern}}; }

TEST(Manifests, ModulesCountsAndDefaultGroups) {
    const Manifests manifests = builtin_manifests();
    std::vector<std::string> keys;
    for (const auto& [key, manifest] : manifests) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"core", "core:app", "core:event", "core:image", "core:menu",
                                              "core:path", "core:resources", "core:tray", "core:webview",
                                              "core:window", "opener"}));
    struct Case {
        const char* key;
        std::size_t rules, members;
        const char* first_member;
        const char* last_member;
    };
    // Apart from "core" and "opener", the rule count is twice the number of commands, one allow
    // and one deny each: 30 rules in core:app mean 15 commands, of which 8 are in the default
    // group. The opener has 3 commands, so 6 rules, plus allow-default-urls, which makes 7. "core"
    // has no rules of its own and only gathers the nine other groups.
    const Case cases[] = {
        {"core", 0, 9, "core:path:default", "core:tray:default"},
        {"core:app", 30, 8, "allow-version", "allow-supports-multiple-windows"},
        {"core:event", 8, 4, "allow-listen", "allow-emit-to"},
        {"core:image", 10, 5, "allow-new", "allow-size"},
        {"core:menu", 44, 22, "allow-new", "allow-set-icon"},
        {"core:path", 16, 8, "allow-resolve-directory", "allow-is-absolute"},
        {"core:resources", 2, 1, "allow-close", "allow-close"},
        {"core:tray", 24, 12, "allow-new", "allow-set-show-menu-on-left-click"},
        {"core:webview", 36, 4, "allow-get-all-webviews", "allow-internal-toggle-devtools"},
        {"core:window", 156, 28, "allow-get-all-windows", "allow-internal-toggle-maximize"},
        {"opener", 7, 3, "allow-open-url", "allow-default-urls"},
    };
    std::size_t core_set_rules = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const ModuleManifest& m = manifests.at(c.key);
        EXPECT_EQ(m.rules.size(), c.rules);
        // Both this and the size check below stop the test on failure, since the lines after them
        // dereference the group and take the first and last member.
        ASSERT_TRUE(m.default_group.has_value());
        EXPECT_EQ(m.default_group->identifier, "default");
        EXPECT_TRUE(m.default_group->description.empty());
        ASSERT_EQ(m.default_group->members.size(), c.members);
        EXPECT_EQ(m.default_group->members.front(), c.first_member);
        EXPECT_EQ(m.default_group->members.back(), c.last_member);
        EXPECT_TRUE(m.groups.empty());
        EXPECT_FALSE(m.global_scope_schema.has_value());
        // A default group only grants: a deny rule among its members would take a command away
        // from everyone who is given the group.
        for (const std::string& member : m.default_group->members) {
            EXPECT_FALSE(member.starts_with("deny-")) << member;
            // Every member names a rule of its manifest, or another manifest's group.
            if (member.find(':') == std::string::npos) {
                EXPECT_TRUE(m.rules.contains(member)) << member;
            } else {
                EXPECT_TRUE(member.ends_with(":default")) << member;
                // Cuts the 8 characters of ":default", so "core:path:default" must lead to an
                // existing manifest "core:path".
                EXPECT_TRUE(manifests.contains(member.substr(0, member.size() - 8))) << member;
            }
        }
        // Plain string comparison picks the range from core:app to core:resources and leaves out
        // tray, webview and window, which sort later. The sum is 30 + 8 + 10 + 44 + 16 + 2 = 110.
        if (std::string_view(c.key) != "core" && std::string_view(c.key).starts_with("core:") &&
            std::string_view(c.key) <= "core:resources") {
            core_set_rules += m.rules.size();
        }
    }
    EXPECT_EQ(core_set_rules, 110u);
    // The members keep the order they were listed in, which differs from the key order of the
    // manifests: core:path comes first and core:app only fifth.
    EXPECT_EQ(manifests.at("core").default_group->members,
              (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                        "core:webview:default", "core:app:default", "core:image:default",
                                        "core:resources:default", "core:menu:default", "core:tray:default"}));
    EXPECT_EQ(manifests.at("core:tray").default_group->members[1], "allow-get-by-id");
    EXPECT_EQ(manifests.at("opener").default_group->members,
              (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));
}

TEST(Manifests, EveryRuleFollowsTheNamingRule) {
    const Manifests manifests = builtin_manifests();
    for (const auto& [key, manifest] : manifests) {
        // Filled while walking the rules by identifier and compared after the walk, so a command
        // with only one of its two rules, or with halves in different order, shows up as a
        // difference.
        std::vector<std::string> allowed, denied;  // in walk order
        for (const auto& [id, rule] : manifest.rules) {
            SCOPED_TRACE(key + " " + id);
            EXPECT_EQ(rule.identifier, id);
            EXPECT_FALSE(rule.description.has_value());
            EXPECT_FALSE(rule.version.has_value());
            EXPECT_FALSE(rule.platforms.has_value());
            EXPECT_FALSE(rule.scope_deny.has_value());
            // The one rule that names no command. It carries only URL patterns and is skipped
            // afterwards, because the checks below demand exactly one command per rule.
            if (key == "opener" && id == "allow-default-urls") {
                EXPECT_TRUE(rule.allowed_commands.empty() && rule.denied_commands.empty());
                ASSERT_TRUE(rule.scope_allow.has_value());
                EXPECT_EQ(*rule.scope_allow, (std::vector<json>{url_entry("mailto:*"), url_entry("tel:*"),
                                                                url_entry("http://*"), url_entry("https://*")}));
                continue;
            }
            EXPECT_FALSE(rule.scope_allow.has_value());
            const bool allow = id.starts_with("allow-");
            ASSERT_TRUE(allow || id.starts_with("deny-"));
            // "allow-" sorts before "deny-", so once a deny rule has been seen no allow rule may
            // follow in the same manifest.
            EXPECT_FALSE(allow && !denied.empty()) << "an allow rule after a deny rule";
            // Picks the list that must hold the rule's single command; the opposite list must be
            // empty, so that a rule never allows and denies at once.
            const auto& commands = allow ? rule.allowed_commands : rule.denied_commands;
            const auto& other = allow ? rule.denied_commands : rule.allowed_commands;
            ASSERT_EQ(commands.size(), 1u);
            EXPECT_TRUE(other.empty());
            // The identifier has to be derivable from the command: set_title belongs to
            // "allow-set-title" and "deny-set-title".
            EXPECT_EQ(id, (allow ? "allow-" : "deny-") + hyphenated(commands[0]));
            (allow ? allowed : denied).push_back(commands[0]);
        }
        // One allow and one deny rule per command, each half in command-name order.
        EXPECT_EQ(allowed, denied) << key;
        // The walk follows identifiers with hyphens, the check looks at names with underscores.
        // Both characters sort below the lower-case letters, so for names made of those alone the
        // two orders agree.
        EXPECT_TRUE(std::is_sorted(allowed.begin(), allowed.end())) << key;
        // is_sorted accepts equal neighbours, so only the comparison with a set, which drops
        // duplicates, shows that no command occurs twice.
        EXPECT_EQ(std::set<std::string>(allowed.begin(), allowed.end()).size(), allowed.size()) << key;
    }
}

TEST(Manifests, LookupsByIdentifier) {
    const Manifests manifests = builtin_manifests();
    struct Case {
        const char* manifest;
        const char* id;
        const char* allows;  // nullptr: no command allowed
        const char* denies;
    };
    // Spot checks of identifier against command in both directions. The side given as nullptr must
    // be an empty list, so an allow rule that also denied something would fail.
    const Case found[] = {
        {"core:tray", "allow-set-icon-with-as-template", "set_icon_with_as_template", nullptr},
        {"core:webview", "deny-webview-close", nullptr, "webview_close"},
        {"core:window", "allow-set-title", "set_title", nullptr},
        {"core:window", "deny-set-title", nullptr, "set_title"},
        {"core:app", "allow-app-hide", "app_hide", nullptr},
        {"core:app", "allow-toolkit-version", kFrameworkVersionCommand, nullptr},
        {"core:menu", "allow-remove-at", "remove_at", nullptr},
        {"core:menu", "allow-set-as-windows-menu-for-nsapp", "set_as_windows_menu_for_nsapp", nullptr},
        {"opener", "allow-open-path", "open_path", nullptr},
    };
    for (const Case& c : found) {
        SCOPED_TRACE(c.id);
        const auto& rules = manifests.at(c.manifest).rules;
        const auto it = rules.find(c.id);
        ASSERT_NE(it, rules.end());
        EXPECT_EQ(it->second.allowed_commands,
                  c.allows ? std::vector<std::string>{c.allows} : std::vector<std::string>{});
        EXPECT_EQ(it->second.denied_commands,
                  c.denies ? std::vector<std::string>{c.denies} : std::vector<std::string>{});
    }
    // Lookups are exact: underscores in place of hyphens and a capital letter find nothing. Nor
    // does a manifest answer for another one: "allow-listen" belongs to core:event, not to "core".
    const std::pair<const char*, const char*> absent[] = {
        {"core:tray", "allow-get_by_id"}, {"core:window", "allow-set_title"}, {"core:window", "deny-set_title"},
        {"core:window", "allow-all"},     {"core:event", "Allow-listen"},     {"core", "allow-listen"},
    };
    for (const auto& [manifest, id] : absent) EXPECT_FALSE(manifests.at(manifest).rules.contains(id)) << id;

    // Neighbours in byte order of identifier.
    const auto next_of = [&](const char* manifest, const char* id) {
        const auto& rules = manifests.at(manifest).rules;
        return std::next(rules.find(id))->first;
    };
    // A name sorts directly before its own extensions, so "allow-remove" precedes
    // "allow-remove-at". In the pair below, the first difference is "-" against "s", and the
    // hyphen is the lower byte.
    EXPECT_EQ(next_of("core:menu", "allow-remove"), "allow-remove-at");
    EXPECT_EQ(next_of("core:menu", "allow-set-as-window-menu"), "allow-set-as-windows-menu-for-nsapp");
    std::vector<std::string> opener_rules;
    for (const auto& [id, rule] : manifests.at("opener").rules) opener_rules.push_back(id);
    EXPECT_EQ(opener_rules, (std::vector<std::string>{"allow-default-urls", "allow-open-path", "allow-open-url",
                                                      "allow-reveal-item-in-dir", "deny-open-path",
                                                      "deny-open-url", "deny-reveal-item-in-dir"}));
}

TEST(MainWindowGrant, TheResolvedTable) {
    const AccessGrant grant = config::main_window_grant();
    EXPECT_EQ(keys_of(grant.allowed), kGrantedKeys);
    // The nine core groups give 8 + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 28 = 92 commands and the opener
    // two more. Its third member, allow-default-urls, adds a scope but no key.
    ASSERT_EQ(grant.allowed.size(), 94u);
    for (const auto& [key, entries] : grant.allowed) {
        SCOPED_TRACE(key);
        // No command is reached through two permissions, so each key has a single entry, bound to
        // window "main" on the program's own page. No entry refers to a command scope, because
        // none of the rules behind them carries URL patterns.
        ASSERT_EQ(entries.size(), 1u);
        const GrantedCommand& entry = entries[0];
        EXPECT_FALSE(entry.scope_ref.has_value());
        ASSERT_EQ(entry.windows.size(), 1u);
        EXPECT_EQ(entry.windows[0].text(), "main");
        EXPECT_TRUE(entry.webviews.empty());
        EXPECT_EQ(entry.context.kind, CallerContext::Kind::Local);
    }
    EXPECT_EQ(std::next(grant.allowed.find("plugin:menu|remove"))->first, "plugin:menu|remove_at");
    EXPECT_TRUE(grant.denied.empty());
    EXPECT_TRUE(grant.command_scopes.empty());
    // Off means that the program's own commands are not measured against this grant;
    // WhoMayCallWhat shows both settings.
    EXPECT_FALSE(grant.app_manifest_present);
    // The patterns of a rule without commands become the scope of its whole module, filed under
    // the module's key.
    ASSERT_EQ(grant.global_scopes.size(), 1u);
    const ScopeGrant& opener = grant.global_scopes.at("opener");
    EXPECT_EQ(opener.allow, (std::vector<json>{url_entry("mailto:*"), url_entry("tel:*"), url_entry("http://*"),
                                               url_entry("https://*")}));
    EXPECT_TRUE(opener.deny.empty());

    // The context built at start-up holds the same grant and all eleven manifests.
    auto built = config::build_app_context(ASSET_TABLE);
    ASSERT_TRUE(built.ok()) << built.error();
    EXPECT_EQ(keys_of(built->access_authority.grant().allowed), kGrantedKeys);
    EXPECT_EQ(built->access_authority.manifests().size(), 11u);
}

TEST(MainWindowGrant, ResolvingSingleGroupsAndRules) {
    const Manifests manifests = builtin_manifests();
    // Resolves one permission for window "main". The lambda returns a value and therefore cannot
    // ASSERT; a failure is recorded and an empty grant returned, so the checks that follow fail
    // without reading a missing value.
    const auto resolve = [&](const char* permission) {
        GrantRule rule;
        rule.windows = {"main"};
        rule.permissions = {permission};
        auto grant = resolve_grant(manifests, rule);
        EXPECT_TRUE(grant.ok()) << permission << ": " << grant.error();
        return grant.ok() ? std::move(*grant) : AccessGrant{};
    };
    EXPECT_EQ(keys_of(resolve("core:webview:default").allowed),
              (std::vector<std::string>{"plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools",
                                        "plugin:webview|webview_position", "plugin:webview|webview_size"}));

    const AccessGrant window = resolve("core:window:default");
    EXPECT_EQ(window.allowed.size(), 28u);
    // The window's default group covers queries and internal_toggle_maximize. The similarly named
    // toggle_maximize and the setters below must stay out, so a match by part of a name would be
    // caught here.
    for (const char* command : {"internal_toggle_maximize", "cursor_position", "theme", "title", "is_enabled"}) {
        EXPECT_TRUE(window.allowed.contains("plugin:window|" + std::string(command))) << command;
    }
    for (const char* command : {"toggle_maximize", "set_cursor_position", "set_theme", "set_title", "close",
                                "create", "set_enabled"}) {
        EXPECT_FALSE(window.allowed.contains("plugin:window|" + std::string(command))) << command;
    }
    EXPECT_TRUE(window.global_scopes.empty() && window.command_scopes.empty());

    // A permission may also name a single rule, as module key, colon and identifier. This one
    // gives no command at all, only the four URL patterns.
    const AccessGrant urls = resolve("opener:allow-default-urls");
    EXPECT_TRUE(urls.allowed.empty() && urls.denied.empty());
    ASSERT_TRUE(urls.global_scopes.contains("opener"));
    EXPECT_EQ(urls.global_scopes.at("opener").allow.size(), 4u);
    EXPECT_TRUE(urls.global_scopes.at("opener").deny.empty());

    // A deny rule lands in `denied`; the key then loses although it is also allowed.
    GrantRule both;
    both.windows = {"main"};
    both.permissions = {"core:event:default", "core:event:deny-emit"};
    // The group allows emit and the second permission denies it, so the key is present in both
    // tables. Only the authority built from the grant settles the conflict: emit is refused, while
    // its neighbour emit_to is untouched.
    auto grant = resolve_grant(manifests, both);
    ASSERT_TRUE(grant.ok());
    EXPECT_EQ(keys_of(grant->denied), (std::vector<std::string>{"plugin:event|emit"}));
    const AccessAuthority authority(std::move(*grant));
    EXPECT_FALSE(authority.allows("plugin:event|emit"));
    EXPECT_TRUE(authority.allows("plugin:event|emit_to"));
}

TEST(MainWindowGrant, RulesThatDoNotResolve) {
    Manifests manifests = builtin_manifests();
    ModuleManifest looping;
    // Builds a cycle of two steps: the default group names "inner" within its own manifest, and
    // "inner" names "loop:default" again. Resolving has to report this instead of expanding the
    // groups without end.
    looping.default_group = PermissionGroup{"default", "", {"inner"}};
    looping.groups.emplace("inner", PermissionGroup{"inner", "", {"loop:default"}});
    manifests.emplace("loop", std::move(looping));
    struct Case {
        std::vector<std::string> windows;
        std::string permission;
        const char* error;
    };
    // The text before the last colon names the manifest and the rest a rule or group in it. An
    // unknown manifest, an unknown rule and a name without any manifest therefore give different
    // messages. The last case has a valid permission and fails on its window pattern.
    const Case cases[] = {
        {{"main"}, "core:nothing:default", "unknown permission core:nothing:default: no manifest core:nothing"},
        {{"main"}, "core:event:allow-listen-all", "unknown permission core:event:allow-listen-all"},
        {{"main"}, "core:event:allow_listen", "unknown permission core:event:allow_listen"},
        {{"main"}, "default", "unknown permission default: it names no manifest"},
        {{"main"}, "loop:default", "permission group loop:default contains itself"},
        {{"ma[in"}, "core:default", "invalid label pattern \"ma[in\": unclosed \"[\""},
    };
    for (const Case& c : cases) {
        GrantRule rule;
        rule.windows = c.windows;
        rule.permissions = {c.permission};
        auto grant = resolve_grant(manifests, rule);
        ASSERT_FALSE(grant.ok()) << c.permission;
        EXPECT_EQ(grant.error(), c.error);
    }
}

TEST(AccessDecisions, LabelPatterns) {
    struct Case {
        const char* pattern;
        const char* label;
        bool matches;
    };
    // The pattern must cover the whole label, with case and spaces counting. "*" also stands for
    // nothing, "?" for exactly one character, which is why "ma?n" refuses "man". Brackets form a
    // set and "[!" its opposite; the dot and the backslash stand for themselves.
    const Case cases[] = {
        {"main", "main", true},     {"main", "Main", false},    {"main", "main2", false},
        {"main", "xmain", false},   {"main", "", false},        {"main", "main ", false},
        {"m*", "main", true},       {"m*", "m", true},          {"*", "", true},
        {"ma?n", "main", true},     {"ma?n", "man", false},     {"[mw]ain", "wain", true},
        {"[!m]ain", "main", false}, {"a\\b", "a\\b", true},     {"a.b", "axb", false},
    };
    for (const Case& c : cases) {
        auto pattern = LabelPattern::compile(c.pattern);
        ASSERT_TRUE(pattern.ok()) << c.pattern;
        EXPECT_EQ(pattern->matches(c.label), c.matches) << c.pattern << " / " << c.label;
    }
    EXPECT_FALSE(LabelPattern::compile("main[").ok());
    // A "]" right after the opening bracket is a member of the set, so this set is closed by the
    // second one.
    EXPECT_TRUE(LabelPattern::compile("[]]x").ok());
    // The length 5 is given explicitly because a view made from the bare literal would end at the
    // NUL and hold just "ma". A pattern with a NUL inside is refused.
    EXPECT_FALSE(LabelPattern::compile(std::string_view("ma\0in", 5)).ok());
}

TEST(AccessDecisions, TheMainWindowsPage) {
    const AccessAuthority authority(config::main_window_grant());
    struct Case {
        const char* key;
        Caller caller;
        bool proceeds;
    };
    // The fields are window label, webview label, whether the page is the program's own, and its
    // URL. The refused callers further down each depart from this one.
    const Caller own{"main", "main", true, "ambrel://localhost/index.html"};
    // Keys are matched exactly. They use the short module name, so "plugin:core:event|listen"
    // finds nothing although the manifest is called core:event. The set_title and webview_close
    // commands have rules, but the default groups leave those out.
    const Case cases[] = {
        {"plugin:event|listen", own, true},
        {"plugin:event|unlisten", own, true},
        {"plugin:opener|open_url", own, true},
        {"plugin:app|bundle_type", own, true},
        {"plugin:window|title", own, true},
        {"plugin:window|set_title", own, false},
        {"plugin:opener|open_path", own, false},
        {"plugin:webview|create_webview", own, false},
        {"plugin:webview|webview_close", own, false},
        {"plugin:core:event|listen", own, false},
        {"plugin:Event|listen", own, false},
        {"plugin:event|Listen", own, false},
        {"plugin:event|listen ", own, false},
        {"get_install_status", own, false},  // the program's commands are not in the grant
        {"plugin:event|listen", {"Main", "Main", true, ""}, false},
        {"plugin:event|listen", {"main2", "main2", true, ""}, false},
        {"plugin:event|listen", {"other", "main", true, ""}, false},  // no webview pattern
        {"plugin:event|listen", {"main", "main", false, "https://example.com/"}, false},
    };
    for (const Case& c : cases) {
        // resolve gives the grant entries that cover this caller, and a call proceeds when there
        // is at least one.
        EXPECT_EQ(!authority.resolve(c.key, c.caller).empty(), c.proceeds)
            << c.key << " from " << c.caller.window_label << (c.caller.own_page ? " (own page)" : " (remote)");
    }
    // Module scopes are found under the opener's manifest key and no prefixed form of it. No
    // command scope exists in this grant, so even index 0 gives nothing.
    ASSERT_TRUE(authority.global_scope("opener").has_value());
    EXPECT_FALSE(authority.global_scope("core:opener").has_value());
    EXPECT_FALSE(authority.command_scope(0).has_value());
}

TEST(AccessDecisions, RemotePagesAndWebviewPatterns) {
    GrantRule rule;
    // This rule names webviews and no windows, so the window label "main" in the cases does not
    // help a caller; only the webview label and the page count.
    rule.webviews = {"preview-*"};
    rule.context = CallerContext::remote("https://docs.example.com/*");
    rule.permissions = {"core:event:allow-listen"};
    auto grant = resolve_grant(builtin_manifests(), rule);
    ASSERT_TRUE(grant.ok()) << grant.error();
    const AccessAuthority authority(std::move(*grant));
    struct Case {
        Caller caller;
        bool proceeds;
    };
    // The accepted caller satisfies all conditions at once: a label like preview-*, a page that is
    // not the program's own, and a URL under the granted address. Each later case breaks one of
    // them.
    const Case cases[] = {
        {{"main", "preview-1", false, "https://docs.example.com/a"}, true},
        {{"main", "preview-1", false, "https://evil.example.com/a"}, false},
        {{"main", "preview-1", true, "https://docs.example.com/a"}, false},  // Remote never covers our own page
        {{"main", "main", false, "https://docs.example.com/a"}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(!authority.resolve("plugin:event|listen", c.caller).empty(), c.proceeds)
            << c.caller.webview_label << " " << c.caller.page_url;
    }
}

TEST(UrlScope, TheOpenersPatterns) {
    const char* patterns[] = {"mailto:*", "tel:*", "http://*", "https://*"};
    struct Case {
        const char* url;
        int matching;  // index of the one matching pattern, -1 for none
    };
    const Case cases[] = {
        {"https://example.com/a?b=c#d", 3},
        {"https://", 3},
        {"http://example.com", 2},
        {"http://", 2},
        {"mailto:someone@example.com", 0},
        {"tel:+8610123", 1},
        {"file:///etc/passwd", -1},
        {"ftp://example.com", -1},
        {"javascript:alert(1)", -1},
        {"HTTPS://EXAMPLE.COM", -1},
        {"Mailto:a@b", -1},
        {" https://example.com", -1},
        {"https:/example.com", -1},
        {"", -1},
    };
    for (const Case& c : cases) {
        for (int i = 0; i < 4; ++i) {
            // All four patterns are tried on every URL, so an extra match fails as well as a
            // missing one. With -1 the right side is false for each index, so none may match.
            EXPECT_EQ(url_pattern_matches(patterns[i], c.url), i == c.matching) << c.url << " ~ " << patterns[i];
        }
    }
    // "*" is the only wildcard: "?", "[" and "\\" stand for themselves.
    const std::tuple<const char*, const char*, bool> literal[] = {
        {"https://a/?x", "https://a/?x", true}, {"https://a/?x", "https://a/bx", false},
        {"https://[a]/*", "https://[a]/z", true}, {"https://[a]/*", "https://a/z", false},
        {"a\\*", "a\\b", true},                 {"*.example.com", "x.y.example.com", true},
        {"*a*b", "aaab", true},                   {"*a*b", "aaba", false},
    };
    for (const auto& [pattern, url, matches] : literal) {
        EXPECT_EQ(url_pattern_matches(pattern, url), matches) << pattern << " ~ " << url;
    }
    // The 11 characters include the NUL and the "b" after it. The star would otherwise cover them,
    // so this shows that a URL with a NUL is refused outright.
    EXPECT_FALSE(url_pattern_matches("https://*", std::string_view("https://a\0b", 11)));
}

// Drops whatever is emitted: these tests judge calls by their replies, the registry and the
// recorded URLs.
class NullApp final : public AppHandle {
public:
    void emit(std::string_view, const nlohmann::ordered_json&) override {}
};

// Puts a router over a real grant, event registry and opener, and replaces only the final step of
// opening a URL. The opener's callback holds `this`, so a fixture must stay where it was built and
// not be copied.
struct RouterFixture {
    explicit RouterFixture(AccessGrant grant) : access(builtin_manifests(), std::move(grant)) {}
    RouterFixture() : RouterFixture(config::main_window_grant()) {}

    NullApp app;
    EventRegistry events;
    AccessAuthority access;
    std::vector<std::string> opened;
    // The callback notes the URL and reports success, so nothing is launched and `opened` lists
    // just the URLs that passed the scope check.
    CallRouter router{&handle_invoke, {event_plugin(), opener_plugin(true, [this](const std::string& url) {
                                           opened.push_back(url);
                                           return Result<void>{};
                                       })}};

    // Sends a call the way the page does, with the registry's current generation. Unless a test
    // passes another caller, the call comes from the program's own page in window "main".
    InvokeReply call(std::string command, json args = json::object(),
                     const Caller& caller = Caller{"main", "main", true, "ambrel://localhost/"}) {
        return router.route(app, Invocation{std::move(command), std::move(args)}, events, access,
                            events.generation(), caller);
    }
};

TEST(RouterAccess, GrantedCommandsWithoutAnImplementation) {
    RouterFixture f;
    // All of these are in the grant, so "not implemented" shows that the access decision let them
    // through. Some belong to modules this router has no handler for; emit and reveal_item_in_dir
    // belong to the two it does have.
    for (const char* key : {"plugin:event|emit", "plugin:event|emit_to", "plugin:app|version",
                            "plugin:app|toolkit_version", "plugin:window|title", "plugin:tray|new",
                            "plugin:opener|reveal_item_in_dir", "plugin:resources|close", "plugin:path|join"}) {
        const auto reply = f.call(key, {{"event", "x"}, {"path", "/tmp"}});
        EXPECT_FALSE(reply.ok) << key;
        EXPECT_EQ(reply.value, "Command " + std::string(key) + " is not implemented by this program");
    }
    // Not granted: refused before anything else is looked at.
    EXPECT_EQ(f.call("plugin:window|set_title").value, "Command plugin:window|set_title not allowed by ACL");
}

TEST(RouterAccess, WhoMayCallWhat) {
    const Caller remote{"main", "main", false, "https://example.com/"};
    const Caller other_window{"settings", "settings", true, "ambrel://localhost/"};
    RouterFixture f;
    const auto listen = json{{"event", "codex-download-progress"}, {"handler", 1}};
    EXPECT_TRUE(f.call("plugin:event|listen", listen).ok);
    // "greet" has no entry in the grant and still succeeds, because the grant does not cover the
    // program's commands here.
    EXPECT_TRUE(f.call("greet", {{"name", "Ann"}}).ok);  // the program's own command, no decision
    struct Case {
        const char* command;
        Caller caller;
    };
    const Case refused[] = {
        {"plugin:event|listen", remote},
        {"plugin:event|listen", other_window},
        {"greet", remote},  // another page may not call the program's commands
    };
    for (const Case& c : refused) {
        // The arguments contain what both commands take, so a refusal cannot be put down to a
        // missing one.
        const auto reply = f.call(c.command, {{"name", "Ann"}, {"event", "e"}, {"handler", 1}}, c.caller);
        EXPECT_FALSE(reply.ok) << c.command;
        EXPECT_EQ(reply.value, "Command " + std::string(c.command) + " not allowed by ACL");
    }
    // Only the refused calls used the event "e". An empty list shows that they were stopped before
    // the handler could register a listener.
    EXPECT_EQ(f.events.listeners_of("e").size(), 0u);

    // When the program's commands fall under the grant, the own page needs a grant for them too.
    AccessGrant covered = config::main_window_grant();
    // The same grant with this one switch set. "greet" now needs an entry and has none, so even
    // the main window's own page is refused, while the plugin command keeps its entry and works as
    // before.
    covered.app_manifest_present = true;
    RouterFixture g(std::move(covered));
    EXPECT_EQ(g.call("greet", {{"name", "Ann"}}).value, "Command greet not allowed by ACL");
    EXPECT_TRUE(g.call("plugin:event|listen", listen).ok);
}

TEST(RouterAccess, OpenerScopesFromTheGrant) {
    // A deny entry wins over the allow entries; a command scope reached through
    // a rule of the caller's grant entry adds to the module's scope.
    Manifests manifests = builtin_manifests();
    // This rule names a command and carries patterns, so its patterns become a command scope tied
    // to open_url and not a scope of the whole module.
    PermissionRule intranet;
    intranet.identifier = "allow-intranet";
    intranet.allowed_commands = {"open_url"};
    intranet.scope_allow = std::vector<json>{url_entry("smb://intranet/*")};
    intranet.scope_deny = std::vector<json>{url_entry("https://blocked.example/*")};
    manifests.at("opener").rules.emplace(intranet.identifier, intranet);
    // Starts from the main window's own rule, so the default patterns stay in force and the new
    // permission comes on top.
    GrantRule rule = config::main_window_grant_rule();
    rule.permissions.push_back("opener:allow-intranet");
    auto grant = resolve_grant(manifests, rule);
    ASSERT_TRUE(grant.ok()) << grant.error();
    // open_url is now reached twice, through the opener's default group and through the added
    // rule, and each path leaves its own entry. Only the added one brings a command scope, hence
    // the single scope below.
    ASSERT_EQ(grant->allowed.at("plugin:opener|open_url").size(), 2u);
    EXPECT_EQ(grant->command_scopes.size(), 1u);

    RouterFixture f(std::move(*grant));
    struct Case {
        json args;
        const char* rejection;  // nullptr: opened
    };
    const Case cases[] = {
        {{{"url", "https://example.com/"}}, nullptr},
        {{{"url", "smb://intranet/share"}}, nullptr},
        {{{"url", "https://blocked.example/x"}}, "Not allowed to open url https://blocked.example/x"},
        {{{"url", "smb://elsewhere/share"}}, "Not allowed to open url smb://elsewhere/share"},
        {{{"url", "https://example.com/"}, {"with", "firefox"}},
         "Not allowed to open url https://example.com/ with firefox"},
        {{{"url", "https://example.com/"}, {"with", nullptr}}, nullptr},
    };
    for (const Case& c : cases) {
        const auto reply = f.call("plugin:opener|open_url", c.args);
        EXPECT_EQ(reply.ok, c.rejection == nullptr) << c.args;
        if (c.rejection != nullptr) {
            EXPECT_EQ(reply.value, c.rejection);
        }
    }
    // One fixture serves all cases, so the list holds the first, second and last URL in call
    // order. A rejected URL in it would mean that the callback ran before the scope check.
    EXPECT_EQ(f.opened, (std::vector<std::string>{"https://example.com/", "smb://intranet/share",
                                                  "https://example.com/"}));
}

}  // namespace

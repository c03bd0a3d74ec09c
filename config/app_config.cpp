/*
 * Assembles the application's context from compiled-in constants. build_app_context turns the
 * version and development URL texts into records through parse_semver and parse_url, resolves the
 * main window's grant rule, and moves the results into one AppContext, returning the first error
 * it meets. main_window_grant resolves the same rule on its own, so both take it from
 * main_window_grant_rule. The two parsers also serve as general checks, since they report
 * malformed text as an error.
 */
#include "config/app_config.hpp"

#include <glib.h>

#include <charconv>

#include "config/version.hpp"
#include "config/window_icon.hpp"

namespace ambrel::config {

namespace {

using framework::SemVer;

// Reads one numeric version part. from_chars accepts no sign for an unsigned target and reports
// overflow through ec, and the end check refuses trailing characters: "0" and "12" pass, while "",
// "01", "-1" and "1a" fail.
bool parse_number(std::string_view part, std::uint64_t& out) {
    if (part.empty() || (part.size() > 1 && part.front() == '0')) return false;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
    return ec == std::errc() && end == part.data() + part.size();
}

bool valid_identifiers(std::string_view text, bool numeric_no_leading_zero) {
    if (text.empty()) return false;
    std::size_t start = 0;
    // The bound includes text.size() so that a trailing dot yields one last empty identifier and
    // fails: for "a." the second round starts at 2, the size. After the final identifier, start
    // becomes size + 1 and the loop ends.
    while (start <= text.size()) {
        std::size_t end = text.find('.', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view id = text.substr(start, end - start);
        if (id.empty()) return false;
        bool numeric = true;
        for (char c : id) {
            const bool digit = c >= '0' && c <= '9';
            if (!digit && !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
            numeric = numeric && digit;
        }
        // Only identifiers made wholly of digits are held to this: "01" is refused, while "0" and
        // "01a" pass.
        if (numeric_no_leading_zero && numeric && id.size() > 1 && id.front() == '0') return false;
        start = end + 1;
    }
    return true;
}

framework::WindowSettings main_window() {
    framework::WindowSettings w;
    // The grant rule selects its window by this label, so the two texts must stay equal or the
    // page loses its permissions.
    w.label = "main";
    w.create = true;
    w.url = "index.html";
    w.title = std::string(kWindowTitle);
    w.width = 980;
    w.height = 720;
    w.resizable = false;
    w.maximizable = false;
    w.minimizable = true;
    w.closable = true;
    w.center = false;
    w.visible = true;
    w.focus = true;
    w.focusable = true;
    w.decorations = true;
    w.shadow = true;
    w.drag_drop_enabled = true;
    w.zoom_hotkeys_enabled = false;
    w.use_https_scheme = false;
    w.devtools = std::nullopt;
    w.incognito = false;
    w.javascript_disabled = false;
    w.general_autofill_enabled = true;
    w.allow_link_preview = true;
    return w;
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
    const std::string bad = "invalid semantic version \"" + std::string(text) + "\"";
    SemVer v;
    std::string_view core = text;
    // Build metadata is cut off first because it may itself contain '-'. "1.2.3-rc.1+5" gives
    // build "5", then pre "rc.1", and leaves "1.2.3" as the core.
    if (const auto plus = core.find('+'); plus != std::string_view::npos) {
        v.build = std::string(core.substr(plus + 1));
        if (!valid_identifiers(v.build, false)) return fail(bad);
        core = core.substr(0, plus);
    }
    if (const auto dash = core.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(core.substr(dash + 1));
        if (!valid_identifiers(v.pre, true)) return fail(bad);
        core = core.substr(0, dash);
    }
    const auto dot1 = core.find('.');
    const auto dot2 = dot1 == std::string_view::npos ? dot1 : core.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos) return fail(bad);
    if (!parse_number(core.substr(0, dot1), v.major) ||
        !parse_number(core.substr(dot1 + 1, dot2 - dot1 - 1), v.minor) ||
        !parse_number(core.substr(dot2 + 1), v.patch)) {
        return fail(bad);
    }
    return v;
}

Result<framework::Url> parse_url(std::string_view text) {
    // g_uri_parse needs a terminated string, which a string_view does not promise.
    const std::string owned(text);
    GError* error = nullptr;
    GUri* uri = g_uri_parse(owned.c_str(), G_URI_FLAGS_NONE, &error);
    if (uri == nullptr) {
        std::string message = "invalid URL \"" + owned + "\": " + (error ? error->message : "unknown error");
        g_clear_error(&error);
        return fail(std::move(message));
    }
    framework::Url url;
    url.text = owned;
    url.scheme = g_uri_get_scheme(uri);
    // GLib returns null for a URI without a host, as in "mailto:a", and a string cannot be made
    // from null; the empty text is refused below.
    url.host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    url.path = g_uri_get_path(uri);
    // GLib gives -1 here when the text names no port.
    url.port = g_uri_get_port(uri);
    g_uri_unref(uri);
    if (url.host.empty()) return fail("invalid URL \"" + owned + "\": no host");
    return url;
}

framework::GrantRule main_window_grant_rule() {
    framework::GrantRule rule;
    rule.windows = {"main"};
    rule.context = framework::CallerContext::local();
    rule.permissions = {"core:default", "opener:default"};
    return rule;
}

framework::AccessGrant main_window_grant() {
    auto grant = framework::resolve_grant(framework::builtin_manifests(), main_window_grant_rule());
    return grant ? std::move(*grant) : framework::AccessGrant{};
}

Result<framework::AppContext> build_app_context(framework::AssetTable assets) {
    framework::AppConfiguration config;
    config.product_name = kProductName;
    config.version = kVersionText;
    // Same text as kAppIdentifier, which names the local data folder; they are separate literals,
    // so changing one leaves the other behind.
    config.identifier = "com.tessaly";
    config.windows.push_back(main_window());

    auto dev_url = parse_url(kDevUrlText);
    if (!dev_url) return std::move(dev_url).take_error();
    config.build.frontend_dist = "../dist";
    config.build.dev_url = std::move(*dev_url);
    config.packaging.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                              "icons/icon.ico"};

    framework::EmbeddedAssets embedded(assets);

    auto version = parse_semver(kVersionText);
    if (!version) return std::move(version).take_error();
    framework::PackageIdentity identity{
        kProductName, std::move(*version), "you",
        "A setup assistant that installs and configures Codex for you", "tessaly"};

    framework::Manifests manifests = framework::builtin_manifests();
    // Resolved while manifests is still intact, because the authority takes it over by move just
    // below.
    auto grant = framework::resolve_grant(manifests, main_window_grant_rule());
    if (!grant) return std::move(grant).take_error();
    framework::AccessAuthority authority(std::move(manifests), std::move(*grant));

    // The members are filled by position, so their order here has to follow the declaration of
    // AppContext.
    return framework::AppContext{
        std::move(config),
        std::move(identity),
        std::nullopt,
        framework::WindowIcon{16, 16, window_icon_rgba()},
        std::move(authority),
        embedded,
        std::nullopt,
    };
}

}  // namespace ambrel::config

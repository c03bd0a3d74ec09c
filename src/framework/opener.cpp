/*
 * Registers the command through which the page asks for a URL to be opened, and holds the script
 * that turns certain link clicks into that same command. A call has its arguments read, is refused
 * if it names a program, is checked against the granted scope, and only then reaches the opener
 * function passed in. Clicks caught by the script take this path too, so the scope binds them as
 * well.
 */
#include "framework/opener.hpp"

namespace ambrel::framework {

namespace {

// A scope entry {"url": <pattern>} covers a URL its pattern matches whole.
// Entries that name a program to open with are never used: this module hands
// URLs to the system's default handler only.
bool any_entry_covers(const std::vector<nlohmann::json>& entries, const std::string& url) {
    for (const nlohmann::json& entry : entries) {
        // An entry with a second key beside "url" is skipped whole, not matched by its pattern
        // alone.
        if (!entry.is_object() || entry.size() != 1) continue;
        const auto pattern = entry.find("url");
        if (pattern != entry.end() && pattern->is_string() &&
            url_pattern_matches(pattern->get_ref<const std::string&>(), url)) {
            return true;
        }
    }
    // An empty list covers nothing, so without an allow entry every URL is refused.
    return false;
}

// The listener sits on window in the bubbling phase, so handlers deeper in the page normally run
// first and can cancel the click. A refused URL opens nowhere: the default is already prevented
// and the rejection is swallowed.
constexpr const char* kLinkScript = R"JS((function () {
  'use strict';
  const bridge = window.__AMBREL_BRIDGE__;
  if (!bridge) return;
  const schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const path = typeof e.composedPath === 'function' ? e.composedPath() : [];
    let anchor = null;
    for (const node of path) {
      if (node && node.nodeType === 1 && typeof node.tagName === 'string' &&
          node.tagName.toUpperCase() === 'A') { anchor = node; break; }
    }
    if (!anchor || !anchor.href) return;
    if (!(anchor.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    let url;
    try { url = new URL(anchor.href, window.location.href); } catch (_) { return; }
    if (schemes.indexOf(url.protocol) < 0) return;
    e.preventDefault();
    bridge.invoke('plugin:opener|open_url', { url: url.href }).catch(function () {});
  });
})();
)JS";

}  // namespace

const std::string& opener_link_script() {
    static const std::string script = kLinkScript;
    return script;
}

Plugin opener_plugin(bool link_handling, UrlOpener open) {
    Plugin plugin;
    plugin.name = "opener";
    if (link_handling) plugin.page_script = opener_link_script();
    plugin.commands.emplace(
        "open_url", [open = std::move(open)](const Invocation& call, PluginCallContext& ctx)
                        -> Result<nlohmann::ordered_json> {
            auto url = read_text_arg(call, "open_url", "url");
            if (!url) return std::move(url).take_error();
            auto with = read_optional_text_arg(call, "open_url", "with");
            if (!with) return std::move(with).take_error();
            // Choosing the program that opens a URL is not granted to the page.
            if (with->has_value()) return fail("Not allowed to open url " + *url + " with " + **with);
            const ScopeGrant scope = gather_scopes(ctx, "opener");
            // A deny match wins even when an allow entry covers the same URL.
            if (any_entry_covers(scope.deny, *url) || !any_entry_covers(scope.allow, *url)) {
                return fail("Not allowed to open url " + *url);
            }
            auto opened = open(*url);
            if (!opened) return std::move(opened).take_error();
            return nlohmann::ordered_json(nullptr);
        });
    return plugin;
}

}  // namespace ambrel::framework

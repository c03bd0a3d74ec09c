/*
 * Builds two JavaScript programs as plain strings, each from a fixed template with one gap for a
 * translation table. Both take the same path: a build function picks a template and its table,
 * fill copies the template, and encode_translation_table turns the table into the JSON text that
 * closes the gap. The C++ side keeps no state of its own between calls. The scripts do: they leave
 * markers and wrappers on objects of the process or page they run in, so a second run there finds
 * what the first one installed.
 */
#include "native_menu/scripts.hpp"

#include <nlohmann/json.hpp>
#include <string_view>

namespace ambrel {
namespace {

// Must stand exactly once in each template, as the argument of new Map(...), because fill replaces
// only the first match. The text put there is read as JavaScript source, not as a string, so the
// gap has no quotes round it.
constexpr std::string_view kPlaceholder = "__AMBREL_TRANSLATIONS__";

// The module loader is tried on the main module first, then as a global
// require. A loader that throws (no such module) counts as no module, so a main
// process without the menu module reports "skipped" instead of failing every
// attempt.
constexpr std::string_view kNativeMenuTemplate = R"JS(
(() => {
  const translations = new Map(__AMBREL_TRANSLATIONS__);
  const load = (loader) => {
    try {
      return typeof loader === "function" ? loader("electron") : undefined;
    } catch (_) {
      return undefined;
    }
  };
  const electron =
    load(process.mainModule?.require?.bind(process.mainModule)) ??
    load(typeof require === "function" ? require : undefined);
  if (!electron || !electron.Menu) {
    return JSON.stringify({ status: "skipped" });
  }
  const Menu = electron.Menu;
  let changed = 0;
  const translateItem = (item) => {
    if (!item) return;
    const value = translations.get(item.label);
    if (value && value !== item.label) {
      item.label = value;
      changed += 1;
    }
    if (item.submenu && item.submenu.items) {
      for (const child of item.submenu.items) translateItem(child);
    }
  };
  const translateMenu = (menu) => {
    if (menu && menu.items) {
      for (const item of menu.items) translateItem(item);
    }
    return menu;
  };
  if (!globalThis.__ambrelCodexNativeMenuLocalizerInstalled) {
    globalThis.__ambrelCodexNativeMenuLocalizerInstalled = true;
    const originalSetApplicationMenu = Menu.setApplicationMenu.bind(Menu);
    Menu.setApplicationMenu = (menu) => {
      try {
        translateMenu(menu);
      } catch (_) {}
      return originalSetApplicationMenu(menu);
    };
  }
  const current = Menu.getApplicationMenu();
  if (current) {
    translateMenu(current);
    Menu.setApplicationMenu(current);
  }
  return JSON.stringify({ status: "ok", changed });
})())JS";

// The locale getters are replaced first, then the configuration is patched at once and again every
// 50 ms, until a tick comes more than 8000 ms after the start. Setters on window.__STATSIG__ and
// on the root's firstInstance and instance patch a client as soon as it is assigned. Where
// window.__STATSIG__ cannot be redefined, the timer alone finds later clients. The marker
// properties on root, client and configuration keep the repeated ticks from wrapping the same
// function again and again, so a new wrapper needs a marker too. The page's own failures are
// swallowed step by step, so that translation still runs.
constexpr std::string_view kRendererTemplate = R"JS(
(() => {
  const locale = "zh-CN";
  const alreadyInstalled = window.__ambrelCodexForceChineseLocaleInstalled === "1";
  window.__ambrelCodexForceChineseLocaleInstalled = "1";
  const languages = ["zh-CN", "zh", "en-US", "en"];
  const isObject = (value) => value !== null && typeof value === "object";

  const defineNavigatorGetter = (name, value) => {
    try {
      Object.defineProperty(Navigator.prototype, name, { configurable: true, get: () => value });
    } catch (_) {
      try {
        Object.defineProperty(navigator, name, { configurable: true, get: () => value });
      } catch (_) {}
    }
  };
  defineNavigatorGetter("language", locale);
  defineNavigatorGetter("languages", languages);

  const patchI18nConfig = (dynamicConfig) => {
    if (!isObject(dynamicConfig)) return dynamicConfig;
    const oldValue = isObject(dynamicConfig.value) ? dynamicConfig.value : {};
    try {
      dynamicConfig.value = { ...oldValue, enable_i18n: true, locale_source: "SYSTEM" };
    } catch (_) {}
    if (typeof dynamicConfig.get === "function" && !dynamicConfig.__ambrelCodexForceChineseLocaleGetPatched) {
      const originalGet = dynamicConfig.get.bind(dynamicConfig);
      dynamicConfig.get = (key, fallback) => {
        if (key === "enable_i18n") return true;
        if (key === "locale_source") return "SYSTEM";
        return originalGet(key, fallback);
      };
      dynamicConfig.__ambrelCodexForceChineseLocaleGetPatched = true;
    }
    return dynamicConfig;
  };

  const statsigClients = () => {
    const root = window.__STATSIG__ ?? globalThis.__STATSIG__;
    if (!isObject(root)) return [];
    const candidates = [root.firstInstance, typeof root.instance === "function" ? root.instance() : undefined];
    if (isObject(root.instances)) candidates.push(...Object.values(root.instances));
    const clients = [];
    for (const candidate of candidates) {
      if (isObject(candidate) && !clients.includes(candidate)) clients.push(candidate);
    }
    return clients;
  };

  const patchStatsigClient = (client) => {
    if (!isObject(client) || typeof client.getDynamicConfig !== "function") return;
    if (!client.__ambrelCodexForceChineseLocalePatched) {
      const originalGetDynamicConfig = client.getDynamicConfig.bind(client);
      client.getDynamicConfig = (name, options) => {
        const result = originalGetDynamicConfig(name, options);
        return name === "72216192" ? patchI18nConfig(result) : result;
      };
      client.__ambrelCodexForceChineseLocalePatched = true;
    }
    try {
      patchI18nConfig(client.getDynamicConfig("72216192", { disableExposureLog: true }));
    } catch (_) {}
  };

  const patchStatsigRoot = (root) => {
    if (!isObject(root) || root.__ambrelCodexForceChineseLocaleRootPatched) return;
    root.__ambrelCodexForceChineseLocaleRootPatched = true;
    const clientOf = (key, value) => {
      if (key === "instance" && typeof value === "function") {
        try {
          return value.call(root);
        } catch (_) {
          return undefined;
        }
      }
      return value;
    };
    for (const key of ["firstInstance", "instance"]) {
      let stored;
      try {
        stored = root[key];
      } catch (_) {
        continue;
      }
      try {
        patchStatsigClient(clientOf(key, stored));
      } catch (_) {}
      try {
        Object.defineProperty(root, key, {
          configurable: true,
          get: () => stored,
          set: (value) => {
            stored = value;
            try {
              patchStatsigClient(clientOf(key, value));
            } catch (_) {}
          },
        });
      } catch (_) {}
    }
  };

  const installStatsigRootSetter = () => {
    const own = Object.getOwnPropertyDescriptor(window, "__STATSIG__");
    if (own && !own.configurable) return;
    let storedRoot = window.__STATSIG__;
    patchStatsigRoot(storedRoot);
    try {
      Object.defineProperty(window, "__STATSIG__", {
        configurable: true,
        get: () => storedRoot,
        set: (root) => {
          storedRoot = root;
          try {
            patchStatsigRoot(root);
            for (const client of statsigClients()) patchStatsigClient(client);
          } catch (_) {}
        },
      });
    } catch (_) {}
  };

  const patchStatsigI18nConfig = () => {
    try {
      installStatsigRootSetter();
      patchStatsigRoot(window.__STATSIG__ ?? globalThis.__STATSIG__);
      for (const client of statsigClients()) patchStatsigClient(client);
    } catch (_) {}
  };

  patchStatsigI18nConfig();
  const patchStart = Date.now();
  const patchInterval = setInterval(() => {
    patchStatsigI18nConfig();
    if (Date.now() - patchStart > 8000) clearInterval(patchInterval);
  }, 50);

  const translations = new Map(__AMBREL_TRANSLATIONS__);
  const excludedTextParents = "script,style,textarea,input,[contenteditable=true]";
  const translatedAttributes = ["aria-label", "title", "placeholder", "data-app-action-sidebar-section-heading"];

  const translateTextNode = (node) => {
    const text = node.nodeValue;
    if (!text) return 0;
    const trimmed = text.trim();
    const value = translations.get(trimmed);
    if (value === undefined || value === trimmed) return 0;
    node.nodeValue = text.replace(trimmed, () => value);
    return 1;
  };

  const translateAttributes = (element) => {
    let count = 0;
    for (const name of translatedAttributes) {
      const current = element.getAttribute(name);
      if (!current) continue;
      const value = translations.get(current.trim());
      if (value !== undefined && value !== current) {
        element.setAttribute(name, value);
        count += 1;
      }
    }
    return count;
  };

  const translateNavigationText = (root = document.body ?? document.documentElement) => {
    if (!root) return 0;
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT, {
      acceptNode: (node) => {
        const parent = node.parentElement;
        if (!parent || parent.closest(excludedTextParents)) return NodeFilter.FILTER_REJECT;
        return translations.has((node.nodeValue ?? "").trim()) ? NodeFilter.FILTER_ACCEPT : NodeFilter.FILTER_REJECT;
      },
    });
    const nodes = [];
    while (walker.nextNode()) nodes.push(walker.currentNode);
    let total = 0;
    for (const node of nodes) total += translateTextNode(node);
    const elements = root.querySelectorAll(
      "[aria-label], [title], [placeholder], [data-app-action-sidebar-section-heading]",
    );
    for (const element of elements) total += translateAttributes(element);
    window.__ambrelCodexNavigationTranslationCount = (window.__ambrelCodexNavigationTranslationCount || 0) + total;
    return total;
  };

  const runNavigationTranslation = () => {
    const total = translateNavigationText();
    console.info(
      "[Ambrel Codex] navigation translations applied",
      window.__ambrelCodexNavigationTranslationCount || 0,
    );
    return total;
  };

  const collectUntranslatedSystemUi = () => {
    if (!document.body) return [];
    const isVisible = (element) => {
      if (!element || element.closest("textarea,input,[contenteditable=true],pre,code")) return false;
      const style = getComputedStyle(element);
      if (style.display === "none" || style.visibility === "hidden") return false;
      const box = element.getBoundingClientRect();
      return box.width > 0 && box.height > 0;
    };
    const keep = (text) => text.length > 0 && text.length <= 120 && /[A-Za-z]/.test(text);
    const texts = new Set();
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    while (walker.nextNode()) {
      const node = walker.currentNode;
      const text = (node.nodeValue ?? "").replace(/\s+/g, " ").trim();
      if (keep(text) && isVisible(node.parentElement)) texts.add(text);
    }
    for (const element of document.querySelectorAll("[aria-label],[title],[placeholder]")) {
      if (!isVisible(element)) continue;
      for (const name of ["aria-label", "title", "placeholder"]) {
        const text = (element.getAttribute(name) ?? "").trim();
        if (keep(text)) texts.add(text);
      }
    }
    return Array.from(texts).slice(0, 40);
  };

  const scheduleNavigationTranslation = () => {
    clearTimeout(window.__ambrelCodexNavigationTranslationTimer);
    window.__ambrelCodexNavigationTranslationTimer = setTimeout(runNavigationTranslation, 80);
  };

  const installNavigationObserver = () => {
    if (window.__ambrelCodexNavigationObserver || !document.documentElement) return;
    const observer = new MutationObserver(scheduleNavigationTranslation);
    window.__ambrelCodexNavigationObserver = observer;
    observer.observe(document.documentElement, {
      childList: true,
      subtree: true,
      characterData: true,
      attributes: true,
      attributeFilter: ["aria-label", "title", "placeholder", "data-app-action-sidebar-section-heading"],
    });
  };

  const activateNavigationTranslation = () => {
    installNavigationObserver();
    runNavigationTranslation();
  };

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", activateNavigationTranslation, { once: true });
  } else {
    activateNavigationTranslation();
  }

  const translatedCount = runNavigationTranslation();
  return JSON.stringify({
    status: alreadyInstalled ? "reapplied" : "ok",
    locale,
    navigationFallback: true,
    translatedCount,
    untranslatedSystemUi: collectUntranslatedSystemUi(),
  });
})())JS";

// Works on its own copy, so the constant template can be filled again on the next call. A template
// without the placeholder makes find return npos, and replace then throws std::out_of_range
// instead of yielding a script without a table.
std::string fill(std::string_view script_template, const std::vector<TranslationPair>& table) {
    std::string out(script_template);
    // With the single pair File and 文件, new Map(__AMBREL_TRANSLATIONS__) becomes new
    // Map([["File","文件"]]). The inserted text is not searched again, so a label that happens to
    // contain the placeholder stays as it is.
    out.replace(out.find(kPlaceholder), kPlaceholder.size(), encode_translation_table(table));
    return out;
}

}  // namespace

// The result is pasted into source code, and JSON escaping is what makes that work: a quote,
// backslash or line break inside a label comes out escaped and cannot end the JavaScript string
// early. An empty table gives [], since the value starts as an array and not as null.
std::string encode_translation_table(const std::vector<TranslationPair>& table) {
    auto pairs = nlohmann::json::array();
    // Each pair becomes a two-element array, the entry form that the Map constructor takes. A JSON
    // object would sort the keys and drop duplicates, while the list keeps table order, on which
    // the rule that the later value wins depends.
    for (const auto& [key, value] : table) pairs.push_back(nlohmann::json::array({key, value}));
    // dump is strict about UTF-8 by default and throws at the first bad byte, so one broken label
    // costs the whole table and not just its own pair. Only the library's exceptions are caught;
    // running out of memory still reaches the caller.
    try {
        return pairs.dump();
    } catch (const nlohmann::json::exception&) {
        return "";  // invalid UTF-8 in a table: the script runs with an empty map
    }
}

// The menu script wraps Menu.setApplicationMenu once per process, guarded by a flag on globalThis.
// A later run therefore leaves the first run's wrapper, with the first run's table, in place and
// uses its own table only for the current menu. That menu is translated and then set again, which
// passes through the wrapper a second time; labels already changed are counted again only if their
// new text is itself a key. An error while translating is swallowed in the wrapper, so the app
// still gets its menu.
std::string build_native_menu_script() { return fill(kNativeMenuTemplate, native_menu_translations()); }
// The page script changes a text only when the whole trimmed node is a key: with a key Settings, "
// Settings " keeps its spaces and "Settings page" stays. The value goes in through a function, so
// a $ in it is taken literally. Each mutation restarts an 80 ms timer, so a burst leads to one
// pass. The script's own writes wake the observer too, and this ends only when a pass finds
// nothing to change. The table must therefore hold no cycle: A to B with B to A would flip for
// ever.
std::string build_renderer_locale_script() { return fill(kRendererTemplate, renderer_translations()); }

}  // namespace ambrel

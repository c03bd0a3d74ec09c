// The two scripts that the localisers run inside the Codex app, and their
// translation tables.
//   * The menu script runs in the app's Node main process (inspector port): it
//     translates the labels of the native application menu and wraps
//     Menu.setApplicationMenu so that later menus are translated too.
//   * The page script runs in the app's pages (remote-debugging port) and in
//     every new document: it reports a Chinese locale, forces the page's
//     feature-flag configuration for internationalisation on and translates
//     visible texts, keeping a mutation observer for later changes.
// Each script is one expression whose value is a JSON text: its report.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace ambrel {

using TranslationPair = std::pair<std::string, std::string>;  // English key, Chinese value

// In table order; a key given twice takes the later value in the script's map.
const std::vector<TranslationPair>& native_menu_translations();
const std::vector<TranslationPair>& renderer_translations();

// Compact JSON array of [key, value] pairs, non-ASCII characters unescaped.
std::string encode_translation_table(const std::vector<TranslationPair>& table);

std::string build_native_menu_script();
std::string build_renderer_locale_script();

}  // namespace ambrel

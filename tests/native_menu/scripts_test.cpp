// Translation tables and the script texts built from them.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "native_menu/scripts.hpp"

namespace ambrel {
namespace {

// Pins the contents of the two translation tables and checks the script texts built from them. The
// folded map keeps one value per key, so comparing its size with the raw list separates the number
// of pairs from the number of distinct keys. Sizes and some positions are exact, so adding or
// removing a pair means updating the numbers here. The script test then looks for each whole
// encoded table, repeats included, inside the built text.
std::map<std::string, std::string> as_map(const std::vector<TranslationPair>& table) {
    std::map<std::string, std::string> m;
    for (const auto& [k, v] : table) m[k] = v;  // later pairs win, as in the scripts' Map
    return m;
}

TEST(TranslationTables, SizesAndDuplicateKeys) {
    const auto& menu = native_menu_translations();
    const auto& page = renderer_translations();
    EXPECT_EQ(menu.size(), 65u);
    EXPECT_EQ(as_map(menu).size(), 65u);
    EXPECT_EQ(page.size(), 180u);
    // 180 pairs fold to 178 keys because View and Keyboard shortcuts each stand twice.
    EXPECT_EQ(as_map(page).size(), 178u);
    // The two repeated page keys and where they stand (1-based).
    EXPECT_EQ(page[2], TranslationPair("View", "视图"));
    // As the later of the two, this pair decides what the page shows for View; swapping it with
    // the one at index 2 would break the lookup in TellingValues.
    EXPECT_EQ(page[105], TranslationPair("View", "查看"));
    EXPECT_EQ(page[17], TranslationPair("Keyboard shortcuts", "键盘快捷键"));
    EXPECT_EQ(page[48], TranslationPair("Keyboard shortcuts", "键盘快捷键"));
    EXPECT_EQ(menu.front(), TranslationPair("File", "文件"));
    EXPECT_EQ(menu.back(), TranslationPair("Bring All to Front", "全部置于前台"));
    EXPECT_EQ(page.front().first, "File");
    EXPECT_EQ(page.back().first, "Control camera and microphone permissions in the built-in browser");
    for (const auto& [key, value] : menu) {
        // Menu values that end in an ellipsis use three full stops.
        EXPECT_EQ(value.find("\u2026"), std::string::npos) << key;
    }
}

TEST(TranslationTables, TellingValues) {
    const auto menu = as_map(native_menu_translations());
    const auto page = as_map(renderer_translations());
    const std::pair<const char*, const char*> menu_cases[] = {
        {"View", "视图"}, {"Settings...", "设置..."}, {"Settings\u2026", "设置..."},
        {"Open Folder\u2026", "打开文件夹..."}, {"Check for Updates\u2026", "检查更新..."},
        {"What's New", "更新内容"}, {"What's new", "更新内容"}, {"Codex Documentation", "Codex 文档"},
    };
    // at() throws on a missing key, so a lost entry fails the test instead of comparing as an
    // empty string.
    for (const auto& [k, v] : menu_cases) EXPECT_EQ(menu.at(k), v) << k;
    const std::pair<const char*, const char*> page_cases[] = {
        {"View", "查看"}, {"Plugins", "插件"}, {"Plugin", "插件"}, {"New chat", "新建对话"},
        {"New Chat", "新建对话"}, {"Search chats", "搜索对话"}, {"Search Chats", "搜索对话"},
        {"Archived conversations", "已归档对话"}, {"Archived chats", "已归档对话"}, {"Git", "Git"},
        {"MCP servers", "MCP 服务器"}, {"File", "文件"}, {"Settings", "设置"},
        {"What should we get done?", "今天要完成什么？"}, {"Do anything", "输入你的任务"},
        {"Language", "语言"}, {"Auto detect", "自动检测"}, {"On", "开启"}, {"Off", "关闭"},
        {"What's New", "更新内容"}, {"What's new", "更新内容"},
    };
    for (const auto& [k, v] : page_cases) EXPECT_EQ(page.at(k), v) << k;
    for (const auto& [key, value] : page) EXPECT_FALSE(value.empty()) << key;
}

TEST(Scripts, TextsAndTableEncoding) {
    // Pairs become two-element arrays in table order without spaces; the quote is escaped, while
    // non-ASCII characters stay as they are.
    EXPECT_EQ(encode_translation_table({{"a\"b", "中"}, {"\u2026", "x"}}), R"([["a\"b","中"],["…","x"]])");
    const auto menu = build_native_menu_script();
    const auto page = build_renderer_locale_script();
    EXPECT_EQ(menu, build_native_menu_script());
    EXPECT_EQ(page, build_renderer_locale_script());
    EXPECT_EQ(menu.front(), '\n');
    EXPECT_EQ(page.front(), '\n');
    EXPECT_NE(menu.find(R"(new Map([["File","文件"],["Edit","编辑"],)"), std::string::npos);
    EXPECT_NE(menu.find(encode_translation_table(native_menu_translations())), std::string::npos);
    EXPECT_NE(page.find(encode_translation_table(renderer_translations())), std::string::npos);
    // The placeholder must be gone from both texts, since the table takes its place.
    EXPECT_EQ(page.find("__AMBREL_TRANSLATIONS__"), std::string::npos);
    EXPECT_EQ(menu.find("__AMBREL_TRANSLATIONS__"), std::string::npos);
}

}  // namespace
}  // namespace ambrel

/*
 * Checks the configuration built into the program and the two parsers for version and URL texts.
 * The first test builds the whole application context once and compares its window, packaging,
 * icon, version and access values with fixed expectations, so a deliberate change to a setting has
 * to be made here as well. The other tests feed the parsers accepted and refused texts directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/app_config.hpp"
#include "config/version.hpp"

namespace {

using namespace ambrel;
using framework::SemVer;

TEST(AppConfig, BuildsTheCompiledInContext) {
    auto built = config::build_app_context(ASSET_TABLE);
    // The context is read through the result below, so a failed build must end the test here, with
    // its error shown.
    ASSERT_TRUE(built.ok()) << built.error();
    const framework::AppContext& ctx = *built;
    const auto& c = ctx.configuration;
    EXPECT_EQ(c.product_name, "Ambrel Codex");
    EXPECT_EQ(c.version, AMBREL_CHANGELOG_VERSION);
    EXPECT_EQ(c.identifier, "com.tessaly");
    ASSERT_EQ(c.windows.size(), 1u);
    const auto& w = c.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "Ambrel Codex（聚合安装）");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.width, 980);
    EXPECT_EQ(w.height, 720);
    // The flags are joined into one condition, so a failure says that one of them is off but not
    // which.
    EXPECT_TRUE(w.create && w.minimizable && w.closable && w.decorations && w.focus && w.visible);
    EXPECT_FALSE(w.resizable || w.maximizable || w.center || w.zoom_hotkeys_enabled || w.use_https_scheme);
    EXPECT_FALSE(w.devtools.has_value());
    EXPECT_FALSE(c.security.csp.has_value());
    EXPECT_EQ(c.build.dev_url.port, 1420);
    EXPECT_EQ(c.build.dev_url.path, "/");
    EXPECT_EQ(c.packaging.icons,
              (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                        "icons/icon.icns", "icons/icon.ico"}));
    // The fields are major, minor, patch, pre-release and build; a plain release leaves the last
    // two empty.
    EXPECT_EQ(ctx.package_identity.version, (SemVer{0, 3, 2, "", ""}));
    EXPECT_EQ(ctx.package_identity.package_name, "tessaly");
    EXPECT_FALSE(ctx.app_icon.has_value());
    ASSERT_TRUE(ctx.window_icon.has_value());
    EXPECT_EQ(ctx.window_icon->width, 16u);
    // 16 by 16 pixels at 4 bytes each make 1024.
    EXPECT_EQ(ctx.window_icon->rgba.size(), 1024u);
    EXPECT_FALSE(ctx.page_scripts.has_value());
    EXPECT_TRUE(ctx.access_authority.allows("plugin:event|listen"));
    EXPECT_TRUE(ctx.access_authority.allows("plugin:opener|open_url"));
    EXPECT_FALSE(ctx.access_authority.allows("plugin:window|close"));
    // The version of the changelog's latest entry, in the text and in its numbers.
    EXPECT_STREQ(config::kVersionText, AMBREL_CHANGELOG_VERSION);
    // Joins the three numbers with dots, so changing the text without the numbers, or the reverse,
    // fails.
    EXPECT_EQ(std::to_string(config::kVersionMajor) + "." + std::to_string(config::kVersionMinor) + "." +
                  std::to_string(config::kVersionPatch),
              AMBREL_CHANGELOG_VERSION);
}

TEST(AppConfig, SemanticVersionTexts) {
    // In "1.0.0-rc.1+build.5" the part after the hyphen is the pre-release and the part after the
    // plus is the build. "0a" may start with a zero because it is not purely numeric.
    const std::pair<const char*, SemVer> good[] = {
        {"0.3.2", {0, 3, 2, "", ""}},
        {"10.20.30", {10, 20, 30, "", ""}},
        {"1.0.0-rc.1+build.5", {1, 0, 0, "rc.1", "build.5"}},
        {"1.0.0-0a.x-y", {1, 0, 0, "0a.x-y", ""}},
    };
    for (const auto& [text, want] : good) {
        auto v = config::parse_semver(text);
        ASSERT_TRUE(v.ok()) << text;
        EXPECT_EQ(*v, want) << text;
    }
    // Includes missing and extra parts, leading zeros ("01", and "01" as a numeric pre-release),
    // empty pre-release or build parts, a leading space and a negative number.
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3+",
                            "1.2.3-a..b", " 1.2.3", "1.2.-3"}) {
        auto v = config::parse_semver(bad);
        EXPECT_FALSE(v.ok()) << bad;
        // The error text is read only when there is one; EXPECT_FALSE does not stop the loop.
        if (!v.ok()) {
            EXPECT_EQ(v.error(), "invalid semantic version \"" + std::string(bad) + "\"");
        }
    }
}

TEST(AppConfig, DevelopmentUrl) {
    auto url = config::parse_url("http://localhost:1420/");
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(url->scheme, "http");
    EXPECT_EQ(url->host, "localhost");
    // The first and third lack "://", the second has no host and the last has no scheme.
    for (const char* bad : {"localhost:1420", "http://", "not a url", "://localhost/"}) {
        EXPECT_FALSE(config::parse_url(bad).ok()) << bad;
    }
}

}  // namespace

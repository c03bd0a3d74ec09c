// Package sources of the install step: local files and folders, direct package
// URLs and mirror manifests served by a loopback server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "installer/installer.hpp"
#include "support.hpp"
#include "test_server.hpp"

using namespace std::chrono_literals;
using ambrel::InstallerOptions;
using ambrel::mirror_manifest_to_json;
using ambrel::MirrorManifest;
using ambrel::read_mirror_manifest;
using ambrel::testing::Reply;
using ambrel::testing::TestServer;
using installer_test::Sandbox;
namespace fs = std::filesystem;

namespace {

// Sets a one second limit, well under the ten second stalls in RefusedStatusesAndStalls, so a
// silent server ends as an error instead of holding up the run.
InstallerOptions short_timeouts() {
    InstallerOptions o;
    o.manifest_timeout = 1s;
    return o;
}

// Comparing the dumped text instead of single fields also pins the key order and whether
// releaseNotes is left out or present.
std::string reply_text(const MirrorManifest& m) { return mirror_manifest_to_json(m).dump(); }

// Builds the reply expected for a file on disk, where fixed words stand in for a version and a
// checksum. The path is spliced in without JSON escaping, so callers must pass one with no quotes,
// backslashes or control characters.
std::string local_reply(const std::string& path, const std::string& platform = "windows-x64") {
    return R"({"tools":[{"toolId":"codex","version":"local","platform":")" + platform + R"(","packageUrl":")" +
           path + R"(","checksumSha256":"local-file","releaseNotes":"本地默认安装包"}]})";
}

// Builds the reply expected for a URL that is itself a package, for which no manifest is fetched.
// The URL appears as typed, minus surrounding blanks, and the release notes stay the same when the
// platform is a macOS one. It is not escaped here either.
std::string direct_reply(const std::string& url, const std::string& platform = "windows-x64") {
    return R"({"tools":[{"toolId":"codex","version":"latest","platform":")" + platform + R"(","packageUrl":")" +
           url + R"(","checksumSha256":"mirror-direct","releaseNotes":"Codex App 镜像最新 Windows 包"}]})";
}

const std::string kBadMirror = "镜像地址无效，请填写完整的 http(s) 地址。";
const std::string kBadPackageUrl = "安装包地址无效，请填写完整的 http(s) 地址。";

TEST(PlatformFromPackageName, MacPackagesByNameWindowsOtherwise) {
    // The ending decides first, in either letter case: .dmg or .pkg means macOS. An Intel marker
    // anywhere in the text, folders included, then picks x64, and without one the answer is arm64.
    // With ?sig=1 after it the text no longer ends in .dmg, so the x64 in that name does not make
    // it a macOS package.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Codex-X64.DMG", "macos-x64"},
        {"/Volumes/intel-builds/Codex.pkg", "macos-x64"},
        {"https://m.example/x86_64/Codex.dmg", "macos-x64"},
        {"Codex-universal.dmg", "macos-arm64"},
        {"https://m.example/Codex-x64.dmg?sig=1", "windows-x64"},
        {"Codex.msix", "windows-x64"},
        {"", "windows-x64"},
        {"dmg", "windows-x64"},
    };
    for (const auto& [name, platform] : cases) EXPECT_EQ(ambrel::platform_from_package_name(name), platform) << name;
}

// Texts that never reach the network: local paths, direct URLs and refused URLs.
TEST(ReadMirrorManifest, LocalPathsAndDirectUrls) {
    Sandbox home;
    // An existing file is accepted whatever its suffix, and its content is not checked for being a
    // package.
    const fs::path text_file = home.work() / "notes.txt";
    installer_test::write_file(text_file, "not a package");
    // Only the folder name carries the Intel marker, which shows that the whole path is used to
    // choose the platform.
    const fs::path intel_pkg = home.work() / "intel" / "Codex.pkg";
    installer_test::write_file(intel_pkg, "pkg");
    // The expected reply holds the path of the link itself, so resolving links before answering
    // would break this row.
    const fs::path link = home.work() / "link-to-notes";
    fs::create_symlink(text_file, link);

    struct Case {
        std::string input;
        std::string expected;  // the reply JSON, or the error text
        bool ok;
    };
    // Blanks are trimmed from both ends, including the ideographic space U+3000, and text made
    // only of blanks counts as empty. The two latest/win rows have no package suffix yet are
    // direct URLs in either letter case, and the reply keeps the letters as given.
    const std::vector<Case> cases = {
        {"", kBadMirror, false},
        {" \t\u3000\u3000\n", kBadMirror, false},
        {" \t" + text_file.string() + "\u3000", local_reply(text_file.string()), true},
        {link.string(), local_reply(link.string()), true},
        {intel_pkg.string(), local_reply(intel_pkg.string(), "macos-x64"), true},
        {R"(C:\Users\me\Downloads\Codex.exe)", kBadPackageUrl, false},
        {(home.work() / "missing-folder").string(), kBadMirror, false},
        // A text holding a NUL names no file, not even the part before the NUL.
        {text_file.string() + std::string(1, '\0') + "junk", kBadMirror, false},
        {text_file.string() + std::string(1, '\0') + ".zip", kBadPackageUrl, false},
        {"  https://m.example/dl/Codex.ZIP\u3000", direct_reply("https://m.example/dl/Codex.ZIP"), true},
        {"https://m.example/Codex-arm.dmg", direct_reply("https://m.example/Codex-arm.dmg", "macos-arm64"), true},
        {"HTTPS://DOWNLOAD.TESSALY.EXAMPLE/LATEST/WIN", direct_reply("HTTPS://DOWNLOAD.TESSALY.EXAMPLE/LATEST/WIN"),
         true},
        {"https://download.tessaly.example/latest/win", direct_reply("https://download.tessaly.example/latest/win"),
         true},
        {"ftp://m.example/Codex.exe", kBadPackageUrl, false},
        {"http://[::1/Codex.exe", kBadPackageUrl, false},
        {"https:///Codex.exe", direct_reply("https:///Codex.exe"), true},  // the host is "codex.exe"
        {"ftp://m.example/mirror/", kBadMirror, false},
        {"file:///srv/mirror/", kBadMirror, false},
        {"mirror.example", kBadMirror, false},
    };
    for (const auto& c : cases) {
        const auto r = read_mirror_manifest(c.input);
        // The outcome is asserted before the text is compared, so a row that wrongly succeeds or
        // fails ends the test here and prints what came back.
        ASSERT_EQ(r.ok(), c.ok) << c.input << " -> " << (r.ok() ? reply_text(*r) : r.error());
        EXPECT_EQ(r.ok() ? reply_text(*r) : r.error(), c.expected) << c.input;
    }
}

TEST(ReadMirrorManifest, LocalFolders) {
    Sandbox home;
    // Only the capitalised .EXE qualifies: not the text file, not the folder named
    // like a package, not the file whose whole name is ".exe".
    const fs::path mixed = home.work() / "mixed";
    installer_test::write_file(mixed / "readme.txt", "x");
    fs::create_directories(mixed / "Codex.msix");
    installer_test::write_file(mixed / ".exe", "x");
    installer_test::write_file(mixed / "Setup.EXE", "x");
    // A folder holding just a macOS package is accepted too, and the platform follows from the
    // name of the file found.
    const fs::path mac = home.work() / "mac";
    installer_test::write_file(mac / "Codex-arm64.dmg", "x");
    const fs::path empty = home.work() / "empty";
    fs::create_directories(empty);
    // The byte 0xff cannot occur in UTF-8, so this path cannot be put into a JSON reply. The file
    // is found, then refused with an error of its own.
    const fs::path odd_name = home.work() / "odd";
    installer_test::write_file(odd_name / "Codex\xff.exe", "x");
    // A FIFO exists but is neither a regular file nor a folder. It gets as far as the folder
    // listing, which fails with ENOTDIR, number 20 on Linux.
    const fs::path fifo = home.work() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // The trailing slash on the first input must not show up doubled in the reply path.
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {mixed.string() + "/", local_reply((mixed / "Setup.EXE").string()), true},
        {mac.string(), local_reply((mac / "Codex-arm64.dmg").string(), "macos-arm64"), true},
        {empty.string(), "本地镜像目录中没有找到 Windows 安装包。", false},
        {odd_name.string(), "本地安装包路径包含无法识别的字符。", false},
        {fifo.string(), "读取本地镜像目录失败：Not a directory (os error 20)", false},
    };
    for (const auto& [input, expected, ok] : cases) {
        const auto r = read_mirror_manifest(input);
        ASSERT_EQ(r.ok(), ok) << input << " -> " << (r.ok() ? reply_text(*r) : r.error());
        EXPECT_EQ(r.ok() ? reply_text(*r) : r.error(), expected) << input;
    }
}

TEST(ReadMirrorManifest, ManifestUrlIsTheBaseWithOneManifestName) {
    Sandbox home;
    TestServer server;
    // Every path gets a valid empty manifest, so a wrongly built URL shows up as a target mismatch
    // below and not as an error status.
    server.fallback([](const auto&) { return Reply::json(R"({"tools":[]})"); });
    // Trailing slashes are dropped and one /manifest.json is added, so /mirror/// becomes
    // /mirror/manifest.json. A base that already ends in manifest.json gets the name a second
    // time.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {server.url("/mirror///"), "/mirror/manifest.json"},
        {"\u3000" + server.url("/mirror") + " ", "/mirror/manifest.json"},
        {server.url("/manifest.json"), "/manifest.json/manifest.json"},
        // A package URL with a query is not a direct URL: the name lands inside the query.
        {server.url("/pkg/codex.zip?sig=1"), "/pkg/codex.zip?sig=1/manifest.json"},
        {"HTTP://127.0.0.1:" + std::to_string(server.port()), "/manifest.json"},
    };
    for (const auto& [input, target] : cases) {
        // Without this, requests from earlier rows would add to the count of one checked below.
        server.clear_requests();
        const auto r = read_mirror_manifest(input);
        ASSERT_TRUE(r.ok()) << input << ": " << r.error();
        EXPECT_EQ(reply_text(*r), R"({"tools":[]})");
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u) << input;
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].target, target) << input;
        EXPECT_EQ(requests[0].body, "");
    }
}

TEST(ReadMirrorManifest, ManifestBodies) {
    Sandbox home;
    TestServer server;
    std::string body;
    // The handler captures body by reference, so each request is answered with the text the loop
    // stored just before it.
    server.route("/manifest.json", [&](const auto&) { return Reply::json(body); });
    // The closing brace is left off so that rows can either close the object or add more fields
    // first.
    const std::string pkg = R"({"toolId":"codex","version":"1.2","platform":"windows-x64","packageUrl":"a/b.exe","checksumSha256":"AB")";
    const std::string pkg_out = R"({"toolId":"codex","version":"1.2","platform":"windows-x64","packageUrl":"a/b.exe","checksumSha256":"AB")";
    const std::string bad = "镜像清单格式无效：";
    struct Case {
        std::string body;
        std::string expected;  // whole reply, or the error's prefix
        bool ok;
    };
    // Unknown keys are skipped but must still be valid JSON, as the [1,] row shows. A null
    // releaseNotes disappears from the reply while an empty one stays. Arrays are read by
    // position: the outer one holds the tools list, and each package lists its six values in
    // order. Duplicate, missing or null required fields are refused, as is text after the closing
    // brace.
    const std::vector<Case> cases = {
        {" \r\n\t{\"tools\":[]} \n", R"({"tools":[]})", true},
        {R"({"extra":{"x":[1,{"y":null}]},"tools":[)" + pkg + R"(,"releaseNotes":null,"more":1}]})",
         R"({"tools":[)" + pkg_out + "}]}", true},
        {R"({"tools":[)" + pkg + "}," + pkg + R"(,"releaseNotes":""},)" + pkg + R"(,"releaseNotes":"新版 ✓"}]})",
         R"({"tools":[)" + pkg_out + "}," + pkg_out + R"(,"releaseNotes":""},)" + pkg_out +
             R"(,"releaseNotes":"新版 ✓"}]})",
         true},
        {R"([[["codex","1.2","windows-x64","a/b.exe","AB",null]]])", R"({"tools":[)" + pkg_out + "}]}", true},
        {R"({"tools":[],"tools":[]})", bad, false},
        {R"({"toolz":[]})", bad, false},
        {R"({"tools":[{"toolId":"codex","version":"1","platform":"p","packageUrl":"u"}]})", bad, false},
        {R"({"tools":[{"toolId":null,"version":"1","platform":"p","packageUrl":"u","checksumSha256":"c"}]})", bad,
         false},
        {R"({"tools":[]} x)", bad, false},
        {R"([[],[]])", bad, false},
        {R"([[["codex","1.2","windows-x64","a/b.exe"]]])", bad, false},
        {R"({"tools":[], "x": [1,]})", bad, false},
        {"", bad, false},
    };
    for (const auto& c : cases) {
        body = c.body;
        const auto r = read_mirror_manifest(server.url("/"));
        ASSERT_EQ(r.ok(), c.ok) << c.body << " -> " << (r.ok() ? reply_text(*r) : r.error());
        if (c.ok) {
            EXPECT_EQ(reply_text(*r), c.expected);
        } else {
            // Calling rfind with position 0 can only match at the very start, so this is a prefix
            // test.
            EXPECT_EQ(r.error().rfind(c.expected, 0), 0u) << r.error();
            EXPECT_GT(r.error().size(), c.expected.size()) << "the reader's own text follows the colon";
        }
    }
}

TEST(ReadMirrorManifest, RefusedStatusesAndStalls) {
    Sandbox home;
    TestServer server;
    // The body is a valid manifest, so the error shows that the status is judged before the body.
    server.route("/404/manifest.json", Reply::with_status(404, R"({"tools":[]})"));
    server.route("/599/manifest.json", Reply::with_status(599));
    // 204 counts as success but carries no body, so the failure comes from parsing empty text, not
    // from the status.
    server.route("/204/manifest.json", Reply::with_status(204));
    server.route("/slow-head/manifest.json", [](const auto&) {
        Reply r = Reply::json(R"({"tools":[]})");
        // No response head arrives within the limit, which is reported as a failure to connect.
        r.stall_before_head = 10s;
        return r;
    });
    server.route("/slow-body/manifest.json", [](const auto&) {
        // Whole, this text would parse, since trailing blanks are allowed. The stall comes after
        // the head was accepted, so the timeout is reported as a bad manifest instead of a failed
        // connection.
        Reply r = Reply::json(R"({"tools":[]}                    )");
        r.stall_after = 4;
        r.stall_for = 10s;
        return r;
    });
    // One byte over the limit is the smallest body that must be refused for its size.
    server.route("/huge/manifest.json", Reply::generated(ambrel::kMaxManifestBytes + 1));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/404", "镜像源返回异常状态：404 Not Found"},
        {"/huge", "镜像清单格式无效："},
        {"/599", "镜像源返回异常状态：599 <unknown status code>"},
        {"/204", "镜像清单格式无效："},
        {"/slow-head", "无法连接镜像源："},
        {"/slow-body", "镜像清单格式无效："},
    };
    for (const auto& [path, prefix] : cases) {
        const auto r = read_mirror_manifest(server.url(path), short_timeouts());
        ASSERT_FALSE(r.ok()) << path;
        // Status errors are compared whole because their text is fixed. The others end in detail
        // from the client or parser, so just the prefix and the presence of more text are checked.
        if (path == "/404" || path == "/599") {
            EXPECT_EQ(r.error(), prefix);
        } else {
            EXPECT_EQ(r.error().rfind(prefix, 0), 0u) << path << ": " << r.error();
            EXPECT_GT(r.error().size(), prefix.size()) << path;
        }
    }
    // The built-in package URL with a trailing "/" is a mirror base: its manifest
    // is requested (the reserved host never answers).
    const auto mirror = read_mirror_manifest(std::string(ambrel::kDefaultMirrorPackageUrl) + "/", short_timeouts());
    ASSERT_FALSE(mirror.ok());
    EXPECT_EQ(mirror.error().rfind("无法连接镜像源：", 0), 0u) << mirror.error();

    // Nothing listening: a connection failure with the client's own text.
    const std::uint16_t port = server.port();
    server.stop();
    const auto r = read_mirror_manifest("http://127.0.0.1:" + std::to_string(port) + "/", short_timeouts());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("无法连接镜像源：", 0), 0u) << r.error();
}

}  // namespace

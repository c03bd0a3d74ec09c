// ZIP installation with real archives (the archive tool first, then the
// in-process extractor), locating the installed executable, and the small
// helpers of the download: file names, checksums, child-process detail.
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "installer/installer.hpp"
#include "platform/package_handlers.hpp"
#include "support.hpp"
#include "test_server.hpp"

using ambrel::download_and_open_codex;
using ambrel::InstallerOptions;
using installer_test::RecordingApp;
using installer_test::Sandbox;
namespace fs = std::filesystem;

namespace {

InstallerOptions with_tool(const std::string& tool) {
    InstallerOptions o;
    o.zip_tool = tool;
    return o;
}

const std::string kNoTool = "ambrel-no-such-archive-tool";

TEST(ZipInstall, BothExtractorsUnpackTheCodexLayout) {
    for (const std::string& tool : std::vector<std::string>{"", kNoTool}) {
        SCOPED_TRACE(tool.empty() ? "bsdtar" : "in-process fallback");
        Sandbox home;
        const fs::path zip = home.work() / "codex.zip";
        installer_test::make_codex_zip(zip, "26.1.0");
        // Extraction writes over what an earlier one left.
        installer_test::write_file(home.install() / "resources" / "app.txt", "old");
        RecordingApp app;
        const auto r = download_and_open_codex(app, zip.string(), with_tool(tool));
        ASSERT_TRUE(r.ok()) << r.error();
        const fs::path exe = home.install() / "bin" / "26.1.0" / "codex";
        EXPECT_EQ(ambrel::find_installed_codex_exe(), exe);
        EXPECT_EQ(installer_test::read_file(home.install() / "resources" / "app.txt"), "resources");
        EXPECT_EQ(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    }
}

TEST(ZipInstall, EntriesNeverLeaveTheInstallFolder) {
    for (const std::string& tool : std::vector<std::string>{"", kNoTool}) {
        SCOPED_TRACE(tool.empty() ? "bsdtar" : "in-process fallback");
        Sandbox home;
        const fs::path zip = home.work() / "slip.zip";
        installer_test::make_zip(zip, {{"bin/1/codex", "x", false, 0755},
                                       {"../../escaped.txt", "out"},
                                       {"bin/../../../escaped-too.txt", "out"},
                                       {(home.root() / "absolute.txt").string(), "out"},
                                       {"outside", "", false, 0777, home.work().string()},
                                       {"outside/escaped-by-link.txt", "out"}});
        RecordingApp app;
        const auto r = download_and_open_codex(app, zip.string(), with_tool(tool));
        ASSERT_FALSE(r.ok());
        // Both extractors refused the bad entries, each named by what ran.
        // The tool's detail may span lines; the in-process extractor's line comes last.
        const auto second = r.error().rfind("\n解压 Codex ZIP 包失败：libarchive：");
        ASSERT_NE(second, std::string::npos) << r.error();
        const std::string first = tool.empty() ? "bsdtar" : kNoTool;
        EXPECT_EQ(r.error().rfind("解压 Codex ZIP 包失败：" + first + "：", 0), 0u) << r.error();
        // bsdtar unpacks the absolute name below the folder (leading "/" removed);
        // nothing lands outside it.
        const std::string inside = home.install().string() + "/";
        for (const auto& p : fs::recursive_directory_iterator(home.root())) {
            const std::string name = p.path().filename().string();
            if (p.path().string().rfind(inside, 0) == 0) continue;
            EXPECT_TRUE(name.find("escaped") == std::string::npos && name != "absolute.txt") << p.path();
        }
        EXPECT_TRUE(fs::exists(home.install() / "bin" / "1" / "codex")) << "the sound entries were unpacked";
    }
}

TEST(ZipInstall, FailuresOfBothExtractors) {
    Sandbox home;
    const fs::path corrupt = home.work() / "corrupt.zip";
    installer_test::write_file(corrupt, "PK\x03\x04 this is not a zip archive");
    const fs::path tool_script = home.work() / "noisy-tool";
    installer_test::write_file(tool_script, "#!/bin/sh\necho ' on stdout ' \necho '\t\xff bad byte on stderr ' >&2\nexit 3\n");
    fs::permissions(tool_script, fs::perms::owner_all);
    const fs::path quiet_script = home.work() / "quiet-tool";
    installer_test::write_file(quiet_script, "#!/bin/sh\necho '  ' >&2\nexit 1\n");
    fs::permissions(quiet_script, fs::perms::owner_all);

    const std::vector<std::pair<std::string, std::string>> cases = {
        {kNoTool, "解压 Codex ZIP 包失败：" + kNoTool + "：No such file or directory (os error 2)"},
        {"false", "解压 Codex ZIP 包失败：false 未返回详细错误。"},
        {quiet_script.string(), "解压 Codex ZIP 包失败：" + quiet_script.string() + " 未返回详细错误。"},
        {tool_script.string(), "解压 Codex ZIP 包失败：" + tool_script.string() + "：\xef\xbf\xbd bad byte on stderr"},
    };
    for (const auto& [tool, first_line] : cases) {
        RecordingApp app;
        const auto r = download_and_open_codex(app, corrupt.string(), with_tool(tool));
        ASSERT_FALSE(r.ok());
        const auto newline = r.error().find('\n');
        ASSERT_NE(newline, std::string::npos) << r.error();
        EXPECT_EQ(r.error().substr(0, newline), first_line);
        const std::string second = r.error().substr(newline + 1);
        EXPECT_EQ(second.rfind("解压 Codex ZIP 包失败：libarchive：", 0), 0u) << second;
        EXPECT_GT(second.size(), std::string("解压 Codex ZIP 包失败：libarchive：").size());
        EXPECT_EQ(app.phases(), (std::vector<std::string>{"准备下载", "正在安装"}));
    }
}

TEST(ZipInstall, ExecutableMustBeFoundAfterwards) {
    Sandbox home;
    const fs::path empty_zip = home.work() / "no-codex.zip";
    installer_test::make_zip(empty_zip, {{"readme.txt", "no codex here"}, {"bin/codex", "not one level down"}});
    RecordingApp app;
    auto r = download_and_open_codex(app, empty_zip.string());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "ZIP 包已解压，但没有找到 codex。");
    EXPECT_TRUE(fs::exists(home.install() / "readme.txt")) << "the extracted files stay";

    // An executable left by an earlier extraction satisfies the check.
    installer_test::write_file(home.install() / "bin" / "0.9" / "codex", "old");
    r = download_and_open_codex(app, empty_zip.string());
    EXPECT_TRUE(r.ok()) << r.error();
}

TEST(ZipInstall, PathsWithShellCharactersAreOnlyFileNames) {
    Sandbox home;
    const fs::path zip = home.work() / "Codex & $(touch pwned); `touch pwned2` x.zip";
    installer_test::make_codex_zip(zip);
    RecordingApp app;
    const auto r = download_and_open_codex(app, zip.string());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(ambrel::find_installed_codex_exe());
    for (const auto& p : fs::recursive_directory_iterator(home.root())) {
        EXPECT_EQ(p.path().filename().string().rfind("pwned", 0), std::string::npos) << p.path();
    }
}

TEST(FindInstalledCodexExe, FirstEntryOfTheBinFolderHoldingTheExecutable) {
    Sandbox home;
    EXPECT_FALSE(ambrel::find_installed_codex_exe()) << "no install folder";
    const fs::path bin = home.install() / "bin";
    fs::create_directories(bin / "empty-version");
    installer_test::write_file(bin / "stray-file", "x");
    EXPECT_FALSE(ambrel::find_installed_codex_exe());
    // Anything under the candidate name counts, a folder too; links are followed.
    fs::create_directories(bin / "2.0" / "codex");
    EXPECT_EQ(ambrel::find_installed_codex_exe(), bin / "2.0" / "codex");
    installer_test::write_file(bin / "10.0" / "codex", "x");
    installer_test::write_file(home.work() / "real-codex", "x");
    fs::create_directories(bin / "linked");
    fs::create_symlink(home.work() / "real-codex", bin / "linked" / "codex");
    fs::create_directories(bin / "dangling");
    fs::create_symlink(home.work() / "missing", bin / "dangling" / "codex");
    // Listing order decides, not version order: the answer is the first listed candidate.
    std::optional<fs::path> first_listed;
    for (const auto& e : fs::directory_iterator(bin)) {
        if (!first_listed && fs::exists(e.path() / "codex")) first_listed = e.path() / "codex";
    }
    EXPECT_EQ(ambrel::find_installed_codex_exe(), first_listed);
}

TEST(CodexPackageFileName, NamesAlwaysStayInsideTheCache) {
    auto name = [](const std::string& url, const std::string& version = "26.1.0") {
        return ambrel::codex_package_file_name({"codex", version, "windows-x64", url, "x", std::nullopt});
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {name("HTTPS://Download.Tessaly.Example/LATEST/win"), "codex-latest-windows-x64.msix"},
        {name("https://download.tessaly.example/latest/win/"), "codex-26.1.0-windows-x64.exe"},
        {name("https://m.example/dl/"), "codex-26.1.0-windows-x64.exe"},
        {name("https://m.example/dl/setup"), "codex-26.1.0-windows-x64.exe"},
        {name("https://m.example/Codex%20Setup.exe?sig=1#x"), "Codex%20Setup.exe"},
        {name("https://m.example/a/codex.zip?sig=1"), "codex.zip"},
        {name("https://m.example/%2e%2e"), "codex-26.1.0-windows-x64.exe"},
        {name("https://m.example/a:b|c*.exe"), "a_b_c_.exe"},
        {name("/srv/packages/Codex.exe", "..\\..\\x:y"), "codex-.._.._x_y-windows-x64.exe"},
        {name("not a url", "1/../2\t"), "codex-1_.._2_-windows-x64.exe"},
        {name("mailto:someone@m.example.exe"), "codex-26.1.0-windows-x64.exe"},
    };
    for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
}

TEST(VerifyPackageChecksum, MarkersDigestsAndUnreadableFiles) {
    Sandbox home;
    const fs::path file = home.work() / "pkg.bin";
    installer_test::write_file(file, "abc");
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const fs::path missing = home.work() / "missing.bin";
    const std::string mismatch = "安装包校验失败，请检查镜像文件是否完整。";
    const std::vector<std::tuple<std::string, fs::path, std::string>> cases = {
        {"mirror-direct", missing, ""},
        {"local-file", missing, ""},
        {abc, file, ""},
        {"BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", file, ""},
        {abc + "\n", file, mismatch},
        {"Mirror-Direct", file, mismatch},
        {abc, missing, "读取安装包失败：No such file or directory (os error 2)"},
        {abc, home.work(), "读取安装包失败：Is a directory (os error 21)"},
    };
    for (const auto& [expected, path, error] : cases) {
        const auto r = ambrel::verify_package_checksum(expected, path);
        EXPECT_EQ(r.ok() ? "" : r.error(), error) << expected << " " << path;
    }
}

TEST(ProcessOutputText, StandardErrorFirstThenStandardOutput) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"out", " \u3000err\n", "err"},
        {"\u3000 out \n", " \t\r\n", "out"},
        {"", "", ""},
        {"x\xffy", "", "x\xef\xbf\xbdy"},
    };
    for (const auto& [out, err, detail] : cases) EXPECT_EQ(ambrel::process_output_text(out, err), detail);
}

TEST(RunCaptured, ReportsExitOutputAndStartFailures) {
    using ambrel::platform::package::run_captured;
    auto r = run_captured("sh", {"-c", "printf 'a%.0s' $(seq 1 100000); printf 'e%.0s' $(seq 1 100000) >&2; exit 0"});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->success);
    EXPECT_EQ(r->out, std::string(100000, 'a')) << "both pipes drain without a deadlock";
    EXPECT_EQ(r->err, std::string(100000, 'e'));
    r = run_captured("sh", {"-c", "read x; echo \"[$x]\"; kill -9 $$"});
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->success) << "killed by a signal";
    EXPECT_EQ(r->out, "[]\n") << "standard input is empty";
    r = run_captured("/nonexistent/tool", {});
    EXPECT_EQ(r.ok() ? "" : r.error(), "No such file or directory (os error 2)");
}

}  // namespace

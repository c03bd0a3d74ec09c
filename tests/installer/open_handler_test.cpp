// Packages that are not ZIPs go to the desktop's default handler for their
// type. Each test builds its own XDG tree whose only application is a recording
// handler (a .desktop entry running a script that appends the URI it gets to a
// file), so nothing real is ever opened. The system MIME database stays visible
// so that content types are guessed as on a desktop.
#include <gtest/gtest.h>
#include <gio/gio.h>
#include <sys/wait.h>

#include <thread>

#include "installer/installer.hpp"
#include "platform/package_handlers.hpp"
#include "support.hpp"

using installer_test::RecordingApp;
using installer_test::Sandbox;
namespace fs = std::filesystem;

namespace {

const char* const kTypes[] = {"application/x-ms-dos-executable", "application/x-msdownload",
                              "application/vnd.ms-appx",         "application/zip",
                              "application/octet-stream",        "application/x-zerosize",
                              "text/plain",                      "inode/directory"};

// Points the XDG variables at `home` and installs the recording handler when
// `with_handler`; returns the file the handler appends to.
fs::path install_recorder(Sandbox& home, bool with_handler) {
    const fs::path share = home.root() / "share";
    fs::create_directories(share);
    if (fs::exists("/usr/share/mime")) fs::create_directory_symlink("/usr/share/mime", share / "mime");
    home.set("XDG_DATA_DIRS", share.string());
    home.set("XDG_CONFIG_DIRS", (home.root() / "etc-xdg").string());
    const fs::path record = home.root() / "opened.txt";
    if (!with_handler) return record;
    const fs::path script = home.root() / "record-open.sh";
    installer_test::write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record.string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    std::string types;
    std::string defaults = "[Default Applications]\n";
    for (const char* t : kTypes) {
        types += std::string(t) + ";";
        defaults += std::string(t) + "=ambrel-recorder.desktop\n";
    }
    installer_test::write_file(home.data() / "applications" / "ambrel-recorder.desktop",
                               "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + script.string() +
                                   " %u\nMimeType=" + types + "\nNoDisplay=true\n");
    installer_test::write_file(home.root() / "config" / "mimeapps.list", defaults);
    return record;
}

// Waits for the handler's line; the handler runs on its own, so this polls.
std::string wait_for_line(const fs::path& record) {
    for (int i = 0; i < 200; ++i) {
        const std::string text = installer_test::read_file(record);
        if (!text.empty() && text.back() == '\n') return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
}

// The handler's argument as a path: GIO passes a local file as its path or its URI.
std::string path_of_uri(const std::string& uri_line) {
    std::string uri = uri_line;
    if (!uri.empty() && uri.back() == '\n') uri.pop_back();
    if (uri.rfind("file://", 0) != 0) return uri;  // GIO hands local files over as paths
    gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
    std::string out = path ? path : "";
    g_free(path);
    return out;
}

TEST(OpenWithDefaultHandler, PackageGoesToTheHandlerAndNoChildStays) {
    Sandbox home;
    const fs::path record = install_recorder(home, true);
    const fs::path package = home.work() / "Codex Setup & $(touch pwned); x.exe";
    installer_test::write_file(package, std::string("MZ\x90\0\x03\0\0\0", 8) + "installer");

    RecordingApp app;
    const auto r = ambrel::download_and_open_codex(app, package.string());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->available_version, "local");
    EXPECT_EQ(app.phases(), (std::vector<std::string>{"准备下载", "正在安装", "安装完成"}));
    const std::string line = wait_for_line(record);
    ASSERT_FALSE(line.empty()) << "the handler was not started";
    EXPECT_EQ(path_of_uri(line), package.string()) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "opened exactly once";
    EXPECT_FALSE(fs::exists(home.work() / "pwned"));
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));

    // The launch left no child of this process behind (no zombie).
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

struct InvokeResult {
    std::vector<std::string> lines;
    bool success = false;
};

InvokeResult invoke(const std::string& command, const nlohmann::json& args) {
    auto r = ambrel::platform::package::run_captured(AMBREL_INVOKE, {command, args.dump()});
    EXPECT_TRUE(r.ok()) << r.error();
    InvokeResult out;
    if (!r.ok()) return out;
    out.success = r->success;
    std::string text = r->out;
    for (std::size_t start = 0; start < text.size();) {
        const auto end = text.find('\n', start);
        out.lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// Through the headless runner: the events as JSON lines in phase order, then the reply.
TEST(OpenWithDefaultHandler, HeadlessRunnerPrintsTheEventsThenTheReply) {
    Sandbox home;
    const fs::path record = install_recorder(home, true);
    const fs::path package = home.work() / "Codex.msix";
    installer_test::write_file(package, "PK\x05\x06" + std::string(18, '\0'));
    const auto r = invoke("download_and_open_codex", {{"baseUrl", " " + package.string() + "\u3000"}});
    EXPECT_TRUE(r.success);
    const std::vector<std::string> expected = {
        R"({"event":"codex-download-progress","payload":{"phase":"准备下载","downloadedBytes":0,"totalBytes":null}})",
        R"({"event":"codex-download-progress","payload":{"phase":"正在安装","downloadedBytes":0,"totalBytes":null}})",
        R"({"event":"codex-download-progress","payload":{"phase":"安装完成","downloadedBytes":0,"totalBytes":null}})",
        R"({"installed":false,"installed_version":null,"available_version":"local","message":"已下载 Codex local 并打开安装程序，请按安装向导完成安装。"})",
    };
    EXPECT_EQ(r.lines, expected);
    EXPECT_EQ(path_of_uri(wait_for_line(record)), package.string());
}

TEST(OpenWithDefaultHandler, NoHandlerForTheTypeIsAnError) {
    Sandbox home;
    install_recorder(home, false);
    const fs::path package = home.work() / "Codex.exe";
    installer_test::write_file(package, "MZ");
    const auto r = invoke("download_and_open_codex", {{"baseUrl", package.string()}});
    EXPECT_FALSE(r.success);
    ASSERT_EQ(r.lines.size(), 3u);
    const std::string prefix = "error: 打开安装程序失败：";
    EXPECT_EQ(r.lines.back().rfind(prefix, 0), 0u) << r.lines.back();
    EXPECT_GT(r.lines.back().size(), prefix.size());
    EXPECT_NE(r.lines[1].find("正在安装"), std::string::npos) << "the last event is the last phase reached";
}

}  // namespace

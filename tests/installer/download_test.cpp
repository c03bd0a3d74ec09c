// download_and_open_codex against a loopback mirror: record choice, progress
// events, checksums, refused statuses, broken transfers, and ZIP installation
// with real archives. Packages that would go to the desktop's default handler
// are covered in open_handler_test.cpp; every package here is a ZIP.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iostream>
#include <random>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "common/download.hpp"
#include "common/files.hpp"
#include "installer/installer.hpp"
#include "platform/package_handlers.hpp"
#include "private_mounts.hpp"
#include "support.hpp"
#include "test_server.hpp"

using namespace std::chrono_literals;
using ambrel::download_and_open_codex;
using ambrel::InstallerOptions;
using ambrel::testing::Reply;
using ambrel::testing::TestServer;
using installer_test::RecordingApp;
using installer_test::Sandbox;
using installer_test::ZipEntry;
namespace fs = std::filesystem;

namespace {

std::string record_json(const std::string& url, const std::string& checksum, const std::string& tool = "codex",
                        const std::string& platform = "windows-x64", const std::string& version = "26.1.0") {
    return nlohmann::json{{"toolId", tool},   {"version", version},      {"platform", platform},
                          {"packageUrl", url}, {"checksumSha256", checksum}}
        .dump();
}

std::string manifest_json(const std::vector<std::string>& records) {
    std::string out = R"({"tools":[)";
    for (std::size_t i = 0; i < records.size(); ++i) out += (i ? "," : "") + records[i];
    return out + "]}";
}

std::string sha256_of(const fs::path& file) { return ambrel::sha256_file(file).value(); }

// A Codex ZIP padded with incompressible bytes to roughly `padding` more bytes.
std::string codex_zip_bytes(const fs::path& scratch, std::size_t padding) {
    std::string blob(padding, '\0');
    std::mt19937 rng(7);
    for (auto& c : blob) c = static_cast<char>(rng());
    installer_test::make_zip(scratch, {{"bin/26.1.0/codex", "#!/bin/sh\n", false, 0755}, {"resources/blob", blob}});
    return installer_test::read_file(scratch);
}

const std::string kSuccess = "已下载 Codex 26.1.0 并打开安装程序，请按安装向导完成安装。";

struct Progress {
    std::string phase;
    std::uint64_t downloaded;
    std::optional<std::uint64_t> total;
};

std::vector<Progress> progress_of(const RecordingApp& app) {
    std::vector<Progress> out;
    for (const auto& e : app.events) {
        EXPECT_EQ(e.name, "codex-download-progress");
        // The page reads exactly these keys in this order.
        EXPECT_EQ(e.payload.size(), 3u);
        EXPECT_EQ(e.payload.begin().key(), "phase");
        std::optional<std::uint64_t> total;
        if (!e.payload["totalBytes"].is_null()) total = e.payload["totalBytes"].get<std::uint64_t>();
        out.push_back({e.payload["phase"], e.payload["downloadedBytes"].get<std::uint64_t>(), total});
    }
    return out;
}

// Makes a Codex ZIP in the work folder and serves it for every path the server
// has no route for; gives the ZIP's bytes.
std::string serve_codex_zip(Sandbox& home, TestServer& server) {
    installer_test::make_codex_zip(home.work() / "a.zip");
    std::string zip = installer_test::read_file(home.work() / "a.zip");
    server.fallback([zip](const auto&) {
        Reply r;
        r.body = zip;
        return r;
    });
    return zip;
}

TEST(DownloadAndOpenCodex, ProgressEventsFollowTheThrottleRule) {
    Sandbox home;
    TestServer server;
    const std::string big = codex_zip_bytes(home.work() / "big.zip", 3'500'000);
    const std::string small = codex_zip_bytes(home.work() / "small.zip", 100);
    std::string body;
    Reply::Framing framing = Reply::Framing::content_length;
    server.route("/pkg/codex.zip", [&](const auto&) {
        Reply r;
        r.body = body;
        r.framing = framing;
        return r;
    });
    std::string checksum;
    server.route("/manifest.json",
                 [&](const auto&) { return Reply::json(manifest_json({record_json(server.url("/pkg/codex.zip"), checksum)})); });

    struct Case {
        const std::string* body;
        Reply::Framing framing;
    };
    for (const Case c : {Case{&big, Reply::Framing::content_length}, Case{&small, Reply::Framing::content_length},
                         Case{&big, Reply::Framing::close_delimited}, Case{&small, Reply::Framing::chunked}}) {
        body = *c.body;
        framing = c.framing;
        installer_test::write_file(home.work() / "expected", body);
        checksum = sha256_of(home.work() / "expected");
        const bool known = c.framing == Reply::Framing::content_length;
        const std::uint64_t size = body.size();
        SCOPED_TRACE(std::to_string(size) + (known ? " with length" : " without length"));

        RecordingApp app;
        const auto r = download_and_open_codex(app, server.url("/"));
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(ambrel::install_status_to_json(*r).dump(),
                  R"({"installed":false,"installed_version":null,"available_version":"26.1.0","message":")" +
                      kSuccess + "\"}");

        const auto events = progress_of(app);
        ASSERT_GE(events.size(), 5u);
        EXPECT_EQ(events.front().phase, "准备下载");
        EXPECT_EQ(events.front().downloaded, 0u);
        EXPECT_FALSE(events.front().total);
        std::vector<Progress> downloading(events.begin() + 1, events.end() - 3);
        ASSERT_FALSE(downloading.empty());
        // The reports that always go out: the first that is due (after the first
        // MiB with a length, after the first read without one), the one reaching
        // the length and the final count.
        const std::uint64_t first_due = known ? std::min<std::uint64_t>(size, 1024 * 1024) : 1;
        EXPECT_GE(downloading.front().downloaded, first_due);
        EXPECT_LE(downloading.front().downloaded,
                  std::min<std::uint64_t>(size, first_due + ambrel::http::kMaxReadSize - 1));
        std::uint64_t last = 0;
        for (std::size_t i = 0; i < downloading.size(); ++i) {
            const auto& e = downloading[i];
            EXPECT_EQ(e.phase, "正在下载");
            EXPECT_EQ(e.total, known ? std::optional<std::uint64_t>(size) : std::nullopt);
            EXPECT_GT(e.downloaded, last);
            if (known && i + 1 < downloading.size()) {
                EXPECT_GE(e.downloaded - last, 1024u * 1024u);
            }
            last = e.downloaded;
        }
        EXPECT_EQ(last, size) << "the final count";
        if (known) {
            // One per MiB at most (fewer when they would come closer than 100 ms).
            EXPECT_LE(downloading.size(), (size + 1024 * 1024 - 1) / (1024 * 1024));
        }
        const auto& verify = events[events.size() - 3];
        EXPECT_EQ(verify.phase, "正在校验");
        EXPECT_EQ(verify.downloaded, size);
        EXPECT_EQ(verify.total, known ? std::optional<std::uint64_t>(size) : std::nullopt);
        EXPECT_EQ(events[events.size() - 2].phase, "正在安装");
        EXPECT_EQ(events.back().phase, "安装完成");
        EXPECT_EQ(events.back().downloaded, 0u);
        EXPECT_FALSE(events.back().total);

        EXPECT_EQ(installer_test::read_file(home.cache() / "codex.zip"), body);
        EXPECT_TRUE(fs::exists(home.install() / "bin" / "26.1.0" / "codex"));
        EXPECT_EQ(installer_test::list_names(home.cache()).size(), 1u) << "no temporary file stays";
    }
}

TEST(DownloadAndOpenCodex, EmptyBodyIsVerifiedAsZeroBytes) {
    Sandbox home;
    TestServer server;
    installer_test::write_file(home.work() / "empty", "");
    server.route("/codex.zip", Reply::with_status(200));
    server.route("/manifest.json", Reply::json(manifest_json({record_json(server.url("/codex.zip"),
                                                                          sha256_of(home.work() / "empty"))})));
    RecordingApp app;
    const auto r = download_and_open_codex(app, server.url("/"));
    ASSERT_FALSE(r.ok());
    // An empty file holds no ZIP record: refused before any extractor runs.
    EXPECT_EQ(r.error(), "Codex ZIP 包未通过检查，已拒绝安装：文件开头不是 ZIP 文件头，这不是 ZIP 文件");
    const auto events = progress_of(app);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].phase, "正在校验");
    EXPECT_EQ(events[1].downloaded, 0u);
    EXPECT_EQ(events[1].total, std::optional<std::uint64_t>(0));
    EXPECT_EQ(events[2].phase, "正在安装");
}

TEST(DownloadAndOpenCodex, ChecksumIsComparedIgnoringCaseOnly) {
    Sandbox home;
    TestServer server;
    const std::string zip = codex_zip_bytes(home.work() / "c.zip", 10);
    const std::string digest = sha256_of(home.work() / "c.zip");
    server.route("/codex.zip", [&](const auto&) {
        Reply r;
        r.body = zip;
        return r;
    });
    std::string checksum;
    server.route("/manifest.json", [&](const auto&) {
        return Reply::json(manifest_json({record_json(server.url("/codex.zip"), checksum)}));
    });
    std::string upper = digest;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string mismatch = "安装包校验失败，请检查镜像文件是否完整。";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {upper, ""},
        {digest + " ", mismatch},
        {" " + digest, mismatch},
        {digest.substr(0, 63), mismatch},
        {"", mismatch},
        {"MIRROR-DIRECT", mismatch},
        {"Local-File", mismatch},
    };
    for (const auto& [value, error] : cases) {
        checksum = value;
        fs::remove_all(home.data());
        installer_test::write_file(home.cache() / "codex.zip", "an earlier package");
        RecordingApp app;
        const auto r = download_and_open_codex(app, server.url("/"));
        EXPECT_EQ(r.ok() ? "" : r.error(), error) << "checksum '" << value << "'";
        // A package that fails its check is removed and leaves an earlier one of
        // its name as it was; nothing is installed after a mismatch.
        EXPECT_EQ(installer_test::read_file(home.cache() / "codex.zip"), error.empty() ? zip : "an earlier package");
        EXPECT_EQ(installer_test::list_names(home.cache()), std::vector<std::string>{"codex.zip"});
        EXPECT_EQ(fs::exists(home.install()), error.empty());
        EXPECT_EQ(app.phases().back(), error.empty() ? "安装完成" : "正在校验");
    }
}

TEST(DownloadAndOpenCodex, FailedTransfersKeepTheEarlierPackage) {
    Sandbox home;
    TestServer server;
    server.route("/404/codex.zip", Reply::with_status(404, "missing"));
    server.route("/503/codex.zip", Reply::with_status(503));
    server.route("/cut/codex.zip", [](const auto&) {
        Reply r = Reply::generated(2'000'000);
        r.cut_after = 700'000;
        return r;
    });
    server.route("/slow-head/codex.zip", [](const auto&) {
        Reply r = Reply::generated(10);
        r.stall_before_head = 30s;  // ended by the server's stop
        return r;
    });
    server.route("/slow-body/codex.zip", [](const auto&) {
        Reply r = Reply::generated(300'000);
        r.stall_after = 100'000;
        r.stall_for = 30s;  // ended by the server's stop
        return r;
    });
    std::string package_path;
    server.route("/manifest.json", [&](const auto&) {
        return Reply::json(manifest_json({record_json(server.url(package_path), "00")}));
    });
    // Only the rows that test the download's deadline run under a short one.
    const struct {
        std::string path, error;
        bool short_deadline = false;
    } cases[] = {
        {"/404/codex.zip", "安装包下载地址返回异常状态：404 Not Found"},
        {"/503/codex.zip", "安装包下载地址返回异常状态：503 Service Unavailable"},
        {"/cut/codex.zip", "下载安装包失败："},
        {"/slow-head/codex.zip", "下载 Codex 安装包失败：", true},
        {"/slow-body/codex.zip", "下载安装包失败：", true},
    };
    installer_test::write_file(home.cache() / "codex.zip", "the earlier, complete package");
    for (const auto& [path, error, short_deadline] : cases) {
        package_path = path;
        InstallerOptions options;
        options.download_timeout = short_deadline ? 1s : 30s;
        RecordingApp app;
        const auto r = download_and_open_codex(app, server.url("/"), options);
        ASSERT_FALSE(r.ok()) << path;
        if (error.back() == "："[2]) {
            EXPECT_EQ(r.error().rfind(error, 0), 0u) << path << ": " << r.error();
            EXPECT_GT(r.error().size(), error.size()) << path << ": " << r.error();
        } else {
            EXPECT_EQ(r.error(), error) << path;
        }
        EXPECT_EQ(installer_test::read_file(home.cache() / "codex.zip"), "the earlier, complete package") << path;
        EXPECT_EQ(installer_test::list_names(home.cache()).size(), 1u) << path << ": no partial file stays";
        EXPECT_NE(app.phases().back(), "正在校验") << path;
    }
}

TEST(DownloadAndOpenCodex, LongPackageNamesAndFolderInTheWay) {
    Sandbox home;
    TestServer server;
    const std::string zip = serve_codex_zip(home, server);
    const std::string digest = sha256_of(home.work() / "a.zip");
    const std::string long_name = std::string(251, 'c') + ".zip";  // 255 bytes, the longest file name
    std::string package;
    server.route("/manifest.json", [&](const auto&) {
        return Reply::json(manifest_json({record_json(server.url("/" + package), digest)}));
    });
    package = long_name;
    RecordingApp app;
    auto r = download_and_open_codex(app, server.url("/"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(installer_test::read_file(home.cache() / long_name), zip);

    // A name that cannot be made fails at once, before the package is requested,
    // with the path and the reason, and nothing else stays.
    fs::create_directories(home.cache() / "blocked.zip" / "inside");
    const std::string too_long = std::string(252, 'c') + ".zip";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"blocked.zip", "创建安装包文件失败：" + (home.cache() / "blocked.zip").string() + ": Is a directory (os error 21)"},
        {too_long, "创建安装包文件失败：" + (home.cache() / too_long).string() + ": File name too long (os error 36)"},
    };
    for (const auto& [name, error] : cases) {
        package = name;
        server.clear_requests();
        r = download_and_open_codex(app, server.url("/"));
        EXPECT_EQ(r.ok() ? "" : r.error(), error);
        EXPECT_EQ(server.requests().size(), 1u) << "only the manifest";
        EXPECT_EQ(installer_test::list_names(home.cache()).size(), 2u);
    }
}

// The temporary files of downloads into `target`.
std::vector<std::string> leftovers(const fs::path& target) {
    std::vector<std::string> out;
    for (const auto& name : installer_test::list_names(target.parent_path())) {
        if (name.starts_with(ambrel::download::temporary_prefix_for(target))) out.push_back(name);
    }
    return out;
}

// A download killed half way leaves its partial file; the next download into
// the cache removes it, whatever package it was for, so kills never pile files
// up, and a complete download leaves only the packages. The first two
// downloads, of big.zip, are killed while the server holds the rest of the
// body back; the complete one is of codex.zip. What the complete one leaves:
// the file that a download in progress holds (locked here), a finished
// package, and names that are no download's temporary names. Once a killed
// download's file stayed for good unless a later download had its name: the
// complete download left big.zip's partial file.
TEST(DownloadAndOpenCodex, KilledDownloadLeavesOneLeftoverThatTheNextRemoves) {
    Sandbox home;
    // What the server's threads read is made before the server and outlives it.
    std::string digest;
    std::atomic<bool> slow{true};
    TestServer server;
    const std::string zip = serve_codex_zip(home, server);
    digest = sha256_of(home.work() / "a.zip");
    server.route("/slow/big.zip", [](const auto&) {
        Reply r = Reply::generated(4'000'000);
        r.stall_after = 200'000;
        r.stall_for = 30s;
        return r;
    });
    server.route("/manifest.json", [&](const auto&) {
        return Reply::json(manifest_json({record_json(server.url(slow ? "/slow/big.zip" : "/codex.zip"), digest)}));
    });
    const fs::path target = home.cache() / "big.zip";
    std::vector<std::string> seen;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::string args = nlohmann::json{{"baseUrl", server.url("/")}}.dump();
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::execl(AMBREL_INVOKE, AMBREL_INVOKE, "download_and_open_codex", args.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // This attempt's own file, half written (a deadline only against a hang).
        auto own_file_written = [&] {
            for (const auto& name : leftovers(target)) {
                std::error_code ec;
                if (std::find(seen.begin(), seen.end(), name) == seen.end() &&
                    fs::file_size(target.parent_path() / name, ec) >= 200'000) {
                    seen.push_back(name);
                    return true;
                }
            }
            return false;
        };
        for (int i = 0; i < 3000 && !own_file_written(); ++i) std::this_thread::sleep_for(10ms);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(attempt + 1)) << "the download never got under way";
        EXPECT_EQ(installer_test::list_names(home.cache()), std::vector<std::string>{seen.back()})
            << "the earlier attempt's leftover went with this one";
        EXPECT_EQ(fs::status(home.cache() / seen.back()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    }

    // A download of another package in progress, and what is no download's.
    const std::string running = ambrel::download::temporary_prefix_for(home.cache() / "other.zip") + "Ab3xYz";
    installer_test::write_file(home.cache() / running, "being written");
    const int held = ::open((home.cache() / running).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const std::string prefix = ambrel::download::temporary_prefix_for(target);
    std::vector<std::string> kept = {
        "earlier.zip",                                   // a finished package
        running,                                         // held by its download
        prefix + "Ab3xY",                                // one random character short
        prefix + "Ab3xYzw",                              // one too many
        prefix + "Ab3-Yz",                               // not a letter or digit
        prefix.substr(0, prefix.size() - 2) + ":Ab3xYz",  // 23 digits
        "." + std::string(24, 'A') + ":Ab3xYz",          // upper-case digits
        ".big.zip.tmp-Ab3xYz",                           // another writer's temporary file
    };
    for (const auto& name : kept) {
        if (name != running) installer_test::write_file(home.cache() / name, "kept");
    }
    slow = false;
    RecordingApp app;
    const auto r = download_and_open_codex(app, server.url("/"));
    ASSERT_TRUE(r.ok()) << r.error();
    ::close(held);
    kept.push_back("codex.zip");
    std::sort(kept.begin(), kept.end());
    auto names = installer_test::list_names(home.cache());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, kept) << "big.zip's partial file went with the download of codex.zip";
    EXPECT_EQ(installer_test::read_file(home.cache() / "codex.zip"), zip);
    EXPECT_EQ(installer_test::read_file(home.cache() / running), "being written");
}

// The reply of a finished headless runner whose output went to `out`: its last line.
std::string last_line(const fs::path& out) {
    std::string text = installer_test::read_file(out);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const auto nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

// Starts the headless runner on `args` with its output going to `out`.
pid_t start_runner(const std::string& args, const fs::path& out) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(126);
        ::execl(AMBREL_INVOKE, AMBREL_INVOKE, "download_and_open_codex", args.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// Whether the process `pid` has the install lock file open.
bool holds_install_lock_open(pid_t pid) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const fs::path file = fs::read_symlink(fd.path(), ec);
        if (!ec && file.filename() == ".Codex.lock" && file.parent_path().filename() == "OpenAI") return true;
    }
    return false;
}

// The first archive tool on PATH: the real one behind a test's stand-in.
std::string real_zip_tool() {
    const std::string path = std::getenv("PATH");
    for (std::size_t start = 0; start <= path.size();) {
        const auto colon = std::min(path.find(':', start), path.size());
        const fs::path candidate = fs::path(path.substr(start, colon - start)) / "bsdtar";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        start = colon + 1;
    }
    return "bsdtar";
}

// Two installs of one package from one mirror at once (the window's and the
// headless runner's): the second waits for the first to end, then downloads
// and installs in its turn, and both succeed. The mirror holds the first
// download back until the second is under way: waiting for the install lock
// or, where nothing made it wait, asking for the package too. Both once wrote
// one temporary file: the first installed the second's partial file and
// refused it, and the second's file was gone when it came to save it. In the
// second round the mirror has a new package by the time the second asks, and
// the archive tool (a stand-in that records the digest of what it extracts)
// holds the first extraction back until the second is under way: the first
// extracts the package that it downloaded and checked, never the second's.
// In the third round the second install's package is no ZIP by its URL (the
// first's was one by its query) and comes under the first's cached name: it
// waits too, and is saved only once the first has installed; it once replaced
// the package under the first's check and extraction.
TEST(DownloadAndOpenCodex, TwoInstallsOfOnePackageTakeTurns) {
    const struct {
        const char* name;
        bool changed;
        const char* urls[2];  // the first's package URL, then the second's
        const char* cached;   // the name that both packages are downloaded under
    } cases[] = {
        {"one package", false, {"/codex.zip", "/codex.zip"}, "codex.zip"},
        {"the mirror's package changed in between", true, {"/codex.zip", "/codex.zip"}, "codex.zip"},
        {"the second package is no ZIP and comes under the first's name", true, {"/dl?f=.zip", "/dl"},
         "codex-26.1.0-windows-x64.exe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool second_is_zip = std::string(c.urls[1]).ends_with(".zip");
        Sandbox home;
        // No desktop handler takes the package that is no ZIP.
        for (const char* name : {"XDG_DATA_DIRS", "XDG_CONFIG_DIRS"}) home.set(name, (home.root() / "no-xdg").string());
        // What the server's threads read is made before the server and outlives it.
        const std::string zips[2] = {codex_zip_bytes(home.work() / "a.zip", 3'000'000),
                                     c.changed ? codex_zip_bytes(home.work() / "b.zip", 3'000'001)
                                             : codex_zip_bytes(home.work() / "b.zip", 3'000'000)};
        const std::string digests[2] = {sha256_of(home.work() / "a.zip"), sha256_of(home.work() / "b.zip")};
        std::atomic<int> manifest_requests{0}, package_requests{0};
        std::atomic<pid_t> second{0};
        TestServer server;
        server.route("/manifest.json", [&](const auto&) {
            const int k = manifest_requests++ == 0 ? 0 : 1;
            return Reply::json(manifest_json({record_json(server.url(c.urls[k]), digests[k])}));
        });
        // The second's URL is the path of both: a route takes no query.
        server.route(c.urls[1], [&](const auto&) {
            Reply r;
            if (++package_requests == 1) {
                r.body = zips[0];
                // A deadline only against a hang.
                for (int i = 0; i < 3000; ++i) {
                    const pid_t waiting = second;
                    if (package_requests > 1 || (waiting > 0 && holds_install_lock_open(waiting))) break;
                    std::this_thread::sleep_for(10ms);
                }
            } else {
                r.body = zips[1];
                // Where the two overlap, the second is still writing when the first ends.
                r.stall_after = r.body.size() / 2;
                r.stall_for = 1s;
            }
            return r;
        });
        installer_test::write_file(home.work() / "tools" / "bsdtar", R"SH(#!/bin/sh
case "$1" in -x) ;; *) exec "$REAL" "$@" ;; esac
if mkdir "$WORK/first-extraction" 2>/dev/null; then
    end=$(($(date +%s) + 30))
    while [ "$(date +%s)" -lt $end ]; do
        second=$(cat "$WORK/second.pid" 2>/dev/null)
        [ -n "$second" ] && ls -l "/proc/$second/fd" 2>/dev/null | grep -q '/OpenAI/\.Codex\.lock$' && break
        [ "$(sha256sum < "$5" | cut -d' ' -f1)" = "$SECOND" ] && break
        sleep 0.05
    done
fi
sha256sum < "$5" | cut -d' ' -f1 >> "$WORK/extracted"
exec "$REAL" "$@"
)SH");
        fs::permissions(home.work() / "tools" / "bsdtar", fs::perms::owner_all);
        home.set("REAL", real_zip_tool());
        home.set("WORK", home.work().string());
        home.set("SECOND", digests[1]);
        home.set("PATH", (home.work() / "tools").string() + ":" + std::getenv("PATH"));

        const std::string args = nlohmann::json{{"baseUrl", server.url("/")}}.dump();
        const pid_t first = start_runner(args, home.work() / "first.out");
        ASSERT_GT(first, 0);
        for (int i = 0; i < 3000 && package_requests == 0; ++i) std::this_thread::sleep_for(10ms);
        const pid_t pid = start_runner(args, home.work() / "second.out");
        ASSERT_GT(pid, 0);
        installer_test::write_file(home.work() / "second.pid", std::to_string(pid));
        second = pid;
        ::waitpid(first, nullptr, 0);
        ::waitpid(pid, nullptr, 0);
        const std::string first_reply = last_line(home.work() / "first.out");
        EXPECT_NE(first_reply.find(kSuccess), std::string::npos) << first_reply;
        const std::string second_reply = last_line(home.work() / "second.out");
        if (second_is_zip) {
            EXPECT_NE(second_reply.find(kSuccess), std::string::npos) << second_reply;
        } else {
            EXPECT_EQ(second_reply.rfind("error: 打开安装程序失败：", 0), 0u) << second_reply;
        }
        EXPECT_EQ(package_requests, 2);
        EXPECT_EQ(installer_test::read_file(home.work() / "extracted"),
                  digests[0] + "\n" + (second_is_zip ? digests[1] + "\n" : ""))
            << "each extracted the package that it checked, one after the other";
        EXPECT_EQ(installer_test::list_names(home.cache()), std::vector<std::string>{c.cached});
        EXPECT_EQ(installer_test::read_file(home.cache() / c.cached), zips[1]);
        EXPECT_TRUE(fs::exists(home.install() / "bin" / "26.1.0" / "codex"));
        auto names = installer_test::list_names(home.data() / "OpenAI");
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{".Codex.lock", "Codex"}));
    }
}

// What a download or an install removes never leaves the file system where
// the removal starts. A folder at the package's temporary name or a staging
// folder that an install left beside the install folder, with the user's folder
// bound in it (the same file system) or a tmpfs mounted at its name: the install
// goes on and succeeds, and the leftover stays with all that the mount holds.
// The runner runs in a private mount namespace. The sweeps once emptied the
// mounted folders, and the staging sweep then failed the install with
// "Device or resource busy (os error 16)".
// A mount made after the sweep has looked at a folder is kept the same way: the
// runner runs under strace, which holds it as it enters the first chosen call
// on that folder (a long delay, which only guards against a hang); a shell in the
// namespace waits for strace to print the call, mounts a tmpfs there and kills
// strace, which lets the call go on. The sweep once failed the install at such
// a folder with "Device or resource busy (os error 16)" where it was to be
// removed, and with "文件夹在处理过程中被移动了：…" where it was to be opened.
TEST(DownloadAndOpenCodex, LeftoversHoldingAMountPointStay) {
    if (!private_mounts::available()) GTEST_SKIP() << "cannot make mounts here";
    const bool strace = fs::exists("/usr/bin/strace");
    Sandbox home;
    TestServer server;
    serve_codex_zip(home, server);
    const std::string digest = sha256_of(home.work() / "a.zip");
    server.route("/manifest.json",
                 Reply::json(manifest_json({record_json(server.url("/codex.zip"), digest)})));
    const fs::path target = home.cache() / "codex.zip";
    const fs::path users = home.work() / "user's folder";
    const fs::path in_tmpfs = home.work() / "in-tmpfs";  // what the tmpfs held in the end
    const fs::path staging = home.data() / "OpenAI" / ".Codex-staging-left";
    const fs::path log = home.work() / "strace.log";
    const fs::path mounted_late = home.work() / "mounted late";  // made once the late mount is there
    const struct {
        const char* name;
        fs::path leftover;
        bool tmpfs;
        // Where the tmpfs is mounted late: the call that the runner is held at
        // and the path as that call names it, `leftover` itself or (a bare
        // name) a folder in it.
        const char* late_call = nullptr;
        std::string late_name = {};
    } cases[] = {
        {"the user's folder bound in a folder at the package's temporary name",
         home.cache() / (ambrel::download::temporary_prefix_for(target) + "Ab3xYz"), false},
        {"a tmpfs at the package's temporary name",
         home.cache() / (ambrel::download::temporary_prefix_for(target) + "Ab3xYz"), true},
        {"the user's folder bound in a staging folder left beside the install folder", staging, false},
        {"a tmpfs at the name of a staging folder left beside the install folder", staging, true},
        {"a tmpfs mounted at a staging folder's name after its check, as it is opened", staging, true, "openat",
         staging.string()},
        {"a tmpfs mounted at a staging folder's name once it is emptied, as it is removed", staging, true, "rmdir",
         staging.string()},
        {"a tmpfs mounted on a folder in a staging folder after its check, as it is opened", staging, true, "openat",
         "late"},
        {"a tmpfs mounted on a folder in a staging folder once it is emptied, as it is removed", staging, true,
         "unlinkat", "late"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.late_call != nullptr && !strace) continue;
        installer_test::write_file(users / "notes.txt", "keep me");
        std::string mounts, after;
        std::vector<std::string> command = {AMBREL_INVOKE, "download_and_open_codex",
                                            nlohmann::json{{"baseUrl", server.url("/")}}.dump()};
        if (c.late_call != nullptr) {
            // What the sweep takes for an install's: a staged tree, and in it
            // the folder mounted on.
            const bool at_top = c.late_name.front() == '/';
            const fs::path at = at_top ? c.leftover : c.leftover / "files" / c.late_name;
            installer_test::write_file((at_top ? at / "files" : at) / "inside" / "x", "x");
            const std::string quoted_log = private_mounts::quoted(log.string());
            // strace starts each line with the process ID, padded with spaces.
            // The watcher goes when the runner ends, so that none is left to
            // act on a later case's log.
            mounts = "(\n"
                     "    set +e\n"
                     "    i=0\n"
                     "    until grep -qs '^[0-9][0-9]*  *[a-z]*(' " + quoted_log + "; do\n"
                     "        i=$((i + 1)); [ $i -le 1200 ] || exit 1\n"
                     "        sleep 0.05\n"
                     "    done\n"
                     "    held=$(sed -n '1s/ .*//p' " + quoted_log + ")\n"
                     "    tracer=$(sed -n 's/^TracerPid:[[:space:]]*//p' /proc/$held/status)\n"
                     "    mount -t tmpfs tmpfs " + private_mounts::quoted(at.string()) + " &&\n"
                     "        printf kept > " + private_mounts::quoted((at / "keep.txt").string()) + " &&\n"
                     "        : > " + private_mounts::quoted(mounted_late.string()) + "\n"
                     "    kill -KILL $tracer\n"
                     ") &\n"
                     "watcher=$!";
            after = "kill $watcher 2>/dev/null\ncat " + private_mounts::quoted((at / "keep.txt").string()) + " > " +
                    private_mounts::quoted(in_tmpfs.string());
            command.insert(command.begin(), {"strace", "-D", "-f", "-qq", "-e", "signal=none", "-o", log.string(),
                                             "-e", std::string("trace=") + c.late_call, "-e",
                                             std::string("inject=") + c.late_call + ":delay_enter=60s:when=1", "-P",
                                             c.late_name});
        } else if (c.tmpfs) {
            fs::create_directories(c.leftover);
            mounts = "mount -t tmpfs tmpfs " + private_mounts::quoted(c.leftover.string()) + "\nprintf kept > " +
                     private_mounts::quoted((c.leftover / "keep.txt").string());
            after = "cat " + private_mounts::quoted((c.leftover / "keep.txt").string()) + " > " +
                    private_mounts::quoted(in_tmpfs.string());
        } else {
            installer_test::write_file(c.leftover / "inside" / "x", "x");
            fs::create_directories(c.leftover / "mounted");
            mounts = "mount --bind " + private_mounts::quoted(users.string()) + " " +
                     private_mounts::quoted((c.leftover / "mounted").string());
        }
        auto argv = private_mounts::argv(mounts, command, after);
        const std::string program = argv.front();
        argv.erase(argv.begin());
        const auto r = ambrel::platform::package::run_captured(program, argv);
        ASSERT_TRUE(r) << r.error();
        SCOPED_TRACE(c.late_call == nullptr ? "" : "strace printed: " + installer_test::read_file(log));
        EXPECT_TRUE(r->success) << r->out << r->err;
        EXPECT_NE(r->out.find(kSuccess), std::string::npos) << r->out << r->err;
        EXPECT_TRUE(fs::exists(home.install() / "bin" / "26.1.0" / "codex"));
        EXPECT_EQ(installer_test::read_file(users / "notes.txt"), "keep me") << "the user's folder keeps its file";
        if (c.tmpfs) {
            EXPECT_EQ(installer_test::read_file(in_tmpfs), "kept") << "the mounted file system keeps its file";
        }
        if (c.late_call != nullptr) {
            EXPECT_TRUE(fs::exists(mounted_late)) << "mounted while the runner was held\n" << r->err;
        }
        EXPECT_TRUE(fs::exists(c.leftover)) << "the leftover stays";
        fs::remove_all(c.leftover);
        fs::remove(in_tmpfs);
        fs::remove(log);
        fs::remove(mounted_late);
    }
    if (!strace) GTEST_SKIP() << "strace is not installed: no mount was made late";
}

// Waits for `pid` to end and gives its wait status; one still running after
// 60 s (a deadline only against a hang) is killed, and -1 given.
int wait_for_end(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 6000; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

std::string describe_end(int status) {
    if (status == -1) return "still running after 60 s";
    if (WIFSIGNALED(status)) return std::string("ended by ") + ::strsignal(WTERMSIG(status));
    return "exited with " + std::to_string(WEXITSTATUS(status));
}

// Waits (at most 60 s, against a hang) until a temporary file of `target`
// holds at least `size` bytes; false when none came, or `pid` ended first.
bool partial_file_grew(const fs::path& target, std::uintmax_t size, pid_t pid) {
    for (int i = 0; i < 6000; ++i) {
        for (const auto& name : leftovers(target)) {
            std::error_code ec;
            if (fs::file_size(target.parent_path() / name, ec) >= size) return true;
        }
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return false;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// A package of 64 MiB that comes slowly (the mirror "/flowing") or stops after
// 1 MiB (the mirror "/held", until the server stops), each under the single
// record of its mirror's manifest. All is set before the server serves: a
// runner in another process orders its requests after what this one writes,
// which a race detector cannot see.
void serve_slow_packages(TestServer& server) {
    server.route("/flowing/codex.zip", [](const auto&) {
        Reply r = Reply::generated(std::uint64_t{64} << 20);
        r.drip_size = 64 * 1024;
        r.drip_pause = 10ms;
        return r;
    });
    server.route("/held/codex.zip", [](const auto&) {
        Reply r = Reply::generated(std::uint64_t{64} << 20);
        r.stall_after = 1 << 20;
        r.stall_for = 120s;  // ended by the server's stop
        return r;
    });
    for (const std::string mirror : {"/flowing", "/held"}) {
        server.route(mirror + "/manifest.json",
                     Reply::json(manifest_json({record_json(server.url(mirror + "/codex.zip"), std::string(64, 'a'))})));
    }
}

// SIGTERM, SIGINT or SIGHUP (a terminal closed) to the headless runner while
// its download runs, with bytes flowing or with the server holding the rest of
// the body back: the download stops, its temporary file goes, the earlier
// package of that name stays as it was, and the runner ends by that signal.
// The runner once died at once and left its partial file (SIGHUP until later).
TEST(DownloadAndOpenCodex, SignalToTheRunnerRemovesItsPartialDownload) {
    Sandbox home;
    TestServer server;
    serve_slow_packages(server);
    const fs::path target = home.cache() / "codex.zip";
    installer_test::write_file(target, "the earlier, complete package");
    const struct {
        int signo;
        const char* mirror;
    } cases[] = {
        {SIGTERM, "/flowing"},
        {SIGTERM, "/held"},
        {SIGINT, "/flowing"},
        {SIGINT, "/held"},
        {SIGHUP, "/flowing"},
        {SIGHUP, "/held"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(::strsignal(c.signo)) + " during a download from " + c.mirror);
        const fs::path out = home.work() / "runner.out";
        const pid_t pid = start_runner(nlohmann::json{{"baseUrl", server.url(c.mirror)}}.dump(), out);
        ASSERT_GT(pid, 0);
        const bool grew = partial_file_grew(target, 512 * 1024, pid);
        ::kill(pid, c.signo);
        const int status = wait_for_end(pid);
        ASSERT_TRUE(grew) << "the download never got under way: " << installer_test::read_file(out);
        EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == c.signo)
            << describe_end(status) << "\n" << installer_test::read_file(out);
        EXPECT_EQ(leftovers(target), std::vector<std::string>{}) << "the partial file stays";
        EXPECT_EQ(installer_test::list_names(home.cache()), std::vector<std::string>{"codex.zip"});
        EXPECT_EQ(installer_test::read_file(target), "the earlier, complete package");
    }
}

// Whether the process `pid` still has `signo` pending for the whole process.
bool signal_pending(pid_t pid, int signo) {
    std::istringstream status(installer_test::read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("ShdPnd:")) return (std::stoull(line.substr(7), nullptr, 16) >> (signo - 1)) & 1;
    }
    return false;
}

// Reads the pipe `fd` until its writer is gone (at most 60 s, against a hang); gives what came.
std::string read_to_end(int fd) {
    std::string out;
    char buffer[4096];
    for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 60'000) > 0;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// Starts the runner's download in a process group of its own, its output into
// the pipe `output` (its write end then closed here), its errors into `errors`.
pid_t start_runner_in_its_group(const std::string& args, int output[2], const fs::path& errors) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::dup2(output[1], 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(126);
        ::execl(AMBREL_INVOKE, AMBREL_INVOKE, "download_and_open_codex", args.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    ::close(output[1]);
    return pid;
}

// Starts the runner's download (`args`) in a process group of its own, its
// errors into `errors` and its output into a pipe with room for its first
// progress line only, and waits (a deadline only against a hang) until it has
// made its partial file at `target` and waits to write its next line, past
// the first MiB: its clean-up is then held up until the pipe is read.
// `output` gets the pipe's read end.
void start_runner_held_in_writing(const std::string& args, const fs::path& target, const fs::path& errors,
                                  int& output, pid_t& pid) {
    const std::string first_line =
        R"({"event":"codex-download-progress","payload":{"phase":"准备下载","downloadedBytes":0,"totalBytes":null}})"
        "\n";
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    const int capacity = ::fcntl(pipe[1], F_SETPIPE_SZ, 4096);
    ASSERT_GT(capacity, static_cast<int>(first_line.size()));
    const std::string filler(static_cast<std::size_t>(capacity) - first_line.size(), 'x');
    ASSERT_EQ(::write(pipe[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
    output = pipe[0];
    pid = start_runner_in_its_group(args, pipe, errors);
    ASSERT_GT(pid, 0);
    const std::string wchan = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/wchan";
    bool writing = false;
    for (int i = 0; i < 6000 && !writing && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i) {
        writing = installer_test::read_file(wchan).ends_with("pipe_write") && !leftovers(target).empty();
        if (!writing) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(writing) << installer_test::read_file(errors);
}

// A second signal ends the runner at once, while the first one's clean-up is
// held up (start_runner_held_in_writing): SIGTERM leaves it waiting there;
// SIGINT, sent by another process (a second request, not a repeat of the
// first), then ends it.
TEST(DownloadAndOpenCodex, SecondSignalEndsTheRunnerAtOnce) {
    Sandbox home;
    TestServer server;
    serve_slow_packages(server);
    const fs::path target = home.cache() / "codex.zip";
    const std::string args = nlohmann::json{{"baseUrl", server.url("/flowing")}}.dump();
    const fs::path errors = home.work() / "runner.err";
    int output = -1;
    pid_t pid = -1;
    ASSERT_NO_FATAL_FAILURE(start_runner_held_in_writing(args, target, errors, output, pid));
    ::kill(pid, SIGTERM);
    bool taken = false, ended = false;
    for (int i = 0; i < 6000 && !taken && !ended; ++i) {
        ended = ::waitpid(pid, nullptr, WNOHANG) == pid;
        taken = !ended && !signal_pending(pid, SIGTERM);
        if (!taken && !ended) std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(ended) << "the first signal ended the runner at once";
    if (!ended) {
        ASSERT_TRUE(taken);
        const pid_t sender = ::fork();
        if (sender == 0) ::_exit(::kill(pid, SIGINT) == 0 ? 0 : 1);
        ASSERT_GT(sender, 0);
        int sent = -1;
        ::waitpid(sender, &sent, 0);
        ASSERT_TRUE(WIFEXITED(sent) && WEXITSTATUS(sent) == 0);
        const int status = wait_for_end(pid);
        EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGINT)
            << describe_end(status) << "\n" << installer_test::read_file(errors);
    }
    ::close(output);
}

// A signal sent to the runner and to its process group at once, as `timeout`
// sends its signal when it expires (or `kill -TERM PID -PGID`), is one request
// to end: the download removes its partial file, and the runner ends by it.
// First the second signal comes while the first one's clean-up is held up (the
// runner waits to write its progress into a pipe with no room, as in the test
// above), then the real `timeout`, made to expire (SIGALRM) while the server
// holds the body back, twenty times. The runner once took the group's signal
// for a second one and died at once, leaving its partial file.
TEST(DownloadAndOpenCodex, SignalToTheRunnerAndItsGroupIsOneRequest) {
    Sandbox home;
    TestServer server;
    serve_slow_packages(server);
    const fs::path target = home.cache() / "codex.zip";
    installer_test::write_file(target, "the earlier, complete package");
    std::string args = nlohmann::json{{"baseUrl", server.url("/flowing")}}.dump();
    const fs::path errors = home.work() / "runner.err";
    // The two signals count as one only when they come close together: a try
    // in which this process took longer than half a second between them
    // proves nothing and is made again.
    bool proven = false;
    for (int attempt = 0; attempt < 5 && !proven; ++attempt) {
        for (const auto& name : leftovers(target)) fs::remove(target.parent_path() / name);
        int output = -1;
        pid_t pid = -1;
        ASSERT_NO_FATAL_FAILURE(start_runner_held_in_writing(args, target, errors, output, pid));
        ::kill(pid, SIGTERM);
        const auto first_sent = std::chrono::steady_clock::now();
        bool taken = false;
        while (!taken && std::chrono::steady_clock::now() - first_sent < 60s) {
            taken = !signal_pending(pid, SIGTERM);
            if (!taken) std::this_thread::yield();
        }
        ASSERT_TRUE(taken);
        ::kill(-pid, SIGTERM);
        proven = std::chrono::steady_clock::now() - first_sent < 500ms;
        const std::string printed = read_to_end(output);
        ::close(output);
        const int status = wait_for_end(pid);
        if (!proven) continue;
        EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)
            << describe_end(status) << "\n" << installer_test::read_file(errors);
        EXPECT_NE(printed.find("error: 下载安装包失败：程序正在退出，请求已取消\n"), std::string::npos) << printed;
        EXPECT_EQ(leftovers(target), std::vector<std::string>{}) << "the partial file stays";
    }
    // On a machine too loaded to send the two within half a second, the runs
    // of `timeout` below are the test.
    if (!proven) std::cout << "the two signals never came within half a second: not proven here\n";

    args = nlohmann::json{{"baseUrl", server.url("/held")}}.dump();
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE("timeout, run " + std::to_string(run + 1));
        const fs::path out = home.work() / "runner.out";
        const pid_t timeout = ::fork();
        ASSERT_GE(timeout, 0);
        if (timeout == 0) {
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(126);
            ::execlp("timeout", "timeout", "600", AMBREL_INVOKE, "download_and_open_codex", args.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const bool grew = partial_file_grew(target, 512 * 1024, timeout);
        ::kill(timeout, SIGALRM);  // what timeout takes for its expiry
        const int status = wait_for_end(timeout);
        ASSERT_TRUE(grew) << "the download never got under way: " << installer_test::read_file(out);
        EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 124)
            << describe_end(status) << "\n" << installer_test::read_file(out);
        EXPECT_EQ(leftovers(target), std::vector<std::string>{}) << "the partial file stays";
        EXPECT_EQ(installer_test::read_file(target), "the earlier, complete package");
        if (HasFailure()) break;
    }
}

// A reader of the runner's output that goes away (`... | head -n 2`) ends it
// as a signal does: the download removes its partial file, and the runner
// ends by SIGPIPE. It once died by SIGPIPE at its next progress line and left
// its partial file.
TEST(DownloadAndOpenCodex, ReaderOfTheOutputGoneEndsTheRunnerWhole) {
    Sandbox home;
    TestServer server;
    serve_slow_packages(server);
    const fs::path target = home.cache() / "codex.zip";
    installer_test::write_file(target, "the earlier, complete package");
    int output[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    const fs::path errors = home.work() / "runner.err";
    const pid_t pid =
        start_runner_in_its_group(nlohmann::json{{"baseUrl", server.url("/flowing")}}.dump(), output, errors);
    ASSERT_GT(pid, 0);
    const bool grew = partial_file_grew(target, 512 * 1024, pid);
    ::close(output[0]);
    const int status = wait_for_end(pid);
    ASSERT_TRUE(grew) << "the download never got under way: " << installer_test::read_file(errors);
    EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE)
        << describe_end(status) << "\n" << installer_test::read_file(errors);
    EXPECT_EQ(leftovers(target), std::vector<std::string>{}) << "the partial file stays";
    EXPECT_EQ(installer_test::read_file(target), "the earlier, complete package");
}

// A write into the partial file that writes nothing and reports no error
// (strace makes the first one return 0): the download fails with a text that
// says so, its file goes, and the earlier package stays. The runner once
// wrote on as if nothing had happened; had every write returned 0, it would
// have tried for ever.
TEST(DownloadAndOpenCodex, WriteThatWritesNothingFailsTheDownload) {
    if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
    Sandbox home;
    TestServer server;
    serve_codex_zip(home, server);
    server.route("/manifest.json", Reply::json(manifest_json({record_json(
                                       server.url("/codex.zip"), sha256_of(home.work() / "a.zip"))})));
    const fs::path target = home.cache() / "codex.zip";
    const fs::path log = home.work() / "strace.log", out = home.work() / "runner.out";
    const std::string args = nlohmann::json{{"baseUrl", server.url("/")}}.dump();
    auto run = [&](std::vector<std::string> strace) {
        installer_test::write_file(target, "the earlier, complete package");
        strace.insert(strace.begin(), {"-f", "-qq", "-e", "signal=none", "-e", "trace=write"});
        strace.insert(strace.end(), {"--", AMBREL_INVOKE, "download_and_open_codex", args});
        const auto r = ambrel::platform::package::run_captured("strace", strace);
        EXPECT_TRUE(r) << r.error();
        return r ? r->out : std::string();
    };
    // Which write of the runner's main thread is the first into the partial file.
    run({"-y", "-o", log.string()});
    std::istringstream lines(installer_test::read_file(log));
    std::string line, main_thread;
    int nth = 0;
    bool found = false;
    while (!found && std::getline(lines, line)) {
        const std::string pid = line.substr(0, line.find(' '));
        if (main_thread.empty()) main_thread = pid;
        if (pid != main_thread || line.find(" write(") == std::string::npos) continue;
        ++nth;
        found = line.find(ambrel::download::temporary_prefix_for(target)) != std::string::npos;
    }
    ASSERT_TRUE(found) << installer_test::read_file(log);

    const std::string output = run({"-o", "/dev/null", "-e", "inject=write:retval=0:when=" + std::to_string(nth)});
    EXPECT_NE(output.find("\nerror: 保存安装包失败：系统没有写入任何数据，也没有报告原因（write 返回 0）\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(leftovers(target), std::vector<std::string>{});
    EXPECT_EQ(installer_test::list_names(home.cache()), std::vector<std::string>{"codex.zip"});
    EXPECT_EQ(installer_test::read_file(target), "the earlier, complete package");
}

// Whether `text` holds a character that moves a terminal: a control character
// other than a line feed, DEL, a C1 control (in UTF-8) or a bidirectional mark.
bool moves_a_terminal(std::string_view text) {
    for (const char* mark : {"\u061c", "\u200e", "\u200f", "\u202a", "\u202b", "\u202c", "\u202d", "\u202e",
                             "\u2066", "\u2067", "\u2068", "\u2069"}) {
        if (text.find(mark) != std::string_view::npos) return true;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\n') || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
    }
    return false;
}

// The headless runner prints for a terminal. Control characters (an ESC
// sequence, a title-setting sequence, CR), DEL, a C1 control and bidirectional
// marks in a path that its error names are shown escaped, in one form each
// (\x1b, \x7f, \u009b, \u202e); an error of two lines keeps its line break;
// in a JSON reply they are JSON escapes. They once reached the terminal raw.
TEST(DownloadAndOpenCodex, RunnerShowsControlCharactersEscaped) {
    Sandbox home;
    const std::string path = std::getenv("PATH");
    const fs::path zip = home.work() / "codex.zip";
    installer_test::make_codex_zip(zip);
    const std::string args = nlohmann::json{{"baseUrl", zip.string()}}.dump();
    const fs::path out = home.work() / "runner.out";
    auto run = [&] {
        const pid_t pid = start_runner(args, out);
        EXPECT_GT(pid, 0);
        EXPECT_EQ(describe_end(wait_for_end(pid)), "exited with 1");
        return installer_test::read_file(out);
    };
    const struct {
        const char* name;
        std::string raw, shown;
    } cases[] = {
        {"an ESC sequence", "\x1b[31mred", "\\x1b[31mred"},
        {"a title-setting sequence", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
        {"a carriage return", "a\rb", "a\\x0db"},
        {"DEL", "a\x7f" "b", "a\\x7fb"},
        {"a C1 control (CSI)", "a\u009b" "2J", "a\\u009b2J"},
        {"a right-to-left override", "a\u202e" "b", "a\\u202eb"},
        {"a left-to-right isolate", "a\u2066" "b", "a\\u2066b"},
        {"Chinese and spaces stay as they are", "数据 文件夹", "数据 文件夹"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The install folder's parent is a file: the error names its path.
        const fs::path data = home.root() / ("data " + c.raw);
        installer_test::write_file(data / "OpenAI", "a file where the folder belongs");
        home.set("XDG_DATA_HOME", data.string());
        const std::string output = run();
        const std::string shown = (home.root() / ("data " + c.shown) / "OpenAI").string();
        const auto error = output.rfind("error: ");
        ASSERT_NE(error, std::string::npos) << output;
        EXPECT_NE(output.find(shown, error), std::string::npos) << output;
        EXPECT_FALSE(moves_a_terminal(output)) << output;
    }

    // Two lines from the archive tool (a stand-in that fails like a full disk).
    home.set("XDG_DATA_HOME", home.data().string());
    installer_test::write_file(home.work() / "tools" / "bsdtar", R"SH(#!/bin/sh
case "$1" in -x) ;; *) exec "$REAL" "$@" ;; esac
printf 'bsdtar: \033[2Jbin/26.1.0/codex: Write failed\nbsdtar: No space left on device\n' >&2
exit 1
)SH");
    fs::permissions(home.work() / "tools" / "bsdtar", fs::perms::owner_all);
    home.set("REAL", real_zip_tool());
    home.set("PATH", (home.work() / "tools").string() + ":" + path);
    const std::string output = run();
    EXPECT_TRUE(output.ends_with("\nerror: 解压 Codex ZIP 包失败：bsdtar：bsdtar: \\x1b[2Jbin/26.1.0/codex: Write failed\n"
                                 "bsdtar: No space left on device\n"))
        << output;

    // A JSON reply: the mirror's version comes back in it.
    TestServer server;
    serve_codex_zip(home, server);
    const std::string version = "26.1.0\x1b\x7f\u009b\u202e";
    server.route("/manifest.json", Reply::json(manifest_json({record_json(
                                       server.url("/codex.zip"), sha256_of(home.work() / "a.zip"), "codex",
                                       "windows-x64", version)})));
    home.set("PATH", path);
    const pid_t pid = start_runner(nlohmann::json{{"baseUrl", server.url("/")}}.dump(), out);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(describe_end(wait_for_end(pid)), "exited with 0");
    const std::string reply = last_line(out);
    EXPECT_EQ(reply, R"({"installed":false,"installed_version":null,"available_version":"26.1.0\u001b\u007f\u009b\u202e","message":"已下载 Codex 26.1.0\u001b\u007f\u009b\u202e 并打开安装程序，请按安装向导完成安装。"})");
    EXPECT_EQ(nlohmann::json::parse(reply)["available_version"], version);
    EXPECT_FALSE(moves_a_terminal(installer_test::read_file(out))) << installer_test::read_file(out);
}

TEST(DownloadAndOpenCodex, ChoosesTheFirstWindowsCodexRecord) {
    Sandbox home;
    TestServer server;
    const std::string zip = serve_codex_zip(home, server);
    const std::string digest = sha256_of(home.work() / "a.zip");
    server.route("/manifest.json",
                 Reply::json(manifest_json({record_json(server.url("/w.zip"), digest, "codex", "Windows-x64"),
                                            record_json(server.url("/c.zip"), digest, "Codex"),
                                            record_json(server.url("/m.zip"), digest, "codex", "macos-arm64"),
                                            record_json(server.url("/first.zip"), digest),
                                            record_json(server.url("/second.zip"), digest)})));
    RecordingApp app;
    const auto r = download_and_open_codex(app, server.url("/"));
    ASSERT_TRUE(r.ok()) << r.error();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/first.zip");
    EXPECT_TRUE(fs::exists(home.cache() / "first.zip"));
}

TEST(DownloadAndOpenCodex, NoWindowsRecordEmitsNothing) {
    Sandbox home;
    TestServer server;
    server.route("/manifest.json",
                 Reply::json(manifest_json({record_json("https://m.example/c.dmg", "00", "codex", "macos-x64")})));
    installer_test::write_file(home.work() / "mac" / "Codex-arm64.dmg", "x");
    for (const std::string& base : {server.url("/"), (home.work() / "mac").string(), server.url("/missing/")}) {
        RecordingApp app;
        const auto r = download_and_open_codex(app, base);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), base.find("missing") != std::string::npos
                                 ? "镜像源返回异常状态：404 Not Found"  // the manifest's error, unchanged
                                 : "镜像清单中没有 Codex Windows 安装包。");
        EXPECT_TRUE(app.events.empty());
        EXPECT_FALSE(fs::exists(home.data()));
    }
}

TEST(DownloadAndOpenCodex, LocalPackagesAreUsedInPlaceWithoutACheck) {
    Sandbox home;
    const fs::path zip = home.work() / "Codex Build.ZIP";
    installer_test::make_codex_zip(zip);
    RecordingApp app;
    const auto r = download_and_open_codex(app, "\u3000" + zip.string());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->available_version, "local");
    EXPECT_EQ(r->message, "已下载 Codex local 并打开安装程序，请按安装向导完成安装。");
    EXPECT_EQ(app.phases(), (std::vector<std::string>{"准备下载", "正在安装", "安装完成"}));
    EXPECT_TRUE(fs::exists(home.install() / "bin" / "26.1.0" / "codex"));
    EXPECT_FALSE(fs::exists(home.cache()));
}

// A mirror on the network names packages to download, never a file of this
// machine: no local path is opened, installed or handed to the desktop.
TEST(DownloadAndOpenCodex, NetworkManifestsNameNoLocalFiles) {
    Sandbox home;
    TestServer server;
    const fs::path zip = home.work() / "codex.zip";
    installer_test::make_codex_zip(zip);
    std::string package_url;
    server.route("/manifest.json", [&](const auto&) {
        return Reply::json(manifest_json({record_json(package_url, std::string(64, 'a'))}));
    });
    for (const std::string& url : {zip.string(), std::string("/dev/zero"), "file://" + zip.string(),
                                   std::string("codex.zip"), std::string("ftp://m.example/codex.zip")}) {
        package_url = url;
        RecordingApp app;
        const auto r = download_and_open_codex(app, server.url("/"));
        EXPECT_EQ(r.ok() ? "" : r.error(), "镜像清单中的安装包地址无效：网络镜像只能提供 http(s) 下载地址。") << url;
        EXPECT_TRUE(app.events.empty()) << url;
        EXPECT_FALSE(fs::exists(home.install())) << url;
        EXPECT_FALSE(fs::exists(home.cache())) << url;
    }
}

TEST(DownloadAndOpenCodex, PackagesWithoutADigestComeOnlyOverHttps) {
    Sandbox home;
    TestServer tls({.tls = true});
    TestServer plain;
    installer_test::make_codex_zip(home.work() / "c.zip");
    const std::string zip = installer_test::read_file(home.work() / "c.zip");
    auto serve_zip = [&](const auto&) {
        Reply r;
        r.body = zip;
        return r;
    };
    tls.route("/dl/Codex.zip", serve_zip);
    plain.route("/dl/Codex.zip", serve_zip);
    tls.route("/hop/Codex.zip", Reply::redirect(302, plain.url("/dl/Codex.zip")));
    tls.route("/manifest.json", Reply::json(manifest_json({record_json(plain.url("/dl/Codex.zip"), "mirror-direct")})));
    InstallerOptions options;
    options.extra_ca_file = tls.ca_pem_path();

    {   // A direct https URL: downloaded and installed without a check.
        RecordingApp app;
        const auto r = download_and_open_codex(app, tls.url("/dl/Codex.zip"), options);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->available_version, "latest");
        EXPECT_EQ(installer_test::read_file(home.cache() / "Codex.zip"), zip);
    }
    const std::vector<std::string> refused = {plain.url("/dl/Codex.zip"), tls.url("/hop/Codex.zip"), tls.url("/")};
    for (const auto& base : refused) {
        RecordingApp app;
        const auto r = download_and_open_codex(app, base, options);
        ASSERT_FALSE(r.ok()) << base;
        EXPECT_EQ(r.error().rfind("下载 Codex 安装包失败：", 0), 0u) << base << ": " << r.error();
        EXPECT_EQ(app.phases(), std::vector<std::string>{"准备下载"}) << base;
    }
    EXPECT_TRUE(plain.requests().empty()) << "nothing was fetched over plain http";
}

TEST(DownloadAndOpenCodex, WithoutLocalAppData) {
    Sandbox home;
    const fs::path zip = home.work() / "codex.zip";
    installer_test::make_codex_zip(zip);
    home.unset("XDG_DATA_HOME");
    home.unset("HOME");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://m.example/codex.zip", "无法定位下载缓存目录。"},
        {zip.string(), "无法定位本地 Codex 安装目录。"},
    };
    for (const auto& [base, error] : cases) {
        RecordingApp app;
        const auto r = download_and_open_codex(app, base);
        EXPECT_EQ(r.ok() ? "" : r.error(), error);
    }
    EXPECT_FALSE(ambrel::find_installed_codex_exe());
}

TEST(DownloadAndOpenCodex, CacheAndInstallFoldersThatCannotBeCreated) {
    Sandbox home;
    const fs::path zip = home.work() / "codex.zip";
    installer_test::make_codex_zip(zip);
    installer_test::write_file(home.data() / "tessaly", "a file where the folder belongs");
    installer_test::write_file(home.data() / "OpenAI", "a file where the folder belongs");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://m.example/codex.zip",
         "创建下载缓存目录失败：" + (home.data() / "tessaly").string() + ": Not a directory (os error 20)"},
        {zip.string(), "创建 Codex 安装目录失败：" + (home.data() / "OpenAI").string() + ": Not a directory (os error 20)"},
    };
    for (const auto& [base, error] : cases) {
        RecordingApp app;
        const auto r = download_and_open_codex(app, base);
        EXPECT_EQ(r.ok() ? "" : r.error(), error);
    }
    // A file where the install folder belongs: nothing is merged, the file stays.
    fs::remove(home.data() / "OpenAI");
    installer_test::write_file(home.install(), "a file where the folder belongs");
    RecordingApp app;
    const auto r = download_and_open_codex(app, zip.string());
    EXPECT_EQ(r.ok() ? "" : r.error(), "创建 Codex 安装目录失败：" + home.install().string() + ": Not a directory (os error 20)");
    EXPECT_EQ(installer_test::read_file(home.install()), "a file where the folder belongs");
    auto names = installer_test::list_names(home.data() / "OpenAI");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".Codex.lock", "Codex"})) << "the install lock and the file, no staging";
}

}  // namespace

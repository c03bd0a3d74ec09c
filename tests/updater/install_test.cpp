// download_and_install_update with real files, a loopback server (HTTP and HTTPS
// with a throwaway CA) and real started processes: shell-script installers that
// leave a marker file prove what was started, with which arguments.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "common/download.hpp"
#include "lib/dispatcher.hpp"
#include "another_user.hpp"
#include "private_mounts.hpp"
#include "support.hpp"
#include "test_server.hpp"
#include "platform/package_handlers.hpp"
#include "platform/process.hpp"
#include "updater/updater.hpp"

using namespace std::chrono_literals;
using ambrel::UpdateManifest;
using ambrel::testing::Reply;
using ambrel::testing::TestServer;
namespace fs = std::filesystem;

namespace {

const std::string kKey(ambrel::kUpdatePlatformKey);

// An installer that records its argument count and working folder in the file
// named by AMBREL_UPDATE_MARKER (inherited from the environment).
const std::string kScript = "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$PWD\" > \"$AMBREL_UPDATE_MARKER\"\n";

class Install : public ::testing::Test {
protected:
    Install() { home.set("AMBREL_UPDATE_MARKER", marker.string()); }

    std::string run(const UpdateManifest& m) {
        auto r = ambrel::download_and_install_update(app, m, options);
        if (!r) return "err:" + r.error();
        return "ok:" + ambrel::update_install_result_to_json(*r).dump();
    }
    std::string reply(const std::string& version, const fs::path& path, bool reused) {
        return "ok:" + ambrel::update_install_result_to_json({version, path.string(), reused}).dump();
    }
    // The installer has written its marker (the file appears before its text).
    bool started() { return updtest::eventually([&] { return !updtest::slurp(marker).empty(); }); }
    std::vector<std::string> events_of(const char* name) {
        std::vector<std::string> out;
        for (const auto& [event, payload] : app.events) {
            EXPECT_EQ(event, name);
            out.push_back(payload);
        }
        return out;
    }

    updtest::TestHome home;
    fs::path marker = home.root() / "marker";
    updtest::RecordingApp app;
    ambrel::UpdateOptions options;
    TestServer server;
};

}  // namespace

TEST(UpdateFileName, VersionAndExtension) {
    const struct {
        std::string version, url, name;
    } cases[] = {
        {"0.3.3", "https://h/d/Setup.EXE?x=a.zip#f.msi", ("Ambrel-Codex_0.3.3_" + kKey + ".EXE")},
        {"1", "https://h/setup.tar.gz", ("Ambrel-Codex_1_" + kKey + ".gz")},
        {"1", "https://h/v1.2/latest", ("Ambrel-Codex_1_" + kKey + ".exe")},
        {"1", "https://h/", ("Ambrel-Codex_1_" + kKey + ".exe")},
        {"1", "https://h", ("Ambrel-Codex_1_" + kKey + ".exe")},
        {"1", "https://h/setup.", ("Ambrel-Codex_1_" + kKey + ".")},
        {"1", "not a url.exe", ("Ambrel-Codex_1_" + kKey + ".exe")},
        {"1", "https://h/a.e:x%2Fe", ("Ambrel-Codex_1_" + kKey + ".e_x%2Fe")},
        {"1", "c:a.b|c", ("Ambrel-Codex_1_" + kKey + ".b_c")},
        {"v 1/2", "https://h/s.exe", ("Ambrel-Codex_v_1_2_" + kKey + ".exe")},
        {"版本", "https://h/s.exe", ("Ambrel-Codex____" + kKey + ".exe")},
        {"", "https://h/s.exe", ("Ambrel-Codex__" + kKey + ".exe")},
        // Versions from the server can never lead out of the cache folder.
        {"../../../.bashrc", "https://h/s.sh", ("Ambrel-Codex_.._.._.._.bashrc_" + kKey + ".sh")},
        {"..", "https://h/..", ("Ambrel-Codex_.._" + kKey + ".exe")},
        {"a\\b:c", "https://h/a\\..\\..\\x.sh", ("Ambrel-Codex_a_b_c_" + kKey + ".sh")},
        {std::string("1\0/x", 4), "https://h/s.exe", ("Ambrel-Codex_1__x_" + kKey + ".exe")},
        {"\xF0\x9F\x98\x80\xC3\xA9-x", "https://h/s.exe", ("Ambrel-Codex___-x_" + kKey + ".exe")},
    };
    const fs::path cache = "/cache/updates";
    for (const auto& c : cases) {
        const std::string name = ambrel::update_installer_file_name({c.version, c.url, {}, {}, {}});
        EXPECT_EQ(name, c.name) << c.version << " " << c.url;
        EXPECT_EQ(name.find_first_of(std::string("/\0", 2)), std::string::npos);
        EXPECT_EQ((cache / name).parent_path(), cache) << name;
        EXPECT_EQ((cache / name).lexically_normal().parent_path(), cache) << name;
    }
    EXPECT_EQ(ambrel::sanitize_file_component("a-Z_9.~ é"), "a-Z_9.___");
}

TEST(UpdateProgress, PercentRule) {
    const struct {
        std::uint64_t downloaded;
        std::optional<std::uint64_t> total;
        std::string json;
    } cases[] = {
        {7, std::nullopt, R"({"downloaded":7,"total":null,"percent":null})"},
        {0, 0, R"({"downloaded":0,"total":0,"percent":null})"},
        {1, 3, R"({"downloaded":1,"total":3,"percent":33})"},
        {150, 100, R"({"downloaded":150,"total":100,"percent":100})"},
        {UINT64_MAX / 2, UINT64_MAX, R"({"downloaded":9223372036854775807,"total":18446744073709551615,"percent":49})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ambrel::update_download_progress_to_json(ambrel::make_update_download_progress(c.downloaded, c.total)).dump(),
                  c.json);
}

TEST_F(Install, DownloadsChecksStartsThenReusesFromTheCache) {
    const std::string body = kScript + std::string(150000, '#');  // three 64 KiB pieces
    server.route("/dl/Setup.sh", Reply::json(body));
    const UpdateManifest m{"1.2.3", " " + server.url("/dl/Setup.sh") + "\t", " " + updtest::sha256_of(body) + " ", {}, {}};
    const fs::path installer = home.cache() / ("Ambrel-Codex_1.2.3_" + kKey + ".sh");

    EXPECT_EQ(run(m), reply("1.2.3", installer, false));
    ASSERT_TRUE(started());
    EXPECT_EQ(updtest::slurp(marker), "0|" + fs::current_path().string());  // no arguments, our working folder
    EXPECT_EQ(updtest::slurp(installer), body);
    EXPECT_EQ(fs::status(installer).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(home.cache()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(updtest::list(home.cache()), std::vector<std::string>{installer.filename().string()});

    const auto events = events_of("update-download-progress");
    ASSERT_GE(events.size(), 3u);
    const std::string size = std::to_string(body.size());
    EXPECT_EQ(events.back(), R"({"downloaded":)" + size + R"(,"total":)" + size + R"(,"percent":100})");
    EXPECT_EQ(events[events.size() - 2], events.back());
    std::uint64_t last = 0;
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        const auto p = nlohmann::json::parse(events[i]);
        EXPECT_GT(p["downloaded"].get<std::uint64_t>(), last);
        last = p["downloaded"].get<std::uint64_t>();
        EXPECT_EQ(p["percent"].get<std::uint64_t>(), last * 100 / body.size());
    }

    // Second run: the cached installer passes the check and is started again;
    // nothing is requested and no event is emitted. Upper-case digest matches too.
    fs::remove(marker);
    app.events.clear();
    server.clear_requests();
    UpdateManifest upper = m;
    for (char& c : *upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(run(upper), reply("1.2.3", installer, true));
    EXPECT_TRUE(started());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(app.events.empty());
}

TEST_F(Install, DigestMismatches) {
    const std::string body = kScript;
    server.route("/s.sh", Reply::json(body));
    const fs::path installer = home.cache() / ("Ambrel-Codex_2_" + kKey + ".sh");
    const std::string kMismatch = "err:校验新版本安装包失败：下载的文件与更新清单给出的 SHA-256 不一致。";

    // A fresh download that does not match is neither renamed nor started, and not kept.
    for (const std::string& expected : {std::string(64, 'a'), std::string(), std::string("  "),
                                        "sha256:" + updtest::sha256_of(body)}) {
        EXPECT_EQ(run({"2", server.url("/s.sh"), expected, {}, {}}), kMismatch) << expected;
        EXPECT_TRUE(updtest::list(home.cache()).empty());
        EXPECT_FALSE(fs::exists(installer));
        EXPECT_FALSE(fs::exists(marker));
    }

    // A cached installer that does not match is downloaded again and replaced.
    updtest::put(installer, "old installer");
    EXPECT_EQ(run({"2", server.url("/s.sh"), updtest::sha256_of(body), {}, {}}), reply("2", installer, false));
    EXPECT_TRUE(started());
    EXPECT_EQ(updtest::slurp(installer), body);
    EXPECT_EQ(updtest::list(home.cache()), std::vector<std::string>{installer.filename().string()});
}

TEST_F(Install, WithoutDigestOnlyHttpsDownloads) {
    // http without a digest: refused before the cache is looked at, even with a
    // cached installer in place; nothing is requested or started.
    const fs::path cached = home.cache() / ("Ambrel-Codex_3_" + kKey + ".sh");
    updtest::put(cached, kScript);
    server.route("/s.sh", Reply::json(kScript));
    for (const std::string& url : {server.url("/s.sh"), "HTTP://127.0.0.1:" + std::to_string(server.port()) + "/s.sh"}) {
        EXPECT_EQ(run({"3", url, std::nullopt, {}, {}}),
                  "err:新版本下载地址无效：更新清单未提供 SHA-256 校验值时，下载地址必须使用 https。");
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(fs::exists(marker));

    // https without a digest: the cached file is started because it exists...
    TestServer tls(TestServer::Options{.tls = true});
    tls.route("/s.sh", Reply::json(kScript));
    options.extra_ca_file = tls.ca_pem_path();
    EXPECT_EQ(run({"3", tls.url("/s.sh"), std::nullopt, {}, {}}), reply("3", cached, true));
    EXPECT_TRUE(started());
    EXPECT_TRUE(tls.requests().empty());

    // ...and a fresh download is accepted as it comes from the authenticated server.
    fs::remove(marker);
    EXPECT_EQ(run({"4", tls.url("/s.sh"), std::nullopt, {}, {}}),
              reply("4", home.cache() / ("Ambrel-Codex_4_" + kKey + ".sh"), false));
    EXPECT_TRUE(started());
    EXPECT_EQ(tls.requests().size(), 1u);
}

// Without a digest nothing may come over plain http, on any hop: a redirect from
// https to http is refused, nothing is fetched from the http server and nothing
// starts or stays.
TEST_F(Install, WithoutDigestRedirectsStayOnHttps) {
    TestServer tls(TestServer::Options{.tls = true});
    server.route("/s.sh", Reply::json(kScript));
    tls.route("/hop.sh", Reply::redirect(302, server.url("/s.sh")));
    options.extra_ca_file = tls.ca_pem_path();
    const std::string got = run({"11", tls.url("/hop.sh"), std::nullopt, {}, {}});
    EXPECT_TRUE(got.starts_with("err:无法下载新版本安装包：")) << got;
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(updtest::list(home.cache()).empty());
    EXPECT_FALSE(fs::exists(marker));
}

// A download URL ending in ".download" once gave the installer the temporary
// file's name: a cut-off fragment then started as the "cached installer".
TEST_F(Install, FragmentNeverBecomesTheCachedInstaller) {
    TestServer tls(TestServer::Options{.tls = true});
    bool cut = true;
    tls.route("/setup.download", [&](const auto&) {
        Reply r = Reply::json(kScript + std::string(100000, '#'));
        if (cut) r.cut_after = 50000;
        return r;
    });
    options.extra_ca_file = tls.ca_pem_path();
    const UpdateManifest m{"12", tls.url("/setup.download"), std::nullopt, {}, {}};
    EXPECT_TRUE(run(m).starts_with("err:读取新版本安装包失败：")) << run(m);
    EXPECT_TRUE(updtest::list(home.cache()).empty());
    cut = false;
    const fs::path installer = home.cache() / ("Ambrel-Codex_12_" + kKey + ".download");
    EXPECT_EQ(run(m), reply("12", installer, false)) << "downloaded afresh, not reused";
    EXPECT_TRUE(started());
    EXPECT_EQ(updtest::slurp(installer), kScript + std::string(100000, '#'));
}

// A link planted at the fixed temporary name of earlier versions is removed,
// never written through; the file it names keeps its content.
TEST_F(Install, PlantedLinkAtTheTemporaryName) {
    server.route("/s.sh", Reply::json(kScript));
    const fs::path installer = home.cache() / ("Ambrel-Codex_13_" + kKey + ".sh");
    const fs::path victim = home.root() / "victim";
    updtest::put(victim, "keep me", 0600);
    fs::create_directories(home.cache());
    fs::create_symlink(victim, home.cache() / (ambrel::download::temporary_prefix_for(installer) + "partial"));
    EXPECT_EQ(run({"13", server.url("/s.sh"), updtest::sha256_of(kScript), {}, {}}), reply("13", installer, false));
    EXPECT_TRUE(started());
    EXPECT_EQ(updtest::slurp(victim), "keep me");
    EXPECT_EQ(updtest::list(home.cache()), std::vector<std::string>{installer.filename().string()});
}

namespace {

// Files made after this belong to root and stay out of reach of the user that
// run_as_another_user runs the command as; the test home itself is handed to
// that user. False when this system cannot do that.
bool hand_home_to_another_user(const fs::path& home) {
    if (::geteuid() != 0) return true;
    const auto chowned = ambrel::platform::package::run_captured("chown", {"-R", "65534:65534", home.string()});
    return chowned && chowned->success;
}

// The reply of the headless runner started as `argv` (program first) on the
// update of `m`, as Install::run gives it, or its output when it gave none.
std::string runner_reply(std::vector<std::string> argv, const UpdateManifest& m) {
    nlohmann::json manifest{{"version", m.version}, {"downloadUrl", m.download_url}};
    if (m.sha256) manifest["sha256"] = *m.sha256;
    argv.insert(argv.end(), {"download_and_install_update", nlohmann::json{{"manifest", manifest}}.dump()});
    const std::string program = argv.front();
    argv.erase(argv.begin());
    const auto r = ambrel::platform::package::run_captured(program, argv);
    if (!r) return "not started: " + r.error();
    // The reply is the last line, after the progress events.
    std::string out = r->out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    if (const auto nl = out.rfind('\n'); nl != std::string::npos) out.erase(0, nl + 1);
    if (out.starts_with("error: ")) return "err:" + out.substr(7);
    const auto reply = nlohmann::ordered_json::parse(out, nullptr, false);
    if (reply.is_discarded()) return "no reply: " + r->out + r->err;
    return "ok:" + reply.dump();
}

// The update run by the headless runner (a copy that user can reach) as a user
// other than root, since root reads and changes every file whatever its mode
// and owner; none where this system cannot change user.
std::optional<std::string> run_as_another_user(const UpdateManifest& m) {
    if (!another_user::available()) return std::nullopt;
    std::vector<std::string> argv = another_user::setpriv_argv();
    argv.push_back(another_user::reachable_copy(AMBREL_INVOKE));
    return runner_reply(argv, m);
}

// The update run by the headless runner in a private mount namespace, after
// the shell commands `setup` have made its mounts and followed by `after`;
// none where this system cannot make mounts.
std::optional<std::string> run_with_private_mounts(const UpdateManifest& m, const std::string& setup,
                                                   const std::string& after) {
    if (!private_mounts::available()) return std::nullopt;
    return runner_reply(private_mounts::argv(setup, {AMBREL_INVOKE}, after), m);
}

}  // namespace

// Only a regular file at the installer's name that can be read and has the
// right digest is reused. A FIFO there once held the update for ever while it
// was hashed, a link was followed to whatever it named and started, and a
// folder or an unreadable file failed every later update until it was removed
// by hand; each is now removed (a folder with all it holds, links in it not
// followed) and the installer downloaded again and the fresh file started. A
// reused file is made executable for its owner first. A hang turns into a
// failure at a generous deadline, after which the FIFO is given a writer so
// the command can end.
TEST_F(Install, OnlyARegularFileAtTheInstallersNameIsReused) {
    TestServer tls(TestServer::Options{.tls = true});
    tls.route("/s.sh", Reply::json(kScript));
    server.route("/s.sh", Reply::json(kScript));
    options.extra_ca_file = tls.ca_pem_path();
    const fs::path planted = home.root() / "planted.sh";
    const std::string kPlanted = "#!/bin/sh\nprintf planted > \"$AMBREL_UPDATE_MARKER\"\n";
    updtest::put(planted, kPlanted);
    const fs::path same = home.root() / "same.sh";  // what the server sends, so its digest matches
    updtest::put(same, kScript);
    const fs::path outside = home.root() / "outside";  // a link or a bind mount in a folder at the name leads here
    updtest::put(outside / "keep.txt", "keep me", 0600);
    const fs::path in_tmpfs = home.root() / "in-tmpfs";  // what a tmpfs at the name held in the end

    enum class Entry {
        fifo,
        link_to_matching_file,
        link_to_planted_script,
        folder,
        folder_with_content,
        own_folder_with_a_read_only_folder,
        unreadable_file,
        matching_file_0600,
        matching_file_0640,
        someone_elses_matching_file,
        folder_that_cannot_be_removed,
        folder_holding_a_bind_mount,
        tmpfs,
    };
    const struct {
        const char* name;
        Entry entry;
        bool digest;
        bool reused = false;              // started from the cache, nothing requested
        mode_t mode_after = 0700;         // the installer's mode once started
        bool as_another_user = false;     // run by the headless runner as a user other than root
        std::string unremovable{};        // the removal's reason ("NAME": the installer's path) that it
                                          // fails with; nothing requested or started
    } cases[] = {
        {"FIFO, with a digest", Entry::fifo, true},
        {"FIFO, without a digest", Entry::fifo, false},
        {"link to a file that matches the digest", Entry::link_to_matching_file, true},
        {"link to a script, without a digest", Entry::link_to_planted_script, false},
        {"empty folder, with a digest", Entry::folder, true},
        {"empty folder, without a digest", Entry::folder, false},
        {"folder with files, a folder and a link in it", Entry::folder_with_content, true},
        {"file of mode 0600 that matches the digest", Entry::matching_file_0600, true, true, 0700},
        {"file of mode 0640 that matches the digest", Entry::matching_file_0640, true, true, 0740},
        {"file of mode 000 that matches the digest, as another user", Entry::unreadable_file, true, false, 0700, true},
        // Not ours, so it cannot be made executable: downloaded again.
        {"someone else's file of mode 0644 that matches the digest, as another user",
         Entry::someone_elses_matching_file, true, false, 0700, true},
        // The user's own read-only folders are made writable and go.
        {"own folder holding a read-only folder with a file in it, as another user",
         Entry::own_folder_with_a_read_only_folder, true, false, 0700, true},
        {"someone else's folder holding a read-only folder with a file in it, as another user",
         Entry::folder_that_cannot_be_removed, true, false, 0700, true,
         "Operation not permitted (os error 1)"},  // its folders are not ours to open up
        // Run by the headless runner in a private mount namespace. Nothing below
        // a mount point is removed: the user's folder bound in a folder at the
        // name (on the same file system) and a file system mounted at the name
        // itself keep what they hold. Both were once emptied before the removal
        // failed with "Device or resource busy (os error 16)".
        {"folder holding a bind mount of the user's folder", Entry::folder_holding_a_bind_mount, true, false, 0700,
         false, "NAME/mounted 是挂载点，其中的内容不会被删除"},
        {"tmpfs mounted at the name", Entry::tmpfs, true, false, 0700, false, "NAME 是挂载点，其中的内容不会被删除"},
    };
    int version = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string v = std::to_string(version++);
        const fs::path installer = home.cache() / ("Ambrel-Codex_" + v + "_" + kKey + ".sh");
        fs::create_directories(home.cache());
        std::string mounts, after;  // shell commands around a run in a private mount namespace
        if (c.as_another_user && !hand_home_to_another_user(home.root())) {
            std::cout << "[  SKIPPED ] " << c.name << ": cannot hand the test home to another user\n";
            continue;
        }
        switch (c.entry) {
            case Entry::fifo: ASSERT_EQ(::mkfifo(installer.c_str(), 0700), 0); break;
            case Entry::link_to_matching_file: fs::create_symlink(same, installer); break;
            case Entry::link_to_planted_script: fs::create_symlink(planted, installer); break;
            case Entry::folder: fs::create_directory(installer); break;
            case Entry::folder_with_content:
                updtest::put(installer / "a.txt", "a", 0600);
                updtest::put(installer / "sub" / "b.sh", kScript, 0000);
                fs::create_directory_symlink(outside, installer / "sub" / "outside");
                fs::create_symlink(outside / "keep.txt", installer / "keep-link");
                break;
            case Entry::unreadable_file: updtest::put(installer, kScript, 0000); break;
            case Entry::matching_file_0600: updtest::put(installer, kScript, 0600); break;
            case Entry::matching_file_0640: updtest::put(installer, kScript, 0640); break;
            case Entry::someone_elses_matching_file:
                if (::geteuid() != 0) {
                    std::cout << "[  SKIPPED ] " << c.name << ": only root can leave a file of another user here\n";
                    continue;
                }
                updtest::put(installer, kScript, 0644);  // root's
                break;
            case Entry::own_folder_with_a_read_only_folder:
                updtest::put(installer / "read-only" / "deeper" / "file.txt", "x", 0600);
                ::chmod((installer / "read-only" / "deeper").c_str(), 0000);
                ::chmod((installer / "read-only").c_str(), 0555);
                ASSERT_TRUE(hand_home_to_another_user(installer));
                break;
            case Entry::folder_that_cannot_be_removed:
                if (::geteuid() != 0) {
                    std::cout << "[  SKIPPED ] " << c.name << ": only root can leave a folder of another user here\n";
                    continue;
                }
                updtest::put(installer / "read-only" / "file.txt", "x", 0600);  // root's
                ::chmod((installer / "read-only").c_str(), 0555);
                break;
            case Entry::folder_holding_a_bind_mount:
                updtest::put(installer / "a.txt", "a", 0600);
                fs::create_directories(installer / "mounted");
                mounts = "mount --bind " + private_mounts::quoted(outside.string()) + " " +
                         private_mounts::quoted((installer / "mounted").string());
                break;
            case Entry::tmpfs:
                fs::create_directories(installer);
                mounts = "mount -t tmpfs tmpfs " + private_mounts::quoted(installer.string()) +
                         "\nprintf kept > " + private_mounts::quoted((installer / "keep.txt").string());
                after = "cat " + private_mounts::quoted((installer / "keep.txt").string()) + " > " +
                        private_mounts::quoted(in_tmpfs.string());
                break;
        }
        fs::remove(marker);
        tls.clear_requests();
        server.clear_requests();
        const bool digest = c.digest;
        const UpdateManifest m{v, c.as_another_user || !mounts.empty() ? server.url("/s.sh") : tls.url("/s.sh"),
                               digest ? std::optional<std::string>(updtest::sha256_of(kScript)) : std::nullopt, {}, {}};

        std::string got;
        if (c.as_another_user) {
            const auto r = run_as_another_user(m);
            if (!r) {
                std::cout << "[  SKIPPED ] " << c.name << ": cannot run the update as another user here (setpriv refused)\n";
                continue;
            }
            got = *r;
        } else if (!mounts.empty()) {
            const auto r = run_with_private_mounts(m, mounts, after);
            if (!r) {
                std::cout << "[  SKIPPED ] " << c.name << ": cannot make mounts here\n";
                continue;
            }
            got = *r;
        } else {
            auto pending = std::async(std::launch::async, [&] { return run(m); });
            if (pending.wait_for(30s) != std::future_status::ready) {
                ADD_FAILURE() << "the update hangs on the entry at the installer's name";
                const int fd = ::open(installer.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) ::close(fd);
            }
            got = pending.get();
        }
        if (!c.unremovable.empty()) {
            std::string reason = c.unremovable;
            if (const auto at = reason.find("NAME"); at != std::string::npos) reason.replace(at, 4, installer.string());
            EXPECT_EQ(got, "err:移除无法使用的缓存安装包失败：" + installer.string() + "：" + reason);
            EXPECT_EQ(server.requests().size(), 0u);
            switch (c.entry) {
                case Entry::folder_that_cannot_be_removed:
                    EXPECT_TRUE(fs::exists(installer / "read-only" / "file.txt"));
                    ::chmod((installer / "read-only").c_str(), 0755);
                    break;
                case Entry::folder_holding_a_bind_mount:
                    EXPECT_EQ(updtest::slurp(outside / "keep.txt"), "keep me") << "the user's folder keeps its file";
                    break;
                default: EXPECT_EQ(updtest::slurp(in_tmpfs), "kept") << "the mounted file system keeps its file";
            }
            EXPECT_FALSE(fs::exists(marker));
            continue;
        }
        EXPECT_EQ(got, reply(v, installer, c.reused));
        if (!got.starts_with("ok:")) continue;  // nothing was started
        if (!started()) {
            ADD_FAILURE() << "the installer did not start";
            continue;
        }
        EXPECT_EQ(updtest::slurp(marker), "0|" + fs::current_path().string()) << "the installer with the right content started";
        EXPECT_EQ(tls.requests().size() + server.requests().size(), c.reused ? 0u : 1u);
        const auto st = ambrel::path_status(installer, ambrel::Links::NoFollow);
        ASSERT_TRUE(st);
        EXPECT_TRUE(S_ISREG(st->st_mode));
        EXPECT_EQ(st->st_mode & 07777, c.mode_after);
        EXPECT_EQ(updtest::slurp(installer), kScript);
    }
    EXPECT_EQ(updtest::slurp(planted), kPlanted);
    EXPECT_EQ(updtest::slurp(same), kScript);
    EXPECT_EQ(updtest::slurp(outside / "keep.txt"), "keep me");
}

// The update cache folder as a link is refused with its reason, not followed,
// whether the link leads to a folder or nowhere; nothing is requested or started.
TEST_F(Install, CacheFolderAsALinkIsRefused) {
    server.route("/s.sh", Reply::json(kScript));
    const fs::path elsewhere = home.root() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(home.cache().parent_path());
    const std::string kRefused = "err:无法创建更新缓存目录：" + home.cache().string() +
                                 " 是一个链接。更新缓存存放将被启动的安装包，只用真实的文件夹，不跟随链接；请删除这个链接后重试。";
    for (const fs::path& target : {elsewhere, home.root() / "missing"}) {
        fs::create_symlink(target, home.cache());
        EXPECT_EQ(run({"15", server.url("/s.sh"), updtest::sha256_of(kScript), {}, {}}), kRefused) << target;
        fs::remove(home.cache());
    }
    EXPECT_TRUE(updtest::list(elsewhere).empty());
    updtest::put(home.cache(), "a file where the cache folder belongs", 0600);
    EXPECT_EQ(run({"15", server.url("/s.sh"), updtest::sha256_of(kScript), {}, {}}),
              "err:无法创建更新缓存目录：" + home.cache().string() + " 已存在，但不是文件夹；请移走它后重试。");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Install, ProgressWithoutAndWithZeroLength) {
    server.route("/unsized.bin", Reply::generated(70000, Reply::Framing::close_delimited));
    server.route("/empty.bin", Reply::with_status(200));
    server.route("/chunked-empty.bin", Reply::generated(0, Reply::Framing::chunked));
    // The checks fail on purpose: only the progress events matter here.
    (void)run({"5", server.url("/unsized.bin"), "x", {}, {}});
    auto events = events_of("update-download-progress");
    // The first read, more at most every 100 ms, and the end.
    ASSERT_GE(events.size(), 2u);
    for (const auto& e : events) EXPECT_NE(e.find(R"("total":null,"percent":null})"), std::string::npos) << e;
    const auto first = nlohmann::json::parse(events.front())["downloaded"].get<std::uint64_t>();
    EXPECT_GT(first, 0u);
    EXPECT_LT(first, 70000u);
    EXPECT_EQ(events.back(), R"({"downloaded":70000,"total":null,"percent":null})");

    app.events.clear();
    (void)run({"5", server.url("/empty.bin"), "x", {}, {}});
    EXPECT_EQ(events_of("update-download-progress"),
              std::vector<std::string>{R"({"downloaded":0,"total":0,"percent":null})"});

    app.events.clear();
    (void)run({"5", server.url("/chunked-empty.bin"), "x", {}, {}});
    EXPECT_EQ(events_of("update-download-progress"),
              std::vector<std::string>{R"({"downloaded":0,"total":null,"percent":null})"});
}

TEST_F(Install, UrlRule) {
    const struct {
        const char* url;
        const char* expected;
    } cases[] = {
        {"", "err:新版本下载地址无效，请检查更新清单。"},
        {"not a url", "err:新版本下载地址无效，请检查更新清单。"},
        {"https://", "err:新版本下载地址无效，请检查更新清单。"},
        {"ftp://example.com/s.exe", "err:新版本下载地址无效，请使用完整的 http(s) 地址。"},
        {"mailto:x@example.com", "err:新版本下载地址无效，请使用完整的 http(s) 地址。"},
        {"file:///tmp/s.exe", "err:新版本下载地址无效，请使用完整的 http(s) 地址。"},
    };
    for (const auto& c : cases) EXPECT_EQ(run({"1", c.url, "ab", {}, {}}), c.expected) << c.url;
    EXPECT_FALSE(fs::exists(home.cache()));
}

TEST_F(Install, DownloadFailuresLeaveWhatTheyShould) {
    const fs::path installer = home.cache() / ("Ambrel-Codex_6_" + kKey + ".sh");
    const std::string sha = updtest::sha256_of(kScript);
    server.route("/404.sh", Reply::with_status(404, kScript));
    server.route("/cut.sh", [](const auto&) {
        Reply r = Reply::generated(200000);
        r.cut_after = 100000;
        return r;
    });
    server.route("/stall-body.sh", [](const auto&) {
        Reply r = Reply::generated(200000);
        r.stall_after = 70000;
        r.stall_for = 30s;  // ended by the server's stop
        return r;
    });
    server.route("/stall-head.sh", [](const auto&) {
        Reply r = Reply::json(kScript);
        r.stall_before_head = 30s;
        return r;
    });
    server.route("/s.sh", Reply::json(kScript));

    // Only the rows that test the download's deadline run under a short one.
    const struct {
        const char* path;
        std::string error;  // the whole text, or its start where it ends in "："
        bool short_deadline = false;
    } cases[] = {
        {"/404.sh", "err:新版本下载服务器返回异常状态：404 Not Found"},
        {"/stall-head.sh", "err:无法下载新版本安装包：", true},
        {"/stall-body.sh", "err:读取新版本安装包失败：", true},
        {"/cut.sh", "err:读取新版本安装包失败："},  // cut off midway
    };
    for (const auto& c : cases) {
        options.download_timeout = c.short_deadline ? 1s : 30s;
        app.events.clear();
        const std::string got = run({"6", server.url(c.path), sha, {}, {}});
        if (c.error.ends_with("：")) {
            EXPECT_TRUE(got.starts_with(c.error) && got.size() > c.error.size()) << c.path << ": " << got;
        } else {
            EXPECT_EQ(got, c.error) << c.path;
        }
        // A failed download leaves nothing behind.
        EXPECT_TRUE(updtest::list(home.cache()).empty()) << c.path;
        EXPECT_FALSE(fs::exists(installer)) << c.path;
        if (c.error.find("404") != std::string::npos) {
            EXPECT_TRUE(app.events.empty());
        }
    }
    options.download_timeout = 30s;
    EXPECT_EQ(run({"6", server.url("/s.sh"), sha, {}, {}}), reply("6", installer, false));
    EXPECT_TRUE(started());
    EXPECT_EQ(updtest::slurp(installer), kScript);

    const std::string port = std::to_string(server.port());
    server.stop();
    const std::string refused = run({"7", "http://127.0.0.1:" + port + "/s.sh", sha, {}, {}});
    EXPECT_TRUE(refused.starts_with("err:无法下载新版本安装包：")) << refused;
}

TEST_F(Install, LocalFailures) {
    server.route("/s.sh", Reply::json(kScript));
    const std::string sha = updtest::sha256_of(kScript);
    const UpdateManifest m{"8", server.url("/s.sh"), sha, {}, {}};
    const fs::path installer = home.cache() / ("Ambrel-Codex_8_" + kKey + ".sh");
    {
        ScopedEnv env;
        env.unset("XDG_DATA_HOME");
        env.unset("HOME");
        EXPECT_EQ(run(m), "err:无法定位更新缓存目录：unknown path");
    }
    updtest::put(home.cache().parent_path(), "a file where the data folder belongs", 0600);
    EXPECT_EQ(run(m), "err:无法创建更新缓存目录：" + home.cache().parent_path().string() + ": Not a directory (os error 20)");
    fs::remove(home.cache().parent_path());

    // A version too long for a file name: a clear error naming it, nothing written.
    const std::string too_long(300, '7');
    EXPECT_EQ(run({too_long, server.url("/s.sh"), sha, {}, {}}),
              "err:创建下载文件失败：" + (home.cache() / ("Ambrel-Codex_" + too_long + "_" + kKey + ".sh")).string() +
                  ": File name too long (os error 36)");
    server.clear_requests();

    EXPECT_TRUE(server.requests().empty());
}

// Nothing at a temporary name holds up an update, since every download writes
// a file of its own: not at the one fixed name of earlier versions, not at a
// name of the kind that a download now uses. What stands there goes with the
// next download into the folder, of that installer or of another version's
// (a link removed, never followed), except a file that a download in progress
// holds and what lies below a mount point. A kill's leftover of another
// version's download once stayed for good, unless a download of that version
// came. A
// folder at the fixed name once failed every update ("Is a directory"); a
// mount point in a folder there (the user's folder bound on the same file
// system) or at the name itself (a tmpfs) once had everything below it
// deleted; an own file that its user cannot open (mode 000) once stayed for
// good, though no download of that user can be writing it. Another user's file
// that this user cannot open may be that user's download in progress: it
// stays (it blocks nothing), where it was once removed, failing that download.
TEST_F(Install, NothingAtATemporaryNameBlocksADownload) {
    server.route("/s.sh", Reply::json(kScript));
    enum class Entry { folder, fifo, dangling_link, read_only_file, file_in_use, unopenable_own_file,
                       someone_elses_file, folder_holding_a_bind_mount, tmpfs };
    const struct {
        const char* name;
        Entry entry;
    } entries[] = {
        {"a folder", Entry::folder},
        {"a FIFO", Entry::fifo},
        {"a dangling link", Entry::dangling_link},
        {"a read-only file", Entry::read_only_file},
        {"a file that a download in progress holds", Entry::file_in_use},
        {"an own file of mode 000, as another user", Entry::unopenable_own_file},
        {"root's file of mode 0600, as another user", Entry::someone_elses_file},
        {"a folder holding a bind mount of the user's folder", Entry::folder_holding_a_bind_mount},
        {"a tmpfs mounted at the name", Entry::tmpfs},
    };
    const fs::path users = home.root() / "user's folder";
    const fs::path in_tmpfs = home.root() / "in-tmpfs";  // what the tmpfs held in the end
    int version = 40;
    // Temporary names of the installer that is downloaded and of another version's.
    const struct {
        const char* suffix;
        bool same_version;
    } names[] = {{"partial", true}, {"Ab3xYz", true}, {"partial", false}, {"Ab3xYz", false}};
    for (const auto& [suffix, same_version] : names) {
        for (const auto& e : entries) {
            SCOPED_TRACE(std::string(e.name) + " at the temporary name ending in " + suffix + " of " +
                         (same_version ? "the installer" : "another version's installer"));
            const std::string v = std::to_string(version++);
            const fs::path installer = home.cache() / ("Ambrel-Codex_" + v + "_" + kKey + ".sh");
            const fs::path planted_for =
                same_version ? installer : home.cache() / ("Ambrel-Codex_" + v + ".1_" + kKey + ".sh");
            const fs::path planted = home.cache() / (ambrel::download::temporary_prefix_for(planted_for) + suffix);
            fs::create_directories(home.cache());
            updtest::put(users / "notes.txt", "keep me", 0600);
            std::string mounts, after;  // shell commands around a run in a private mount namespace
            switch (e.entry) {
                case Entry::folder: updtest::put(planted / "inside", "x", 0600); break;
                case Entry::fifo: ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0); break;
                case Entry::dangling_link: fs::create_symlink(home.root() / "missing", planted); break;
                case Entry::read_only_file: updtest::put(planted, "partial", 0444); break;
                case Entry::file_in_use: updtest::put(planted, "partial", 0600); break;
                case Entry::unopenable_own_file:
                case Entry::someone_elses_file:
                    if (!another_user::available() || !hand_home_to_another_user(home.root())) {
                        std::cout << "[  SKIPPED ] " << e.name << ": cannot run the update as another user here\n";
                        continue;
                    }
                    if (e.entry == Entry::unopenable_own_file) {
                        updtest::put(planted, "partial", 0000);
                        ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
                    } else {
                        updtest::put(planted, "partial", 0600);
                    }
                    break;
                case Entry::folder_holding_a_bind_mount:
                    updtest::put(planted / "inside", "x", 0600);
                    fs::create_directories(planted / "mounted");
                    mounts = "mount --bind " + private_mounts::quoted(users.string()) + " " +
                             private_mounts::quoted((planted / "mounted").string());
                    break;
                case Entry::tmpfs:
                    fs::create_directories(planted);
                    mounts = "mount -t tmpfs tmpfs " + private_mounts::quoted(planted.string()) + "\nprintf kept > " +
                             private_mounts::quoted((planted / "keep.txt").string());
                    after = "cat " + private_mounts::quoted((planted / "keep.txt").string()) + " > " +
                            private_mounts::quoted(in_tmpfs.string());
                    break;
            }
            if (!mounts.empty() && !private_mounts::available()) {
                std::cout << "[  SKIPPED ] " << e.name << ": cannot make mounts here\n";
                fs::remove_all(planted);
                continue;
            }
            // A download holds its file locked while it writes.
            const int held = e.entry == Entry::file_in_use ? ::open(planted.c_str(), O_RDWR | O_CLOEXEC) : -1;
            if (held >= 0) {
                ASSERT_EQ(::flock(held, LOCK_EX), 0);
            }
            fs::remove(marker);
            const UpdateManifest m{v, server.url("/s.sh"), updtest::sha256_of(kScript), {}, {}};
            std::string got;
            if (e.entry == Entry::unopenable_own_file || e.entry == Entry::someone_elses_file) {
                got = run_as_another_user(m).value();
            } else if (!mounts.empty()) {
                got = run_with_private_mounts(m, mounts, after).value();
            } else {
                // A deadline only against a hang on the FIFO.
                auto pending = std::async(std::launch::async, [&] { return run(m); });
                if (pending.wait_for(30s) != std::future_status::ready) {
                    ADD_FAILURE() << "the update hangs on the entry at the temporary name";
                    const int fd = ::open(planted.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                    if (fd >= 0) ::close(fd);
                }
                got = pending.get();
            }
            EXPECT_EQ(got, reply(v, installer, false));
            EXPECT_TRUE(started());
            EXPECT_EQ(updtest::slurp(installer), kScript);
            // What a download in progress holds stays, and so does another
            // user's file, and a folder with a mount point in it or below one,
            // with all that the mount holds.
            const bool someone_elses = e.entry == Entry::someone_elses_file;
            EXPECT_EQ(fs::exists(fs::symlink_status(planted)), held >= 0 || someone_elses || !mounts.empty());
            if (held >= 0 || someone_elses) {
                EXPECT_EQ(updtest::slurp(planted), "partial");
            }
            if (held >= 0) ::close(held);
            EXPECT_EQ(updtest::slurp(users / "notes.txt"), "keep me") << "the user's folder keeps its file";
            if (e.entry == Entry::tmpfs) {
                EXPECT_EQ(updtest::slurp(in_tmpfs), "kept") << "the mounted file system keeps its file";
            }
            fs::remove_all(planted);
            EXPECT_EQ(updtest::list(home.cache()), std::vector<std::string>{installer.filename().string()});
            fs::remove(installer);
        }
    }
}

// Two updates to one version at once (the window's and the headless
// runner's): each downloads into a file of its own and starts exactly the
// file that it checked. The server holds the first download back until the
// second has asked too, and sends the second's body in two halves. Both once
// wrote one temporary file: the first renamed the second's partial file into
// place and started it, and the second's file was gone when it came to save it.
TEST_F(Install, TwoUpdatesAtOnceStartWhatTheyChecked) {
    std::string body = "#!/bin/sh\n";
    while (body.size() < 300'000) body += "# padding that a cut-off file would end in\n";
    body += "echo started >> \"$AMBREL_UPDATE_MARKER\"\n";
    std::atomic<int> requests{0};
    server.route("/s.sh", [&](const auto&) {
        Reply r = Reply::json(body);
        if (++requests == 1) {
            // A deadline only against a hang.
            for (int i = 0; i < 3000 && requests < 2; ++i) std::this_thread::sleep_for(10ms);
        } else {
            r.stall_after = body.size() / 2;
            r.stall_for = 1s;
        }
        return r;
    });
    const UpdateManifest m{"31", server.url("/s.sh"), updtest::sha256_of(body), {}, {}};
    const fs::path installer = home.cache() / ("Ambrel-Codex_31_" + kKey + ".sh");
    auto update = [&] {
        updtest::RecordingApp own;
        auto r = ambrel::download_and_install_update(own, m, options);
        return r ? "ok:" + ambrel::update_install_result_to_json(*r).dump() : "err:" + r.error();
    };
    auto first = std::async(std::launch::async, update);
    for (int i = 0; i < 3000 && requests == 0; ++i) std::this_thread::sleep_for(10ms);
    const std::string second = update();
    EXPECT_EQ(first.get(), reply("31", installer, false));
    EXPECT_EQ(second, reply("31", installer, false));
    EXPECT_TRUE(updtest::eventually([&] { return updtest::slurp(marker) == "started\nstarted\n"; }))
        << "each started a whole installer: " << updtest::slurp(marker);
    EXPECT_EQ(updtest::slurp(installer), body);
    EXPECT_EQ(updtest::list(home.cache()), std::vector<std::string>{installer.filename().string()});
}

// A run holds the cache folder locked from its look at the cached installer to
// its start, and from saving its download to starting it; another run waits
// for it within a bound, then gives up with a clear reason, having started
// nothing and left nothing of its download. Asked to end while it waits
// (SIGTERM to the headless runner), it stops waiting with the text of every
// request that the end cuts short, and the runner ends by the signal; that
// text once was "锁定更新缓存目录失败：<folder>: Operation canceled (os error 125)".
TEST_F(Install, RunsTakeTurnsAtTheCache) {
    server.route("/s.sh", Reply::json(kScript));
    const UpdateManifest m{"32", server.url("/s.sh"), updtest::sha256_of(kScript), {}, {}};
    const fs::path installer = home.cache() / ("Ambrel-Codex_32_" + kKey + ".sh");
    fs::create_directories(home.cache());
    const int held = ::open(home.cache().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    options.cache_lock_wait = 300ms;
    const std::string kBusy = "err:另一个更新正在进行，请等它结束后再试。";
    EXPECT_EQ(run(m), kBusy) << "before the look at the cache";
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(updtest::list(home.cache()).empty());

    const fs::path out = home.root() / "runner.out";
    const nlohmann::json args = {
        {"manifest", {{"version", "32"}, {"downloadUrl", server.url("/s.sh")}, {"sha256", updtest::sha256_of(kScript)}}}};
    std::vector<std::string> argv = {AMBREL_INVOKE, "download_and_install_update", args.dump()};
    std::vector<char*> argp;
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(126);
        ::execv(argp[0], argp.data());
        ::_exit(127);
    }
    // Waiting once it has the folder open (a deadline only against a hang).
    // Only once it runs the runner: before, it holds this process's descriptors.
    auto has_cache_open = [&] {
        std::error_code ec;
        if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) != fs::weakly_canonical(AMBREL_INVOKE)) {
            return false;
        }
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
            if (fs::read_symlink(fd.path(), ec) == home.cache()) return true;
        }
        return false;
    };
    for (int i = 0; i < 6000 && !has_cache_open() && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGTERM);
    int status = -1;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(updtest::slurp(out), "error: 程序正在退出，请求已取消\n");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(updtest::list(home.cache()).empty());

    // Downloaded while the other run holds the folder, then not saved.
    ::flock(held, LOCK_UN);
    std::atomic<bool> taken{false};
    server.route("/s.sh", [&](const auto&) {
        taken = ::flock(held, LOCK_EX) == 0;
        return Reply::json(kScript);
    });
    EXPECT_EQ(run(m), kBusy) << "before the save";
    EXPECT_TRUE(taken);
    EXPECT_TRUE(updtest::list(home.cache()).empty());
    EXPECT_FALSE(fs::exists(marker));

    ::close(held);
    EXPECT_EQ(run(m), reply("32", installer, false));
    EXPECT_TRUE(started());
}

TEST_F(Install, InstallerThatCannotStartStaysCached) {
    const std::string body = "MZ\x90 not a program for this system";
    server.route("/setup.exe", Reply::json(body));
    const UpdateManifest m{"9", server.url("/setup.exe"), updtest::sha256_of(body), {}, {}};
    const fs::path installer = home.cache() / ("Ambrel-Codex_9_" + kKey + ".exe");
    const std::string kNoStart = "err:启动新版本安装包失败：Exec format error (os error 8)";
    EXPECT_EQ(run(m), kNoStart);
    EXPECT_EQ(updtest::slurp(installer), body);
    EXPECT_EQ(run(m), kNoStart);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(Install, StartedInstallerIsReapedNotWaitedFor) {
    const fs::path script = home.root() / "installer.sh";
    updtest::put(script, kScript);
    auto pid = ambrel::platform::spawn_detached(script, {}, true);
    ASSERT_TRUE(pid.ok()) << pid.error();
    ASSERT_TRUE(started());
    // Once it has ended, nothing of it stays behind (a zombie keeps its /proc entry).
    const fs::path proc = "/proc/" + std::to_string(*pid);
    EXPECT_TRUE(updtest::eventually([&] { return !fs::exists(proc); }));

    EXPECT_EQ(ambrel::platform::spawn_detached(home.root() / "missing", {}, true).error(), "No such file or directory (os error 2)");
}

TEST_F(Install, ThroughTheDispatcher) {
    auto invoke = [&](const nlohmann::json& args) {
        auto r = ambrel::handle_invoke(app, ambrel::Invocation{"download_and_install_update", args});
        return r ? (r->ok ? "ok:" : "err:") + (r->ok ? r->value.dump() : r->value.get<std::string>()) : "not found";
    };
    server.route("/s.sh", Reply::json(kScript));
    for (const auto& args : {nlohmann::json::object(), nlohmann::json{{"manifest", nullptr}},
                             nlohmann::json{{"manifest", "1.0"}},
                             nlohmann::json{{"manifest", {{"downloadUrl", server.url("/s.sh")}}}}}) {
        EXPECT_TRUE(invoke(args).starts_with("err:invalid args `manifest` for command `download_and_install_update`"))
            << invoke(args);
    }
    EXPECT_TRUE(invoke({{"manifest", {{"downloadUrl", "u"}}}}).ends_with("missing field `version`"));
    EXPECT_TRUE(server.requests().empty());

    const auto args = nlohmann::json{
        {"manifest", {{"version", "10"}, {"downloadUrl", server.url("/s.sh")}, {"sha256", updtest::sha256_of(kScript)}}}};
    EXPECT_EQ(invoke(args), reply("10", home.cache() / ("Ambrel-Codex_10_" + kKey + ".sh"), false));
    EXPECT_TRUE(started());
}

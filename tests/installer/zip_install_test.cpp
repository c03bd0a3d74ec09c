// ZIP installation with real archives (the archive tool first, then the
// in-process extractor), locating the installed executable, and the small
// helpers of the download: file names, checksums, child-process detail.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "installer/extract.hpp"
#include "installer/installer.hpp"
#include "installer/zip_check.hpp"
#include "platform/package_handlers.hpp"
#include "another_user.hpp"
#include "platform/process.hpp"
#include "private_mounts.hpp"
#include "support.hpp"
#include "test_server.hpp"

using ambrel::download_and_open_codex;
using ambrel::InstallerOptions;
using installer_test::RecordingApp;
using installer_test::Sandbox;
using installer_test::ZipEntry;
namespace fs = std::filesystem;

namespace {

InstallerOptions with_tool(const std::string& tool) {
    InstallerOptions o;
    o.zip_tool = tool;
    return o;
}

const std::string kNoTool = "ambrel-no-such-archive-tool";

// The executable keeps the owner's execute bit whatever the umask: neither
// extractor restores the archive's permission bits, both apply the umask. The
// same tree packed by bsdtar from inside its folder ("bsdtar -a -cf pkg.zip -C
// dir .", as tar.exe on Windows packs it too: a first entry "./" and every name
// under "./") installs exactly as the package without them.
TEST(ZipInstall, BothExtractorsUnpackTheCodexLayout) {
    const std::vector<std::pair<std::string, std::function<void(const fs::path&, const fs::path&)>>> packers = {
        {"libarchive's writer", [](const fs::path& zip, const fs::path&) { installer_test::make_codex_zip(zip, "26.1.0"); }},
        {"bsdtar -C dir .", [](const fs::path& zip, const fs::path& work) {
             const fs::path dir = work / "tree";
             installer_test::write_file(dir / "bin" / "26.1.0" / "codex", "#!/bin/sh\necho codex 26.1.0\n");
             installer_test::write_file(dir / "resources" / "app.txt", "resources");
             fs::permissions(dir / "bin" / "26.1.0" / "codex", fs::perms::owner_exec | fs::perms::group_exec |
                                                                   fs::perms::others_exec, fs::perm_options::add);
             const auto made = ambrel::platform::package::run_captured(
                 "bsdtar", {"-a", "-cf", zip.string(), "-C", dir.string(), "."});
             ASSERT_TRUE(made.ok() && made->success) << (made.ok() ? made->err : made.error());
             const auto listed = ambrel::platform::package::run_captured("bsdtar", {"-tf", zip.string()});
             ASSERT_TRUE(listed.ok() && listed->success);
             ASSERT_EQ(listed->out.rfind("./\n", 0), 0u) << listed->out;
             ASSERT_NE(listed->out.find("\n./bin/26.1.0/codex\n"), std::string::npos) << listed->out;
         }},
    };
    for (const auto& [mask, mask_text] : std::vector<std::pair<mode_t, std::string>>{{022, "022"}, {077, "077"}})
    for (const std::string& tool : std::vector<std::string>{"", kNoTool}) {
        std::optional<std::map<std::string, std::string>> first_install;
        for (const auto& [packer, pack] : packers) {
            SCOPED_TRACE((tool.empty() ? "bsdtar, umask " : "in-process fallback, umask ") + mask_text + ", packed by " +
                         packer);
            const mode_t previous = ::umask(mask);
            struct Restore {
                mode_t mask;
                ~Restore() { ::umask(mask); }
            } restore{previous};
            Sandbox home;
            const fs::path zip = home.work() / "codex.zip";
            pack(zip, home.work());
            // Extraction writes over what an earlier one left.
            installer_test::write_file(home.install() / "resources" / "app.txt", "old");
            RecordingApp app;
            const auto r = download_and_open_codex(app, zip.string(), with_tool(tool));
            ASSERT_TRUE(r.ok()) << r.error();
            const fs::path exe = home.install() / "bin" / "26.1.0" / "codex";
            EXPECT_EQ(ambrel::find_installed_codex_exe(), exe);
            EXPECT_EQ(installer_test::read_file(home.install() / "resources" / "app.txt"), "resources");
            EXPECT_EQ(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
            const auto installed = installer_test::snapshot(home.data());
            if (first_install) {
                EXPECT_EQ(installed, *first_install);
            }
            first_install = installed;
        }
    }
}

// The in-process extractor skips the folder entry "./" of a package: the
// folder it unpacks into keeps its own mode and time.
TEST(ZipInstall, InProcessExtractorLeavesItsDestinationAlone) {
    Sandbox home;
    const fs::path zip = home.work() / "dot.zip";
    installer_test::make_raw_zip(zip, {{"./", "", S_IFDIR | 0500}, {"./bin/2/codex", "#!/bin/sh\n", S_IFREG | 0755}});
    const fs::path destination = home.work() / "destination";
    fs::create_directories(destination);
    fs::permissions(destination, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    const auto extracted = ambrel::extract_zip_in_process(zip, destination);
    EXPECT_TRUE(extracted.ok()) << extracted.error();
    EXPECT_TRUE(fs::is_regular_file(destination / "bin" / "2" / "codex"));
    struct stat st {};
    ASSERT_EQ(::stat(destination.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_GT(st.st_mtime, 365 * 24 * 3600 * 40) << "not the entry's time (1980)";
}

// Each hostile archive holds sound entries too. Whatever it holds, a refused
// install changes nothing: the earlier install stays byte-identical, nothing
// lands outside it, no staging folder stays. What the entry scan refuses (bytes
// that are not a ZIP from the first byte, that format detection reads as
// anything else, that cannot be read whole, or an entry outside the rule) meets
// neither extractor: the same reason with the archive tool and without it.
TEST(ZipInstall, HostileArchivesChangeNothing) {
    using installer_test::RawZipEntry;
    using installer_test::TarEntry;
    enum class Refused { by_scan, by_extractors, before_merge, install_folder_link };
    struct Case {
        std::string label;
        std::function<void(Sandbox&, const fs::path&)> make;  // writes the archive
        Refused where;
        // by_scan, by_extractors: what the reason holds (in the in-process
        // extractor's line for by_extractors); before_merge: the whole error.
        std::string reason;
    };
    const std::vector<ZipEntry> sound = {{"bin/2/codex", "new", false, 0755}, {"resources/app.txt", "new"}};
    auto zip_with = [sound](std::vector<ZipEntry> bad) {
        return [sound, bad](Sandbox&, const fs::path& zip) {
            std::vector<ZipEntry> all = sound;
            all.insert(all.end(), bad.begin(), bad.end());
            installer_test::make_zip(zip, all);
        };
    };
    auto raw_with = [](std::vector<RawZipEntry> bad) {
        return [bad](Sandbox&, const fs::path& zip) {
            std::vector<RawZipEntry> all = {{"bin/2/codex", "new", S_IFREG | 0755}, {"resources/app.txt", "new", S_IFREG | 0644}};
            all.insert(all.end(), bad.begin(), bad.end());
            installer_test::make_raw_zip(zip, all);
        };
    };
    auto laid_out_with = [](std::vector<installer_test::LaidOutZipEntry> bad, installer_test::LaidOutZipEnd end = {}) {
        return [bad, end](Sandbox&, const fs::path& zip) {
            std::vector<installer_test::LaidOutZipEntry> all = {{"bin/2/codex", "new", S_IFREG | 0755},
                                                                {"resources/app.txt", "new"}};
            all.insert(all.end(), bad.begin(), bad.end());
            installer_test::make_laid_out_zip(zip, all, end);
        };
    };
    // Entries each of whose data runs on over all later ones.
    const std::vector<installer_test::LaidOutZipEntry> nested = {
        {"nested-1", "", S_IFREG | 0644, true}, {"nested-2", "", S_IFREG | 0644, true},
        {"nested-3", "", S_IFREG | 0644, true}, {"nested-4", std::string(4096, 'n')}};
    auto bytes = [](std::function<std::string(Sandbox&)> content) {
        return [content](Sandbox& home, const fs::path& zip) { installer_test::write_file(zip, content(home)); };
    };
    auto sound_zip = [sound](Sandbox& home) {
        installer_test::make_zip(home.work() / "sound.zip", sound);
        return installer_test::read_file(home.work() / "sound.zip");
    };
    // The sound entries and a folder entry whose local header names it
    // `local_name` and whose central header `central_name`, both headers
    // carrying the extra field `extra` after the name.
    auto folder_named = [](std::string local_name, std::string central_name, std::string extra) {
        return [=](Sandbox&, const fs::path& zip) {
            std::string body, central;
            auto add = [&](const std::string& local, const std::string& in_central, const std::string& content,
                           std::uint32_t mode, const std::string& field) {
                const auto offset = static_cast<std::uint32_t>(body.size());
                const std::uint32_t crc = installer_test::zip_crc32(content);
                const auto size = static_cast<std::uint32_t>(content.size());
                std::string length;
                installer_test::put_le(length, field.size(), 2);
                installer_test::put_local_header(body, crc, size, local);
                body.replace(offset + 28, 2, length);
                body += field + content;
                const std::size_t header = central.size();
                installer_test::put_central_header(central, crc, size, in_central, mode, offset);
                central.replace(header + 30, 2, length);
                central += field;
            };
            add("bin/2/codex", "bin/2/codex", "new", S_IFREG | 0755, "");
            add("resources/app.txt", "resources/app.txt", "new", S_IFREG | 0644, "");
            add(local_name, central_name, "", S_IFDIR | 0755, extra);
            std::string out = body + central;
            installer_test::put_end_record(out, 3, central.size(), body.size());
            installer_test::write_file(zip, out);
        };
    };
    // An Info-ZIP Unicode Path extra field that names the entry "." in UTF-8.
    std::string unicode_dot;
    installer_test::put_le(unicode_dot, 0x7075, 2);
    installer_test::put_le(unicode_dot, 1 + 4 + 1, 2);
    unicode_dot.push_back(1);
    installer_test::put_le(unicode_dot, installer_test::zip_crc32("x/"), 4);
    unicode_dot += ".";
    const TarEntry fifo_at_codex = {"bin/1/codex", "", S_IFIFO | 0644};
    // A ZIP whose first entry's local header, name and first data bytes also
    // form a ustar header (of a folder), its data going on with a tar archive:
    // ZIP readers see sound entries, format detection a tar with a FIFO.
    auto also_a_tar = [fifo_at_codex](Sandbox&, const fs::path& zip) {
        const std::string local = installer_test::raw_zip_local_header("pad");
        std::string header = local;
        header.resize(512, '\0');
        auto put = [&](std::size_t at, const std::string& text) { header.replace(at, text.size(), text); };
        put(100, "0000755 ");
        put(108, "0000000 ");
        put(116, "0000000 ");
        put(124, "00000000000 ");
        put(136, "00000000000 ");
        put(156, "5");
        put(257, std::string("ustar\0" "00", 8));
        put(148, "        ");
        unsigned sum = 0;
        for (const unsigned char c : header) sum += c;
        char checksum[8];
        std::snprintf(checksum, sizeof checksum, "%06o", sum);
        put(148, std::string(checksum, 6) + std::string("\0 ", 2));
        installer_test::make_raw_zip(
            zip, {{"pad", header.substr(local.size()) + installer_test::tar_bytes({fifo_at_codex}), S_IFREG | 0644, true},
                  {"bin/2/codex", "new", S_IFREG | 0755},
                  {"resources/app.txt", "new", S_IFREG | 0644}});
    };
    std::string blob(400000, '\0');
    std::mt19937 rng(3);
    for (auto& c : blob) c = static_cast<char>(rng());
    const std::string not_a_zip = "文件开头不是 ZIP 文件头";
    const std::string no_codex = "ZIP 包已解压，但没有找到 codex。";
    const std::vector<Case> cases = {
        {"climbs", zip_with({{"../../escaped.txt", "out"}}), Refused::by_scan, "../../escaped.txt：路径中含有 .."},
        {"climbs inside", zip_with({{"bin/../../../escaped-too.txt", "out"}}), Refused::by_scan, "路径中含有 .."},
        {"absolute", [&](Sandbox& home, const fs::path& zip) {
             zip_with({{(home.root() / "absolute-escaped.txt").string(), "out"}})(home, zip);
         }, Refused::by_scan, "绝对路径"},
        {"through a link", [&](Sandbox& home, const fs::path& zip) {
             zip_with({{"outside", "", false, 0777, home.work().string()}, {"outside/escaped-by-link.txt", "out"}})(home, zip);
         }, Refused::by_extractors, "outside/escaped-by-link.txt"},
        {"dot as a link", [](Sandbox& home, const fs::path& zip) {
             std::vector<RawZipEntry> all = {{".", home.work().string(), S_IFLNK | 0777},
                                            {"bin/2/codex", "new", S_IFREG | 0755}};
             installer_test::make_raw_zip(zip, all);
         }, Refused::by_scan, "条目指向解压目录本身"},
        {"dot-slash-dot as a file", raw_with({{"./.", "x", S_IFREG | 0644}}), Refused::by_scan, "条目指向解压目录本身"},
        {"dot-slash-dot as a folder", raw_with({{"./.", "", S_IFDIR | 0755}}), Refused::by_scan, "条目指向解压目录本身"},
        // Libarchive reads a folder entry "." as "./": only "./" is the
        // folder entry of the folder unpacked into, named so in both headers.
        {"dot as a folder", raw_with({{".", "", S_IFDIR | 0755}}), Refused::by_scan, ".：条目指向解压目录本身"},
        {"dot as a folder in its local header, dot-slash in the central directory", folder_named(".", "./", ""),
         Refused::by_scan, "条目指向解压目录本身"},
        {"a folder that an extra field names dot", folder_named("x/", "x/", unicode_dot), Refused::by_scan,
         "./：条目指向解压目录本身"},
        // Only one "./" in front is taken as naming the folder unpacked into.
        {"two dot-slashes in front", raw_with({{"././bin/2/x", "x", S_IFREG | 0644}}), Refused::by_scan,
         "././bin/2/x：路径中含有 ."},
        {"a dot inside", raw_with({{"bin/./2/x", "x", S_IFREG | 0644}}), Refused::by_scan,
         "bin/./2/x：路径中含有 ."},
        {"an empty part", raw_with({{"bin//2/x", "x", S_IFREG | 0644}}), Refused::by_scan,
         "bin//2/x：路径中含有空的部分"},
        {"dot-slash, then climbing", raw_with({{"./../dot-escaped", "x", S_IFREG | 0644}}), Refused::by_scan,
         "./../dot-escaped：路径中含有 .."},
        {"dot-slash, then absolute", raw_with({{".//x", "x", S_IFREG | 0644}}), Refused::by_scan,
         ".//x：路径中含有空的部分"},
        {"empty name as a file", raw_with({{"", "x", S_IFREG | 0644}}), Refused::by_scan, "条目名称为空"},
        {"empty name as a link", raw_with({{"", "/", S_IFLNK | 0777}}), Refused::by_scan, "条目名称为空"},
        {"device node", raw_with({{"bin/2/dev-escaped", "", S_IFCHR | 0666}}), Refused::by_scan, "设备文件、FIFO 或套接字"},
        {"setuid", raw_with({{"bin/2/suid-escaped", "#!/bin/sh\n", S_IFREG | 04755}}), Refused::by_scan, "setuid"},
        {"setgid", raw_with({{"bin/2/sgid-escaped", "#!/bin/sh\n", S_IFREG | 02755}}), Refused::by_scan, "setgid"},
        {"name that is not UTF-8", raw_with({{"bad-\xff\xfe-escaped.txt", "x", S_IFREG | 0644}}), Refused::by_scan, "UTF-8"},
        {"truncated", [blob](Sandbox& home, const fs::path& zip) {
             installer_test::make_zip(home.work() / "whole.zip", {{"resources/app.txt", "new"},
                                                                  {"bin/2/codex", "new", false, 0755},
                                                                  {"resources/blob", blob}});
             const std::string whole = installer_test::read_file(home.work() / "whole.zip");
             installer_test::write_file(zip, whole.substr(0, whole.size() / 2));
         }, Refused::by_scan, "无法完整读取"},
        {"an entry whose data fails its checksum", [](Sandbox& home, const fs::path& zip) {
             installer_test::make_raw_zip(home.work() / "sound-raw.zip", {{"bin/2/codex", "new codex", S_IFREG | 0755},
                                                                          {"resources/app.txt", "new", S_IFREG | 0644}});
             std::string damaged = installer_test::read_file(home.work() / "sound-raw.zip");
             damaged[damaged.find("new codex")] = 'N';
             installer_test::write_file(zip, damaged);
         }, Refused::by_scan, "bin/2/codex：ZIP bad CRC"},
        {"gzip'd tar with a FIFO at the installed codex",
         bytes([&](Sandbox&) { return installer_test::tar_bytes({fifo_at_codex, {"resources/app.txt", "new"}}, true); }),
         Refused::by_scan, not_a_zip},
        {"plain tar with a hard link and a character device", bytes([](Sandbox&) {
             return installer_test::tar_bytes({{"bin/2/codex", "new", S_IFREG | 0755},
                                               {"bin/2/hard-escaped", "", S_IFREG | 0755, "bin/2/codex"},
                                               {"bin/2/dev-escaped", "", S_IFCHR | 0666, "", makedev(1, 3)}});
         }), Refused::by_scan, not_a_zip},
        {"tar with a ZIP appended",
         bytes([&](Sandbox& home) { return installer_test::tar_bytes({fifo_at_codex}) + sound_zip(home); }),
         Refused::by_scan, not_a_zip},
        {"mtree text", bytes([](Sandbox&) { return std::string("#mtree\nbin/1/codex type=file mode=0755 size=16777216\n"); }),
         Refused::by_scan, not_a_zip},
        {"ZIP that format detection reads as a tar", also_a_tar, Refused::by_scan, "POSIX ustar format"},
        {"ZIP with a tar appended beyond its end record's reach", bytes([&](Sandbox& home) {
             return sound_zip(home) + installer_test::tar_bytes({fifo_at_codex, {"resources/blob", blob}});
         }), Refused::by_scan, "无法完整读取"},
        {"encrypted", [sound](Sandbox&, const fs::path& zip) { installer_test::make_zip(zip, sound, "secret"); },
         Refused::by_scan, "bin/2/codex：已加密"},
        // Each entry's data runs on over the next entries' local headers and
        // data, all ending in one shared body: every byte is read once per entry.
        {"entries that share their data",
         laid_out_with({{"shared-1", "", S_IFREG | 0644, true}, {"shared-2", "", S_IFREG | 0644, true},
                        {"shared-3", std::string(4096, 'k')}}),
         Refused::by_scan, "条目 shared-2 的数据与条目 shared-1 重叠"},
        {"an entry whose data runs into the central directory",
         laid_out_with({{"into-central", "x", S_IFREG | 0644, false, 12}}),
         Refused::by_scan, "条目 into-central 的数据与中央目录重叠"},
        // The end record names a sound decoy directory in front of the real
        // one, which ends at the end record and is as long as the record says:
        // where libarchive reads it. Read from the offset named, the entries
        // lie apart; read where libarchive reads them, each runs over all later ones.
        {"a decoy directory that the end record names, in front of the real one",
         laid_out_with(nested, {.decoy_in_front = true, .zip64 = false, .end_record_offset = {}}), Refused::by_scan,
         "末尾记录写明中央目录从第 "},
        {"a ZIP64 end record that names a decoy directory in front of the real one",
         laid_out_with(nested, {.decoy_in_front = true, .zip64 = true, .end_record_offset = {}}), Refused::by_scan,
         "没有紧接着末尾记录"},
        {"an end record whose offset differs from its ZIP64 end record's",
         laid_out_with({}, {.decoy_in_front = false, .zip64 = true, .end_record_offset = 0}), Refused::by_scan,
         "末尾记录写明中央目录从第 0 字节开始，ZIP64 末尾记录写明从第 "},
        // A package is a ZIP from its first byte: its offsets count from there.
        {"a ZIP behind a local record of no entry, its offsets counted from behind it", bytes([&](Sandbox& home) {
             return installer_test::raw_zip_local_header("before") + "in front of the ZIP" + sound_zip(home);
         }), Refused::by_scan, "末尾记录写明中央目录从第 "},
        {"an entry whose data runs past the end of the file",
         laid_out_with({{"past-the-end", "x", S_IFREG | 0644, false, 100000}}),
         Refused::by_scan, "条目 past-the-end 的数据超出文件末尾"},
        {"only a link named bin", [](Sandbox& home, const fs::path& zip) {
             fs::create_directories(home.work() / "empty");
             installer_test::make_zip(zip, {{"bin", "", false, 0777, (home.work() / "empty").string()}});
         }, Refused::before_merge, no_codex},
        {"only a link named bin, to a folder of the package holding a codex", [](Sandbox&, const fs::path& zip) {
             installer_test::make_zip(zip, {{"real-bin/9/codex", "#!/bin/sh\n", false, 0755},
                                            {"bin", "", false, 0777, "real-bin"}});
         }, Refused::before_merge, "安装 Codex 文件失败：安装目录中的 bin 是文件夹，不能换成 ZIP 包中的文件或链接。"},
        {"only a link named bin, to a folder outside the package holding a codex", [](Sandbox& home, const fs::path& zip) {
             installer_test::write_file(home.work() / "linked-bin" / "9" / "codex", "#!/bin/sh\n");
             fs::permissions(home.work() / "linked-bin" / "9" / "codex", fs::perms::owner_all);
             installer_test::make_zip(zip, {{"bin", "", false, 0777, (home.work() / "linked-bin").string()}});
         }, Refused::before_merge, no_codex},
        // A codex that cannot run is no codex.
        {"only the folder bin/2.0/codex/", [](Sandbox&, const fs::path& zip) {
             installer_test::make_zip(zip, {{"bin/2.0/codex/", "", true}, {"resources/app.txt", "new"}});
         }, Refused::before_merge, no_codex},
        {"codex of mode 0000", [](Sandbox&, const fs::path& zip) {
             installer_test::make_raw_zip(zip, {{"bin/2.0/codex", "#!/bin/sh\n", S_IFREG | 0},
                                                {"resources/app.txt", "new", S_IFREG | 0644}});
         }, Refused::before_merge, no_codex},
        {"codex of mode 0644", [](Sandbox&, const fs::path& zip) {
             installer_test::make_raw_zip(zip, {{"bin/2.0/codex", "#!/bin/sh\n", S_IFREG | 0644},
                                                {"resources/app.txt", "new", S_IFREG | 0644}});
         }, Refused::before_merge, no_codex},
        // From the staging folder it reaches the earlier install's codex; once
        // moved into place it would point nowhere.
        {"codex linked out of the package to the earlier install's codex", [](Sandbox&, const fs::path& zip) {
             installer_test::make_zip(zip, {{"bin/2.0/codex", "", false, 0777, "../../../../Codex/bin/1/codex"},
                                            {"resources/app.txt", "new"}});
         }, Refused::before_merge, no_codex},
        {"codex linked by absolute path to the earlier install's codex", [](Sandbox& home, const fs::path& zip) {
             installer_test::make_zip(zip, {{"bin/2.0/codex", "", false, 0777, (home.install() / "bin/1/codex").string()},
                                            {"resources/app.txt", "new"}});
         }, Refused::before_merge, no_codex},
        {"a file where the install has a folder", [](Sandbox&, const fs::path& zip) {
             installer_test::make_zip(zip, {{"bin/2/codex", "new", false, 0755}, {"resources", "a file"}});
         }, Refused::before_merge, "安装 Codex 文件失败：安装目录中的 resources 是文件夹，不能换成 ZIP 包中的文件或链接。"},
        // In an install folder that is a btrfs subvolume of its own the
        // staging folders lie at the top: an entry there named as one would
        // be taken for one.
        {"an entry at the top named as a staging folder", zip_with({{".Codex-staging-abcdef/journal", "x"}}),
         Refused::before_merge,
         "安装 Codex 文件失败：ZIP 包中的 .Codex-staging-abcdef 与安装用的临时文件夹同名（以 .Codex-staging- 开头），"
         "不能放入安装目录"},
        {"flat bin/codex", [](Sandbox&, const fs::path& zip) {
             installer_test::make_zip(zip, {{"bin/codex", "new", false, 0755}, {"resources/app.txt", "new"}});
         }, Refused::before_merge, no_codex},
        {"a path past the system's limit", zip_with({{[] {
             std::string chain;
             for (int i = 0; i < 2100; ++i) chain += "d/";
             return chain + "escaped.txt";
         }(), "x"}}), Refused::by_scan,
         "超过系统允许的 " + std::to_string(PATH_MAX - 1) + " 字节"},
        {"symlinked install folder", zip_with({}), Refused::install_folder_link, ""},
    };
    for (const std::string& tool : std::vector<std::string>{"", kNoTool}) {
        for (const auto& c : cases) {
            SCOPED_TRACE((tool.empty() ? "bsdtar: " : "in-process: ") + c.label);
            Sandbox home;
            // The earlier, good install.
            installer_test::make_codex_zip(home.work() / "good.zip", "1");
            ASSERT_TRUE(download_and_open_codex(*std::make_unique<RecordingApp>(), (home.work() / "good.zip").string(),
                                                with_tool(tool)).ok());
            const fs::path elsewhere = home.root() / "elsewhere";
            fs::create_directories(elsewhere);
            if (c.where == Refused::install_folder_link) {
                fs::rename(home.install(), elsewhere / "Codex");
                fs::create_symlink(elsewhere / "Codex", home.install());
            }
            const auto before = installer_test::snapshot(home.root() / "data");
            const auto elsewhere_before = installer_test::snapshot(elsewhere);

            const fs::path zip = home.work() / "hostile.zip";
            c.make(home, zip);
            RecordingApp app;
            const auto r = download_and_open_codex(app, zip.string(), with_tool(tool));
            const std::string error = r.ok() ? "" : r.error();
            EXPECT_FALSE(r.ok()) << "installed";
            switch (c.where) {
                case Refused::install_folder_link:
                    EXPECT_EQ(error, "创建 Codex 安装目录失败：" + home.install().string() + " 是符号链接，已拒绝使用。");
                    break;
                case Refused::by_scan:
                    EXPECT_EQ(error.rfind("Codex ZIP 包未通过检查，已拒绝安装：", 0), 0u) << error;
                    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
                    EXPECT_EQ(error.find('\n'), std::string::npos) << "no extractor ran: " << error;
                    break;
                case Refused::by_extractors: {
                    const std::string first = tool.empty() ? "bsdtar" : kNoTool;
                    EXPECT_EQ(error.rfind("解压 Codex ZIP 包失败：" + first + "：", 0), 0u) << error;
                    const auto second = error.rfind("\n解压 Codex ZIP 包失败：libarchive：");
                    EXPECT_NE(second, std::string::npos) << error;
                    if (second != std::string::npos) {
                        EXPECT_NE(error.find(c.reason, second), std::string::npos) << error;
                    }
                    break;
                }
                case Refused::before_merge:
                    EXPECT_EQ(error, c.reason);
                    break;
            }
            EXPECT_EQ(installer_test::snapshot(home.root() / "data"), before) << "the earlier install is untouched";
            EXPECT_EQ(installer_test::snapshot(elsewhere), elsewhere_before);
            for (const auto& p : fs::recursive_directory_iterator(home.root())) {
                const std::string name = p.path().filename().string();
                EXPECT_EQ(name.find("escaped"), std::string::npos) << p.path();
                EXPECT_EQ(name.find("staging"), std::string::npos) << p.path();
            }
        }
    }
}

// ZIPs as other writers make them pass the entry scan: stored and deflated
// entries, data descriptors, ZIP64 extra fields and end records, an archive
// comment.
TEST(CheckZipEntries, ZipsFromOtherWritersPass) {
    Sandbox home;
    const fs::path tree = home.work() / "tree";
    installer_test::write_file(tree / "bin" / "2" / "codex", "#!/bin/sh\n");
    installer_test::write_file(tree / "resources" / "app.txt", "resources");
    std::string blob(300000, '\0');
    std::mt19937 rng(7);
    for (auto& c : blob) c = static_cast<char>(rng() % 16);
    installer_test::write_file(tree / "resources" / "blob", blob);
    installer_test::write_file(tree / "resources" / "empty", "");
    const std::string python = R"(import os, sys, zipfile
out, kind, tree = sys.argv[1], sys.argv[2], sys.argv[3]
stream = sys.stdout.buffer if out == "-" else open(out, "wb")
with zipfile.ZipFile(stream, "w", zipfile.ZIP_STORED if kind == "stored" else zipfile.ZIP_DEFLATED) as z:
    for folder, _, files in os.walk(tree):
        for name in sorted(files):
            path = os.path.join(folder, name)
            with open(path, "rb") as f, z.open(os.path.relpath(path, tree), "w", force_zip64=kind == "zip64") as w:
                w.write(f.read())
    if kind == "many":
        for i in range(65536):
            z.writestr("many/%d" % i, "")
    if kind == "comment":
        z.comment = b"an archive comment"
)";
    const std::vector<std::pair<std::string, std::string>> writers = {
        {"bsdtar, deflated, data descriptors", "bsdtar --format zip -cf \"$1\" -C \"$2\" bin resources"},
        {"bsdtar, stored", "bsdtar --format zip --options zip:compression=store -cf \"$1\" -C \"$2\" bin resources"},
        {"Python, deflated", "python3 -c \"$3\" \"$1\" deflated \"$2\""},
        {"Python, with a comment", "python3 -c \"$3\" \"$1\" comment \"$2\""},
        {"Python, ZIP64 extra fields", "python3 -c \"$3\" \"$1\" zip64 \"$2\""},
        {"Python, streamed: data descriptors", "python3 -c \"$3\" - deflated \"$2\" | cat > \"$1\""},
        {"Python, 65540 entries: ZIP64 end record and locator", "python3 -c \"$3\" \"$1\" many \"$2\""},
    };
    for (const auto& [label, command] : writers) {
        SCOPED_TRACE(label);
        const fs::path zip = home.work() / "written.zip";
        fs::remove(zip);
        const auto made = ambrel::platform::package::run_captured(
            "sh", {"-c", command, "sh", zip.string(), tree.string(), python});
        ASSERT_TRUE(made.ok() && made->success) << (made.ok() ? made->err : made.error());
        const auto checked = ambrel::check_zip_entries(zip, home.work() / "unpacked");
        EXPECT_TRUE(checked.ok()) << checked.error();
    }
}

// ambrel-invoke with the given variables set (the sandbox's HOME and XDG folders
// are inherited); gives its exit status and output.
std::pair<bool, std::string> invoke(const std::string& command, const nlohmann::json& args,
                                    std::vector<std::pair<std::string, std::string>> env = {}) {
    ambrel::platform::package::CaptureOptions capture;
    capture.env = std::move(env);
    const auto r = ambrel::platform::package::run_captured(AMBREL_INVOKE, {command, args.dump()}, capture);
    if (!r) return {false, r.error()};
    return {r->success, r->out + r->err};
}

// The headless runner never sets a locale: entry names are still read as UTF-8,
// by the archive tool and by the in-process extractor.
TEST(ZipInstall, NonAsciiEntryNamesInTheCLocale) {
    for (const bool with_tool : {true, false}) {
        SCOPED_TRACE(with_tool ? "bsdtar" : "in-process");
        Sandbox home;
        const fs::path zip = home.work() / "中文.zip";
        installer_test::make_raw_zip(zip, {{"bin/26/codex", "#!/bin/sh\n", S_IFREG | 0755},
                                           {"资源/说明.txt", "说明", S_IFREG | 0644}});
        const auto [ok, out] = invoke("download_and_open_codex", {{"baseUrl", zip.string()}},
                                      {{"LC_ALL", "C"}, {"LANG", "C"},
                                       {"PATH", with_tool ? std::getenv("PATH") : "/nonexistent"}});
        EXPECT_TRUE(ok) << out;
        EXPECT_EQ(installer_test::read_file(home.install() / "资源" / "说明.txt"), "说明");
        EXPECT_TRUE(fs::exists(home.install() / "bin" / "26" / "codex"));
    }
}

// A disk that fills up during the extraction: the earlier install stays as it
// was, the second extractor is not tried, the staging folder goes. The install
// folder lies on a 3 MiB tmpfs mounted in a private mount namespace.
TEST(ZipInstall, FullDiskLeavesTheEarlierInstall) {
    Sandbox home;
    installer_test::make_codex_zip(home.work() / "good.zip", "1");
    std::string blob(6 * 1024 * 1024, '\0');
    std::mt19937 rng(5);
    for (auto& c : blob) c = static_cast<char>(rng());
    installer_test::make_zip(home.work() / "big.zip", {{"resources/app.txt", "new"},
                                                      {"bin/2/codex", "new", false, 0755},
                                                      {"resources/blob", blob}});
    fs::create_directories(home.data());
    const std::string script = R"(set -e
mount -t tmpfs -o size=3m tmpfs "$DATA"
list() { find "$DATA" -printf '%P %y %m %s\n' | sort; find "$DATA" -type f -exec sha256sum {} + | sort; }
"$INVOKE" download_and_open_codex "{\"baseUrl\":\"$GOOD\"}" > "$OUT/first"
list > "$OUT/before"
"$INVOKE" download_and_open_codex "{\"baseUrl\":\"$BIG\"}" > "$OUT/reply" || true
list > "$OUT/after"
)";
    const auto r = ambrel::platform::package::run_captured(
        "unshare", {"-m", "sh", "-c", script},
        {{{"DATA", home.data().string()}, {"INVOKE", AMBREL_INVOKE}, {"GOOD", (home.work() / "good.zip").string()},
          {"BIG", (home.work() / "big.zip").string()}, {"OUT", home.work().string()}}});
    if (!r || (!r->success && !fs::exists(home.work() / "first"))) {
        GTEST_SKIP() << "no private mount namespace here: " << (r ? r->err : r.error());
    }
    ASSERT_TRUE(r->success) << r->err;
    const std::string before = installer_test::read_file(home.work() / "before");
    EXPECT_NE(before.find("bin/1/codex"), std::string::npos) << before;
    EXPECT_EQ(installer_test::read_file(home.work() / "after"), before);
    const std::string reply = installer_test::read_file(home.work() / "reply");
    EXPECT_NE(reply.find("\nerror: 解压 Codex ZIP 包失败：bsdtar："), std::string::npos) << reply;
    EXPECT_NE(reply.find("No space left on device"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("libarchive"), std::string::npos) << "no second extractor on a full disk: " << reply;
}

// Whether the cases run as another user are out of reach: this process is
// root and cannot change to another user here.
bool cannot_change_user() { return ::geteuid() == 0 && !another_user::available(); }

// ambrel-invoke run as a user other than root (root ignores folder modes), a
// copy of it that that user can reach wherever the build lies, in the sandbox,
// or as ourselves when we are not root; the sandbox is handed to that user first. Files in
// `left_to_root` stay root's, someone else's to that user. Run only where
// cannot_change_user() is false.
std::pair<bool, std::string> invoke_unprivileged(const Sandbox& home, const nlohmann::json& args,
                                                 const std::string& path_variable,
                                                 const std::vector<fs::path>& left_to_root = {}) {
    ambrel::platform::package::CaptureOptions capture;
    capture.env = {{"PATH", path_variable}};
    std::vector<std::string> argv = {"download_and_open_codex", args.dump()};
    std::string program = AMBREL_INVOKE;
    if (::geteuid() == 0) {
        const auto chowned = ambrel::platform::package::run_captured("chown", {"-R", "65534:65534", home.root().string()});
        if (!chowned) return {false, "chown: " + chowned.error()};
        if (!chowned->success) return {false, "chown: " + chowned->err};
        for (const auto& path : left_to_root) {
            if (::lchown(path.c_str(), 0, 0) != 0) return {false, "lchown " + path.string() + ": " + std::strerror(errno)};
        }
        // Started from the sandbox, which that user owns: not from this
        // process's folder (the build's), which that user may not reach.
        auto setpriv = another_user::setpriv_argv();
        program = setpriv.front();
        setpriv.insert(setpriv.end(), {"/usr/bin/env", "-C", home.root().string(), another_user::reachable_copy(AMBREL_INVOKE)});
        argv.insert(argv.begin(), setpriv.begin() + 1, setpriv.end());
    }
    const auto r = ambrel::platform::package::run_captured(program, argv, capture);
    if (!r) return {false, program + ": " + r.error()};
    return {r->success, r->out + r->err};
}

// Folders of mode 0555 and 0000 in the package: staged folders are made
// owner-writable before anything moves, so the install completes, can be done
// again, and leaves no staging folder. A merge that fails part way (a read-only
// folder that an earlier install left) puts back what it had already moved,
// and its failure names the entry that the step failed on.
TEST(ZipInstall, ReadOnlyFoldersAsAnotherUser) {
    if (cannot_change_user()) GTEST_SKIP() << "cannot run the installer as another user here";
    using installer_test::RawZipEntry;
    for (const bool with_tool : {true, false}) {
        SCOPED_TRACE(with_tool ? "bsdtar" : "in-process");
        const std::string path_variable = with_tool ? std::getenv("PATH") : "/nonexistent";
        Sandbox home;
        installer_test::make_codex_zip(home.work() / "good.zip", "1");
        installer_test::make_raw_zip(home.work() / "read-only.zip",
                                     {{"bin/2/codex", "#!/bin/sh\n", S_IFREG | 0755},
                                      {"ro/", "", S_IFDIR | 0555},
                                      {"ro/file.txt", "ro", S_IFREG | 0644},
                                      {"locked/", "", S_IFDIR | 0},
                                      {"locked/file.txt", "locked", S_IFREG | 0644}});
        installer_test::make_zip(home.work() / "newer.zip", {{"bin/3/codex", "#!/bin/sh\n", false, 0755},
                                                             {"resources/app.txt", "newer"}});
        auto run = [&](const char* zip) {
            return invoke_unprivileged(home, {{"baseUrl", (home.work() / zip).string()}}, path_variable);
        };
        const auto first = run("good.zip");
        ASSERT_TRUE(first.first) << first.second;
        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto r = run("read-only.zip");
            EXPECT_TRUE(r.first) << "attempt " << attempt << ": " << r.second;
        }
        EXPECT_EQ(installer_test::read_file(home.install() / "ro" / "file.txt"), "ro");
        EXPECT_EQ(installer_test::read_file(home.install() / "locked" / "file.txt"), "locked");
        auto names = installer_test::list_names(home.data() / "OpenAI");
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{".Codex.lock", "Codex"}));

        fs::permissions(home.install() / "resources", fs::perms::owner_read | fs::perms::owner_exec);
        const auto before = installer_test::snapshot(home.install());
        const auto r = run("newer.zip");
        EXPECT_FALSE(r.first);
        EXPECT_NE(r.second.find("安装 Codex 文件失败：" + (home.install() / "resources" / "app.txt").string() +
                                "：Permission denied (os error 13)"),
                  std::string::npos)
            << r.second;
        EXPECT_EQ(installer_test::snapshot(home.install()), before) << "nothing of the package stays";
        names = installer_test::list_names(home.data() / "OpenAI");
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{".Codex.lock", "Codex"}));
    }
}

// Started from a terminal (a pseudo-terminal here), an encrypted package is
// refused at once: nothing asks for a passphrase. The deadline turns a wait
// for one into a failure.
TEST(ZipInstall, EncryptedPackageFromATerminalAsksNothing) {
    Sandbox home;
    const fs::path zip = home.work() / "encrypted.zip";
    installer_test::make_zip(zip, {{"bin/2/codex", "new", false, 0755}, {"resources/app.txt", "new"}}, "secret");
    const auto r = ambrel::platform::package::run_captured(
        "timeout", {"-k", "5", "30", "python3", "-c", "import pty, sys; pty.spawn(sys.argv[1:])", AMBREL_INVOKE,
                    "download_and_open_codex", nlohmann::json{{"baseUrl", zip.string()}}.dump()});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_NE(r->out.find("Codex ZIP 包未通过检查，已拒绝安装：bin/2/codex：已加密"), std::string::npos) << r->out;
    EXPECT_EQ(r->out.find("passphrase"), std::string::npos) << r->out;
    EXPECT_FALSE(fs::exists(home.install()));
}

TEST(ZipInstall, FailuresOfBothExtractors) {
    Sandbox home;
    // The scan accepts it; both extractors refuse to write through the link.
    const fs::path through_link = home.work() / "through-link.zip";
    installer_test::make_zip(through_link, {{"bin/2/codex", "new", false, 0755},
                                            {"outside", "", false, 0777, home.work().string()},
                                            {"outside/x.txt", "out"}});
    const fs::path tool_script = home.work() / "noisy-tool";
    installer_test::write_file(tool_script, "#!/bin/sh\necho ' on stdout ' \necho '\t\xff bad byte on stderr ' >&2\nexit 3\n");
    fs::permissions(tool_script, fs::perms::owner_all);
    const fs::path flood_script = home.work() / "flooding-tool";
    installer_test::write_file(flood_script, "#!/bin/sh\nhead -c 3000000 /dev/zero | tr '\\0' e >&2\nexit 1\n");
    fs::permissions(flood_script, fs::perms::owner_all);
    const fs::path quiet_script = home.work() / "quiet-tool";
    installer_test::write_file(quiet_script, "#!/bin/sh\necho '  ' >&2\nexit 1\n");
    fs::permissions(quiet_script, fs::perms::owner_all);
    // A tool whose format detection differs from the library's: it reads the
    // package as a tar. It is never let extract.
    const fs::path other_format_script = home.work() / "other-format-tool";
    const fs::path extracted_marker = home.work() / "extracted-by-the-other-format-tool";
    installer_test::write_file(other_format_script,
                               "#!/bin/sh\nif [ \"$1\" = -t ]; then echo 'Archive Format: POSIX ustar format,  "
                               "Compression: none'; exit 0; fi\ntouch '" + extracted_marker.string() + "'\nexit 1\n");
    fs::permissions(other_format_script, fs::perms::owner_all);

    const std::vector<std::pair<std::string, std::string>> cases = {
        {kNoTool, "解压 Codex ZIP 包失败：" + kNoTool + "：No such file or directory (os error 2)"},
        {"false", "解压 Codex ZIP 包失败：false 未返回详细错误。"},
        {quiet_script.string(), "解压 Codex ZIP 包失败：" + quiet_script.string() + " 未返回详细错误。"},
        {tool_script.string(), "解压 Codex ZIP 包失败：" + tool_script.string() + "：\xef\xbf\xbd bad byte on stderr"},
        // A tool that floods its error output: the first 64 KiB, and a note that the rest was cut.
        {flood_script.string(), "解压 Codex ZIP 包失败：" + flood_script.string() + "：" + std::string(65536, 'e') +
                                    " ……（输出超过 65536 字节，其余部分已省略）"},
        {other_format_script.string(), "解压 Codex ZIP 包失败：" + other_format_script.string() +
                                           "：它把安装包读作另一种格式（Archive Format: POSIX ustar format,  Compression: "
                                           "none），未用它解压"},
    };
    for (const auto& [tool, first_line] : cases) {
        RecordingApp app;
        const auto r = download_and_open_codex(app, through_link.string(), with_tool(tool));
        ASSERT_FALSE(r.ok());
        const auto newline = r.error().find('\n');
        ASSERT_NE(newline, std::string::npos) << r.error();
        EXPECT_EQ(r.error().substr(0, newline), first_line);
        const std::string second = r.error().substr(newline + 1);
        EXPECT_EQ(second.rfind("解压 Codex ZIP 包失败：libarchive：", 0), 0u) << second;
        EXPECT_GT(second.size(), std::string("解压 Codex ZIP 包失败：libarchive：").size());
        EXPECT_EQ(app.phases(), (std::vector<std::string>{"准备下载", "正在安装"}));
    }
    EXPECT_FALSE(fs::exists(extracted_marker));
}

// The executable is looked for in the extracted files, before anything moves:
// a package without one leaves the install folder as it was, even where an
// earlier install has one.
TEST(ZipInstall, ExecutableMustBeFoundBeforeTheMerge) {
    Sandbox home;
    const fs::path empty_zip = home.work() / "no-codex.zip";
    installer_test::make_zip(empty_zip, {{"readme.txt", "no codex here"}, {"bin/codex", "not one level down"}});
    RecordingApp app;
    auto r = download_and_open_codex(app, empty_zip.string());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "ZIP 包已解压，但没有找到 codex。");
    EXPECT_FALSE(fs::exists(home.install())) << "nothing of the package stays";
    EXPECT_EQ(installer_test::list_names(home.data() / "OpenAI"), std::vector<std::string>{".Codex.lock"})
        << "nor a staging folder";

    installer_test::write_file(home.install() / "bin" / "0.9" / "codex", "old");
    const auto before = installer_test::snapshot(home.install());
    r = download_and_open_codex(app, empty_zip.string());
    EXPECT_EQ(r.ok() ? "" : r.error(), "ZIP 包已解压，但没有找到 codex。");
    EXPECT_EQ(installer_test::snapshot(home.install()), before);
}

// A codex reached through links inside the package installs, through both
// extractors, and is found where the package put it.
TEST(ZipInstall, CodexLinkedInsideThePackageInstalls) {
    using installer_test::RawZipEntry;
    const std::vector<std::pair<std::string, std::vector<RawZipEntry>>> packages = {
        {"a link", {{"bin/2/codex", "../../lib/codex", S_IFLNK | 0777}, {"lib/codex", "#!/bin/sh\n", S_IFREG | 0755}}},
        {"a chain of links", {{"bin/2/codex", "../../lib/current", S_IFLNK | 0777},
                              {"lib/current", "./codex-2", S_IFLNK | 0777},
                              {"lib/codex-2", "#!/bin/sh\n", S_IFREG | 0755}}},
    };
    for (const std::string& tool : std::vector<std::string>{"", kNoTool}) {
        for (const auto& [label, entries] : packages) {
            SCOPED_TRACE((tool.empty() ? "bsdtar: " : "in-process: ") + label);
            Sandbox home;
            const fs::path zip = home.work() / "linked.zip";
            installer_test::make_raw_zip(zip, entries);
            RecordingApp app;
            const auto r = download_and_open_codex(app, zip.string(), with_tool(tool));
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(ambrel::find_installed_codex_exe(), home.install() / "bin" / "2" / "codex");
            EXPECT_TRUE(fs::is_symlink(home.install() / "bin" / "2" / "codex"));
            EXPECT_EQ(::access((home.install() / "bin" / "2" / "codex").c_str(), X_OK), 0);
        }
    }
}

// Bytes after a ZIP's end record, within the reach of its search: the tool and
// the in-process extractor read the ZIP's entries as the scan did, and nothing
// of the appended tar.
TEST(ZipInstall, ZipWithATarAppendedInstallsTheZipEntriesOnly) {
    for (const std::string& tool : std::vector<std::string>{"", kNoTool}) {
        SCOPED_TRACE(tool.empty() ? "bsdtar" : "in-process");
        Sandbox home;
        installer_test::make_codex_zip(home.work() / "a.zip", "2");
        const fs::path zip = home.work() / "appended.zip";
        installer_test::write_file(zip, installer_test::read_file(home.work() / "a.zip") +
                                            installer_test::tar_bytes({{"bin/2/codex", "", S_IFIFO | 0644},
                                                                       {"from-the-tar.txt", "tar"}}));
        RecordingApp app;
        const auto r = download_and_open_codex(app, zip.string(), with_tool(tool));
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(home.install() / "bin" / "2" / "codex")));
        EXPECT_FALSE(fs::exists(home.install() / "from-the-tar.txt"));
    }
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

// "d/" `depth` times: a chain of folders one below the other.
std::string deep_chain(std::size_t depth) {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += "d/";
    return out;
}

// The staging folder's "files" as an install in `home` names it, with the slash after it.
std::size_t staged_prefix_length(const Sandbox& home) {
    return (home.data() / "OpenAI" / ".Codex-staging-XXXXXX" / "files").string().size() + 1;
}

// The depth of the deepest "d/" chain whose file "f" still fits the system's
// path limit in the staging folder.
std::size_t deepest_fitting_chain(const Sandbox& home) {
    return (PATH_MAX - 1 - staged_prefix_length(home) - 1) / 2;
}

// Removes a sandbox's tree at any depth (the sandbox's own cleanup stops at
// deep chains).
void remove_deep_tree(const fs::path& dir) {
    (void)ambrel::platform::package::run_captured("chmod", {"-R", "u+rwx", dir.string()});
    (void)ambrel::platform::package::run_captured("rm", {"-rf", dir.string()});
}

// The archive tool found on PATH, for wrappers that stand in front of it.
std::string real_zip_tool() {
    const auto r = ambrel::platform::package::run_captured("sh", {"-c", "command -v bsdtar"});
    return r && r->success ? std::string(r->out.substr(0, r->out.find('\n'))) : "bsdtar";
}

// Writes an executable script named `name` into `dir`; gives `dir`.
fs::path tool_folder(const fs::path& dir, const std::string& name, const std::string& script) {
    installer_test::write_file(dir / name, script);
    fs::permissions(dir / name, fs::perms::owner_all);
    return dir;
}

std::vector<std::string> sorted_names(const fs::path& dir) {
    auto names = installer_test::list_names(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Whether the process `pid` still runs (a zombie that nobody reaps does not).
bool process_runs(pid_t pid) {
    const std::string stat = installer_test::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// One install at a time per install folder: an install that finds the lock
// beside the folder taken waits for it within a bound, then gives up with a
// clear reason and changes nothing; freed while it waits, it goes on. Asked to
// end while it waits (SIGTERM to the headless runner), it stops waiting with
// the text of every request that the end cuts short, and the runner ends by
// the signal; that text once was the system's "Operation canceled (os error 125)".
TEST(ZipInstall, OneInstallAtATimePerInstallFolder) {
    Sandbox home;
    const fs::path zip = home.work() / "codex.zip";
    installer_test::make_codex_zip(zip, "2");
    fs::create_directories(home.data() / "OpenAI");
    const int held = ::open((home.data() / "OpenAI" / ".Codex.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    InstallerOptions options;
    options.install_lock_wait = std::chrono::milliseconds(300);
    auto r = download_and_open_codex(*std::make_unique<RecordingApp>(), zip.string(), options);
    EXPECT_EQ(r.ok() ? "installed" : r.error(), "另一个 Codex 安装正在进行，请等它结束后再试。");
    EXPECT_FALSE(fs::exists(home.install()));
    EXPECT_EQ(installer_test::list_names(home.data() / "OpenAI"), std::vector<std::string>{".Codex.lock"});

    const fs::path out = home.work() / "runner.out";
    const int status = installer_test::run_and_signal(
        {AMBREL_INVOKE, "download_and_open_codex", nlohmann::json{{"baseUrl", zip.string()}}.dump()}, out,
        [&](pid_t pid) { return installer_test::has_open(pid, home.data() / "OpenAI" / ".Codex.lock"); }, SIGTERM);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(installer_test::read_file(out),
              "{\"event\":\"codex-download-progress\",\"payload\":{\"phase\":\"准备下载\",\"downloadedBytes\":0,"
              "\"totalBytes\":null}}\nerror: 程序正在退出，请求已取消\n");
    EXPECT_FALSE(fs::exists(home.install()));

    options.install_lock_wait = std::chrono::minutes(5);
    std::atomic<bool> released{false};
    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        released = true;
        ::flock(held, LOCK_UN);
    });
    r = download_and_open_codex(*std::make_unique<RecordingApp>(), zip.string(), options);
    const bool returned_after_release = released;
    holder.join();
    ::close(held);
    EXPECT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(returned_after_release) << "the install waited for the lock";
    EXPECT_TRUE(fs::exists(home.install() / "bin" / "2" / "codex"));
}

// The lock file beside the install folder only needs to be readable: an
// advisory lock holds on a read-only descriptor too. A lock file that the user
// made read-only, or that another user left there, once failed every install
// with "Permission denied". Anything but a regular file at its name fails
// clearly and at once. The installs run as a user other than root (root
// writes every file whatever its mode).
TEST(ZipInstall, LockFileThatCannotBeWritten) {
    if (cannot_change_user()) GTEST_SKIP() << "cannot run the installer as another user here";
    enum class Entry { own_read_only_file, someone_elses_file, someone_elses_private_file, folder, fifo, dangling_link };
    const struct {
        const char* name;
        Entry entry;
        std::string error;  // empty: installed
    } cases[] = {
        {"the user's own lock file of mode 0444", Entry::own_read_only_file, ""},
        {"someone else's lock file of mode 0644", Entry::someone_elses_file, ""},
        // Named with the reason: once only the reason.
        {"someone else's lock file of mode 0600", Entry::someone_elses_private_file,
         "锁定 Codex 安装目录失败：LOCK: Permission denied (os error 13)"},
        {"a folder at the lock's name", Entry::folder, "锁定 Codex 安装目录失败：LOCK 是文件夹"},
        {"a FIFO at the lock's name", Entry::fifo, "锁定 Codex 安装目录失败：LOCK 不是普通文件"},
        {"a dangling link at the lock's name", Entry::dangling_link, "锁定 Codex 安装目录失败：LOCK 是符号链接"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox home;
        installer_test::make_codex_zip(home.work() / "codex.zip", "2");
        const fs::path lock = home.data() / "OpenAI" / ".Codex.lock";
        fs::create_directories(lock.parent_path());
        std::vector<fs::path> left_to_root;
        switch (c.entry) {
            case Entry::own_read_only_file:
                installer_test::write_file(lock, "");
                fs::permissions(lock, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
                break;
            case Entry::someone_elses_file:
            case Entry::someone_elses_private_file:
                if (::geteuid() != 0) {
                    std::cout << "[  SKIPPED ] " << c.name << ": only root can leave a file of another user here\n";
                    continue;
                }
                installer_test::write_file(lock, "");
                fs::permissions(lock, c.entry == Entry::someone_elses_file
                                          ? fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                fs::perms::others_read
                                          : fs::perms::owner_read | fs::perms::owner_write);
                left_to_root.push_back(lock);
                break;
            case Entry::folder: fs::create_directory(lock); break;
            case Entry::fifo: ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); break;
            case Entry::dangling_link: fs::create_symlink(home.work() / "missing", lock); break;
        }
        const auto before = ambrel::path_status(lock, ambrel::Links::NoFollow);
        ASSERT_TRUE(before);
        const auto r = invoke_unprivileged(home, {{"baseUrl", (home.work() / "codex.zip").string()}},
                                           std::getenv("PATH"), left_to_root);
        if (c.error.empty()) {
            EXPECT_TRUE(r.first) << r.second;
            EXPECT_TRUE(fs::exists(home.install() / "bin" / "2" / "codex"));
        } else {
            std::string error = c.error;
            if (const auto at = error.find("LOCK"); at != std::string::npos) error.replace(at, 4, lock.string());
            EXPECT_FALSE(r.first);
            EXPECT_NE(r.second.find("error: " + error + "\n"), std::string::npos) << r.second;
            EXPECT_FALSE(fs::exists(home.install()));
        }
        const auto after = ambrel::path_status(lock, ambrel::Links::NoFollow);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->st_mode, before->st_mode) << "the lock's name is left as it was";
        EXPECT_EQ(after->st_ino, before->st_ino);
    }
}

// Two runners install two packages with the same 2,000 file names into one
// install folder, which holds an earlier install of those names, at the same moment. The archive tool on PATH runs the real
// one, then waits (three seconds at most) until the other install has
// extracted too, so that both merges run together unless something keeps them
// apart. Whatever the order, every file of the install comes from one
// package, the one whose codex is installed, and no reply reports a success
// that did not happen.
TEST(ZipInstall, TwoInstallsAtOnceNeverMix) {
    const int kFiles = 2000;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Sandbox home;
        for (const std::string letter : {"W", "X", "Y"}) {
            std::vector<ZipEntry> entries = {{"bin/1/codex", "#!/bin/sh\necho " + letter + "\n", false, 0755}};
            for (int i = 0; i < kFiles; ++i) entries.push_back({"files/f" + std::to_string(i), letter});
            installer_test::make_zip(home.work() / (letter + ".zip"), entries);
        }
        // An earlier install of the same names, so that both merges go file by file.
        ASSERT_TRUE(download_and_open_codex(*std::make_unique<RecordingApp>(), (home.work() / "W.zip").string()).ok());
        const fs::path barrier = home.work() / "barrier";
        fs::create_directories(barrier);
        const fs::path tools = tool_folder(home.work() / "tools", "bsdtar", R"SH(#!/bin/sh
case "$1" in -x) ;; *) exec "$REAL" "$@" ;; esac
"$REAL" "$@" || exit $?
: > "$BARRIER/$$"
end=$(($(date +%s) + 3))
while [ "$(ls "$BARRIER" | wc -l)" -lt 2 ] && [ "$(date +%s)" -lt $end ]; do :; done
)SH");
        const std::vector<std::pair<std::string, std::string>> env = {
            {"PATH", tools.string() + ":" + std::getenv("PATH")}, {"REAL", real_zip_tool()}, {"BARRIER", barrier.string()}};
        std::pair<bool, std::string> replies[2];
        std::thread runners[2];
        for (int k = 0; k < 2; ++k) {
            runners[k] = std::thread([&, k] {
                replies[k] = invoke("download_and_open_codex",
                                    {{"baseUrl", (home.work() / (k == 0 ? "X.zip" : "Y.zip")).string()}}, env);
            });
        }
        for (auto& t : runners) t.join();
        EXPECT_TRUE(replies[0].first || replies[1].first) << replies[0].second << replies[1].second;
        for (const auto& [ok, out] : replies) {
            if (!ok) {
                EXPECT_NE(out.find("error: 另一个 Codex 安装正在进行，请等它结束后再试。"), std::string::npos) << out;
            }
        }
        const std::string codex = installer_test::read_file(home.install() / "bin" / "1" / "codex");
        ASSERT_EQ(codex.size(), std::string("#!/bin/sh\necho X\n").size()) << codex;
        const std::string letter(1, codex[codex.size() - 2]);
        std::map<std::string, int> from;
        int files = 0;
        for (const auto& e : fs::directory_iterator(home.install() / "files")) {
            ++from[installer_test::read_file(e.path())];
            ++files;
        }
        EXPECT_EQ(files, kFiles);
        EXPECT_NE(letter, "W");
        EXPECT_EQ(from[letter], kFiles) << "codex from " << letter << ", files from X: " << from["X"]
                                        << ", from Y: " << from["Y"] << ", from the earlier install: " << from["W"];
        EXPECT_EQ(installer_test::list_names(home.data() / "OpenAI").size(), 2u) << "the lock file and Codex, no staging";
    }
}

// The runner is killed, or asked to end (SIGTERM), while the archive tool
// extracts (a tool that goes on writing into the staging folder until it is
// stopped): the tool ends with it. Asked to end, the runner removes the
// staging folder before it ends by the signal; killed, it leaves it, and the
// next install removes it. Asked to end, the runner once died at once and left
// the staging folder, as a kill does.
TEST(ZipInstall, ArchiveToolEndsWithTheProgram) {
    for (const int signo : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(::strsignal(signo));
        Sandbox home;
        installer_test::make_codex_zip(home.work() / "good.zip", "1");
        const fs::path pid_file = home.work() / "tool.pid";
        const fs::path status_file = home.work() / "runner.status";
        const fs::path tools = tool_folder(home.work() / "tools", "bsdtar", R"SH(#!/bin/sh
case "$1" in -x) ;; *) exec "$REAL" "$@" ;; esac
for last; do :; done
exec python3 -c '
import os, sys, time
open(sys.argv[1] + ".tmp", "w").write(str(os.getpid()))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
i = 0
while True:
    open(os.path.join(sys.argv[2], "f%d" % i), "w").write("x")
    i += 1
    time.sleep(0.01)
' "$PID_FILE" "$last"
)SH");
        const std::string script = R"SH("$INVOKE" download_and_open_codex "$ARGS" > "$OUT" 2>&1 &
runner=$!
i=0
while [ ! -s "$PID_FILE" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done
kill -"$SIGNAL" $runner
wait $runner
echo $? > "$STATUS"
)SH";
        const fs::path out = home.work() / "runner.out";
        const auto r = ambrel::platform::package::run_captured(
            "sh", {"-c", script},
            {{{"INVOKE", AMBREL_INVOKE},
              {"ARGS", nlohmann::json{{"baseUrl", (home.work() / "good.zip").string()}}.dump()},
              {"PID_FILE", pid_file.string()}, {"PATH", tools.string() + ":" + std::getenv("PATH")},
              {"REAL", real_zip_tool()}, {"SIGNAL", std::to_string(signo)}, {"STATUS", status_file.string()},
              {"OUT", out.string()}}});
        ASSERT_TRUE(r.ok()) << r.error();
        const std::string pid_text = installer_test::read_file(pid_file);
        ASSERT_FALSE(pid_text.empty()) << "the tool never started";
        EXPECT_EQ(installer_test::read_file(status_file), std::to_string(128 + signo) + "\n")
            << installer_test::read_file(out);
        const pid_t tool = std::stoi(pid_text);
        // The tool may take a moment to be gone; a deadline, so that a tool that
        // stays fails the test instead of hanging it.
        for (int i = 0; i < 2000 && process_runs(tool); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const bool stayed = process_runs(tool);
        if (stayed) ::kill(tool, SIGKILL);
        EXPECT_FALSE(stayed) << "the archive tool outlived the program";
        std::vector<std::string> left;
        for (const auto& name : installer_test::list_names(home.data() / "OpenAI")) {
            if (name.rfind(".Codex-staging-", 0) == 0) left.push_back(name);
        }
        if (signo == SIGKILL) {
            EXPECT_EQ(left.size(), 1u) << "the killed install's staging folder";
        } else {
            EXPECT_EQ(left, std::vector<std::string>{}) << "the staging folder stays";
            EXPECT_EQ(installer_test::read_file(out), "{\"event\":\"codex-download-progress\",\"payload\":{\"phase\":"
                                                      "\"准备下载\",\"downloadedBytes\":0,\"totalBytes\":null}}\n"
                                                      "{\"event\":\"codex-download-progress\",\"payload\":{\"phase\":"
                                                      "\"正在安装\",\"downloadedBytes\":0,\"totalBytes\":null}}\n"
                                                      "error: 程序正在退出，请求已取消\n");
        }

        const auto next = download_and_open_codex(*std::make_unique<RecordingApp>(),
                                                  (home.work() / "good.zip").string(), with_tool(kNoTool));
        ASSERT_TRUE(next.ok()) << next.error();
        EXPECT_EQ(sorted_names(home.data() / "OpenAI"), (std::vector<std::string>{".Codex.lock", "Codex"}));
    }
}

// The packages of the kill tests: A, then B over it (files swapped for
// files, a file for a folder, a link for a link, something new, another
// bin/<folder>), and one without codex, which fails after the undo and the
// sweep, so that what it leaves is what they left.
void make_kill_test_packages(const fs::path& work) {
    std::vector<ZipEntry> a = {{"bin/1/codex", "#!/bin/sh\necho A\n", false, 0755},
                               {"only-in-a.txt", "A"},
                               {"kind", "A file"},
                               {"link", "", false, 0644, "files/f0"}};
    std::vector<ZipEntry> b = {{"bin/2/codex", "#!/bin/sh\necho B\n", false, 0755},
                               {"new-in-b.txt", "B"},
                               {"only-in-b/x", "B"},
                               {"only-in-b/deep/y", "B"},
                               {"kind/inner", "B folder"},
                               {"link", "", false, 0644, "files/f1"}};
    for (int i = 0; i < 8; ++i) {
        a.push_back({"files/f" + std::to_string(i), "A" + std::to_string(i)});
        b.push_back({"files/f" + std::to_string(i), "B" + std::to_string(i)});
    }
    installer_test::make_zip(work / "A.zip", a);
    installer_test::make_zip(work / "B.zip", b);
    installer_test::make_zip(work / "no-codex.zip", {{"resources/readme.txt", "no codex"}});
}

// Runs ambrel-invoke's install of `zip` with the in-process extractor only
// (one process: strace counts the installer's own system calls) under strace
// with `options` (what it injects, where it writes its trace).
std::pair<bool, std::string> install_under_strace(const fs::path& zip, std::vector<std::string> options) {
    ambrel::platform::package::CaptureOptions capture;
    capture.env = {{"PATH", "/nonexistent"}};
    options.insert(options.end(), {"--", AMBREL_INVOKE, "download_and_open_codex",
                                   nlohmann::json{{"baseUrl", zip.string()}}.dump()});
    const auto r = ambrel::platform::package::run_captured("/usr/bin/strace", options, capture);
    if (!r) return {false, r.error()};
    return {r->success, r->out + r->err};
}

// Which of the calls of `calls` (comma-separated) in a trace, counted from 1,
// is the first whose line holds `text`; 0 for none.
int first_call_holding(const fs::path& trace, const std::string& calls, const std::string& text) {
    std::istringstream in(installer_test::read_file(trace));
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        const auto paren = line.find('(');
        if (paren == std::string::npos) continue;
        if (("," + calls + ",").find("," + line.substr(0, paren) + ",") == std::string::npos) continue;
        ++n;
        if (line.find(text) != std::string::npos) return n;
    }
    return 0;
}

// How many calls of each of `calls` (comma-separated) a trace holds.
std::map<std::string, int> count_calls(const fs::path& trace, const std::string& calls) {
    std::map<std::string, int> counts;
    std::istringstream in(installer_test::read_file(trace));
    for (std::string line; std::getline(in, line);) {
        const auto paren = line.find('(');
        if (paren == std::string::npos) continue;
        const std::string name = line.substr(0, paren);
        if (("," + calls + ",").find("," + name + ",") != std::string::npos) ++counts[name];
    }
    return counts;
}

std::vector<std::string> staging_folders(const Sandbox& home) {
    std::vector<std::string> left;
    for (const auto& name : installer_test::list_names(home.data() / "OpenAI")) {
        if (name.rfind(".Codex-staging-", 0) == 0) left.push_back(name);
    }
    return left;
}

// The refusal of an undo that entries of the user's (`blockers`, full paths)
// stand in the way of: all of them named at once, where they may go, and that
// the staging folder `staging` stays as it is.
std::string refusal_text(const Sandbox& home, const fs::path& staging, std::vector<std::string> blockers,
                         const std::string& done = "处理后请重试。") {
    std::sort(blockers.begin(), blockers.end());
    std::string text = "error: 恢复上次中断的 Codex 安装失败：安装目录中的以下项目不是这次安装放入的，挡住了要恢复的原有文件：";
    for (const auto& blocker : blockers) text += "\n  " + blocker;
    return text + "\n请把它们移到 " + home.install().string() + " 和 " + staging.string() + " 以外的地方。\n" + done +
           staging.string() + " 中保存着要恢复的原有文件，请保持原样，不要删除它，也不要往里面放东西。";
}

// In `home`, installs A, then B over it, killed once every step of its merge
// is done (at its last folder sync, `last_sync`); `left` is the name of the
// staging folder that it leaves.
void kill_b_over_a_after_its_steps(const Sandbox& home, int last_sync, std::string& left) {
    make_kill_test_packages(home.work());
    ASSERT_TRUE(invoke("download_and_open_codex", {{"baseUrl", (home.work() / "A.zip").string()}}).first);
    const auto [killed, killed_out] = install_under_strace(
        home.work() / "B.zip", {"-o", "/dev/null", "-e", "inject=fsync:signal=SIGKILL:when=" + std::to_string(last_sync)});
    ASSERT_FALSE(killed) << killed_out;
    const auto names = staging_folders(home);
    ASSERT_EQ(names.size(), 1u);
    left = names[0];
}

// The next install (of the package without codex, which fails once the undo
// and the sweep are done) puts A back whole and leaves no staging folder.
void expect_the_next_install_restores(const Sandbox& home, const std::map<std::string, std::string>& a) {
    const auto [restored, restored_out] =
        invoke("download_and_open_codex", {{"baseUrl", (home.work() / "no-codex.zip").string()}});
    EXPECT_NE(restored_out.find("error: ZIP 包已解压，但没有找到 codex。"), std::string::npos) << restored_out;
    EXPECT_EQ(installer_test::snapshot(home.install()), a);
    EXPECT_TRUE(staging_folders(home).empty());
}

// Two packages of 4,000 files of the same names, A's and B's, each with its own bin/<folder>.
void make_large_packages(const fs::path& work) {
    std::vector<ZipEntry> a = {{"bin/1/codex", "#!/bin/sh\necho A\n", false, 0755}};
    std::vector<ZipEntry> b = {{"bin/2/codex", "#!/bin/sh\necho B\n", false, 0755}};
    for (int i = 0; i < 4000; ++i) {
        a.push_back({"files/f" + std::to_string(i), "A" + std::to_string(i)});
        b.push_back({"files/f" + std::to_string(i), "B" + std::to_string(i)});
    }
    installer_test::make_zip(work / "A.zip", a);
    installer_test::make_zip(work / "B.zip", b);
}

// Runs ambrel-invoke's install of `zip` with the in-process extractor only
// under strace with `options`; gives the wait status (strace ends as the
// runner does), the runner's output in `out`.
int install_under_strace_status(const fs::path& zip, std::vector<std::string> options, const fs::path& out) {
    options.insert(options.begin(), "/usr/bin/strace");
    options.insert(options.end(), {"--", AMBREL_INVOKE, "download_and_open_codex",
                                   nlohmann::json{{"baseUrl", zip.string()}}.dump()});
    std::vector<char*> argv;
    for (auto& o : options) argv.push_back(o.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(126);
        ::setenv("PATH", "/nonexistent", 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = -1;
    while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// The runner asked to end (SIGTERM, sent by strace at a chosen system call)
// while it installs B, of 4,000 files, over A. During the extraction it stops
// it, removes the staging folder and leaves A as it was; during the merge it
// lets the merge finish, B installed whole. Either way no staging folder
// stays, the reply tells what happened, and the runner ends by the signal. It
// once died at once: during the extraction it left the staging folder with the
// files unpacked so far, during the merge an install folder with B's bin/2 and
// B's files beside A's, and the staging folder with its journal.
TEST(ZipInstall, SignalDuringAnInstallEndsItWhole) {
    if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
    // B over A without a signal, traced: the tree it gives, and the calls at
    // which the signal comes, half way through the extraction and the merge.
    std::map<std::string, std::string> b_over_a;
    int extraction_call = 0, merge_call = 0;
    {
        Sandbox home;
        make_large_packages(home.work());
        ASSERT_TRUE(invoke("download_and_open_codex", {{"baseUrl", (home.work() / "A.zip").string()}}).first);
        const fs::path trace = home.work() / "trace";
        ASSERT_EQ(install_under_strace_status(home.work() / "B.zip", {"-o", trace.string(), "-e", "trace=openat,renameat2"},
                                              home.work() / "out"),
                  0)
            << installer_test::read_file(home.work() / "out");
        b_over_a = installer_test::snapshot(home.install());
        extraction_call = first_call_holding(trace, "openat", "/files/files/f2000\"");
        merge_call = first_call_holding(trace, "renameat2", "/files/f2000\"");
        ASSERT_GT(extraction_call, 0);
        ASSERT_GT(merge_call, 0);
    }
    const struct {
        const char* during;
        std::string inject;
        bool installed;
    } cases[] = {
        {"the extraction", "inject=openat:signal=SIGTERM:when=" + std::to_string(extraction_call), false},
        {"the merge", "inject=renameat2:signal=SIGTERM:when=" + std::to_string(merge_call), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("SIGTERM during ") + c.during);
        Sandbox home;
        make_large_packages(home.work());
        ASSERT_TRUE(invoke("download_and_open_codex", {{"baseUrl", (home.work() / "A.zip").string()}}).first);
        const auto a = installer_test::snapshot(home.install());
        const fs::path out = home.work() / "out";
        const int status = install_under_strace_status(home.work() / "B.zip", {"-o", "/dev/null", "-e", c.inject}, out);
        const std::string printed = installer_test::read_file(out);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status << "\n" << printed;
        EXPECT_EQ(staging_folders(home), std::vector<std::string>{});
        EXPECT_TRUE(installer_test::snapshot(home.install()) == (c.installed ? b_over_a : a))
            << "the install folder is neither A nor B";
        EXPECT_NE(printed.find(c.installed ? "已下载 Codex" : "error: 程序正在退出，请求已取消\n"), std::string::npos)
            << printed;
    }
}

// The runner is killed during the merge of B over A at each of its steps (the
// system call that moves or swaps an entry, killed before it runs), after the
// last one (at the last folder sync, before the merge is marked complete),
// and once it is marked complete. The next install first puts the install
// folder back: byte-identical to A, or B where the merge was complete; an
// install of B then gives what B over A gives without a kill. Also where the
// file system cannot swap two entries (strace makes every renameat2 fail with
// EINVAL), with and without hard links, and where the undo itself is killed.
// A mark of completion that fails to reach the disk fails the merge, which is
// undone at once, or by the next install where that undo is killed. What the
// user saved since the kill in a folder that the merge added stays where it
// was saved, the folders on its way with it, and only the merge's own entries
// are taken back; where the added folder took the place of a file of the
// earlier install, the undo fails with the reason before it moves anything
// (the install folder stays as the kill left it) and removes nothing, and
// once the user's file is out of the way, the next install puts all of A back.
// What the merge added and the user deleted since needs no taking back.
TEST(ZipInstall, KilledMergeIsUndoneByTheNextInstall) {
    if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
    const std::string traced = "rename,renameat,renameat2,link,linkat,fsync,fdatasync";
    struct Mode {
        const char* name;
        std::vector<std::string> faults;  // strace options for every run of the mode
        std::string moves;                // the calls that move entries, killed in turn
    };
    const std::vector<Mode> modes = {
        {"swaps", {}, "rename,renameat,renameat2"},
        {"no swaps", {"-e", "inject=renameat2:error=EINVAL"}, "rename,renameat"},
        {"no swaps, no hard links",
         {"-e", "inject=renameat2:error=EINVAL", "-e", "inject=link,linkat:error=EPERM"},
         "rename,renameat"},
    };
    // Without a kill: what A leaves, what B over A leaves, and how many calls the merge makes.
    Sandbox reference;
    make_kill_test_packages(reference.work());
    ASSERT_TRUE(invoke("download_and_open_codex", {{"baseUrl", (reference.work() / "A.zip").string()}}).first);
    const auto a = installer_test::snapshot(reference.install());
    ASSERT_TRUE(invoke("download_and_open_codex", {{"baseUrl", (reference.work() / "B.zip").string()}}).first);
    const auto b = installer_test::snapshot(reference.install());
    ASSERT_NE(a, b);
    ASSERT_FALSE(b.count("bin/1")) << "B's codex is the only one";

    int last_swap = 0, last_sync = 0;  // of the merge with swaps
    for (const Mode& mode : modes) {
        Sandbox counting;
        make_kill_test_packages(counting.work());
        ASSERT_TRUE(invoke("download_and_open_codex", {{"baseUrl", (counting.work() / "A.zip").string()}}).first);
        const fs::path trace = counting.work() / "trace";
        auto options = mode.faults;
        options.insert(options.end(), {"-o", trace.string(), "-s", "4096", "-e", "trace=" + traced});
        const auto [counted, out] = install_under_strace(counting.work() / "B.zip", options);
        ASSERT_TRUE(counted) << mode.name << ": " << out;
        ASSERT_EQ(installer_test::snapshot(counting.install()), b) << mode.name;
        auto counts = count_calls(trace, traced);
        int moves = 0;
        for (const auto& [call, n] : count_calls(trace, mode.moves)) moves += n;
        ASSERT_GE(moves, 12) << mode.name << ": one call or more per step of the merge";
        if (mode.faults.empty()) last_swap = moves, last_sync = counts["fdatasync"];
        // The moves that put what B adds at the top in place.
        const int file_in = first_call_holding(trace, mode.moves, "Codex/new-in-b.txt\"");
        const int folder_in = first_call_holding(trace, mode.moves, "Codex/only-in-b\"");
        ASSERT_GT(file_in, 0) << mode.name;
        ASSERT_GT(folder_in, 0) << mode.name;

        // The moves that the merge makes on A's files/f3 (the first, with its
        // record written and nothing moved yet) and on A's bin/1 (moved out).
        const int f3_swap = first_call_holding(trace, mode.moves, "Codex/files/f3\"");
        const int bin_1_out = first_call_holding(trace, mode.moves, "Codex/bin/1\"");
        ASSERT_GT(f3_swap, 0) << mode.name;
        ASSERT_GT(bin_1_out, 0) << mode.name;

        struct Kill {
            std::string calls;
            int when;
            bool complete;         // killed once the merge was marked complete
            int kill_the_undo = 0;  // the next install is killed too, at this move of its own (0: not)
            std::vector<std::string> saves = {};  // the user's files saved in the install after the kill
            // The undo is blocked by the user's entries `blockers` (moved
            // away afterwards), standing where earlier entries go back.
            std::vector<std::string> blockers = {};
            // What the user deleted there after the kill, before saving ("" the
            // whole install folder).
            std::vector<std::string> deletes = {};
            // The user's files saved by writing a new file and renaming it over
            // the name, as an editor saves.
            std::vector<std::string> renamed_saves = {};
            bool after_undo = false;  // the user acts once the undo was killed, not before it
            // The user puts the install folder back from a copy of A made before B (`cp -a`).
            bool from_backup = false;
            // Run by sh after the kill, with DATA and STAGING set: a cleanup of the user's.
            std::string cleanup = {};
            // Where in the staging folder the user moves the blockers, rather
            // than out of the way ("" away; "." its top).
            std::string blockers_into = {};
        };
        std::vector<Kill> kills;
        for (int n = 1; n <= moves; ++n) kills.push_back({mode.moves, n, false, n == moves / 2 ? 1 : 0});
        kills.push_back({"fsync", counts["fsync"], false});
        kills.push_back({"fdatasync", counts["fdatasync"], true});
        // Killed at the last move, when the added folders and the folder that
        // replaced a file are in place.
        kills.push_back({mode.moves, moves, false, 0, {"only-in-b/my-notes.txt"}});
        kills.push_back({mode.moves, moves, false, 1, {"only-in-b/deep/notes.txt", "only-in-b/mine/notes.txt"}});
        kills.push_back({mode.moves, moves, false, 0, {"kind/notes.txt"}, {"kind/notes.txt"}});
        // Files of the merge that the user edited in place are the user's now.
        kills.push_back({mode.moves, moves, false, 0, {"new-in-b.txt", "only-in-b/x"}});
        // What the merge added at the top and the user deleted needs no
        // taking back: killed right after it went in, or at the last move, the
        // user's own folder put at its name staying.
        kills.push_back({.calls = mode.moves, .when = file_in + 1, .complete = false, .deletes = {"new-in-b.txt"}});
        kills.push_back({.calls = mode.moves, .when = folder_in + 1, .complete = false, .deletes = {"only-in-b"}});
        kills.push_back({.calls = mode.moves,
                         .when = moves,
                         .complete = false,
                         .kill_the_undo = 1,
                         .saves = {"only-in-b/mine.txt"},
                         .deletes = {"new-in-b.txt", "only-in-b"}});
        // An earlier file whose step never ran (its record written, the
        // package's file still in the staged tree), deleted by the user or
        // saved anew: there is nothing to undo there, and the user's change
        // stays. The same for a file that a killed undo had put back.
        kills.push_back({.calls = mode.moves, .when = f3_swap, .complete = false, .deletes = {"files/f3"}});
        kills.push_back({.calls = mode.moves, .when = f3_swap, .complete = false, .renamed_saves = {"files/f3"}});
        kills.push_back({.calls = "fsync",
                         .when = counts["fsync"],
                         .complete = false,
                         .kill_the_undo = 2,
                         .deletes = {"files/f7"},
                         .after_undo = true});
        kills.push_back({.calls = "fsync",
                         .when = counts["fsync"],
                         .complete = false,
                         .kill_the_undo = 2,
                         .renamed_saves = {"files/f7"},
                         .after_undo = true});
        // The user deletes a folder that the merge went into, or the whole
        // install folder, to start again: what goes back there stays deleted,
        // and the next install of A gives A.
        kills.push_back({.calls = mode.moves, .when = moves, .complete = false, .deletes = {"files"}});
        kills.push_back({.calls = mode.moves, .when = bin_1_out + 1, .complete = false, .deletes = {"bin"}});
        kills.push_back({.calls = mode.moves, .when = moves, .complete = false, .deletes = {""}});
        // The user makes a folder of their own where the earlier bin/1 goes
        // back: the undo is blocked, moves nothing and names it; once it is
        // moved away, the next install puts all of A back.
        kills.push_back({mode.moves, bin_1_out + 1, false, 0, {"bin/1/notes.txt"}, {"bin/1"}});
        // The same, the user's folder moved into the staging folder that the
        // refusal names (at its top, into its files or replaced): it stays
        // there, with its folders, until the user takes it, and the staging
        // folder goes with the first install after that.
        for (const char* into : {".", "files", "replaced"}) {
            kills.push_back({.calls = mode.moves,
                             .when = bin_1_out + 1,
                             .complete = false,
                             .saves = {"bin/1/notes.txt"},
                             .blockers = {"bin/1"},
                             .blockers_into = into});
        }
        // Put back from a copy of A once every step was done: each of the
        // copies stands where an earlier entry goes back, and all of them are
        // named in one refusal.
        std::vector<std::string> copies = {"bin/1", "kind", "link"};
        for (int i = 0; i < 8; ++i) copies.push_back("files/f" + std::to_string(i));
        kills.push_back({.calls = "fsync", .when = counts["fsync"], .complete = false, .blockers = copies, .from_backup = true});
        // Killed as bin/1 was to go out (bin/2 went in, the staging folder's
        // files/bin left empty), then the staging folder's empty folders
        // removed by a cleanup of empty folders, or its files/bin by hand: the
        // undo makes them again and puts A back.
        kills.push_back({.calls = mode.moves,
                         .when = bin_1_out,
                         .complete = false,
                         .cleanup = "find \"$DATA\" -depth -type d -empty -delete"});
        kills.push_back({.calls = mode.moves, .when = bin_1_out, .complete = false, .cleanup = "rm -rf \"$STAGING/files/bin\""});
        for (const Kill& kill : kills) {
            std::string saves, deletes;
            for (const auto& saved : kill.saves) saves += " " + saved;
            for (const auto& saved : kill.renamed_saves) saves += " " + saved + " (renamed over)";
            for (const auto& deleted : kill.deletes) deletes += " " + (deleted.empty() ? std::string("Codex") : deleted);
            if (kill.from_backup) deletes += " Codex, then copied A's copy back";
            if (!kill.cleanup.empty()) deletes += " (" + kill.cleanup + ")";
            if (!kill.blockers_into.empty()) saves += ", then moved bin/1 into the staging folder's " + kill.blockers_into;
            SCOPED_TRACE(std::string(mode.name) + ", killed at " + kill.calls + " " + std::to_string(kill.when) +
                         (kill.kill_the_undo ? ", the undo killed too at its move " + std::to_string(kill.kill_the_undo) : "") +
                         (deletes.empty() ? "" : ", the user deleted" + deletes) +
                         (saves.empty() ? "" : ", the user saved" + saves) + (kill.after_undo ? " after it" : ""));
            Sandbox home;
            make_kill_test_packages(home.work());
            ASSERT_TRUE(invoke("download_and_open_codex", {{"baseUrl", (home.work() / "A.zip").string()}}).first);
            ASSERT_EQ(installer_test::snapshot(home.install()), a);
            const fs::path backup = home.work() / "backup";
            if (kill.from_backup) {
                ASSERT_EQ(std::system(("cp -a '" + home.install().string() + "' '" + backup.string() + "'").c_str()), 0);
            }
            auto killing = mode.faults;
            killing.insert(killing.end(), {"-o", "/dev/null", "-e",
                                           "inject=" + kill.calls + ":signal=SIGKILL:when=" + std::to_string(kill.when)});
            const auto [killed_ok, killed_out] = install_under_strace(home.work() / "B.zip", killing);
            ASSERT_FALSE(killed_ok) << killed_out;
            ASSERT_EQ(staging_folders(home).size(), 1u) << "the killed install's staging folder";
            auto plain = mode.faults;
            plain.insert(plain.end(), {"-o", "/dev/null"});
            const auto kill_the_undo = [&] {
                auto undo_killing = mode.faults;
                undo_killing.insert(undo_killing.end(),
                                    {"-o", "/dev/null", "-e",
                                     "inject=" + mode.moves + ":signal=SIGKILL:when=" + std::to_string(kill.kill_the_undo)});
                const auto [undo_ok, undo_out] = install_under_strace(home.work() / "no-codex.zip", undo_killing);
                ASSERT_FALSE(undo_ok) << undo_out;
            };
            if (kill.kill_the_undo && kill.after_undo) {
                ASSERT_NO_FATAL_FAILURE(kill_the_undo());
            }
            // What the user changed: A's tree as the user left it, where the
            // undo puts A back.
            auto as_left = kill.complete ? b : a;
            if (kill.from_backup) {
                fs::remove_all(home.install());
                ASSERT_EQ(std::system(("cp -a '" + backup.string() + "' '" + home.install().string() + "'").c_str()), 0);
            }
            if (!kill.cleanup.empty()) {
                const auto cleaned = ambrel::platform::package::run_captured(
                    "sh", {"-c", kill.cleanup},
                    {{{"DATA", home.data().string()},
                      {"STAGING", (home.data() / "OpenAI" / staging_folders(home).at(0)).string()},
                      {"PATH", "/usr/bin:/bin"}}});
                ASSERT_TRUE(cleaned && cleaned->success) << (cleaned ? cleaned->err : cleaned.error());
            }
            for (const auto& deleted : kill.deletes) {
                ASSERT_TRUE(fs::exists(fs::symlink_status(home.install() / deleted))) << "there before the user deletes it";
                fs::remove_all(deleted.empty() ? home.install() : home.install() / deleted);
                std::erase_if(as_left, [&](const auto& entry) {
                    return deleted.empty() || entry.first == deleted || entry.first.starts_with(deleted + "/");
                });
            }
            for (const auto& saved : kill.saves) {
                fs::create_directories((home.install() / saved).parent_path());
                installer_test::write_file(home.install() / saved, "the user's own " + saved);
            }
            for (const auto& saved : kill.renamed_saves) {
                installer_test::write_file(home.install() / (saved + ".swp"), "the user's own " + saved);
                fs::rename(home.install() / (saved + ".swp"), home.install() / saved);
                as_left[saved] = std::to_string(S_IFREG | 0644) + ":the user's own " + saved;
            }
            std::vector<std::string> kept = kill.saves;
            // Where the user moved the blockers, the staging folder's entry
            // for each (empty: none moved into it).
            std::vector<fs::path> moved_into;
            if (!kill.blockers.empty()) {
                const auto left = staging_folders(home);
                const fs::path staging = home.data() / "OpenAI" / left.at(0);
                const auto as_killed = installer_test::snapshot(home.install());
                const auto [refused, refused_out] = install_under_strace(home.work() / "no-codex.zip", plain);
                EXPECT_FALSE(refused);
                std::vector<std::string> in_full;
                for (const auto& blocker : kill.blockers) in_full.push_back((home.install() / blocker).string());
                EXPECT_NE(refused_out.find(refusal_text(home, staging, in_full)), std::string::npos) << refused_out;
                EXPECT_EQ(staging_folders(home), left) << "nothing removed";
                EXPECT_EQ(installer_test::snapshot(home.install()), as_killed) << "nothing moved back";
                if (!kill.saves.empty()) {
                    EXPECT_EQ(installer_test::read_file(home.install() / kill.saves[0]), "the user's own " + kill.saves[0]);
                }
                for (std::size_t i = 0; i < kill.blockers.size(); ++i) {
                    const fs::path to = kill.blockers_into.empty()
                                            ? home.work() / ("moved-away-" + std::to_string(i))
                                            : staging / kill.blockers_into / ("mine-" + std::to_string(i));
                    fs::rename(home.install() / kill.blockers[i], to);
                    if (!kill.blockers_into.empty()) moved_into.push_back(to);
                }
                kept.clear();
            }
            // The tree without the user's files and the folders made for them
            // (those that `expected` lacks), each file checked on the way; a
            // file that `expected` holds is the package's again.
            auto without_saves = [&](std::map<std::string, std::string> tree,
                                     const std::map<std::string, std::string>& expected) {
                for (const auto& saved : kept) {
                    if (expected.count(saved)) continue;
                    const std::string what = tree.count(saved) ? tree[saved] : "(gone)";
                    EXPECT_EQ(what.substr(what.find(':') + 1), "the user's own " + saved);
                    for (fs::path p = saved; !p.empty(); p = p.parent_path()) {
                        if (!expected.count(p.string())) tree.erase(p.string());
                    }
                }
                return tree;
            };
            if (kill.kill_the_undo && !kill.after_undo) {
                ASSERT_NO_FATAL_FAILURE(kill_the_undo());
            }
            const auto [failed, failed_out] = install_under_strace(home.work() / "no-codex.zip", plain);
            EXPECT_FALSE(failed);
            EXPECT_NE(failed_out.find("error: ZIP 包已解压，但没有找到 codex。"), std::string::npos) << failed_out;
            EXPECT_EQ(without_saves(installer_test::snapshot(home.install()), as_left), as_left);
            if (!moved_into.empty()) {
                // The user's entries in the staging folder stay there, and so
                // does the folder, until the user takes them.
                EXPECT_EQ(staging_folders(home).size(), 1u);
                for (const auto& moved : moved_into) {
                    EXPECT_EQ(installer_test::read_file(moved / "notes.txt"), "the user's own bin/1/notes.txt") << moved;
                    std::error_code taken;
                    fs::rename(moved, home.work() / "taken", taken);
                    fs::remove_all(home.work() / "taken");
                }
            } else {
                EXPECT_TRUE(staging_folders(home).empty());
            }
            if (as_left != (kill.complete ? b : a)) {
                const auto [again_a, again_a_out] = install_under_strace(home.work() / "A.zip", plain);
                EXPECT_TRUE(again_a) << again_a_out;
                EXPECT_EQ(installer_test::snapshot(home.install()), a) << "the next install of A";
            }
            const auto [again, again_out] = install_under_strace(home.work() / "B.zip", plain);
            EXPECT_TRUE(again) << again_out;
            EXPECT_EQ(without_saves(installer_test::snapshot(home.install()), b), b);
            EXPECT_EQ(sorted_names(home.data() / "OpenAI"), (std::vector<std::string>{".Codex.lock", "Codex"}));
        }
    }

    for (const bool kill_the_undo : {false, true}) {
        SCOPED_TRACE(kill_the_undo ? "the mark of completion failed, the undo killed" : "the mark of completion failed");
        Sandbox home;
        make_kill_test_packages(home.work());
        ASSERT_TRUE(invoke("download_and_open_codex", {{"baseUrl", (home.work() / "A.zip").string()}}).first);
        std::vector<std::string> faults = {"-o", "/dev/null", "-e",
                                           "inject=fdatasync:error=EIO:when=" + std::to_string(last_sync)};
        if (kill_the_undo) {
            faults.insert(faults.end(), {"-e", "inject=rename,renameat,renameat2:signal=SIGKILL:when=" +
                                                   std::to_string(last_swap + 1)});
        }
        const auto [failed, failed_out] = install_under_strace(home.work() / "B.zip", faults);
        EXPECT_FALSE(failed);
        if (kill_the_undo) {
            EXPECT_EQ(staging_folders(home).size(), 1u) << "the undo was killed: " << failed_out;
            const auto [again, again_out] = install_under_strace(home.work() / "no-codex.zip", {"-o", "/dev/null"});
            EXPECT_NE(again_out.find("error: ZIP 包已解压，但没有找到 codex。"), std::string::npos) << again_out;
        } else {
            // The mark's failure names the journal.
            EXPECT_NE(failed_out.find("error: 安装 Codex 文件失败：" + (home.data() / "OpenAI" / ".Codex-staging-").string()),
                      std::string::npos)
                << failed_out;
            EXPECT_NE(failed_out.find("/journal：Input/output error (os error 5)"), std::string::npos) << failed_out;
        }
        EXPECT_EQ(installer_test::snapshot(home.install()), a);
        EXPECT_EQ(sorted_names(home.data() / "OpenAI"), (std::vector<std::string>{".Codex.lock", "Codex"}));
    }
    {
        // A mark of completion that can neither reach the disk nor be taken
        // out again: every step lasts already, so the merge stays done, and
        // the reply says so and promises no undo (which the next install,
        // reading the mark, would not make). The undo, were it tried, fails.
        // The old merge undid itself part way, promised "下次安装时会先恢复它们",
        // and the next install read the mark and swept A's files.
        SCOPED_TRACE("the mark of completion failed and could not be taken back");
        Sandbox home;
        make_kill_test_packages(home.work());
        ASSERT_TRUE(invoke("download_and_open_codex", {{"baseUrl", (home.work() / "A.zip").string()}}).first);
        const auto [failed, failed_out] = install_under_strace(
            home.work() / "B.zip",
            {"-o", "/dev/null", "-e", "inject=fdatasync:error=EIO:when=" + std::to_string(last_sync), "-e",
             "inject=ftruncate:error=EIO", "-e",
             "inject=rename,renameat,renameat2:error=EIO:when=" + std::to_string(last_swap + 1)});
        EXPECT_FALSE(failed);
        EXPECT_NE(failed_out.find("/journal：Input/output error (os error 5)（Codex 的新文件都已放好，只是安装日志未能写入磁盘）"),
                  std::string::npos)
            << failed_out;
        EXPECT_EQ(failed_out.find("下次安装时会先恢复它们"), std::string::npos) << failed_out;
        EXPECT_EQ(installer_test::snapshot(home.install()), b);
        EXPECT_EQ(sorted_names(home.data() / "OpenAI"), (std::vector<std::string>{".Codex.lock", "Codex"}));
        const auto [again, again_out] = install_under_strace(home.work() / "no-codex.zip", {"-o", "/dev/null"});
        EXPECT_NE(again_out.find("error: ZIP 包已解压，但没有找到 codex。"), std::string::npos) << again_out;
        EXPECT_EQ(installer_test::snapshot(home.install()), b);
    }

    {
        // A write of the journal that writes nothing fails the merge with a
        // reason of its own, not whatever errno held before (the old text).
        SCOPED_TRACE("a write of the journal that writes nothing");
        int head = 0;  // B's write of the journal's head
        {
            Sandbox counting;
            make_kill_test_packages(counting.work());
            ASSERT_TRUE(invoke("download_and_open_codex", {{"baseUrl", (counting.work() / "A.zip").string()}}).first);
            const fs::path trace = counting.work() / "trace";
            ASSERT_TRUE(install_under_strace(counting.work() / "B.zip",
                                             {"-o", trace.string(), "-s", "4096", "-e", "trace=write"})
                            .first);
            head = first_call_holding(trace, "write", "ambrel-codex-merge");
            ASSERT_GT(head, 0);
        }
        Sandbox home;
        make_kill_test_packages(home.work());
        ASSERT_TRUE(invoke("download_and_open_codex", {{"baseUrl", (home.work() / "A.zip").string()}}).first);
        const auto [failed, failed_out] = install_under_strace(
            home.work() / "B.zip", {"-o", "/dev/null", "-e", "inject=write:retval=0:when=" + std::to_string(head)});
        EXPECT_FALSE(failed);
        EXPECT_NE(failed_out.find("/journal：写入时一个字节也没有写进去"), std::string::npos) << failed_out;
        EXPECT_EQ(installer_test::snapshot(home.install()), a);
        EXPECT_EQ(sorted_names(home.data() / "OpenAI"), (std::vector<std::string>{".Codex.lock", "Codex"}));
    }

    // An undo that cannot finish (a file that the killed merge swapped in was
    // replaced since) fails the install with the reason and removes nothing:
    // the staging folder stays, with the earlier files and the journal; once
    // that file is out of the way, the next install puts all of A back.
    Sandbox home;
    make_kill_test_packages(home.work());
    ASSERT_TRUE(invoke("download_and_open_codex", {{"baseUrl", (home.work() / "A.zip").string()}}).first);
    const auto [killed_ok, killed_out] = install_under_strace(
        home.work() / "B.zip", {"-o", "/dev/null", "-e",
                                "inject=rename,renameat,renameat2:signal=SIGKILL:when=" + std::to_string(last_swap)});
    ASSERT_FALSE(killed_ok) << killed_out;
    ASSERT_EQ(installer_test::read_file(home.install() / "files" / "f0"), "B0");
    // The user's file takes the inode number of the one it replaces where the
    // file system gives that number out again (as ext4 does, the lowest free
    // first): files made in its place are put aside until one gets it. Told
    // apart by number alone, the undo once swapped the user's file out and the
    // sweep deleted it.
    const fs::path user_file = home.install() / "files" / "f0";
    const auto inode = [](const fs::path& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    const ino_t swapped_in = inode(user_file);
    fs::remove(user_file);
    fs::create_directories(home.work() / "aside");
    for (int k = 0;; ++k) {
        installer_test::write_file(user_file, "the user's own");
        if (inode(user_file) == swapped_in || k == 4095) break;
        fs::rename(user_file, home.work() / "aside" / std::to_string(k));
    }
    std::cout << "the user's file " << (inode(user_file) == swapped_in ? "took" : "did not take")
              << " the inode number of the file it replaced\n";
    const auto left = staging_folders(home);
    ASSERT_EQ(left.size(), 1u);
    const auto [failed, failed_out] = invoke("download_and_open_codex", {{"baseUrl", (home.work() / "B.zip").string()}});
    EXPECT_FALSE(failed);
    EXPECT_NE(failed_out.find(refusal_text(home, home.data() / "OpenAI" / left[0], {user_file.string()})),
              std::string::npos)
        << failed_out;
    EXPECT_EQ(staging_folders(home), left);
    EXPECT_EQ(installer_test::read_file(home.install() / "files" / "f0"), "the user's own");
    fs::remove(home.install() / "files" / "f0");
    expect_the_next_install_restores(home, a);
}

// A merge journal's records as they lie in the file: each is its length (32
// bits), that many bytes (its kind first, then the number of the folder it
// lies in, 64 bits, ...; the head's format version the 64 bits before its
// name, which ends it) and its length again.
struct JournalRecord {
    std::size_t at;  // where it starts
    std::string payload;
};

std::vector<JournalRecord> journal_records(const std::string& bytes) {
    std::vector<JournalRecord> out;
    for (std::size_t at = 0; at + 4 <= bytes.size();) {
        std::uint32_t length = 0;
        std::memcpy(&length, bytes.data() + at, 4);
        if (at + 8 + length > bytes.size()) break;
        out.push_back({at, bytes.substr(at + 4, length)});
        at += 8 + length;
    }
    return out;
}

// `bytes` with the record `r` holding `payload` instead, both lengths to match.
std::string with_payload(const std::string& bytes, const JournalRecord& r, const std::string& payload) {
    std::string length(4, '\0');
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::memcpy(length.data(), &n, 4);
    return bytes.substr(0, r.at) + length + payload + length + bytes.substr(r.at + 8 + r.payload.size());
}

// Installs A, then B over it under strace in a sandbox of their own: `a` is
// A's tree, `last_sync` the number of B's fsync calls, at the last of which
// B's merge has done every step.
void count_syncs_of_b_over_a(std::map<std::string, std::string>& a, int& last_sync) {
    Sandbox counting;
    make_kill_test_packages(counting.work());
    ASSERT_TRUE(invoke("download_and_open_codex", {{"baseUrl", (counting.work() / "A.zip").string()}}).first);
    a = installer_test::snapshot(counting.install());
    const fs::path trace = counting.work() / "trace";
    const auto [counted, counted_out] =
        install_under_strace(counting.work() / "B.zip", {"-o", trace.string(), "-e", "trace=fsync"});
    ASSERT_TRUE(counted) << counted_out;
    last_sync = count_calls(trace, "fsync")["fsync"];
}


// The runner's undo of a killed merge of B over A (killed at its last folder
// sync, every step done) is held at its first move, once it has looked at
// every step; meanwhile the user saves files in folders that the merge added
// or put in the place of a file, or edits a file that the merge swapped in.
// Whatever the user saves while the undo runs stays in the install folder:
// where it lies in a folder that the merge added it stays there, with the
// folders on its way; where it lies in a folder, or is a file, that must give
// its place back to A's, the undo stops naming it, and once it is moved away
// the next install puts all of A back. The old undo moved an added folder
// whole into the staging folder, which was then swept, the user's file with
// it; and it swapped the edited file out, into the staging folder, unlooked.
TEST(ZipInstall, FilesSavedWhileTheUndoRunsStay) {
    if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
    std::map<std::string, std::string> a;
    int last_sync = 0;
    ASSERT_NO_FATAL_FAILURE(count_syncs_of_b_over_a(a, last_sync));
    const struct {
        std::vector<std::string> saved;  // while the undo is held
        std::string blocked;             // the earlier entry whose place the first of them takes ("": none)
    } cases[] = {
        {{"only-in-b/saved-meanwhile.txt", "only-in-b/deep/saved-meanwhile.txt"}, ""},
        {{"kind/saved-meanwhile.txt"}, "kind"},
        {{"files/f0"}, "files/f0"},  // B's file, which A's goes back over, edited in place
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.saved[0]);
        Sandbox home;
        std::string left;
        ASSERT_NO_FATAL_FAILURE(kill_b_over_a_after_its_steps(home, last_sync, left));
        const fs::path log = home.work() / "strace.log", saved_marker = home.work() / "saved";
        std::string saves;
        for (const auto& saved : c.saved) {
            saves += "    printf %s " + private_mounts::quoted("the user's own " + saved) + " > " +
                     private_mounts::quoted((home.install() / saved).string()) + " || exit 1\n";
        }
        // strace starts each line with the process ID; the runner waits in
        // its first move until the watcher ends the tracer (60 s at most).
        const std::string quoted_log = private_mounts::quoted(log.string());
        const std::string script =
            "(\n"
            "    i=0\n"
            "    until grep -qs '^[0-9][0-9]*  *[a-z0-9]*(' " + quoted_log + "; do\n"
            "        i=$((i + 1)); [ $i -le 1200 ] || exit 1\n"
            "        sleep 0.05\n"
            "    done\n"
            "    held=$(sed -n '1s/ .*//p' " + quoted_log + ")\n"
            "    tracer=$(sed -n 's/^TracerPid:[[:space:]]*//p' /proc/$held/status)\n" + saves +
            "    : > " + private_mounts::quoted(saved_marker.string()) + "\n"
            "    kill -KILL $tracer\n"
            ") &\n"
            "watcher=$!\n"
            "strace -D -f -qq -e signal=none -o " + quoted_log +
            " -e trace=rename,renameat,renameat2 -e inject=rename,renameat,renameat2:delay_enter=60s:when=1 \"$@\"\n"
            "status=$?\n"
            "kill $watcher 2>/dev/null\n"
            "exit $status\n";
        const auto r = ambrel::platform::package::run_captured(
            "sh", {"-c", script, "sh", AMBREL_INVOKE, "download_and_open_codex",
                   nlohmann::json{{"baseUrl", (home.work() / "no-codex.zip").string()}}.dump()});
        ASSERT_TRUE(r) << r.error();
        SCOPED_TRACE("strace printed: " + installer_test::read_file(log));
        ASSERT_TRUE(fs::exists(saved_marker)) << "saved while the undo was held\n" << r->out << r->err;
        EXPECT_FALSE(r->success);
        for (const auto& saved : c.saved) {
            EXPECT_EQ(installer_test::read_file(home.install() / saved), "the user's own " + saved) << saved;
        }
        if (c.blocked.empty()) {
            EXPECT_NE(r->out.find("error: ZIP 包已解压，但没有找到 codex。"), std::string::npos) << r->out << r->err;
            auto tree = installer_test::snapshot(home.install());
            for (const auto& saved : c.saved) {
                for (fs::path p = saved; !p.empty(); p = p.parent_path()) tree.erase(p.string());
            }
            EXPECT_EQ(tree, a);
            EXPECT_TRUE(staging_folders(home).empty());
            continue;
        }
        // Met while the moves run, after some of them.
        EXPECT_NE(r->out.find(refusal_text(home, home.data() / "OpenAI" / left, {(home.install() / c.saved[0]).string()},
                                           "安装目录只恢复了一部分。处理后请重试，下次安装时会先把它恢复完。")),
                  std::string::npos)
            << r->out << r->err;
        EXPECT_EQ(staging_folders(home), std::vector<std::string>{left});
        fs::rename(home.install() / c.saved[0], home.work() / "moved-away");
        expect_the_next_install_restores(home, a);
    }
}

// A mount point where an earlier entry goes back (the old version's bin/1,
// which the killed merge had moved out) blocks the undo, which moves nothing
// and names it as a mount point; once it is gone, the next install puts all
// of A back. The old undo checked only the entries that the steps moved: it
// put half of A back, then failed at bin/1 with the kernel's EBUSY.
TEST(ZipInstall, MountPointWhereAnEarlierEntryGoesBackBlocksTheUndo) {
    if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
    if (!private_mounts::available()) GTEST_SKIP() << "mounts cannot be made here (not root, or refused)";
    std::map<std::string, std::string> a;
    int last_sync = 0;
    ASSERT_NO_FATAL_FAILURE(count_syncs_of_b_over_a(a, last_sync));
    Sandbox home;
    std::string left;
    ASSERT_NO_FATAL_FAILURE(kill_b_over_a_after_its_steps(home, last_sync, left));
    const fs::path mount_point = home.install() / "bin" / "1";
    ASSERT_FALSE(fs::exists(mount_point)) << "moved out before the kill";
    fs::create_directories(mount_point);
    const auto as_killed = installer_test::snapshot(home.data() / "OpenAI");
    const fs::path kept = home.work() / "kept";
    auto argv = private_mounts::argv(
        "mount -t tmpfs tmpfs " + private_mounts::quoted(mount_point.string()) + "\nprintf mine > " +
            private_mounts::quoted((mount_point / "mine.txt").string()),
        {AMBREL_INVOKE, "download_and_open_codex", nlohmann::json{{"baseUrl", (home.work() / "no-codex.zip").string()}}.dump()},
        "cat " + private_mounts::quoted((mount_point / "mine.txt").string()) + " > " + private_mounts::quoted(kept.string()));
    const std::string program = argv.front();
    argv.erase(argv.begin());
    const auto r = ambrel::platform::package::run_captured(program, argv);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->success);
    const std::string staging = (home.data() / "OpenAI" / left).string();
    EXPECT_NE(r->out.find("error: 恢复上次中断的 Codex 安装失败：以下挂载点挡住了要恢复的原有文件：\n  " +
                          (home.install() / "bin" / "1").string() + "\n请卸载它们。\n处理后请重试。" + staging +
                          " 中保存着要恢复的原有文件，请保持原样，不要删除它，也不要往里面放东西。"),
              std::string::npos)
        << r->out << r->err;
    EXPECT_EQ(installer_test::read_file(kept), "mine") << "the mount keeps what it holds";
    EXPECT_EQ(installer_test::snapshot(home.data() / "OpenAI"), as_killed) << "nothing moved or removed";
    fs::remove(mount_point);
    expect_the_next_install_restores(home, a);
}

// A journal that this build cannot read whole is neither undone nor swept:
// the next install fails with the reason and the staging folder, and nothing
// moves or goes, so that the earlier install's files that the merge moved out
// stay in the staging folder. Only a record cut short at the very end (a kill
// while it was written), or by zeros up to the end (a power loss), ends the
// journal, and the rest is undone. The journal
// is that of a real merge of B over A, killed once every step was done (at
// its last folder sync), then changed by hand. The old reader took a head it
// did not know for no journal and a record it could not read for the end:
// the next install undid some steps or none, deleted the journal, and the
// sweep deleted the earlier install's files with the staging folder.
TEST(ZipInstall, UnreadableJournalIsNeitherUndoneNorSwept) {
    if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
    std::map<std::string, std::string> a;
    int last_sync = 0;
    ASSERT_NO_FATAL_FAILURE(count_syncs_of_b_over_a(a, last_sync));

    using Tamper = std::function<std::string(std::string&, const std::vector<JournalRecord>&)>;
    // What a case gives for a FIFO made at the journal's name.
    const std::string kFifo = "(a FIFO)";
    auto set_kind = [](std::string& bytes, const JournalRecord& r, char kind) { bytes[r.at + 4] = kind; };
    auto record_at = [](std::size_t at) { return "第 " + std::to_string(at) + " 字节处的记录无法识别"; };
    auto first_of_kind = [](const std::vector<JournalRecord>& records, char kind) {
        return *std::find_if(records.begin() + 1, records.end(),
                             [&](const JournalRecord& r) { return r.payload[0] == kind; });
    };
    const struct {
        const char* name;
        Tamper tamper;  // gives the reason of the refusal, "" where the journal is undone
    } cases[] = {
        {"a head of another format",
         [&](std::string& bytes, const auto& records) {
             bytes[records[0].at + 4 + records[0].payload.size() - 1] ^= 1;
             return std::string("开头不是本程序这一版本能读的安装日志");
         }},
        {"a head of another format version",
         [&](std::string& bytes, const auto& records) {
             const std::string& head = records[0].payload;
             const std::size_t version_at = head.size() - std::string("ambrel-codex-merge").size() - 8;
             EXPECT_EQ(head.substr(version_at + 8), "ambrel-codex-merge");
             std::uint64_t version = 0;
             std::memcpy(&version, head.data() + version_at, 8);
             const std::uint64_t other = version + 1;
             std::memcpy(bytes.data() + records[0].at + 4 + version_at, &other, 8);
             return "安装日志的格式版本为 " + std::to_string(other) + "，本程序只认得版本 " + std::to_string(version);
         }},
        {"a record of an unknown kind in the middle",
         [&](std::string& bytes, const auto& records) {
             const auto& r = records[records.size() / 2];
             set_kind(bytes, r, 'Z');
             return record_at(r.at);
         }},
        {"the last record, whole, of an unknown kind",
         [&](std::string& bytes, const auto& records) {
             set_kind(bytes, records.back(), 'Z');
             return record_at(records.back().at);
         }},
        {"a length in the middle that its record does not have",
         [&](std::string& bytes, const auto& records) {
             const auto& r = records[records.size() / 2];
             const auto length = static_cast<std::uint32_t>(r.payload.size() + 8);
             std::memcpy(bytes.data() + r.at, &length, 4);
             return record_at(r.at);
         }},
        {"a step in a folder that no record names",
         [&](std::string& bytes, const auto& records) {
             const auto r = first_of_kind(records, 'X');
             const std::uint64_t folder = 1000;
             std::memcpy(bytes.data() + r.at + 5, &folder, 8);
             return record_at(r.at);
         }},
        {"a step on an entry named \"..\"",
         [&](std::string& bytes, const auto& records) {
             const auto r = first_of_kind(records, 'I');
             const std::string name = "new-in-b.txt";
             EXPECT_TRUE(r.payload.ends_with(name));
             bytes = with_payload(bytes, r, r.payload.substr(0, r.payload.size() - name.size()) + "..");
             return record_at(r.at);
         }},
        {"a record cut short at the end",
         [&](std::string& bytes, const auto& records) {
             bytes += bytes.substr(records[1].at, 4 + records[1].payload.size() / 2);
             return std::string();
         }},
        {"the length of a record cut short at the end",
         [&](std::string& bytes, const auto& records) {
             bytes += bytes.substr(records[1].at, 2);
             return std::string();
         }},
        // A power loss after the file grew but before its data was written
        // leaves zeros: nothing there describes a step that ran. The old
        // reader refused such a journal for good ("第 N 字节处的记录无法识别").
        {"zeros after the last record",
         [&](std::string& bytes, const auto&) {
             bytes += std::string(4096, '\0');
             return std::string();
         }},
        {"a record cut short by zeros up to the end",
         [&](std::string& bytes, const auto& records) {
             const auto& r = records[1];
             bytes += bytes.substr(r.at, 4 + r.payload.size() / 2) + std::string(r.payload.size(), '\0');
             return std::string();
         }},
        {"a record's first byte, then zeros",
         [&](std::string& bytes, const auto& records) {
             bytes += bytes.substr(records[1].at, 1) + std::string(300, '\0');
             return std::string();
         }},
        {"a whole record after zeros",
         [&](std::string& bytes, const auto& records) {
             const std::size_t at = bytes.size();
             bytes += std::string(8, '\0') + bytes.substr(records[1].at, records[1].payload.size() + 8);
             return record_at(at);
         }},
        // Journals of earlier builds: the head names the format version that
        // wrote it. The old reader said "第 0 字节处的记录无法识别".
        {"a journal of the first format",
         [&](std::string& bytes, const auto& records) {
             bytes = with_payload(bytes, records[0], "H" + std::string(64, '\0') + "ambrel-codex-merge-1");
             return std::string("安装日志由本程序较早的版本写下（格式版本 1），本程序只认得版本 3");
         }},
        {"a journal of format version 2",
         [&](std::string& bytes, const auto& records) {
             std::string head = "H" + std::string(64, '\0') + "ambrel-codex-merge";
             head[1 + 7 * 8] = 2;
             bytes = with_payload(bytes, records[0], head);
             return std::string("安装日志由本程序较早的版本写下（格式版本 2），本程序只认得版本 3");
         }},
        // A FIFO at the journal's name is refused at once; the old install
        // waited for a writer for good, holding the install lock.
        {"a FIFO at the journal's name",
         [&](std::string& bytes, const auto&) {
             bytes = kFifo;
             return std::string("它不是普通文件");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox home;
        std::string left;
        ASSERT_NO_FATAL_FAILURE(kill_b_over_a_after_its_steps(home, last_sync, left));
        const fs::path staging = home.data() / "OpenAI" / left;
        const fs::path journal = staging / "journal";
        const std::string original = installer_test::read_file(journal);
        const auto records = journal_records(original);
        ASSERT_GT(records.size(), 8u);
        std::string bytes = original;
        const std::string reason = c.tamper(bytes, records);
        if (bytes == kFifo) {
            fs::remove(journal);
            ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
        } else {
            installer_test::write_file(journal, bytes);
        }
        const auto before = installer_test::snapshot(home.data() / "OpenAI");
        // A deadline: a runner that waits for good fails the case.
        const auto next = ambrel::platform::package::run_captured(
            "timeout", {"60", AMBREL_INVOKE, "download_and_open_codex",
                        nlohmann::json{{"baseUrl", (home.work() / "no-codex.zip").string()}}.dump()});
        ASSERT_TRUE(next) << next.error();
        const bool failed = next->success;
        const std::string failed_out = next->out + next->err;
        EXPECT_FALSE(failed);
        if (reason.empty()) {
            EXPECT_NE(failed_out.find("error: ZIP 包已解压，但没有找到 codex。"), std::string::npos) << failed_out;
            EXPECT_EQ(installer_test::snapshot(home.install()), a);
            EXPECT_TRUE(staging_folders(home).empty());
            continue;
        }
        EXPECT_NE(failed_out.find("error: 恢复上次中断的 Codex 安装失败：读取 " + journal.string() + " 失败：" + reason +
                                  "。安装目录和 " + staging.string() + " 都没有改动，" + staging.string() +
                                  " 中保存着中断前的原有文件。如果不需要恢复它们，可以把 " + staging.string() + " 和 " +
                                  home.install().string() + " 一起移到别处，然后重新安装。"),
                  std::string::npos)
            << failed_out;
        EXPECT_EQ(installer_test::snapshot(home.data() / "OpenAI"), before) << "nothing moved or removed";
        // A's files that the merge moved out are there, in the staging folder.
        for (const std::string moved_out : {"bin/1/codex", "files/f7", "kind"}) {
            EXPECT_EQ(installer_test::read_file(staging / "files" / moved_out),
                      a.at(moved_out).substr(a.at(moved_out).find(':') + 1))
                << moved_out;
        }
        // With the journal as the merge wrote it, the next install undoes it.
        fs::remove(journal);
        installer_test::write_file(journal, original);
        expect_the_next_install_restores(home, a);
    }
}

// Runs the shell `script` in a private mount namespace with the kill tests'
// packages of `home` ($A, $B, $NO_CODEX), the runner ($INVOKE), the data
// folder ($DATA), the image ($IMAGE) and the output folder `out` ($OUT),
// besides `more`. The script touches "$OUT/mounted" once its image is
// mounted, after writing why it could not to "$OUT/mount.err": where it
// could not, `skip` says why; a script that fails otherwise fails the test.
void run_on_image(const Sandbox& home, const fs::path& image, const fs::path& out, const std::string& script,
                  std::vector<std::pair<std::string, std::string>> more, std::string& skip) {
    std::vector<std::pair<std::string, std::string>> env = {
        {"IMAGE", image.string()},
        {"DATA", home.data().string()},
        {"INVOKE", AMBREL_INVOKE},
        {"A", (home.work() / "A.zip").string()},
        {"B", (home.work() / "B.zip").string()},
        {"NO_CODEX", (home.work() / "no-codex.zip").string()},
        {"OUT", out.string()},
        {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
    env.insert(env.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    const auto r = ambrel::platform::package::run_captured("unshare", {"-m", "sh", "-c", script}, {env});
    ASSERT_TRUE(r) << r.error();
    if (!fs::exists(out / "mounted")) {
        skip = "cannot attach and mount a loop device here: " + installer_test::read_file(out / "mount.err") + r->err;
        return;
    }
    ASSERT_TRUE(r->success) << r->err;
}

// On a file system that keeps no birth time (ext4 made with 128-byte inodes,
// loop-mounted in a private mount namespace), a file that a killed merge put
// in a folder it added, deleted by the user, whose new file at that name gets
// the same inode number back, is told apart by what a rename keeps (size and
// modification time): the undo leaves it where it is. Told apart by inode
// number alone, the undo moved the user's file into the staging folder and
// the sweep deleted it.
TEST(ZipInstall, UsersFileWithAMergedFilesInodeNumberStaysWithoutBirthTimes) {
    if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
    if (!private_mounts::available()) GTEST_SKIP() << "cannot make mounts here (root and unshare -m needed)";
    std::map<std::string, std::string> a;
    int last_sync = 0;
    ASSERT_NO_FATAL_FAILURE(count_syncs_of_b_over_a(a, last_sync));

    Sandbox home;
    make_kill_test_packages(home.work());
    const fs::path image = home.work() / "ext4.img";
    {
        std::ofstream(image).close();
        fs::resize_file(image, 32 * 1024 * 1024);
        const auto made = ambrel::platform::package::run_captured("mkfs.ext4", {"-q", "-F", "-I", "128", image.string()});
        ASSERT_TRUE(made && made->success) << (made ? made->err : made.error());
    }
    fs::create_directories(home.data());
    const fs::path out = home.work() / "out";
    fs::create_directories(out);
    const std::string script = R"SH(set -e
mount -o loop "$IMAGE" "$DATA" 2> "$OUT/mount.err"
: > "$OUT/mounted"
install() { "$INVOKE" download_and_open_codex "{\"baseUrl\":\"$1\"}"; }
install "$A" > "$OUT/a" 2>&1
strace -o /dev/null -e "inject=fsync:signal=SIGKILL:when=$WHEN" -- "$INVOKE" download_and_open_codex \
    "{\"baseUrl\":\"$B\"}" > "$OUT/killed" 2>&1 || true
f="$DATA/OpenAI/Codex/only-in-b/x"
stat -c %W "$f" > "$OUT/born"
ino=$(stat -c %i "$f")
rm "$f"
mkdir "$DATA/aside"
k=0
while :; do
    printf 'USER DATA' > "$f"
    [ "$(stat -c %i "$f")" = "$ino" ] && break
    k=$((k + 1))
    [ $k -lt 4096 ] || break
    mv "$f" "$DATA/aside/$k"
done
[ "$(stat -c %i "$f")" = "$ino" ] && echo took > "$OUT/inode" || echo "did not take" > "$OUT/inode"
install "$NO_CODEX" > "$OUT/undo" 2>&1 || true
cp -a "$DATA/OpenAI" "$OUT/after"
)SH";
    std::string skip;
    ASSERT_NO_FATAL_FAILURE(run_on_image(home, image, out, script, {{"WHEN", std::to_string(last_sync)}}, skip));
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_EQ(installer_test::read_file(out / "born"), "0\n") << "the file system keeps no birth time";
    EXPECT_EQ(installer_test::read_file(out / "inode"), "took\n") << "the user's file took the merged file's number";
    const std::string undo = installer_test::read_file(out / "undo");
    EXPECT_NE(undo.find("error: ZIP 包已解压，但没有找到 codex。"), std::string::npos) << undo;
    EXPECT_EQ(installer_test::read_file(out / "after" / "Codex" / "only-in-b" / "x"), "USER DATA");
    auto after = installer_test::snapshot(out / "after" / "Codex");
    after.erase("only-in-b/x");
    after.erase("only-in-b");
    EXPECT_EQ(after, a);
    EXPECT_EQ(sorted_names(out / "after"), (std::vector<std::string>{".Codex.lock", "Codex"}));
}

// A mount point in the merge's way cannot be moved, nor can anything be moved
// into it: where the merge moves or replaces an entry (an old version's folder
// in bin, which the merge moves out; a file that the package replaces, with
// another file bound over it), where an entry that the merge moves out holds
// one at any depth (a tmpfs or a bound file below that old version's folder),
// and where it is a folder that the merge goes into. The install fails naming
// it, the merge is undone (or never begins, for a folder gone into), the mount
// stays where it was and keeps what it holds, and no staging folder is kept.
// The runner runs in a private mount namespace. The failure once named no
// path: "安装 Codex 文件失败：Device or resource busy (os error 16)"; a mount
// below the old version's folder travelled with it into the staging folder,
// which was then kept for good, and the install succeeded; a tmpfs on `files`
// failed with "安装 Codex 文件失败：…/Codex/files/f0：Invalid cross-device link
// (os error 18)".
TEST(ZipInstall, MountPointsInTheMergesWayAreNamed) {
    if (!private_mounts::available()) GTEST_SKIP() << "cannot make mounts here (root and unshare -m needed)";
    const std::string moved = " 是挂载点，不会被移动", gone_into = " 是挂载点，不会向其中移入文件";
    const struct {
        const char* name;
        const char* mounted;  // in the install folder (a folder made there first where A has none)
        bool tmpfs;           // else the user's file bound over it
        const std::string& said;
    } cases[] = {
        {"a tmpfs at an old version's folder in bin", "bin/1", true, moved},
        {"the user's file bound over a file that the package replaces", "files/f0", false, moved},
        {"a tmpfs below an old version's folder in bin", "bin/1/res", true, moved},
        {"the user's file bound over a file in an old version's folder in bin", "bin/1/codex", false, moved},
        {"a tmpfs at a folder that the merge goes into", "files", true, gone_into},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox home;
        make_kill_test_packages(home.work());
        ASSERT_TRUE(invoke("download_and_open_codex", {{"baseUrl", (home.work() / "A.zip").string()}}).first);
        const fs::path mounted = home.install() / c.mounted;
        if (c.tmpfs) fs::create_directories(mounted);
        const auto a = installer_test::snapshot(home.install());
        const fs::path users = home.work() / "user's file";
        installer_test::write_file(users, "the user's own");
        // What the mount holds, read where it was mounted once the install is over.
        const fs::path held = c.tmpfs ? mounted / "mine" : mounted;
        const fs::path kept = home.work() / "kept";
        std::string setup;
        if (c.tmpfs) {
            setup = "mount -t tmpfs tmpfs " + private_mounts::quoted(mounted.string()) + "\nprintf kept > " +
                    private_mounts::quoted(held.string());
        } else {
            setup = "mount --bind " + private_mounts::quoted(users.string()) + " " +
                    private_mounts::quoted(mounted.string());
        }
        const std::string after =
            "cat " + private_mounts::quoted(held.string()) + " > " + private_mounts::quoted(kept.string());
        auto argv = private_mounts::argv(
            setup,
            {AMBREL_INVOKE, "download_and_open_codex",
             nlohmann::json{{"baseUrl", (home.work() / "B.zip").string()}}.dump()},
            after);
        const std::string program = argv.front();
        argv.erase(argv.begin());
        const auto r = ambrel::platform::package::run_captured(program, argv);
        ASSERT_TRUE(r) << r.error();
        EXPECT_FALSE(r->success);
        const std::string reply = r->out + r->err;
        EXPECT_NE(reply.find("error: 安装 Codex 文件失败：" + mounted.string() + c.said), std::string::npos) << reply;
        EXPECT_EQ(installer_test::snapshot(home.install()), a) << "the merge is undone";
        EXPECT_EQ(sorted_names(home.data() / "OpenAI"), (std::vector<std::string>{".Codex.lock", "Codex"}));
        EXPECT_EQ(installer_test::read_file(users), "the user's own");
        EXPECT_EQ(installer_test::read_file(kept), c.tmpfs ? "kept" : "the user's own")
            << "the mount stays where it was, with what it holds";
    }
}

// An ext4 image of 32 MiB at `image`, made with mkfs.ext4 `options`; false,
// with the reason in `why`, where it cannot be made.
bool make_ext4_image(const fs::path& image, std::vector<std::string> options, std::string& why) {
    std::ofstream(image).close();
    fs::resize_file(image, 32 * 1024 * 1024);
    options.insert(options.begin(), {"-q", "-F"});
    options.push_back(image.string());
    const auto made = ambrel::platform::package::run_captured("mkfs.ext4", options);
    why = made ? made->err : made.error();
    return made && made->success;
}

// The system calls that move entries.
const std::string kMoves = "rename,renameat,renameat2";

// A and B installed over it without a kill, in a sandbox of their own: the
// two trees, and where B's merge swaps files/f3 (among kMoves) and syncs last
// (among its fsync calls).
struct BOverA {
    std::map<std::string, std::string> a, b;
    int swap_of_f3 = 0, last_sync = 0;
};
void b_over_a_without_a_kill(BOverA& out) {
    Sandbox reference;
    make_kill_test_packages(reference.work());
    ASSERT_TRUE(invoke("download_and_open_codex", {{"baseUrl", (reference.work() / "A.zip").string()}}).first);
    out.a = installer_test::snapshot(reference.install());
    const fs::path trace = reference.work() / "trace";
    const auto [counted, counted_out] =
        install_under_strace(reference.work() / "B.zip", {"-o", trace.string(), "-e", "trace=" + kMoves + ",fsync"});
    ASSERT_TRUE(counted) << counted_out;
    out.b = installer_test::snapshot(reference.install());
    out.swap_of_f3 = first_call_holding(trace, kMoves, "Codex/files/f3\"");
    ASSERT_GT(out.swap_of_f3, 1);
    out.last_sync = count_calls(trace, "fsync")["fsync"];
}

// The journal's entries are told apart on the install's file system whatever
// number the system gives that file system's device. In a private mount
// namespace an ext4 image on a loop device holds A; B's install over it is
// killed part way (before its swap of files/f3, and once every step was done,
// at its last folder sync); then the file system comes back under another
// device number, as after a reboot (the image unmounted, attached to another
// loop device, the first one detached, mounted at the same place). The next
// install undoes the merge, A exactly, and B then installs. Told apart by the
// device too, every later install failed with "恢复上次中断的 Codex 安装失败：
// 找不到 files/f3 原有的文件。原有文件保留在 … 中，处理后请重试。".
TEST(ZipInstall, KilledMergeIsUndoneAfterTheDeviceIsRenumbered) {
    if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
    if (!private_mounts::available()) GTEST_SKIP() << "cannot make mounts here (root and unshare -m needed)";
    BOverA reference;
    ASSERT_NO_FATAL_FAILURE(b_over_a_without_a_kill(reference));
    const auto& a = reference.a;
    const auto& b = reference.b;

    const struct {
        const char* name;
        std::string calls;
        int when;
    } kills[] = {
        {"killed before the swap of files/f3", kMoves, reference.swap_of_f3},
        {"killed once every step was done", "fsync", reference.last_sync},
    };
    for (const auto& kill : kills) {
        SCOPED_TRACE(kill.name);
        Sandbox home;
        make_kill_test_packages(home.work());
        const fs::path image = home.work() / "ext4.img";
        std::string why;
        ASSERT_TRUE(make_ext4_image(image, {}, why)) << why;
        fs::create_directories(home.data());
        const fs::path out = home.work() / "out";
        fs::create_directories(out);
        const std::string script = R"SH(set -e
first= second=
trap 'umount "$DATA" 2> /dev/null; for d in $first $second; do losetup -d "$d" 2> /dev/null; done' EXIT
first=$(losetup -f --show "$IMAGE" 2> "$OUT/mount.err")
mount "$first" "$DATA" 2>> "$OUT/mount.err"
: > "$OUT/mounted"
install() { "$INVOKE" download_and_open_codex "{\"baseUrl\":\"$1\"}"; }
stat -c %d "$DATA" > "$OUT/device-before"
install "$A" > "$OUT/a" 2>&1
strace -o /dev/null -e "inject=$CALLS:signal=SIGKILL:when=$WHEN" -- "$INVOKE" download_and_open_codex \
    "{\"baseUrl\":\"$B\"}" > "$OUT/killed" 2>&1 || true
ls -A "$DATA/OpenAI" > "$OUT/left"
umount "$DATA"
# Attached again while the first device still holds it: another number.
second=$(losetup -f --show "$IMAGE")
losetup -d "$first"
first=
mount "$second" "$DATA"
stat -c %d "$DATA" > "$OUT/device-after"
install "$NO_CODEX" > "$OUT/undo" 2>&1 || true
cp -a "$DATA/OpenAI" "$OUT/undone"
install "$B" > "$OUT/b" 2>&1 && : > "$OUT/b-installed" || true
cp -a "$DATA/OpenAI" "$OUT/after-b"
)SH";
        std::string skip;
        ASSERT_NO_FATAL_FAILURE(
            run_on_image(home, image, out, script, {{"CALLS", kill.calls}, {"WHEN", std::to_string(kill.when)}}, skip));
        if (!skip.empty()) GTEST_SKIP() << skip;
        const std::string before = installer_test::read_file(out / "device-before");
        ASSERT_NE(before, installer_test::read_file(out / "device-after")) << "the device number changed";
        const std::string left = installer_test::read_file(out / "left");
        ASSERT_NE(left.find(".Codex-staging-"), std::string::npos)
            << "the killed install left its staging folder: " << installer_test::read_file(out / "killed");
        const std::string undo = installer_test::read_file(out / "undo");
        EXPECT_NE(undo.find("error: ZIP 包已解压，但没有找到 codex。"), std::string::npos) << undo;
        EXPECT_EQ(installer_test::snapshot(out / "undone" / "Codex"), a);
        EXPECT_EQ(sorted_names(out / "undone"), (std::vector<std::string>{".Codex.lock", "Codex"}));
        EXPECT_TRUE(fs::exists(out / "b-installed")) << installer_test::read_file(out / "b");
        EXPECT_EQ(installer_test::snapshot(out / "after-b" / "Codex"), b);
        EXPECT_EQ(sorted_names(out / "after-b"), (std::vector<std::string>{".Codex.lock", "Codex"}));
    }
}

// A btrfs subvolume has a device number of its own and is no mount point. In
// a private mount namespace a btrfs image on a loop device holds the data
// folder; A is installed, and B over it: killed part way where asked (then
// the next install puts back what was there before B, exactly), then again
// to its end. Where the install folder is a subvolume, the staging folder is
// made inside it (btrfs renames nothing from one subvolume into another),
// and the undo and the sweep find it there. A subvolume below an old version's
// folder in bin moves out with it and goes with the staging folder. A
// subvolume that the merge would go into or move (the files are renamed, and
// cannot be renamed into another) is named before anything moves, or the
// merge is undone, and nothing changes; a tmpfs there is still a mount point.
// Told by the device, a subvolume install folder failed every install with
// "安装 Codex 文件失败：…/Codex 是挂载点，不会向其中移入文件", and one below
// an old version's folder with "…/bin/1/res 是挂载点，不会被移动".
TEST(ZipInstall, BtrfsSubvolumesAreNoMountPoints) {
    if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
    if (!private_mounts::available()) GTEST_SKIP() << "cannot make mounts here (root and unshare -m needed)";
    BOverA reference;
    ASSERT_NO_FATAL_FAILURE(b_over_a_without_a_kill(reference));
    const std::string subvolume = "btrfs -q subvolume create \"$CODEX\"";
    // A folder of A's made a subvolume that holds what it held.
    auto made_subvolume = [](const std::string& folder) {
        const std::string at = "\"$CODEX/" + folder + "\"";
        return "mv " + at + " \"$CODEX/was\"\nbtrfs -q subvolume create " + at + "\ncp -a \"$CODEX/was/.\" " + at +
               "\nrm -r \"$CODEX/was\"";
    };
    const struct {
        const char* name;
        std::string before_a, after_a;  // shell commands; $CODEX the install folder
        std::string calls;              // where B's install is killed (none: not killed)
        int when;
        std::string refused;  // what B's install fails with, after the install folder's path; empty: B installs
    } cases[] = {
        {"the install folder a subvolume, B killed before its swap of files/f3", subvolume, "", kMoves,
         reference.swap_of_f3, ""},
        {"the install folder a subvolume, B killed once every step was done", subvolume, "", "fsync",
         reference.last_sync, ""},
        {"a subvolume below an old version's folder in bin, B killed before its swap of files/f3", "",
         "btrfs -q subvolume create \"$CODEX/bin/1/res\"\nprintf mine > \"$CODEX/bin/1/res/mine\"", kMoves,
         reference.swap_of_f3, ""},
        {"a folder that the merge goes into a subvolume", subvolume, made_subvolume("files"), "", 0,
         "/files 是独立的子卷（如 btrfs 子卷），文件不能移入其中"},
        {"an old version's folder in bin a subvolume", "", made_subvolume("bin/1"), "", 0,
         "/bin/1 是独立的子卷（如 btrfs 子卷），不会被移动"},
        {"a tmpfs at a folder that the merge goes into, in a subvolume", subvolume,
         "mount -t tmpfs tmpfs \"$CODEX/files\"", "", 0, "/files 是挂载点，不会向其中移入文件"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox home;
        make_kill_test_packages(home.work());
        const fs::path image = home.work() / "btrfs.img";
        std::ofstream(image).close();
        fs::resize_file(image, 256 * 1024 * 1024);
        const auto made = ambrel::platform::package::run_captured("mkfs.btrfs", {"-q", "-f", image.string()});
        ASSERT_TRUE(made) << made.error();
        if (!made->success) GTEST_SKIP() << "cannot make a btrfs image here: " << made->err;
        fs::create_directories(home.data());
        const fs::path out = home.work() / "out";
        fs::create_directories(out);
        const std::string script = R"SH(set -e
trap 'umount -R "$DATA" 2> /dev/null' EXIT
mount -o loop "$IMAGE" "$DATA" 2> "$OUT/mount.err"
: > "$OUT/mounted"
CODEX="$DATA/OpenAI/Codex"
install() { "$INVOKE" download_and_open_codex "{\"baseUrl\":\"$1\"}"; }
staging() { find "$DATA/OpenAI" -maxdepth 2 -name '.Codex-staging-*' > "$OUT/$1"; }
mkdir -p "$DATA/OpenAI"
eval "$BEFORE_A"
install "$A" > "$OUT/a" 2>&1 && : > "$OUT/a-installed" || exit 0
eval "$AFTER_A"
cp -a "$CODEX" "$OUT/before"
if [ -n "$CALLS" ]; then
    strace -o /dev/null -e "inject=$CALLS:signal=SIGKILL:when=$WHEN" -- "$INVOKE" download_and_open_codex \
        "{\"baseUrl\":\"$B\"}" > "$OUT/killed" 2>&1 || true
    staging killed-left
    install "$NO_CODEX" > "$OUT/undo" 2>&1 || true
    staging undone-left
    cp -a "$CODEX" "$OUT/undone"
fi
install "$B" > "$OUT/b" 2>&1 && : > "$OUT/b-installed" || true
staging b-left
cp -a "$CODEX" "$OUT/after-b"
)SH";
        std::string skip;
        ASSERT_NO_FATAL_FAILURE(run_on_image(home, image, out, script,
                                             {{"BEFORE_A", c.before_a}, {"AFTER_A", c.after_a}, {"CALLS", c.calls},
                                              {"WHEN", std::to_string(c.when)}},
                                             skip));
        if (!skip.empty()) GTEST_SKIP() << skip;
        if (!fs::exists(out / "a-installed")) {
            ADD_FAILURE() << "A did not install: " << installer_test::read_file(out / "a");
            continue;
        }
        const std::string codex = home.install().string();
        const auto before = installer_test::snapshot(out / "before");
        if (!c.calls.empty()) {
            EXPECT_NE(installer_test::read_file(out / "killed-left"), "") << "the kill left a staging folder";
            const std::string undo = installer_test::read_file(out / "undo");
            EXPECT_NE(undo.find("error: ZIP 包已解压，但没有找到 codex。"), std::string::npos) << undo;
            EXPECT_EQ(installer_test::snapshot(out / "undone"), before) << "what was there before B, exactly";
            EXPECT_EQ(installer_test::read_file(out / "undone-left"), "");
        }
        const std::string b_reply = installer_test::read_file(out / "b");
        if (c.refused.empty()) {
            EXPECT_TRUE(fs::exists(out / "b-installed")) << b_reply;
            EXPECT_EQ(installer_test::snapshot(out / "after-b"), reference.b);
        } else {
            EXPECT_NE(b_reply.find("error: 安装 Codex 文件失败：" + codex + c.refused), std::string::npos) << b_reply;
            EXPECT_EQ(installer_test::snapshot(out / "after-b"), before) << "nothing changes";
        }
        EXPECT_EQ(installer_test::read_file(out / "b-left"), "") << "no staging folder stays";
    }
}

// An undo that the system stops part way says that the install folder is only
// partly restored and that the next install finishes it, and the next install
// does once the cause is gone. In a private mount namespace an ext4 image on a
// loop device holds A; B's install over it is killed once every step was done;
// then the disk is filled: the undo puts bin/1 back and then cannot make the
// folder that bin/2 goes back into. Once space is freed, the next install gives
// A. The old text said "…No space left on device (os error 28)。原有文件保留在 …
// 中，处理后请重试。", no word of the mix it left. A folder that the undo must
// change and that cannot be written (made read-only, the install run as a user
// other than root) is named before anything moves; the old undo moved what it
// could and failed with "恢复 only-in-b 失败：…Permission denied (os error 13)".
TEST(ZipInstall, UndoStoppedByTheSystemSaysWhatItLeftAndTheNextInstallFinishes) {
    if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
    std::map<std::string, std::string> a;
    int last_sync = 0;
    ASSERT_NO_FATAL_FAILURE(count_syncs_of_b_over_a(a, last_sync));
    const auto keep_text = [](const fs::path& staging) {
        return staging.string() + " 中保存着要恢复的原有文件，请保持原样，不要删除它，也不要往里面放东西。";
    };
    if (!private_mounts::available()) {
        std::cout << "the full disk is not tried: cannot make mounts here (root and unshare -m needed)\n";
    } else {
        SCOPED_TRACE("the disk filled after the kill");
        Sandbox home;
        make_kill_test_packages(home.work());
        const fs::path image = home.work() / "ext4.img";
        std::string why;
        ASSERT_TRUE(make_ext4_image(image, {}, why)) << why;
        fs::create_directories(home.data());
        const fs::path out = home.work() / "out";
        fs::create_directories(out);
        const std::string script = R"SH(set -e
device=
trap 'umount "$DATA" 2> /dev/null; [ -z "$device" ] || losetup -d "$device" 2> /dev/null' EXIT
device=$(losetup -f --show "$IMAGE" 2> "$OUT/mount.err")
mount "$device" "$DATA" 2>> "$OUT/mount.err"
: > "$OUT/mounted"
install() { "$INVOKE" download_and_open_codex "{\"baseUrl\":\"$1\"}"; }
install "$A" > "$OUT/a" 2>&1
strace -o /dev/null -e "inject=fsync:signal=SIGKILL:when=$WHEN" -- "$INVOKE" download_and_open_codex \
    "{\"baseUrl\":\"$B\"}" > "$OUT/killed" 2>&1 || true
cp -a "$DATA/OpenAI" "$OUT/killed-tree"
# Every block taken: no folder can be made.
mkdir "$DATA/filler"
dd if=/dev/zero of="$DATA/filler/zeros" bs=64k 2> /dev/null || true
i=0
while mkdir "$DATA/filler/$i" 2> /dev/null; do i=$((i + 1)); done
install "$NO_CODEX" > "$OUT/full" 2>&1 || true
cp -a "$DATA/OpenAI" "$OUT/when-full"
rm -rf "$DATA/filler"
install "$NO_CODEX" > "$OUT/freed" 2>&1 || true
cp -a "$DATA/OpenAI" "$OUT/after"
)SH";
        std::string skip;
        ASSERT_NO_FATAL_FAILURE(run_on_image(home, image, out, script, {{"WHEN", std::to_string(last_sync)}}, skip));
        if (!skip.empty()) GTEST_SKIP() << skip;
        std::vector<std::string> left;
        for (const auto& name : sorted_names(out / "killed-tree")) {
            if (name.starts_with(".Codex-staging-")) left.push_back(name);
        }
        ASSERT_EQ(left.size(), 1u) << installer_test::read_file(out / "killed");
        const fs::path staging = home.data() / "OpenAI" / left[0];
        const std::string full = installer_test::read_file(out / "full");
        EXPECT_NE(full.find("error: 恢复上次中断的 Codex 安装失败：恢复 bin/2 失败：" + (staging / "files" / "bin" / "2").string() +
                            "：No space left on device (os error 28)。安装目录只恢复了一部分。请解决上面的问题（例如腾出磁盘空间）"
                            "后重试，下次安装时会先把它恢复完。" +
                            keep_text(staging)),
                  std::string::npos)
            << full;
        EXPECT_NE(installer_test::snapshot(out / "when-full" / "Codex"), a) << "part way";
        const std::string freed = installer_test::read_file(out / "freed");
        EXPECT_NE(freed.find("error: ZIP 包已解压，但没有找到 codex。"), std::string::npos) << freed;
        EXPECT_EQ(installer_test::snapshot(out / "after" / "Codex"), a);
        EXPECT_EQ(sorted_names(out / "after"), (std::vector<std::string>{".Codex.lock", "Codex"}));
    }
    if (cannot_change_user()) {
        std::cout << "the read-only folder is not tried: cannot run the installer as another user here\n";
        return;
    }
    SCOPED_TRACE("a folder that the undo changes made read-only, the install run as another user");
    Sandbox home;
    std::string left;
    ASSERT_NO_FATAL_FAILURE(kill_b_over_a_after_its_steps(home, last_sync, left));
    const fs::path staging = home.data() / "OpenAI" / left;
    const fs::path read_only = home.install() / "only-in-b";
    fs::permissions(read_only, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    const auto as_killed = installer_test::snapshot(home.data() / "OpenAI");
    const nlohmann::json no_codex = {{"baseUrl", (home.work() / "no-codex.zip").string()}};
    const auto [refused, refused_out] = invoke_unprivileged(home, no_codex, "/nonexistent");
    EXPECT_FALSE(refused);
    EXPECT_NE(refused_out.find("error: 恢复上次中断的 Codex 安装失败：恢复时要改动以下文件夹，但它们不能写入：\n  " +
                               read_only.string() + "\n请给它们加上写入权限。\n处理后请重试。" + keep_text(staging)),
              std::string::npos)
        << refused_out;
    EXPECT_EQ(installer_test::snapshot(home.data() / "OpenAI"), as_killed) << "nothing moved";
    fs::permissions(read_only, fs::perms::owner_write, fs::perm_options::add);
    const auto [restored, restored_out] = invoke_unprivileged(home, no_codex, "/nonexistent");
    EXPECT_NE(restored_out.find("error: ZIP 包已解压，但没有找到 codex。"), std::string::npos) << restored_out;
    EXPECT_EQ(installer_test::snapshot(home.install()), a);
    EXPECT_EQ(sorted_names(home.data() / "OpenAI"), (std::vector<std::string>{".Codex.lock", "Codex"}));
}

// The package's files reach the disk before the merge's first step: after the
// extractor wrote its last file, one syncfs on a descriptor of the staging
// folder, before the journal is made and anything moves, so that a power loss
// after the merge began cannot leave B's files empty (ext4 allocates their
// blocks late) with A's already gone. A sync that fails fails the install,
// naming the folder, before anything moves. Once the files were never synced:
// the trace held no syncfs at all.
TEST(ZipInstall, PackagesFilesReachTheDiskBeforeTheMergesFirstStep) {
    if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
    const std::string traced = "open,openat,write,pwrite64,syncfs,rename,renameat,renameat2";
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the sync fails" : "the sync succeeds");
        Sandbox home;
        make_kill_test_packages(home.work());
        ASSERT_TRUE(invoke("download_and_open_codex", {{"baseUrl", (home.work() / "A.zip").string()}}).first);
        const auto a = installer_test::snapshot(home.install());
        const fs::path trace = home.work() / "trace";
        std::vector<std::string> options = {"-y", "-s", "256", "-o", trace.string(), "-e", "trace=" + traced};
        if (fails) options.insert(options.end(), {"-e", "inject=syncfs:error=EIO"});
        const auto [installed, out] = install_under_strace(home.work() / "B.zip", options);
        // Where in the trace (counted from 1) the first and the last line is
        // that begins with one of `calls` (comma-separated) and holds every one
        // of `texts`; 0 for none.
        std::vector<std::string> lines;
        {
            std::istringstream in(installer_test::read_file(trace));
            for (std::string line; std::getline(in, line);) lines.push_back(line);
        }
        auto find = [&](const std::string& calls, const std::vector<std::string>& texts, bool last) {
            int found = 0;
            for (std::size_t i = 0; i < lines.size(); ++i) {
                const auto paren = lines[i].find('(');
                if (paren == std::string::npos) continue;
                if (("," + calls + ",").find("," + lines[i].substr(0, paren) + ",") == std::string::npos) continue;
                if (!std::all_of(texts.begin(), texts.end(),
                                 [&](const std::string& t) { return lines[i].find(t) != std::string::npos; })) {
                    continue;
                }
                found = static_cast<int>(i) + 1;
                if (!last) break;
            }
            return found;
        };
        const int last_write = find("write,pwrite64", {"/.Codex-staging-", "/files/files/f"}, true);
        const int sync = find("syncfs", {"/.Codex-staging-"}, false);
        const int journal = find("open,openat", {"/journal\"", "O_CREAT"}, false);
        const int first_move = find("rename,renameat,renameat2", {}, false);
        ASSERT_GT(last_write, 0) << "the extractor's writes are in the trace";
        ASSERT_GT(sync, 0) << "the trace holds no syncfs: " << out;
        EXPECT_LT(last_write, sync);
        // On a descriptor of the staging folder itself.
        EXPECT_TRUE(std::regex_search(lines[sync - 1], std::regex(R"(^syncfs\(\d+</.*/\.Codex-staging-[^/>]{6}>\))")))
            << lines[sync - 1];
        if (!fails) {
            EXPECT_TRUE(installed) << out;
            ASSERT_GT(journal, 0);
            ASSERT_GT(first_move, 0);
            EXPECT_LT(sync, journal);
            EXPECT_LT(journal, first_move);
            continue;
        }
        EXPECT_FALSE(installed);
        EXPECT_NE(out.find("error: 安装 Codex 文件失败：解压出的文件未能写入磁盘：" +
                           (home.data() / "OpenAI" / ".Codex-staging-").string()),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("：Input/output error (os error 5)"), std::string::npos) << out;
        EXPECT_EQ(journal, 0) << "no journal was made";
        EXPECT_EQ(first_move, 0) << "nothing moved";
        EXPECT_EQ(installer_test::snapshot(home.install()), a);
        EXPECT_EQ(sorted_names(home.data() / "OpenAI"), (std::vector<std::string>{".Codex.lock", "Codex"}));
    }
}

// The overlay file system of containers and live systems, without
// redirect_dir (Debian's default), cannot rename a folder of its lower layer.
// In a private mount namespace A is installed into a folder of a tmpfs, which
// then becomes the lower layer of an overlay (redirect_dir=off) mounted where
// the install folder's parent is; B's install through it must move A's old
// version's folder bin/1 out and cannot. It fails saying so, names the folder,
// and the install folder is A exactly with no staging folder left: undone at
// once, or, where the runner is killed at the undo's first move, by the next
// install. The earlier install's files that the merge moved before (copied up
// to the upper layer, so born anew) are still its own.
TEST(ZipInstall, OverlayThatCannotMoveALowerFolderEndsAsTheEarlierInstall) {
    if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
    if (!private_mounts::available()) GTEST_SKIP() << "cannot make mounts here (root and unshare -m needed)";
    Sandbox reference;
    make_kill_test_packages(reference.work());
    ASSERT_TRUE(invoke("download_and_open_codex", {{"baseUrl", (reference.work() / "A.zip").string()}}).first);
    const auto a = installer_test::snapshot(reference.install());
    const std::string moves = "rename,renameat,renameat2";
    int undos_first_move = 0;  // of B's install on the overlay, found by the first case
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "the runner killed at the undo's first move" : "undone at once");
        Sandbox home;
        make_kill_test_packages(home.work());
        const fs::path parent = home.data() / "OpenAI", layers = home.work() / "layers", out = home.work() / "out";
        fs::create_directories(parent);
        fs::create_directories(layers);
        fs::create_directories(out);
        auto q = [](const fs::path& path) { return private_mounts::quoted(path.string()); };
        auto install = [&](const std::string& zip) {
            return q(AMBREL_INVOKE) + " download_and_open_codex " +
                   private_mounts::quoted(nlohmann::json{{"baseUrl", (home.work() / zip).string()}}.dump());
        };
        const std::string setup =
            "mount -t tmpfs tmpfs " + q(layers) + "\nmkdir " + q(layers / "lower") + " " + q(layers / "upper") + " " +
            q(layers / "work") + "\nmount --bind " + q(layers / "lower") + " " + q(parent) + "\n" + install("A.zip") +
            " > " + q(out / "a") + " 2>&1\n: > " + q(out / "a-installed") + "\numount " + q(parent) +
            "\nmount -t overlay overlay -o " +
            q("lowerdir=" + (layers / "lower").string() + ",upperdir=" + (layers / "upper").string() +
              ",workdir=" + (layers / "work").string() + ",redirect_dir=off") +
            " " + q(parent) + " 2> " + q(out / "mount.err") + "\n: > " + q(out / "mounted");
        std::vector<std::string> strace = {"/usr/bin/strace"};
        if (killed) {
            ASSERT_GT(undos_first_move, 0);
            strace.insert(strace.end(), {"-o", "/dev/null", "-e",
                                         "inject=" + moves + ":signal=SIGKILL:when=" + std::to_string(undos_first_move)});
        } else {
            strace.insert(strace.end(), {"-o", (out / "trace").string(), "-e", "trace=" + moves});
        }
        strace.insert(strace.end(), {"--", AMBREL_INVOKE, "download_and_open_codex",
                                     nlohmann::json{{"baseUrl", (home.work() / "B.zip").string()}}.dump()});
        std::string after = "ls -A " + q(parent) + " > " + q(out / "left") + "\n";
        if (killed) after += install("no-codex.zip") + " > " + q(out / "next") + " 2>&1\n";
        after += "cp -a " + q(parent) + " " + q(out / "after");
        auto argv = private_mounts::argv(setup, strace, after);
        const std::string program = argv.front();
        argv.erase(argv.begin());
        const auto r = ambrel::platform::package::run_captured(program, argv);
        ASSERT_TRUE(r) << r.error();
        ASSERT_TRUE(fs::exists(out / "a-installed")) << installer_test::read_file(out / "a") << r->err;
        if (!fs::exists(out / "mounted")) {
            GTEST_SKIP() << "cannot mount an overlay here: " << installer_test::read_file(out / "mount.err") << r->err;
        }
        EXPECT_FALSE(r->success);
        const std::string reply = r->out + r->err;
        if (!killed) {
            EXPECT_NE(reply.find("error: 安装 Codex 文件失败：" + (parent / "Codex" / "bin" / "1").string() +
                                 "：这个文件系统（未开启 redirect_dir 的 overlayfs）不能移动下层中的文件夹"),
                      std::string::npos)
                << reply;
            EXPECT_EQ(reply.find("未能完全恢复"), std::string::npos) << reply;
            const fs::path trace = out / "trace";
            const int refused = first_call_holding(trace, moves, "EXDEV");
            ASSERT_GT(refused, 0) << "the overlay refused a move: " << installer_test::read_file(trace);
            undos_first_move = refused + 1;
            int calls = 0;
            for (const auto& [call, n] : count_calls(trace, moves)) calls += n;
            ASSERT_GE(calls, undos_first_move) << "the undo moves something";
        } else {
            EXPECT_NE(installer_test::read_file(out / "left").find(".Codex-staging-"), std::string::npos)
                << "the killed install left its staging folder: " << reply;
            const std::string next = installer_test::read_file(out / "next");
            EXPECT_NE(next.find("error: ZIP 包已解压，但没有找到 codex。"), std::string::npos) << next;
        }
        EXPECT_EQ(installer_test::snapshot(out / "after" / "Codex"), a);
        EXPECT_EQ(sorted_names(out / "after"), (std::vector<std::string>{".Codex.lock", "Codex"}));
    }
}

// An entry that the system will not remove while it is in use (EBUSY where no
// mount point is: a file still open over a network file system) is not called
// a mount point. strace makes the removal of one file fail with EBUSY, since a
// real busy file that is no mount needs NFS or FUSE:
// - where the staging folder is emptied for the in-process extractor after the
//   archive tool wrote a file and failed: the install fails naming the file,
//   with the system's text; once it said "<path> 是挂载点，其中的内容不会被删除";
// - in the sweep of a staging folder that an earlier install left: that folder
//   stays for a later sweep and the install goes on (it works in a staging
//   folder of a new name); the next install sweeps it.
TEST(ZipInstall, BusyEntryThatIsNoMountPointIsNotCalledOne) {
    if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
    // The walk removes what a folder holds with unlinkat (strace counts each
    // call's own invocations).
    const std::string removals = "unlinkat";
    // The runner under strace with `options`, the archive tool looked up in `path_variable`.
    auto traced_install = [](const fs::path& zip, const std::string& path_variable, std::vector<std::string> options) {
        ambrel::platform::package::CaptureOptions capture;
        capture.env = {{"PATH", path_variable}};
        options.insert(options.end(), {"--", AMBREL_INVOKE, "download_and_open_codex",
                                       nlohmann::json{{"baseUrl", zip.string()}}.dump()});
        const auto r = ambrel::platform::package::run_captured("/usr/bin/strace", options, capture);
        return r ? std::pair{r->success, r->out + r->err} : std::pair{false, r.error()};
    };
    {
        SCOPED_TRACE("emptying the staging folder for the in-process extractor");
        Sandbox home;
        make_kill_test_packages(home.work());
        ASSERT_TRUE(invoke("download_and_open_codex", {{"baseUrl", (home.work() / "A.zip").string()}}).first);
        const auto a = installer_test::snapshot(home.install());
        // Reads the package as a ZIP, then writes one file and fails.
        const fs::path tools = tool_folder(home.work() / "tools", "bsdtar", R"SH(#!/bin/sh
[ "$1" = -x ] || { echo "Archive Format: ZIP 2.0 (deflation),  Compression: none"; exit 0; }
while [ $# -gt 1 ]; do shift; done
: > "$1/partial"
echo "the archive tool broke" >&2
exit 1
)SH");
        const fs::path trace = home.work() / "trace";
        const auto [counted, counted_out] =
            traced_install(home.work() / "no-codex.zip", tools.string(), {"-o", trace.string(), "-e", "trace=" + removals});
        ASSERT_NE(counted_out.find("error: ZIP 包已解压，但没有找到 codex。"), std::string::npos) << counted_out;
        const int removal = first_call_holding(trace, removals, "\"partial\"");
        ASSERT_GT(removal, 0) << installer_test::read_file(trace);
        const auto [failed, out] =
            traced_install(home.work() / "no-codex.zip", tools.string(),
                           {"-o", "/dev/null", "-e", "inject=" + removals + ":error=EBUSY:when=" + std::to_string(removal)});
        EXPECT_FALSE(failed);
        EXPECT_NE(out.find("解压 Codex ZIP 包失败：libarchive：清空临时文件夹失败：" +
                           (home.data() / "OpenAI" / ".Codex-staging-").string()),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("/files/partial：Device or resource busy (os error 16)"), std::string::npos) << out;
        EXPECT_EQ(out.find("挂载点"), std::string::npos) << out;
        EXPECT_EQ(installer_test::snapshot(home.install()), a);
        EXPECT_TRUE(staging_folders(home).empty());
    }
    {
        SCOPED_TRACE("the sweep of a staging folder left by an earlier install");
        // Where the sweep removes the left folder's file, counted in a sandbox of its own.
        auto leave_staging_folder = [](const Sandbox& home) {
            installer_test::write_file(home.data() / "OpenAI" / ".Codex-staging-left" / "files" / "x", "left");
        };
        int removal = 0;
        {
            Sandbox counting;
            make_kill_test_packages(counting.work());
            ASSERT_TRUE(invoke("download_and_open_codex", {{"baseUrl", (counting.work() / "A.zip").string()}}).first);
            leave_staging_folder(counting);
            const fs::path trace = counting.work() / "trace";
            const auto [counted, counted_out] = traced_install(counting.work() / "B.zip", "/nonexistent",
                                                               {"-y", "-o", trace.string(), "-e", "trace=" + removals});
            ASSERT_TRUE(counted) << counted_out;
            removal = first_call_holding(trace, removals, ".Codex-staging-left/files>, \"x\"");
            ASSERT_GT(removal, 0) << installer_test::read_file(trace);
        }
        Sandbox home;
        make_kill_test_packages(home.work());
        ASSERT_TRUE(invoke("download_and_open_codex", {{"baseUrl", (home.work() / "A.zip").string()}}).first);
        leave_staging_folder(home);
        const auto [installed, out] =
            traced_install(home.work() / "B.zip", "/nonexistent",
                           {"-o", "/dev/null", "-e", "inject=" + removals + ":error=EBUSY:when=" + std::to_string(removal)});
        EXPECT_TRUE(installed) << out;
        EXPECT_EQ(installer_test::read_file(home.install() / "bin" / "2" / "codex"), "#!/bin/sh\necho B\n");
        EXPECT_EQ(installer_test::read_file(home.data() / "OpenAI" / ".Codex-staging-left" / "files" / "x"), "left")
            << "kept for a later sweep";
        const auto [next, next_out] = invoke("download_and_open_codex", {{"baseUrl", (home.work() / "no-codex.zip").string()}});
        EXPECT_NE(next_out.find("error: ZIP 包已解压，但没有找到 codex。"), std::string::npos) << next_out;
        EXPECT_EQ(sorted_names(home.data() / "OpenAI"), (std::vector<std::string>{".Codex.lock", "Codex"}));
    }
}

// ambrel-invoke under the given resource limits (prlimit options), as a child
// so that the limits stay there.
std::pair<bool, std::string> invoke_limited(const nlohmann::json& args, const std::string& path_variable,
                                            std::vector<std::string> limits) {
    ambrel::platform::package::CaptureOptions capture;
    capture.env = {{"PATH", path_variable}};
    limits.insert(limits.end(), {"--", AMBREL_INVOKE, "download_and_open_codex", args.dump()});
    const auto r = ambrel::platform::package::run_captured("prlimit", limits, capture);
    if (!r) return {false, r.error()};
    return {r->success, r->out + r->err};
}

// Folder chains as deep as the system's path limit allows (far more levels
// than the 64 files the runner may open), installed twice (the second install
// merges level by level), by the archive tool and by the in-process extractor.
// A staging folder of any depth that an earlier run left, folders of mode 0000
// in it, goes with the next install.
TEST(ZipInstall, DeepFolderChainsWithFewOpenFiles) {
    for (const bool with_tool : {true, false}) {
        SCOPED_TRACE(with_tool ? "bsdtar" : "in-process");
        const std::string path_variable = with_tool ? std::getenv("PATH") : "/nonexistent";
        Sandbox home;
        const std::string chain = deep_chain(deepest_fitting_chain(home));
        const fs::path zip = home.work() / "deep.zip";
        installer_test::make_zip(zip, {{"bin/1/codex", "#!/bin/sh\n", false, 0755}, {chain + "f", "deep"}});
        const std::size_t staged = staged_prefix_length(home) + chain.size() + 1;
        ASSERT_LE(staged, static_cast<std::size_t>(PATH_MAX - 1));
        ASSERT_GT(staged + 2, static_cast<std::size_t>(PATH_MAX - 1)) << "one level more would not fit";

        // What a killed extraction left: a staged tree far deeper than any path may be long.
        const fs::path left = home.data() / "OpenAI" / ".Codex-staging-left" / "files";
        fs::create_directories(left);
        int fd = ::open(left.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        for (int level = 0; level < 3000; ++level) {
            ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
            const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(next, 0);
            if (level % 1000 == 999) ::fchmod(fd, 0);  // locked and read-only folders on the way
            if (level % 1000 == 500) ::fchmod(fd, 0555);
            ::close(fd);
            fd = next;
        }
        ::close(fd);

        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto [ok, out] = invoke_limited({{"baseUrl", zip.string()}}, path_variable, {"--nofile=64:64"});
            EXPECT_TRUE(ok) << "attempt " << attempt << ": " << out;
        }
        EXPECT_EQ(installer_test::read_file(home.install() / (chain + "f")), "deep");
        EXPECT_EQ(sorted_names(home.data() / "OpenAI"), (std::vector<std::string>{".Codex.lock", "Codex"}));
        remove_deep_tree(home.root());
    }
}

// A package whose files pass the runner's file size limit (RLIMIT_FSIZE): the
// install fails with the extractors' reasons and leaves the earlier install and
// no staging folder, whether or not anything was downloaded before. The limit
// once ended the runner (SIGXFSZ) in the middle of the in-process extraction.
TEST(ZipInstall, FileSizeLimitLeavesTheEarlierInstall) {
    for (const bool with_tool : {true, false}) {
        SCOPED_TRACE(with_tool ? "bsdtar" : "in-process");
        const std::string path_variable = with_tool ? std::getenv("PATH") : "/nonexistent";
        Sandbox home;
        installer_test::make_codex_zip(home.work() / "good.zip", "1");
        RecordingApp app;
        const auto first = ambrel::download_and_open_codex(app, (home.work() / "good.zip").string());
        ASSERT_TRUE(first.ok()) << first.error();
        const auto before = installer_test::snapshot(home.install());
        std::string blob(2 * 1024 * 1024, '\0');
        std::mt19937 rng(5);
        for (auto& c : blob) c = static_cast<char>(rng());
        installer_test::make_zip(home.work() / "big.zip", {{"bin/2/codex", "new", false, 0755}, {"resources/blob", blob}});

        const auto [ok, out] =
            invoke_limited({{"baseUrl", (home.work() / "big.zip").string()}}, path_variable, {"--fsize=1000000"});
        EXPECT_FALSE(ok);
        EXPECT_NE(out.find("\nerror: 解压 Codex ZIP 包失败："), std::string::npos) << out;
        EXPECT_NE(out.find("File too large"), std::string::npos) << out;
        EXPECT_EQ(installer_test::snapshot(home.install()), before);
        EXPECT_EQ(sorted_names(home.data() / "OpenAI"), (std::vector<std::string>{".Codex.lock", "Codex"}));
    }
}

// Memory follows the size of the tree, not its depth squared: 300 files at
// the bottom of the deepest chain that fits, installed twice (each file then
// merged on its own), in a runner whose address space is bounded.
// The address space the runner gets there: its libraries and stacks take
// less than 128 MiB; the rest is room for the work.
constexpr std::uint64_t kRunnerAddressSpace = std::uint64_t{256} << 20;

TEST(ZipInstall, DeepChainsInstallInMemoryOfTheirSize) {
    Sandbox home;
    const std::string chain = deep_chain(deepest_fitting_chain(home) - 4);
    std::vector<ZipEntry> entries = {{"bin/1/codex", "#!/bin/sh\n", false, 0755}};
    for (int i = 0; i < 300; ++i) entries.push_back({chain + std::to_string(i), "x"});
    const fs::path zip = home.work() / "deep-wide.zip";
    installer_test::make_zip(zip, entries);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto [ok, out] = invoke_limited({{"baseUrl", zip.string()}}, std::getenv("PATH"),
                                              {"--as=" + std::to_string(kRunnerAddressSpace)});
        EXPECT_TRUE(ok) << "attempt " << attempt << ": " << out;
    }
    EXPECT_EQ(installer_test::read_file(home.install() / (chain + "299")), "x");
    remove_deep_tree(home.root());
}

TEST(FindInstalledCodexExe, FirstEntryOfTheBinFolderHoldingTheExecutable) {
    Sandbox home;
    EXPECT_FALSE(ambrel::find_installed_codex_exe()) << "no install folder";
    const fs::path bin = home.install() / "bin";
    fs::create_directories(bin / "empty-version");
    installer_test::write_file(bin / "stray-file", "x");
    EXPECT_FALSE(ambrel::find_installed_codex_exe());
    auto runnable = [](const fs::path& file) {
        installer_test::write_file(file, "#!/bin/sh\n");
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_exec);
    };
    // Candidates that cannot run are passed over wherever they are listed.
    fs::create_directories(bin / "folder" / "codex");
    installer_test::write_file(bin / "not-executable" / "codex", "x");
    runnable(bin / "2.0" / "codex");
    runnable(bin / "10.0" / "codex");
    fs::create_directories(bin / "linked");
    fs::create_symlink("../10.0/codex", bin / "linked" / "codex");
    // Listing order decides, not version order: the answer is the first listed runnable candidate.
    std::optional<fs::path> first_listed;
    for (const auto& e : fs::directory_iterator(bin)) {
        const std::string name = e.path().filename().string();
        if (!first_listed && (name == "2.0" || name == "10.0" || name == "linked")) first_listed = e.path() / "codex";
    }
    EXPECT_EQ(ambrel::find_installed_codex_exe(), first_listed);
}

// Only a codex that can run is found: a regular file with the owner's execute
// bit, or a link that reaches one without leaving the install folder.
TEST(FindInstalledCodexExe, OnlyARunnableCodexCounts) {
    using Make = std::function<void(Sandbox&)>;
    auto file = [](const fs::path& path, fs::perms mode) {
        installer_test::write_file(path, "#!/bin/sh\n");
        fs::permissions(path, mode);
    };
    const auto exec = fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec | fs::perms::group_read |
                      fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
    const auto no_owner_exec = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
    auto link = [](const fs::path& target, const fs::path& at) {
        fs::create_directories(at.parent_path());
        fs::create_symlink(target, at);
    };
    const std::vector<std::tuple<std::string, Make, bool>> cases = {
        {"a file of mode 0755", [&](Sandbox& h) { file(h.install() / "bin/2.0/codex", exec); }, true},
        {"a file of mode 0100", [&](Sandbox& h) { file(h.install() / "bin/2.0/codex", fs::perms::owner_exec); }, true},
        {"a folder", [](Sandbox& h) { fs::create_directories(h.install() / "bin/2.0/codex"); }, false},
        {"a file of mode 0000", [&](Sandbox& h) { file(h.install() / "bin/2.0/codex", fs::perms::none); }, false},
        {"a file of mode 0644", [&](Sandbox& h) {
             file(h.install() / "bin/2.0/codex", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                     fs::perms::others_read);
         }, false},
        {"a file of mode 0655", [&](Sandbox& h) { file(h.install() / "bin/2.0/codex", no_owner_exec); }, false},
        {"a link inside the install folder", [&](Sandbox& h) {
             file(h.install() / "lib/codex-real", exec);
             link("../../lib/codex-real", h.install() / "bin/2.0/codex");
         }, true},
        // Only relative links are followed: a package cannot know the absolute
        // path of the folder that it is unpacked into.
        {"a chain through a link by absolute path into the install folder", [&](Sandbox& h) {
             file(h.install() / "lib/codex-2.0", exec);
             link("codex-2.0", h.install() / "lib/current");
             link(h.install() / "lib/current", h.install() / "lib/by-full-path");
             link("../../lib/by-full-path", h.install() / "bin/2.0/codex");
         }, false},
        {"a chain of relative links inside the install folder", [&](Sandbox& h) {
             file(h.install() / "lib/codex-2.0", exec);
             link("codex-2.0", h.install() / "lib/current");
             link("./current", h.install() / "lib/latest");
             link("../../lib/latest", h.install() / "bin/2.0/codex");
         }, true},
        {"a link inside to a file without the execute bit", [&](Sandbox& h) {
             file(h.install() / "lib/codex-real", no_owner_exec);
             link("../../lib/codex-real", h.install() / "bin/2.0/codex");
         }, false},
        {"a link by absolute path out of the install folder", [&](Sandbox& h) {
             file(h.work() / "codex", exec);
             link(h.work() / "codex", h.install() / "bin/2.0/codex");
         }, false},
        {"a relative link climbing out of the install folder", [&](Sandbox& h) {
             file(h.work() / "codex", exec);
             link("../../../../../work/codex", h.install() / "bin/2.0/codex");
         }, false},
        {"a link that climbs out and back in", [&](Sandbox& h) {
             file(h.install() / "lib/codex-real", exec);
             link("../../../Codex/lib/codex-real", h.install() / "bin/2.0/codex");
         }, false},
        {"a dangling link", [&](Sandbox& h) { link("../../lib/missing", h.install() / "bin/2.0/codex"); }, false},
        {"bin as a link out of the install folder", [&](Sandbox& h) {
             file(h.work() / "bin/2.0/codex", exec);
             link(h.work() / "bin", h.install() / "bin");
         }, false},
        {"a version folder as a link inside the install folder", [&](Sandbox& h) {
             file(h.install() / "versions/2.0/codex", exec);
             link("../versions/2.0", h.install() / "bin/2.0");
         }, true},
    };
    for (const auto& [label, make, found] : cases) {
        SCOPED_TRACE(label);
        Sandbox home;
        make(home);
        const auto exe = ambrel::find_installed_codex_exe();
        if (found) {
            EXPECT_EQ(exe, home.install() / "bin/2.0/codex");
        } else {
            EXPECT_FALSE(exe) << *exe;
        }
    }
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
        {abc, missing, "读取安装包失败：" + missing.string() + ": No such file or directory (os error 2)"},
        {abc, home.work(), "读取安装包失败：" + home.work().string() + ": Is a directory (os error 21)"},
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
    // A session of its own, so no controlling terminal to ask anything on.
    r = run_captured("sh", {"-c", "set -- $(cat /proc/$$/stat); echo \"$1 $6\""});
    ASSERT_TRUE(r.ok());
    const auto blank = r->out.find(' ');
    EXPECT_EQ(r->out.substr(0, blank) + "\n", r->out.substr(blank + 1)) << "process id, then session id";
    r = run_captured("/nonexistent/tool", {});
    EXPECT_EQ(r.ok() ? "" : r.error(), "No such file or directory (os error 2)");
}

TEST(StartedChildren, InheritNoDescriptorBeyondTheStandardThree) {
    // A descriptor left open without O_CLOEXEC, as a library might leave one.
    Sandbox home;
    const int leaked = ::open(home.root().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(leaked, 0);
    ASSERT_EQ(::dup2(leaked, 50), 50);
    const std::string probe = "if [ -e /proc/$$/fd/50 ]; then echo leaked; else echo clean; fi";

    // The archive tool (and any captured child).
    const auto captured = ambrel::platform::package::run_captured("sh", {"-c", probe});
    ASSERT_TRUE(captured.ok()) << captured.error();
    EXPECT_EQ(captured->out, "clean\n");

    // Detached starts: the installer, Codex.
    const fs::path marker = home.work() / "marker";
    const fs::path script = home.work() / "probe.sh";
    installer_test::write_file(script, "#!/bin/sh\n" + probe + " > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n");
    fs::permissions(script, fs::perms::owner_all);
    for (const bool new_session : {false, true}) {
        fs::remove(marker);
        const auto pid = ambrel::platform::spawn_detached(script, {marker.string()}, new_session);
        ASSERT_TRUE(pid.ok()) << pid.error();
        for (int i = 0; i < 1500 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(installer_test::read_file(marker), "clean\n") << "new session: " << new_session;
    }
    ::close(50);
    ::close(leaked);
}

}  // namespace

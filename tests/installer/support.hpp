// Helpers for the installer tests: a sandboxed home without proxies, an
// application handle that records events, real ZIP archives written with
// libarchive, and small file helpers.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "command/app_handle.hpp"
#include "scoped_env.hpp"

namespace installer_test {

namespace fs = std::filesystem;

// A temporary HOME/XDG tree with every proxy variable unset.
class Sandbox : public ScopedHome {
public:
    Sandbox() {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                 "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
            unset(name);
        }
        fs::create_directories(root() / "work");
        fs::create_directories(root() / "tmp");
    }
    fs::path data() const { return root() / "data"; }
    fs::path cache() const { return data() / "tessaly" / "downloads"; }
    fs::path install() const { return data() / "OpenAI" / "Codex"; }
    fs::path work() const { return root() / "work"; }
};

struct Event {
    std::string name;
    nlohmann::ordered_json payload;
};

class RecordingApp final : public ambrel::AppHandle {
public:
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        events.push_back({std::string(event), payload});
    }
    std::vector<std::string> phases() const {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.payload["phase"].get<std::string>());
        return out;
    }
    std::vector<Event> events;
};

inline void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct ZipEntry {
    std::string name;
    std::string content;
    bool directory = false;
    mode_t mode = 0644;
    std::string symlink = {};  // when set, the entry is a symbolic link to this target
};

// Writes a real ZIP archive; entry names are stored exactly as given (also "../x").
// With a passphrase every file is encrypted (traditional ZIP encryption).
inline void make_zip(const fs::path& path, const std::vector<ZipEntry>& entries, const std::string& passphrase = "") {
    fs::create_directories(path.parent_path());
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    if (!passphrase.empty()) {
        archive_write_set_options(a, "zip:encryption=traditional");
        archive_write_set_passphrase(a, passphrase.c_str());
    }
    archive_write_open_filename(a, path.c_str());
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        const bool link = !e.symlink.empty();
        archive_entry_set_filetype(entry, e.directory ? AE_IFDIR : link ? AE_IFLNK : AE_IFREG);
        archive_entry_set_perm(entry, e.directory ? 0755 : e.mode);
        if (link) archive_entry_set_symlink(entry, e.symlink.c_str());
        const bool has_data = !e.directory && !link;
        archive_entry_set_size(entry, has_data ? static_cast<la_int64_t>(e.content.size()) : 0);
        archive_write_header(a, entry);
        if (has_data) archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
}

// A ZIP laid out like the Codex package: bin/<version>/codex plus a resource.
inline void make_codex_zip(const fs::path& path, const std::string& version = "26.1.0") {
    make_zip(path, {{"bin/", "", true},
                    {"bin/" + version + "/", "", true},
                    {"bin/" + version + "/codex", "#!/bin/sh\necho codex " + version + "\n", false, 0755},
                    {"resources/app.txt", "resources", false}});
}

// A ZIP entry with any name and any Unix mode (file type included), for what
// libarchive's writer will not make: device nodes, FIFOs, empty names.
struct RawZipEntry {
    std::string name;
    std::string content;  // the link target for a symbolic link
    std::uint32_t mode;   // st_mode: type and permission bits
    // CRC and sizes only in the central directory, zeros in the local header
    // (as some writers do): the local header then does not depend on the data.
    bool sizes_in_central_only = false;
};

inline std::uint32_t zip_crc32(std::string_view data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Appends `value` little-endian in `bytes` bytes.
inline void put_le(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The fields that a local header and a central directory header of a stored
// entry share, from the version needed to the extra field's length: no extra
// field, the name flagged UTF-8.
inline void put_entry_fields(std::string& out, std::uint32_t crc, std::uint32_t size, const std::string& name) {
    put_le(out, 20, 2);
    put_le(out, 0x0800, 2);
    put_le(out, 0, 2);
    put_le(out, 0, 2);
    put_le(out, 0x21, 2);  // 1980-01-01
    put_le(out, crc, 4);
    put_le(out, size, 4);
    put_le(out, size, 4);
    put_le(out, name.size(), 2);
    put_le(out, 0, 2);
}

// The local header of a stored entry, its name flagged UTF-8, and the name.
inline void put_local_header(std::string& out, std::uint32_t crc, std::uint32_t size, const std::string& name) {
    put_le(out, 0x04034b50, 4);
    put_entry_fields(out, crc, size, name);
    out += name;
}

// The local header and name that make_raw_zip writes for an entry whose sizes
// are only in the central directory.
inline std::string raw_zip_local_header(const std::string& name) {
    std::string out;
    put_local_header(out, 0, 0, name);
    return out;
}

// Where the CRC stands in a central directory header.
constexpr std::size_t kCentralHeaderCrcOffset = 16;

// A central directory header of a stored entry made on Unix, its name flagged UTF-8.
inline void put_central_header(std::string& central, std::uint32_t crc, std::uint32_t size, const std::string& name,
                               std::uint32_t mode, std::uint32_t local_offset) {
    put_le(central, 0x02014b50, 4);
    put_le(central, (3u << 8) | 20u, 2);  // made by Unix
    put_entry_fields(central, crc, size, name);
    put_le(central, 0, 2);
    put_le(central, 0, 2);
    put_le(central, 0, 2);
    put_le(central, std::uint64_t{mode} << 16, 4);
    put_le(central, local_offset, 4);
    central += name;
}

// The end record after a central directory of `count` headers.
inline void put_end_record(std::string& out, std::size_t count, std::size_t central_size, std::size_t central_offset) {
    put_le(out, 0x06054b50, 4);
    put_le(out, 0, 4);
    put_le(out, count, 2);
    put_le(out, count, 2);
    put_le(out, central_size, 4);
    put_le(out, central_offset, 4);
    put_le(out, 0, 2);
}

// Writes a stored (uncompressed) ZIP byte by byte, made on Unix, names flagged UTF-8.
inline void make_raw_zip(const fs::path& path, const std::vector<RawZipEntry>& entries) {
    std::string body, central;
    for (const auto& e : entries) {
        const auto offset = static_cast<std::uint32_t>(body.size());
        const std::uint32_t crc = zip_crc32(e.content);
        const auto size = static_cast<std::uint32_t>(e.content.size());
        if (e.sizes_in_central_only) {
            put_local_header(body, 0, 0, e.name);
        } else {
            put_local_header(body, crc, size, e.name);
        }
        body += e.content;
        put_central_header(central, crc, size, e.name, e.mode, offset);
    }
    std::string out = body + central;
    put_end_record(out, entries.size(), central.size(), body.size());
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << out;
}

// An entry of a stored ZIP whose central directory may say that its data runs
// on past the bytes written after its local header.
struct LaidOutZipEntry {
    std::string name;
    std::string body;  // the bytes that follow its local header
    std::uint32_t mode = S_IFREG | 0644;
    // Its data runs on over every later entry, to the end of the last body.
    bool runs_to_the_end = false;
    // And this many bytes further, into the central directory.
    std::uint32_t into_central = 0;
};

// How the end of a laid-out ZIP is written.
struct LaidOutZipEnd {
    // A sound directory of the same entries in front of the real one, with an
    // end record of its own: each entry holds only the bytes written after its
    // local header. The records at the end name the decoy's offset, and the
    // real directory's local header offsets count from there, as a reader that
    // corrects offsets by where it finds the directory takes them. A local
    // record of no entry, as long as the decoy, stands in front of the entries
    // so that those offsets stay positive.
    bool decoy_in_front = false;
    // A ZIP64 end record and locator before the end record; the end record's
    // 32-bit directory offset and size then hold 0xFFFFFFFF.
    bool zip64 = false;
    // The directory offset that the (32-bit) end record names instead.
    std::optional<std::uint32_t> end_record_offset;
};

// Writes such a ZIP byte by byte: local headers without sizes (the central
// directory has them), every CRC that of the bytes the entry's data covers
// in the file, so that a reader going by the central directory reads each
// entry whole and sound, however the entries overlap.
inline void make_laid_out_zip(const fs::path& path, const std::vector<LaidOutZipEntry>& entries,
                              const LaidOutZipEnd& end = {}) {
    std::size_t decoy_size = 0;
    if (end.decoy_in_front) {
        for (const auto& e : entries) decoy_size += 46 + e.name.size();
        decoy_size += 22;
    }
    std::string body;
    if (end.decoy_in_front) body = raw_zip_local_header("") + std::string(decoy_size, 'p');
    std::vector<std::uint32_t> offsets, data_starts;
    for (const auto& e : entries) {
        offsets.push_back(static_cast<std::uint32_t>(body.size()));
        body += raw_zip_local_header(e.name);
        data_starts.push_back(static_cast<std::uint32_t>(body.size()));
        body += e.body;
    }
    std::string decoy;
    std::vector<std::size_t> decoy_crc_at;
    if (end.decoy_in_front) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            decoy_crc_at.push_back(body.size() + decoy.size() + kCentralHeaderCrcOffset);
            put_central_header(decoy, 0, static_cast<std::uint32_t>(entries[i].body.size()), entries[i].name,
                               entries[i].mode, offsets[i]);
        }
        put_end_record(decoy, entries.size(), decoy.size(), body.size());
    }
    const std::size_t directory_offset = body.size() + decoy.size();
    const std::size_t named_offset = end.decoy_in_front ? body.size() : directory_offset;
    std::vector<std::uint32_t> sizes;
    std::string central;
    std::vector<std::size_t> crc_at;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        const auto size = static_cast<std::uint32_t>(
            (e.runs_to_the_end ? body.size() - data_starts[i] : e.body.size()) + e.into_central);
        sizes.push_back(size);
        crc_at.push_back(directory_offset + central.size() + kCentralHeaderCrcOffset);
        put_central_header(central, 0, size, e.name, e.mode,
                           static_cast<std::uint32_t>(offsets[i] - (directory_offset - named_offset)));
    }
    std::string out = body + decoy + central;
    if (end.zip64) {
        const std::size_t record_offset = out.size();
        put_le(out, 0x06064b50, 4);
        put_le(out, 44, 8);
        put_le(out, (3u << 8) | 45u, 2);
        put_le(out, 45, 2);
        put_le(out, 0, 4);
        put_le(out, 0, 4);
        put_le(out, entries.size(), 8);
        put_le(out, entries.size(), 8);
        put_le(out, central.size(), 8);
        put_le(out, named_offset, 8);
        put_le(out, 0x07064b50, 4);
        put_le(out, 0, 4);
        put_le(out, record_offset, 8);
        put_le(out, 1, 4);
    }
    put_end_record(out, entries.size(), end.zip64 ? 0xFFFFFFFFu : central.size(),
                   end.end_record_offset ? *end.end_record_offset : end.zip64 ? 0xFFFFFFFFu : named_offset);
    // A CRC may lie in bytes that another entry covers: settle them all.
    for (int round = 0; round < 4; ++round) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            std::string crc;
            put_le(crc, zip_crc32(std::string_view(out).substr(data_starts[i], sizes[i])), 4);
            out.replace(crc_at[i], 4, crc);
            if (end.decoy_in_front) {
                crc.clear();
                put_le(crc, zip_crc32(std::string_view(out).substr(data_starts[i], entries[i].body.size())), 4);
                out.replace(decoy_crc_at[i], 4, crc);
            }
        }
    }
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << out;
}

// An entry of a tar archive: any type (st_mode), a hard link when `hardlink` is set.
struct TarEntry {
    std::string name;
    std::string content;
    mode_t mode = S_IFREG | 0644;
    std::string hardlink = {};
    dev_t rdev = 0;
};

// The bytes of a ustar archive, gzip-compressed when asked.
inline std::string tar_bytes(const std::vector<TarEntry>& entries, bool gzip = false) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_set_format_ustar(a);
    if (gzip) archive_write_add_filter_gzip(a);
    archive_write_set_bytes_in_last_block(a, 1);
    archive_write_open(
        a, &out, nullptr,
        [](archive*, void* sink, const void* data, size_t size) -> la_ssize_t {
            static_cast<std::string*>(sink)->append(static_cast<const char*>(data), size);
            return static_cast<la_ssize_t>(size);
        },
        nullptr);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_mode(entry, e.mode);
        archive_entry_set_rdev(entry, e.rdev);
        if (!e.hardlink.empty()) archive_entry_set_hardlink(entry, e.hardlink.c_str());
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        archive_write_header(a, entry);
        archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

// Everything below `dir` (links not followed): path -> type, mode and content
// or link target. Two equal snapshots mean a byte-identical tree.
inline std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        std::string what = std::to_string(st.st_mode) + ":";
        if (S_ISLNK(st.st_mode)) what += fs::read_symlink(it->path()).string();
        else if (S_ISREG(st.st_mode)) what += read_file(it->path());
        out[it->path().lexically_relative(dir).string()] = what;
    }
    return out;
}

inline std::vector<std::string> list_names(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    return names;
}

// Whether the process `pid` has the file `path` open.
inline bool has_open(pid_t pid, const fs::path& path) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        if (fs::read_symlink(fd.path(), ec) == path && !ec) return true;
    }
    return false;
}

// Runs `argv` with its output (standard output and error) into `out` and,
// once it runs the program and `ready(pid)` holds (polled, at most 60 s against a hang), sends it
// `signo`; gives its wait status.
template <class Ready>
int run_and_signal(std::vector<std::string> argv, const fs::path& out, Ready&& ready, int signo) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(126);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    // Only once the child runs the program: before, it holds this process's descriptors.
    const fs::path program = fs::weakly_canonical(argv.front());
    auto running = [&] {
        std::error_code ec;
        return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == program && ready(pid);
    };
    for (int i = 0; i < 6000 && !running() && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i) ::usleep(10'000);
    ::kill(pid, signo);
    int status = -1;
    ::waitpid(pid, &status, 0);
    return status;
}

}  // namespace installer_test

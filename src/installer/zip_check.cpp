// The entry scan of ZIP packages: where the central directory lies and where
// each entry lies in the file (read here by hand: libarchive reads entries but
// tells nothing of where they lie), and every entry read whole through
// libarchive, the way both extractors read it.
#include "installer/zip_check.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "common/tree.hpp"

namespace ambrel {

Utf8ZipNames::Utf8ZipNames() : utf8_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))) {
    if (utf8_) previous_ = ::uselocale(utf8_);
}

Utf8ZipNames::~Utf8ZipNames() {
    if (!utf8_) return;
    ::uselocale(previous_);
    ::freelocale(utf8_);
}

Result<ZipReader> open_zip(const std::filesystem::path& zip) {
    ZipReader in(archive_read_new(), archive_read_free);
    if (!in) return fail(os_error_text(ENOMEM));
    archive_read_support_format_zip_seekable(in.get());
    if (archive_read_open_filename(in.get(), zip.c_str(), 64 * 1024) != ARCHIVE_OK) {
        return fail(archive_error_string(in.get()));
    }
    return in;
}

std::string shown_zip_entry_name(archive_entry* entry) {
    if (const char* utf8 = archive_entry_pathname_utf8(entry)) return utf8;
    const char* raw = archive_entry_pathname(entry);
    return utf8_lossy(raw ? raw : "");
}

Result<std::string> checked_zip_entry_path(const char* utf8_name, unsigned int mode) {
    if (utf8_name == nullptr) return fail("条目名称不是 UTF-8");
    std::string_view name(utf8_name);
    if (name.empty()) return fail("条目名称为空");
    if (!is_valid_utf8(name)) return fail("条目名称不是 UTF-8");
    if (name.front() == '/') return fail("绝对路径");
    // A folder packed from inside ("-C dir .") names itself "./" and every
    // entry "./…"; that one "./" in front names the destination.
    if (name.starts_with("./")) name.remove_prefix(2);
    const bool destination = name.empty();
    if (!destination) {
        if (name.ends_with('/')) name.remove_suffix(1);  // a folder
        if (name == ".") return fail("条目指向解压目录本身");
        std::size_t start = 0;
        while (start <= name.size()) {
            const std::size_t slash = std::min(name.find('/', start), name.size());
            const std::string_view part = name.substr(start, slash - start);
            if (part == "..") return fail("路径中含有 ..");
            if (part == ".") return fail("路径中含有 .");
            if (part.empty()) return fail("路径中含有空的部分");
            start = slash + 1;
        }
    }
    const unsigned int type = mode & AE_IFMT;
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) return fail("设备文件、FIFO 或套接字");
    if ((mode & (S_ISUID | S_ISGID)) != 0) return fail("带 setuid 或 setgid 位的文件");
    if (destination && type != AE_IFDIR) return fail("条目指向解压目录本身");
    return std::string(name);
}

namespace {

// The package is a regular file (opened without blocking, so a FIFO cannot
// stall the check) that begins with a ZIP record: a local file header, or the
// end record of an empty ZIP.
Result<void> check_zip_start(const std::filesystem::path& zip) {
    ReadError error;
    const int fd = open_regular_file(zip, &error);
    if (fd < 0 && error.errno_value == EINVAL) return fail(std::string("安装包") + kNotARegularFile);
    if (fd < 0) return fail("无法读取安装包：" + error.message);
    const Descriptor file{fd};
    char head[4] = {};
    ssize_t got;
    while ((got = ::pread(fd, head, sizeof head, 0)) < 0 && errno == EINTR) {
    }
    if (got < 0) return fail("无法读取安装包：" + os_error_text(errno));
    const std::string_view start(head, static_cast<std::size_t>(got));
    if (start != std::string_view("PK\x03\x04", 4) && start != std::string_view("PK\x05\x06", 4)) {
        return fail("文件开头不是 ZIP 文件头，这不是 ZIP 文件");
    }
    return {};
}

// What format detection over every format and filter the library knows (as the
// archive tool, which links the same library, detects the archive it is given)
// makes of the package: it must be a ZIP without any filter.
Result<void> check_detected_format(const std::filesystem::path& zip) {
    ZipReader in(archive_read_new(), archive_read_free);
    if (!in) return fail(os_error_text(ENOMEM));
    archive_read_support_filter_all(in.get());
    archive_read_support_format_all(in.get());
    archive_entry* entry = nullptr;
    if (archive_read_open_filename(in.get(), zip.c_str(), 64 * 1024) != ARCHIVE_OK ||
        archive_read_next_header(in.get(), &entry) < ARCHIVE_WARN) {
        const char* message = archive_error_string(in.get());
        return fail(std::string("无法完整读取 ZIP 包：") + (message ? message : "unknown error"));
    }
    if (archive_filter_count(in.get()) > 1) {
        return fail(std::string("格式识别把它读作 ") + archive_filter_name(in.get(), 0) + " 数据，不是单纯的 ZIP 文件");
    }
    if ((archive_format(in.get()) & ARCHIVE_FORMAT_BASE_MASK) != ARCHIVE_FORMAT_ZIP) {
        const char* name = archive_format_name(in.get());
        return fail(std::string("格式识别把它读作 ") + (name ? name : "another format") + "，不是单纯的 ZIP 文件");
    }
    return {};
}

// Reads exactly `size` bytes at `offset`; false at the end of the file or on a read error.
bool read_at(int fd, std::uint64_t offset, void* buffer, std::size_t size) {
    auto* out = static_cast<char*>(buffer);
    while (size > 0) {
        const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

std::uint64_t little_endian(const void* bytes, int count) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = (value << 8) | p[i];
    return value;
}

bool is_signature(const char* p, char third, char fourth) {
    return p[0] == 'P' && p[1] == 'K' && p[2] == third && p[3] == fourth;
}

// A stretch of the package: an entry (its local header, name, extra field,
// data and data descriptor) or a record of the central directory.
struct Span {
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // one past the last byte
    bool is_entry = false;
    std::string entry;  // the entry's name
};

struct ZipLayout {
    std::vector<Span> entries;
    // The entries named "./" in both their local and their central header: the
    // folder entry of the destination itself, which every reader skips.
    std::size_t destination_entries = 0;
    std::vector<Span> directory;  // the central directory and its end records
    std::uint64_t directory_start = 0;
};

// Where the central directory lies, as its end records describe it.
struct CentralDirectory {
    std::uint64_t start = 0;
    // Where the record that follows the directory begins: the ZIP64 end
    // record, else the end record.
    std::uint64_t end = 0;
    // The directory's size as the ZIP64 end record and the end record give
    // it, where they give one (the end record's 0xFFFFFFFF leaves it to ZIP64).
    std::optional<std::uint64_t> zip64_size, end_record_size;
    std::vector<Span> records;  // the end records
};

std::string at_byte(std::uint64_t offset) { return "第 " + std::to_string(offset) + " 字节"; }

// The layout of a ZIP is read here by hand: the library reads entries but
// tells nothing of where they lie.
//
// The central directory, found as the library's seekable ZIP reader finds it,
// so that both read the same directory: the last end record in the final
// 16 KiB of the file (not at the first byte of that stretch). When that record
// is sound, the directory is taken to end where the record begins and to be as
// long as it says; when a sound locator right before it points to a sound
// ZIP64 end record, the directory begins at the offset that record names
// instead. (From there the library takes the first central header or end
// record, and moves every local header offset by as far as that lies from the
// offset the record names, allowing for bytes put in front of a ZIP.) A package
// is a ZIP from its first byte, so nothing stands in front of it: every offset
// that the records name must be where the library begins to read, or the
// records describe another directory than the one read.
Result<CentralDirectory> find_central_directory(int fd, std::uint64_t file_size) {
    const auto not_found = [] {
        return fail("无法完整读取 ZIP 包：找不到 ZIP 文件末尾的中央目录，文件可能不完整");
    };
    const auto misplaced = [](const std::string& what) { return fail("无法完整读取 ZIP 包：" + what); };
    const std::uint64_t tail = std::min<std::uint64_t>(16 * 1024, file_size);
    std::string window(tail, '\0');
    if (tail < 22 || !read_at(fd, file_size - tail, window.data(), tail)) return not_found();
    std::size_t at = tail - 22;
    while (at > 0 && !is_signature(&window[at], 5, 6)) --at;
    if (at == 0) return not_found();
    const char* end = &window[at];
    const std::uint64_t end_offset = file_size - tail + at;
    const std::uint64_t size32 = little_endian(end + 12, 4);
    const std::uint64_t offset32 = little_endian(end + 16, 4);
    CentralDirectory directory;
    directory.records.push_back({end_offset, end_offset + 22, false, {}});
    bool found = false;
    if (little_endian(end + 4, 2) == 0 && little_endian(end + 4, 2) == little_endian(end + 6, 2) &&
        little_endian(end + 10, 2) == little_endian(end + 8, 2) && offset32 + size32 <= end_offset) {
        found = true;
        directory.start = end_offset - size32;
        directory.end = end_offset;
    }
    bool zip64 = false;
    if (at >= 20 && is_signature(end - 20, 6, 7)) {
        const char* locator = end - 20;
        const std::uint64_t record_offset = little_endian(locator + 8, 8);
        char record[56];
        if (little_endian(locator + 4, 4) == 0 && little_endian(locator + 16, 4) == 1 &&
            read_at(fd, record_offset, record, sizeof record)) {
            const std::uint64_t record_size = little_endian(record + 4, 8) + 12;
            if (record_size >= 56 && record_size <= 16384 && record_offset + record_size <= file_size &&
                little_endian(record + 16, 4) == 0 && little_endian(record + 20, 4) == 0 &&
                little_endian(record + 24, 8) == little_endian(record + 32, 8)) {
                found = zip64 = true;
                directory.start = little_endian(record + 48, 8);
                directory.end = record_offset;
                directory.zip64_size = little_endian(record + 40, 8);
                directory.records.push_back({end_offset - 20, end_offset, false, {}});
                directory.records.push_back({record_offset, record_offset + record_size, false, {}});
            }
        }
    }
    if (!found || directory.start >= file_size) return not_found();
    if (!zip64) {
        if (offset32 != directory.start) {
            return misplaced("末尾记录写明中央目录从" + at_byte(offset32) + "开始，而按它写明的长度，中央目录从" +
                             at_byte(directory.start) + "开始");
        }
        return directory;
    }
    if (offset32 != 0xFFFFFFFFu && offset32 != directory.start) {
        return misplaced("末尾记录写明中央目录从" + at_byte(offset32) + "开始，ZIP64 末尾记录写明从" +
                         at_byte(directory.start) + "开始");
    }
    if (size32 != 0xFFFFFFFFu) directory.end_record_size = size32;
    return directory;
}

// Reads the central directory and every entry's local header: where each
// entry begins and ends. Offsets and sizes come from the central directory
// (its ZIP64 extra field where the 32-bit fields are full), as the library's
// reader takes them; the local header gives the length of its own name and
// extra field, after which the data begins. The directory begins with a
// central header (or the end record of an empty ZIP) exactly where the end
// records place it, and runs up to the record that follows it, as long as they say.
Result<ZipLayout> read_zip_layout(int fd, std::uint64_t file_size) {
    auto found = find_central_directory(fd, file_size);
    if (!found) return std::move(found).take_error();
    const CentralDirectory& directory = *found;
    ZipLayout layout;
    layout.directory = directory.records;
    layout.directory_start = directory.start;
    const auto damaged = [](const std::string& what) { return fail("无法完整读取 ZIP 包：" + what); };
    std::uint64_t offset = directory.start;
    for (;;) {
        char header[46];
        if (!read_at(fd, offset, header, 4)) return damaged("中央目录不完整");
        if (is_signature(header, 5, 6) || is_signature(header, 6, 6)) break;
        if (!is_signature(header, 1, 2)) {
            if (offset == directory.start) return damaged("末尾记录所写的" + at_byte(offset) + "处没有中央目录");
            return damaged("中央目录中有无效的记录");
        }
        if (!read_at(fd, offset, header, sizeof header)) return damaged("中央目录不完整");
        const std::uint64_t name_size = little_endian(header + 28, 2);
        const std::uint64_t extra_size = little_endian(header + 30, 2);
        const std::uint64_t comment_size = little_endian(header + 32, 2);
        std::string name_and_extra(name_size + extra_size, '\0');
        if (!read_at(fd, offset + 46, name_and_extra.data(), name_and_extra.size())) {
            return damaged("中央目录不完整");
        }
        const std::string name = utf8_lossy(name_and_extra.substr(0, name_size));
        std::uint64_t compressed = little_endian(header + 20, 4);
        std::uint64_t uncompressed = little_endian(header + 24, 4);
        std::uint64_t local = little_endian(header + 42, 4);
        // The ZIP64 extra field: the 64-bit values of the fields that are full, in this order.
        const char* extra = name_and_extra.data() + name_size;
        for (std::uint64_t at = 0; extra_size >= 4 && at < extra_size - 4;) {
            const std::uint64_t id = little_endian(extra + at, 2);
            const std::uint64_t size = little_endian(extra + at + 2, 2);
            at += 4;
            if (at + size > extra_size) break;
            if (id == 0x0001) {
                std::uint64_t field = at;
                for (std::uint64_t* value : {&uncompressed, &compressed, &local}) {
                    if (*value != 0xFFFFFFFFu) continue;
                    if (field + 8 > at + size) break;
                    *value = little_endian(extra + field, 8);
                    field += 8;
                }
            }
            at += size;
        }
        char local_header[30];
        if (!read_at(fd, local, local_header, sizeof local_header) || !is_signature(local_header, 3, 4)) {
            return fail("条目 " + name + " 的本地文件头无效");
        }
        // Libarchive reads a folder entry named "." as "./", the destination's
        // own folder entry, which every reader skips: "." names the
        // destination, and only "./" is taken for its folder entry.
        std::string local_name(little_endian(local_header + 26, 2), '\0');
        if (!read_at(fd, local + 30, local_name.data(), local_name.size())) {
            return fail("条目 " + name + " 的本地文件头无效");
        }
        const std::string_view central_name(name_and_extra.data(), name_size);
        if (central_name == "." || local_name == ".") return fail(name + "：条目指向解压目录本身");
        if (central_name == "./" && local_name == "./") ++layout.destination_entries;
        Span entry{local, 0, true, name};
        // Local header, name, extra field, data; a data descriptor, when the
        // header announces one, takes at least 12 more bytes.
        const std::uint64_t descriptor = (little_endian(local_header + 6, 2) & 0x0008) != 0 ? 12 : 0;
        if (__builtin_add_overflow(local, 30 + little_endian(local_header + 26, 2) + little_endian(local_header + 28, 2),
                                   &entry.end) ||
            __builtin_add_overflow(entry.end, compressed, &entry.end) ||
            __builtin_add_overflow(entry.end, descriptor, &entry.end) || entry.end > file_size) {
            return fail("条目 " + name + " 的数据超出文件末尾");
        }
        layout.entries.push_back(std::move(entry));
        offset += 46 + name_size + extra_size + comment_size;
    }
    if (offset != directory.end) {
        return damaged("中央目录在" + at_byte(offset) + "结束，没有紧接着末尾记录（" + at_byte(directory.end) + "）");
    }
    const std::uint64_t size = offset - directory.start;
    for (const auto& [recorded, which] : {std::pair{directory.zip64_size, "ZIP64 末尾记录"},
                                          std::pair{directory.end_record_size, "末尾记录"}}) {
        if (recorded && *recorded != size) {
            return damaged(std::string(which) + "写明中央目录长 " + std::to_string(*recorded) + " 字节，它实际长 " +
                           std::to_string(size) + " 字节");
        }
    }
    layout.directory.push_back({layout.directory_start, offset, false, {}});
    return layout;
}

// No two entries share a byte, and none reaches into the central directory
// or lies behind its start: each byte of the package is read for one entry
// at most, so the work of the check and of the extractors stays within the
// size of the package. Gives the layout.
Result<ZipLayout> check_zip_layout(const std::filesystem::path& zip) {
    ReadError error;
    const Descriptor file{open_regular_file(zip, &error)};
    if (file.get() < 0) return fail("无法读取安装包：" + error.message);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return fail("无法读取安装包：" + os_error_text(errno));
    auto layout = read_zip_layout(file.get(), static_cast<std::uint64_t>(st.st_size));
    if (!layout) return std::move(layout).take_error();
    std::vector<Span> spans = layout->entries;
    spans.insert(spans.end(), layout->directory.begin(), layout->directory.end());
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
        return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    // Sorted by start, a span overlaps an earlier one exactly when it begins
    // before the furthest end so far.
    const Span* furthest = nullptr;
    for (const Span& span : spans) {
        if (furthest && span.start < furthest->end && (span.is_entry || furthest->is_entry)) {
            if (!span.is_entry || !furthest->is_entry) {
                return fail("条目 " + (span.is_entry ? span.entry : furthest->entry) + " 的数据与中央目录重叠");
            }
            return fail("条目 " + span.entry + " 的数据与条目 " + furthest->entry + " 重叠");
        }
        if (!furthest || span.end > furthest->end) furthest = &span;
    }
    for (const Span& entry : layout->entries) {
        if (entry.end > layout->directory_start) return fail("条目 " + entry.entry + " 的数据不在中央目录之前");
    }
    return std::move(*layout);
}

// The most of an over-long entry name that an error text shows.
constexpr std::size_t kShownNameBytes = 120;

// An entry name as an error text shows it: a name of thousands of bytes by its start.
std::string shortened(std::string name) {
    if (name.size() <= kShownNameBytes) return name;
    std::size_t cut = kShownNameBytes;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return name.substr(0, cut) + "…";
}

}  // namespace

Result<void> check_zip_entries(const std::filesystem::path& zip, const std::filesystem::path& destination) {
    if (auto start = check_zip_start(zip); !start) return start;
    const Utf8ZipNames utf8;
    if (auto detected = check_detected_format(zip); !detected) return detected;
    auto in = open_zip(zip);
    if (!in) return fail("无法完整读取 ZIP 包：找不到 ZIP 文件末尾的中央目录，文件可能不完整");
    // Where the entries lie, before any entry's data is read.
    const auto listed = check_zip_layout(zip);
    if (!listed) return fail(listed.error());
    auto unreadable = [&](const std::string& where) {
        const char* message = archive_error_string(in->get());
        return fail("无法完整读取 ZIP 包：" + where + (message ? message : "unknown error"));
    };
    const std::size_t limit = PATH_MAX - 1;  // the terminating NUL counts
    std::size_t destination_entries = 0;
    for (std::size_t headers = 0;; ++headers) {
        if (cancel::requested()) return fail(cancel::kCancelledText);
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(in->get(), &entry);
        if (r == ARCHIVE_EOF) {
            // The layout was read from the bytes where the library reads the
            // directory; the library dropped none of its entries either.
            if (headers != listed->entries.size()) {
                return fail("无法完整读取 ZIP 包：中央目录列出 " + std::to_string(listed->entries.size()) + " 个条目，读出 " +
                            std::to_string(headers) + " 个");
            }
            return {};
        }
        if (r != ARCHIVE_OK) return unreadable("");
        const std::string name = shown_zip_entry_name(entry);
        auto path = checked_zip_entry_path(archive_entry_pathname_utf8(entry), archive_entry_mode(entry));
        if (!path) return fail(name + "：" + path.error());
        if (archive_entry_hardlink(entry) != nullptr) return fail(name + "：硬链接");
        if (archive_entry_is_encrypted(entry)) return fail(name + "：已加密");
        // Read as the destination's own folder entry, but not named "./"
        // where the headers name it (a name from an extra field, say).
        if (path->empty() && ++destination_entries > listed->destination_entries) {
            return fail(name + "：条目指向解压目录本身");
        }
        // The destination's own folder entry ("./") is the destination.
        const std::size_t length = path->empty() ? 0 : destination.native().size() + 1 + path->size();
        if (length > limit) {
            return fail(shortened(name) + "：解压后的路径长 " + std::to_string(length) + " 字节，超过系统允许的 " +
                        std::to_string(limit) + " 字节");
        }
        // Every byte of the data, so that a damaged or cut-short entry (its
        // checksum included) is found here and not half way through an extraction.
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int d;
        while ((d = archive_read_data_block(in->get(), &block, &size, &offset)) == ARCHIVE_OK) {
        }
        if (d != ARCHIVE_EOF) return unreadable(name + "：");
    }
}

}  // namespace ambrel

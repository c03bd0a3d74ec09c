// The extractors of a ZIP package: the archive tool as a child process, and
// libarchive in-process, reading the ZIP as the entry scan does.
#include "installer/extract.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <memory>
#include <string>

#include "common/cancel.hpp"
#include "common/text.hpp"
#include "installer/installer.hpp"
#include "installer/zip_check.hpp"
#include "platform/package_handlers.hpp"

namespace ambrel {

namespace fs = std::filesystem;

Result<void> extract_zip_with_tool(const std::string& tool, const fs::path& zip, const fs::path& destination) {
    // UTF-8 names in any locale.
    platform::package::CaptureOptions capture;
    capture.env = {{"LC_ALL", "C.UTF-8"}};
    capture.max_bytes = kMaxZipToolOutput;
    // The tool takes no format option when it extracts: it detects the format
    // itself. First it reads the package without writing (every entry left
    // out, only the summary printed), and it extracts only a package that it
    // reads as an unfiltered ZIP, as the scan did.
    auto run = platform::package::run_captured(tool, {"-t", "-vvv", "--exclude", "*", "-f", zip.string()}, capture);
    std::string detail;
    if (run && run->success) {
        const std::string summary(trim(utf8_lossy(run->out)));
        if (!summary.starts_with("Archive Format: ZIP") || !summary.ends_with(",  Compression: none")) {
            detail = "它把安装包读作另一种格式（" + summary + "），未用它解压";
            run->success = false;
        } else {
            // Restores neither owners nor permission bits.
            run = platform::package::run_captured(
                tool, {"-x", "--no-same-owner", "--no-same-permissions", "-f", zip.string(), "-C", destination.string()},
                capture);
        }
    }
    if (run && run->success) return {};
    if (detail.empty()) detail = run ? process_output_text(run->out, run->err) : run.error();
    if (run && (run->out_cut || run->err_cut)) {
        detail += " ……（输出超过 " + std::to_string(kMaxZipToolOutput) + " 字节，其余部分已省略）";
    }
    return fail(detail);
}

Result<void> extract_zip_in_process(const std::filesystem::path& zip,
                                    const std::filesystem::path& destination) {
    // Entries are written below the resolved destination: the symlink check of
    // the disk writer then only meets links that the archive itself made.
    std::error_code ec;
    const auto root = std::filesystem::canonical(destination, ec);
    if (ec) return fail(os_error_text(ec.value()));

    const Utf8ZipNames utf8;
    auto opened = open_zip(zip);
    if (!opened) return std::move(opened).take_error();
    archive* in = opened->get();
    std::unique_ptr<archive, int (*)(archive*)> out(archive_write_disk_new(), archive_write_free);
    if (!out) return fail(os_error_text(ENOMEM));
    // Neither owners nor setuid/setgid bits from the archive: no OWNER or PERM flags.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS);

    std::string first_error;
    auto note = [&](const std::string& name, const char* message) {
        if (first_error.empty()) first_error = name + ": " + (message ? message : "unknown error");
    };
    // A failed write, with the system's reason (a full disk says so).
    auto note_write = [&](const std::string& name) {
        std::string message = archive_error_string(out.get()) ? archive_error_string(out.get()) : "write failed";
        const int err = archive_errno(out.get());
        if (err > 0) {
            const std::string reason = os_error_text(err);
            if (message.find(reason.substr(0, reason.find(" (os error"))) == std::string::npos) {
                message += ": " + reason;
            }
        }
        note(name, message.c_str());
    };

    for (;;) {
        // Between entries, and between the blocks of one, the program's end stops it.
        if (cancel::requested()) return fail(cancel::kCancelledText);
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(in, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) {
            note(zip.filename().string(), archive_error_string(in));
            break;
        }
        const std::string name = shown_zip_entry_name(entry);
        const auto relative = checked_zip_entry_path(archive_entry_pathname_utf8(entry), archive_entry_mode(entry));
        if (!relative) {
            note(name, relative.error().c_str());
            continue;
        }
        // The destination's own folder entry ("./"): its mode and time stay.
        if (relative->empty()) continue;
        if (archive_entry_hardlink(entry) != nullptr) {
            note(name, "硬链接");
            continue;
        }
        archive_entry_copy_pathname(entry, (root / *relative).c_str());
        int w = archive_write_header(out.get(), entry);
        if (w < ARCHIVE_OK) {
            note_write(name);
            if (w == ARCHIVE_FATAL) break;
            continue;
        }
        if (archive_entry_size(entry) > 0) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            int d;
            while ((d = archive_read_data_block(in, &block, &size, &offset)) == ARCHIVE_OK) {
                if (cancel::requested()) return fail(cancel::kCancelledText);
                if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_OK) {
                    note_write(name);
                    break;
                }
            }
            if (d < ARCHIVE_WARN) note(name, archive_error_string(in));
        }
        if (archive_write_finish_entry(out.get()) < ARCHIVE_OK) note_write(name);
    }
    if (archive_write_close(out.get()) < ARCHIVE_OK) note_write(root.string());
    if (!first_error.empty()) return fail(first_error);
    return {};
}

}  // namespace ambrel

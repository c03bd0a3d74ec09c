// What the Codex installer needs of the system to install a package:
//   * running an archive tool as a child process (argument list, no shell),
//     with its output captured;
//   * unpacking a ZIP archive in-process, the fallback when the tool fails;
//   * opening a package file with the desktop's default handler for its type.
// The Linux layer uses GLib's process start, libarchive and GIO.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace ambrel::platform::package {

// The archive tool that unpacks ZIP packages first, and the name of the
// in-process extractor that runs when the tool fails. Both names appear in
// error texts.
inline constexpr const char* kZipToolProgram = "bsdtar";
inline constexpr const char* kInProcessZipExtractorName = "libarchive";

struct ProcessOutput {
    bool success = false;  // exited with code 0
    std::string out;       // standard output, raw bytes
    std::string err;       // standard error, raw bytes
    bool out_cut = false;  // output beyond the capture limit was read and dropped
    bool err_cut = false;
};

struct CaptureOptions {
    // Variables set for the child (replacing inherited ones of the same name).
    std::vector<std::pair<std::string, std::string>> env;
    // At most this many bytes of each stream are kept; the rest is drained.
    std::size_t max_bytes = static_cast<std::size_t>(-1);
};

// Runs `program` (looked up in PATH) with `args`, standard input empty, and
// waits for it, reaping it; it inherits no descriptor beyond 0-2 and runs in a
// session of its own, without a controlling terminal. It is killed when the
// program ends (killed, or ended with _Exit), so nothing it does outlives the
// program. The failure text (the process could not be started) is the
// operating system's error text.
Result<ProcessOutput> run_captured(const std::string& program, const std::vector<std::string>& args,
                                   const CaptureOptions& options = {});

// The one rule for ZIP entries that both extractors apply. An entry is refused
// when its name is not UTF-8, is empty, is absolute, climbs with "..", or names
// the destination itself ("." and the like); when it is anything but a file, a
// folder or a symbolic link (device nodes, FIFOs, sockets); or when it carries
// the setuid or setgid bit. Gives the entry's path relative to the destination,
// lexically normalised, or the reason for the refusal (Chinese, short).
Result<std::string> checked_zip_entry_path(const char* utf8_name, unsigned int mode);

// The entry scan, run before either extractor sees the package; the extractors
// only ever get a package that passes it. The package must be a regular file
// that is a ZIP from its first byte (a local file header, or the end record of
// an empty ZIP); format detection over every format and filter the library
// knows (what the archive tool, linked to the same library, does with it) must
// make an unfiltered ZIP of it, so that no other reading of the same bytes
// exists; its entries must lie apart, each before the central directory (an
// entry being its local header, data and data descriptor, as the central
// directory places it), checked before any entry's data is read, so that no
// byte is read for two entries; and it must read whole through its central
// directory, the way both extractors read it: every entry by the rule above,
// none a hard link, none encrypted, every entry's data to its end with its
// checksum. Gives the reason for the first refusal (Chinese; an entry's name,
// then "：" and the reason, or a sentence naming the entries).
Result<void> check_zip_entries(const std::filesystem::path& zip);

// Refuses the first entry whose path below `destination` would be longer than
// the system allows a path to be (PATH_MAX, its terminating NUL included), so
// that every extracted entry can be reached by its full path. Reads the
// archive as the scan does; gives the entry's name (its start, when it is
// long), "：" and the reason (Chinese).
Result<void> check_zip_entry_path_lengths(const std::filesystem::path& zip,
                                          const std::filesystem::path& destination);

// Unpacks the ZIP archive `zip` into the existing folder `destination`,
// replacing files that are already there. It reads the archive as the scan
// does, through its central directory. Entry names are read as UTF-8 (any
// locale). Entries refused by the rule above or that would be written through a
// symbolic link are skipped; the other entries are still unpacked and the first
// refusal or error is returned.
Result<void> extract_zip_in_process(const std::filesystem::path& zip,
                                    const std::filesystem::path& destination);

// Asks the desktop to open `file` with the default handler for its type. The
// handler runs on its own; nothing waits for it. The failure text is the
// desktop's description of the failure.
Result<void> open_with_default_handler(const std::filesystem::path& file);

}  // namespace ambrel::platform::package

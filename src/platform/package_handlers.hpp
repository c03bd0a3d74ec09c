// What the Codex installer needs of the system to install a package:
//   * running an archive tool as a child process (argument list, no shell),
//     with its output captured;
//   * unpacking a ZIP archive in-process, the fallback when the tool fails;
//   * opening a package file with the desktop's default handler for its type.
// The Linux layer uses posix_spawn, libarchive and GIO.
#pragma once

#include <filesystem>
#include <string>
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
};

// Runs `program` (looked up in PATH) with `args`, standard input empty, and
// waits for it, reaping it. The failure text (the process could not be started)
// is the operating system's error text.
Result<ProcessOutput> run_captured(const std::string& program, const std::vector<std::string>& args);

// Unpacks the ZIP archive `zip` into the existing folder `destination`,
// replacing files that are already there. Entries that would land outside the
// folder (absolute names, "..", writes through symbolic links) are refused; the
// other entries are still unpacked and the first refusal or error is returned.
Result<void> extract_zip_in_process(const std::filesystem::path& zip,
                                    const std::filesystem::path& destination);

// Asks the desktop to open `file` with the default handler for its type. The
// handler runs on its own; nothing waits for it. The failure text is the
// desktop's description of the failure.
Result<void> open_with_default_handler(const std::filesystem::path& file);

}  // namespace ambrel::platform::package

// What the Codex installer needs of the system to install a package:
//   * running a program (the archive tool) as a child process (argument list,
//     no shell), with its output captured;
//   * opening a package file with the desktop's default handler for its type.
// The Linux layer uses GLib's process start and GIO.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace ambrel::platform::package {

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
// program, and at once when the program is asked to end (cancel::request),
// so that the program can clean up after it first. The failure text (the
// process could not be started) is the operating system's error text.
Result<ProcessOutput> run_captured(const std::string& program, const std::vector<std::string>& args,
                                   const CaptureOptions& options = {});

// Asks the desktop to open `file` with the default handler for its type. The
// handler runs on its own; nothing waits for it. The failure text is the
// desktop's description of the failure.
Result<void> open_with_default_handler(const std::filesystem::path& file);

}  // namespace ambrel::platform::package

// The two extractors of a ZIP package, both run only on a package that the
// entry scan (installer/zip_check.hpp) passed: the archive tool, started as a
// child process, and libarchive in-process, the fallback when the tool fails.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace ambrel {

// The archive tool that unpacks ZIP packages first, and the name of the
// in-process extractor that runs when the tool fails. Both names appear in
// error texts.
inline constexpr const char* kZipToolProgram = "bsdtar";
inline constexpr const char* kInProcessZipExtractorName = "libarchive";

// The most of the archive tool's output that is kept for an error text.
inline constexpr std::size_t kMaxZipToolOutput = 64 * 1024;

// Unpacks `zip` into the existing folder `destination` with the archive tool
// `tool` (looked up in PATH). The tool takes no format option when it
// extracts: it detects the format itself. So it first reads the package
// without writing (every entry left out, only the summary printed), and
// extracts only a package that it reads as an unfiltered ZIP, as the scan did;
// it restores neither owners nor permission bits, and reads names as UTF-8 in
// any locale. The failure text is the tool's own output (its standard error,
// else its standard output, the part past kMaxZipToolOutput left out and said
// so), the system's reason where it could not be started, or why its reading
// of the package was not used.
Result<void> extract_zip_with_tool(const std::string& tool, const std::filesystem::path& zip,
                                   const std::filesystem::path& destination);

// Unpacks the ZIP archive `zip` into the existing folder `destination`,
// replacing files that are already there. It reads the archive as the scan
// does (open_zip), through its central directory. Entry names are read as
// UTF-8 (any locale). Entries refused by the entry rule
// (checked_zip_entry_path) or that would be written through a symbolic link
// are skipped; the other entries are still unpacked and the first refusal or
// error is returned.
Result<void> extract_zip_in_process(const std::filesystem::path& zip, const std::filesystem::path& destination);

}  // namespace ambrel

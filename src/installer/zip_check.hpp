// The check of a ZIP package before either extractor sees it, the entry rule
// that both extractors apply, and the one way every reader here opens a ZIP
// with libarchive: through its central directory, found where libarchive's
// seekable ZIP reader finds it.
#pragma once

#include <locale.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/result.hpp"

struct archive;
struct archive_entry;

namespace ambrel {

// The one rule for ZIP entries that both extractors apply. One "./" in front of
// a name (a folder packed from inside, "bsdtar -a -cf pkg.zip -C dir .", as
// tar.exe on Windows does too) names the destination, and the folder entry
// "./" is the destination itself: every reader skips it. An entry is refused
// when its name is not UTF-8, is empty, is absolute, holds a part "..", "." or
// an empty one past that "./" (a folder's one trailing "/" aside), or names the
// destination in another way ("." or "./.", or "./" that is not a folder); when
// it is anything but a file, a folder or a symbolic link (device nodes, FIFOs,
// sockets); or when it carries the setuid or setgid bit. Gives the entry's path
// relative to the destination (no "./" in front, no "/" at the end; empty for
// the destination's own folder entry), or the reason for the refusal (Chinese,
// short).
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
// byte is read for two entries; the destination's own folder entry must be
// named "./" in both its headers (libarchive reads a folder entry "." as "./",
// and a name from an extra field may read so too: such an entry names the
// destination and is refused); and it must read whole through its central
// directory, the way both extractors read it: every entry by the rule above,
// none a hard link, none encrypted, every entry's data to its end with its
// checksum; and no entry's path below `destination` may be longer than the
// system allows a path to be (PATH_MAX, its terminating NUL included), so that
// every extracted entry can be reached by its full path. Gives the reason for
// the first refusal (Chinese; an entry's name, then "：" and the reason (a name
// too long by its start), or a sentence naming the entries).
Result<void> check_zip_entries(const std::filesystem::path& zip, const std::filesystem::path& destination);

// Entry names are UTF-8 whatever the process locale ("C" in the headless
// runner): libarchive converts names to the calling thread's character set, so
// the thread works in C.UTF-8 while an object of this class lives.
class Utf8ZipNames {
public:
    Utf8ZipNames();
    ~Utf8ZipNames();
    Utf8ZipNames(const Utf8ZipNames&) = delete;
    Utf8ZipNames& operator=(const Utf8ZipNames&) = delete;

private:
    locale_t utf8_;
    locale_t previous_ = LC_GLOBAL_LOCALE;
};

using ZipReader = std::unique_ptr<archive, int (*)(archive*)>;

// The one way the scan, the path-length check and the in-process extractor
// read a ZIP: libarchive's seekable ZIP reader, the reader that format
// detection picks for a ZIP file (see check_zip_entries). Read it with a
// Utf8ZipNames alive. The failure text is libarchive's.
Result<ZipReader> open_zip(const std::filesystem::path& zip);

// How an entry is named in error texts: its UTF-8 name, else the raw one.
std::string shown_zip_entry_name(archive_entry* entry);

}  // namespace ambrel

// Codex's own configuration in the Codex home folder: "config.toml" rewritten with
// the chosen provider, "auth.json" with the API key merged in, each backed up
// first. Both files hold the key, so they and their backups are owner-only.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/records.hpp"
#include "common/result.hpp"
#include "common/tree.hpp"

namespace ambrel {

// OpenAI's public API base URL; a provider at exactly this URL (trailing "/"
// aside) is configured as the built-in "openai" provider.
inline constexpr std::string_view kOpenAiApiBaseUrl = "https://api.openai.com/v1";

// CODEX_HOME when set and not empty, as Codex takes it: it must name an existing
// folder ("CODEX_HOME 指向的文件夹不存在: …", "CODEX_HOME 指向的不是文件夹: …").
// Otherwise HOME joined with ".codex", or, when HOME is unset or empty, the
// passwd entry's home folder, as Codex finds it on Linux (USERPROFILE plays no
// part): "HOME 不是绝对路径: …" for a relative HOME, "无法找到用户主目录" when
// the passwd entry names no absolute folder either. Codex reads a path that is
// not valid UTF-8 with each bad byte replaced, so it would never find what is
// written at the bytes' own path: such a CODEX_HOME or HOME is refused
// ("CODEX_HOME 不是有效的 UTF-8: …", "HOME 不是有效的 UTF-8: …").
Result<std::filesystem::path> codex_home_dir();

// Saves from programs that find different data folders (and so different
// lock_provider_saves locks) may still write one Codex home: each also holds an
// advisory lock on ".save.lock" in the Codex home, taken after the data
// folder's lock (`data_lock`), always in that order. The folder is created
// first when it is missing (owner-only). Within `wait` another save holding it
// must end, else the same text as lock_provider_saves gives. When both names
// lead to one file, the lock already held serves. Gives the descriptor that
// holds the lock (none when the data folder's lock serves).
Result<Descriptor> lock_codex_home(const std::filesystem::path& home, const Descriptor& data_lock,
                                   std::chrono::milliseconds wait);

// config.toml and auth.json are read back by the next save only up to this size,
// so no save writes a larger one.
inline constexpr std::size_t kMaxCodexFileSize = 4 * 1024 * 1024;

// Whether `provider` fits into Codex's files at all: refused, with the same text
// as write_codex_config gives, when config.toml or auth.json would pass
// kMaxCodexFileSize even without anything the old files keep.
Result<void> check_fits_codex_files(const CodexProviderConfig& provider);

// Creates the folder, reads both files and makes the new texts, then backs up
// both files, takes a key that the save replaces out of auth.json, rewrites
// config.toml, then auth.json with the new key: a save cut short anywhere leaves
// no key where config.toml names another provider's server. When a write fails,
// what was written is put back, config.toml before auth.json. Each file is read
// only as a regular file of at most 4 MiB, and a save that would write a larger
// one fails before anything is written ("新的 config.toml 大于 4 MiB，…"). The
// caller holds both save locks (lock_provider_saves, lock_codex_home).
Result<void> write_codex_config(const std::filesystem::path& home, const CodexProviderConfig& provider);

// A TOML basic string: quotes, backslash and control characters escaped.
std::string toml_string_literal(std::string_view text);

// The lines of an old config.toml that the new file keeps: everything except the
// two provider tables this program owns (with their sub-tables, in any spelling
// of their names, TOML 1.1 escapes included) and its three top-level keys (in
// any table, a dotted key's last part included), and at the top level whatever
// would clash with them: tables and dotted keys under the three keys' names and
// an array of tables `model_providers`. Lines inside a multi-line string
// or array go with the line that opened it, also when that line's key cannot be
// read (such a line is kept). Kept lines are unchanged and joined with single
// line feeds.
std::string retained_config_text(std::string_view old_text);

// The whole new config.toml for `provider` given the old file's text.
std::string build_config_toml(std::string_view old_text, const CodexProviderConfig& provider);

// The new auth.json text: the old object (a non-object is replaced by {}) with
// OPENAI_API_KEY set and an "auth_mode" member, when there is one, set to
// "apikey"; keys sorted, two-space indentation.
Result<std::string> build_auth_json(const std::filesystem::path& auth_path, std::string_view api_key);

// Copies an existing file to "<path>.bak", or "<path>.bak.N" with the first free
// N from 1: copied whole into a temporary file first, then linked to the name,
// which is never overwritten. A missing file is no failure; anything but a
// regular file (a FIFO, a device) is refused unopened.
Result<void> backup_file(const std::filesystem::path& path);

}  // namespace ambrel

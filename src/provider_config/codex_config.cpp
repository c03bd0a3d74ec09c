#include "provider_config/codex_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "common/cancel.hpp"
#include "common/files.hpp"
#include "common/json_record.hpp"
#include "common/text.hpp"
#include "platform/known_folders.hpp"
#include "provider_config/provider_store.hpp"

namespace ambrel {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kSecretFileMode = 0600;
constexpr mode_t kCodexHomeMode = 0700;
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr const char* kNotUtf8 = "the file is not valid UTF-8";
// config.toml and auth.json are small; a larger file is refused, not read.
constexpr std::size_t kMaxFileSize = kMaxCodexFileSize;

// ---- the line filter -----------------------------------------------------------
//
// Not a TOML parser: a small line-state machine. It knows enough of TOML's lexical
// rules to tell where a line begins (at the start of a statement, or inside a value
// that an earlier line left open) and to read the key of a header or key/value
// line, so every spelling of what this program owns is recognised and no line of a
// string or array body is ever taken for a header or a key.

// Lines split at line feeds; a carriage return right before the line feed belongs
// to the terminator, a lone one stays. A last piece without line feed counts only
// when it is not empty.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::size_t end = lf;
        if (end > start && text[end - 1] == '\r') --end;
        lines.push_back(text.substr(start, end - start));
        start = lf + 1;
    }
    return lines;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

void skip_blanks(std::string_view s, std::size_t& i) {
    while (i < s.size() && is_blank(s[i])) ++i;
}

bool is_bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}


// A one-line basic string starting at s[i] == '"': its text with the escapes of
// TOML 1.1 resolved; `i` ends after the closing quote. Nothing when it is not
// closed on this line or holds an escape TOML does not have.
std::optional<std::string> read_basic_string(std::string_view s, std::size_t& i) {
    std::string out;
    for (++i; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"') {
            ++i;
            return out;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i >= s.size()) return std::nullopt;
        switch (s[i]) {
            case 'b': out += '\b'; break;
            case 't': out += '\t'; break;
            case 'n': out += '\n'; break;
            case 'f': out += '\f'; break;
            case 'r': out += '\r'; break;
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case 'e': out += '\x1B'; break;  // TOML 1.1, as Codex reads it
            case 'x':                          // TOML 1.1: U+0000 to U+00FF
            case 'u':
            case 'U': {
                const std::size_t digits = s[i] == 'x' ? 2 : s[i] == 'u' ? 4 : 8;
                if (i + digits >= s.size()) return std::nullopt;
                unsigned long cp = 0;
                for (std::size_t k = 1; k <= digits; ++k) {
                    const char h = s[i + k];
                    const int v = (h >= '0' && h <= '9') ? h - '0'
                                  : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                                  : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                                           : -1;
                    if (v < 0) return std::nullopt;
                    cp = cp * 16 + static_cast<unsigned long>(v);
                }
                if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
                append_utf8(out, cp);
                i += digits;
                break;
            }
            default: return std::nullopt;
        }
    }
    return std::nullopt;
}

// A TOML key at s[i]: bare or quoted parts joined by dots, blanks allowed around
// the dots. Gives the parts without their quotes; `i` ends after the key.
std::optional<std::vector<std::string>> read_key(std::string_view s, std::size_t& i) {
    std::vector<std::string> parts;
    for (;;) {
        skip_blanks(s, i);
        if (i >= s.size()) return std::nullopt;
        if (s[i] == '"') {
            auto part = read_basic_string(s, i);
            if (!part) return std::nullopt;
            parts.push_back(std::move(*part));
        } else if (s[i] == '\'') {
            const std::size_t close = s.find('\'', i + 1);
            if (close == std::string_view::npos) return std::nullopt;
            parts.emplace_back(s.substr(i + 1, close - i - 1));
            i = close + 1;
        } else {
            const std::size_t start = i;
            while (i < s.size() && is_bare_key_char(s[i])) ++i;
            if (i == start) return std::nullopt;
            parts.emplace_back(s.substr(start, i - start));
        }
        skip_blanks(s, i);
        if (i >= s.size() || s[i] != '.') return parts;
        ++i;
    }
}

// What a line that starts a statement is.
struct Statement {
    enum Kind { Other, Header, KeyValue, Unreadable } kind = Other;
    std::vector<std::string> key;  // the header's table path or the key/value line's key
    bool array_of_tables = false;
    bool known = true;             // Header: false when its name could not be read
    std::size_t value_start = 0;   // KeyValue: where the value begins in the line (Unreadable: 0)
};

// `t` is the line with white space removed at both ends.
Statement read_statement(std::string_view t) {
    Statement st;
    if (t.empty() || t.front() == '#') return st;
    if (t.front() == '[') {
        std::size_t i = 1;
        const bool array = t.size() > 1 && t[1] == '[';
        if (array) ++i;
        auto key = read_key(t, i);
        const std::string_view close = array ? "]]" : "]";
        if (key && t.substr(i).starts_with(close)) {
            i += close.size();
            skip_blanks(t, i);
            if (i == t.size() || t[i] == '#') {
                st.kind = Statement::Header;
                st.key = std::move(*key);
                st.array_of_tables = array;
                return st;
            }
        }
        // Something in brackets that is no header this filter can read; it still
        // ends the table before it.
        if (t.back() == ']') {
            st.kind = Statement::Header;
            st.known = false;
        }
        return st;
    }
    std::size_t i = 0;
    auto key = read_key(t, i);
    if (key && i < t.size() && t[i] == '=') {
        st.kind = Statement::KeyValue;
        st.key = std::move(*key);
        st.value_start = i + 1;
    } else {
        // A key this filter cannot read: the value is followed from the line's
        // start (a key holds no bracket and its quotes are closed on its line),
        // so a string or array it opens is never taken for lines of their own.
        st.kind = Statement::Unreadable;
    }
    return st;
}

// Whether the value being read continues on the next line: inside a multi-line
// string, or inside brackets or braces not yet closed.
struct OpenValue {
    enum class String { None, MultiBasic, MultiLiteral } string = String::None;
    std::size_t depth = 0;
    bool open() const { return string != String::None || depth > 0; }
};

// Follows a value through `s` (the rest of a key/value line, or a whole line
// that continues a value), from the state that the lines before it left.
void follow_value(std::string_view s, OpenValue& v) {
    using S = OpenValue::String;
    const auto run = [&](std::size_t i, char q) {
        std::size_t n = 0;
        while (i + n < s.size() && s[i + n] == q) ++n;
        return n;
    };
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (v.string == S::MultiBasic || v.string == S::MultiLiteral) {
            const char quote = v.string == S::MultiBasic ? '"' : '\'';
            if (c == '\\' && v.string == S::MultiBasic) {
                i += 2;  // an escaped character, or a line-ending backslash
            } else if (c == quote) {
                // Up to two quotes may stand right before the closing three.
                const std::size_t n = run(i, quote);
                if (n >= 3) v.string = S::None;
                i += n;
            } else {
                ++i;
            }
            continue;
        }
        switch (c) {
            case '#': return;  // a comment runs to the end of the line
            case '"':
            case '\'':
                if (run(i, c) >= 3) {
                    v.string = c == '"' ? S::MultiBasic : S::MultiLiteral;
                    i += 3;
                    continue;
                }
                // A one-line string ends on this line.
                for (++i; i < s.size() && s[i] != c; ++i) {
                    if (c == '"' && s[i] == '\\') ++i;
                }
                ++i;
                continue;
            case '[':
            case '{': ++v.depth; break;
            case ']':
            case '}':
                if (v.depth > 0) --v.depth;
                break;
            default: break;
        }
        ++i;
    }
}

bool is_owned_provider(std::string_view name) { return name == "custom" || name == "openai"; }

bool is_owned_key_name(std::string_view name) {
    return name == "model" || name == "model_provider" || name == "cli_auth_credentials_store";
}

// Where the following key/value lines go.
enum class Table { Root, ModelProviders, Other };

Table table_of(const Statement& header) {
    if (!header.known || header.array_of_tables) return Table::Other;
    if (header.key.size() == 1 && header.key[0] == "model_providers") return Table::ModelProviders;
    return Table::Other;
}

// A header of one of the two provider tables, of a sub-table or array of tables
// below them: all of it goes with the provider. The new file also sets the three
// top-level keys and adds a table to `model_providers`, so a table or array of
// tables that uses one of those keys as its name (or as the first part of it),
// and an array of tables named `model_providers`, would stand beside them as a
// duplicate: they go whole too, and once such an array has begun, every later
// table below `model_providers` belongs to one of its elements and goes with it.
bool is_owned_header(const Statement& header, bool providers_are_array) {
    if (!header.known) return false;
    if (is_owned_key_name(header.key[0])) return true;
    if (header.key[0] != "model_providers") return false;
    if (header.key.size() == 1) return header.array_of_tables;
    return providers_are_array || is_owned_provider(header.key[1]);
}

// A key/value line that sets one of the three top-level keys in whatever table
// (the last part of a dotted key names the key, so `profiles.work.model` goes as
// `model` under `[profiles.work]` does), or that defines a part of the two
// provider tables with a dotted key or an inline table. A whole top-level
// `model_providers = { ... }` goes too: an inline table can never take the
// provider table that the new file adds. So does a top-level dotted key that
// makes one of the three keys a table (`model.x = 1`); in other tables such a
// key clashes with nothing the new file sets and stays.
bool is_owned_key(const std::vector<std::string>& key, Table table) {
    if (is_owned_key_name(key.back())) return true;
    if (table == Table::Root && is_owned_key_name(key[0])) return true;
    if (table == Table::Root && key[0] == "model_providers") {
        return key.size() == 1 || is_owned_provider(key[1]);
    }
    return table == Table::ModelProviders && is_owned_provider(key[0]);
}

// ---- backups ---------------------------------------------------------------------

// Gives the backup's content its final name `to` only if nothing stands there:
// link() never replaces. A file system without hard links gets the same through
// a rename that refuses to replace.
int claim_name(const fs::path& from, const fs::path& to) {
    if (::link(from.c_str(), to.c_str()) == 0) return 0;
    const int err = errno;
    if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS) return err;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    return errno == EINVAL ? err : errno;
}

// Copies `path` whole into an owner-only temporary file beside it and then gives
// that file the first free backup name, so a backup name only ever holds a whole
// copy. A copy that fails half-way is removed.
Result<void> copy_to_backup(const fs::path& path) {
    ReadError open_error{};
    const int in = open_regular_file(path, &open_error);
    if (in < 0) return fail(open_error.message);
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    const std::string base = path.string() + ".bak";
    auto temporary = create_temporary_file(dir, path.filename().string() + ".bak", kSecretFileMode);
    if (!temporary) {
        ::close(in);
        return std::move(temporary).take_error();
    }
    const int out = temporary->fd;
    int err = 0;
    std::string write_failure;  // write_all's text, which need not be an errno's
    if (::fchmod(out, kSecretFileMode) != 0) err = errno;
    std::vector<char> buf(64 * 1024);
    while (err == 0 && write_failure.empty()) {
        const ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (n == 0) break;
        if (auto written = write_all(out, buf.data(), static_cast<std::size_t>(n)); !written) {
            write_failure = written.error();
        }
    }
    ::close(in);
    if (!write_failure.empty()) {
        ::unlink(temporary->path.c_str());
        ::close(out);
        return fail(std::move(write_failure));
    }
    if (err == 0 && ::fsync(out) != 0) err = errno;
    // A name is free only when nothing at all stands there: a dangling link at
    // "<file>.bak" must not be written through, nor make every later save fail.
    fs::path candidate = base;
    const bool copied = err == 0;  // from here on a failure is the backup name's
    for (unsigned long n = 1; err == 0; ++n) {
        if (!path_exists(candidate, Links::NoFollow)) {
            err = claim_name(temporary->path, candidate);
            if (err == 0) break;
            if (err != EEXIST) break;
            err = 0;
        }
        candidate = base + "." + std::to_string(n);
    }
    // Unlinked before the close drops the lock, so no sweep ever sees it unlocked.
    ::unlink(temporary->path.c_str());
    ::close(out);
    if (err != 0) return fail(copied ? path_error_text(candidate, err) : os_error_text(err));
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

// Puts a file that was just replaced back as it was: `old` with the mode it had,
// written as every file here is, or, when there was none, removes what stands at
// the path (at a link's target, where the write put it).
Result<void> restore_file(const fs::path& path, const std::optional<std::string>& old,
                          const std::optional<struct stat>& old_status) {
    if (!old) {
        const fs::path target = resolve_symlinks(path);
        if (::unlink(target.c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));
        return {};
    }
    AtomicWriteOptions as_before;
    if (old_status) as_before.force_mode = old_status->st_mode & 07777;
    return write_file_atomic(path, *old, as_before);
}

// auth.json as it stands: its bytes (none when there is no file) and the object
// that a save carries over (empty when there is none or it is no object).
struct OldAuth {
    std::optional<std::string> text;
    nlohmann::json object = nlohmann::json::object();
};

Result<OldAuth> read_auth_json(const fs::path& auth_path) {
    ReadError read_error{};
    OldAuth old;
    old.text = read_regular_file(auth_path, kMaxFileSize, &read_error);
    if (!old.text) {
        if (read_error.errno_value != ENOENT) return fail("读取 auth.json 失败: " + read_error.message);
        return old;
    }
    if (!is_valid_utf8(*old.text)) return fail(std::string("读取 auth.json 失败: ") + kNotUtf8);
    auto parsed = jr::read_text(jr::any_type(), *old.text);
    if (!parsed) return fail("读取 auth.json 失败: " + parsed.error());
    // A document that is not an object has nothing to keep.
    if (parsed->is_object()) old.object = nlohmann::json(parsed.value());
    return old;
}

nlohmann::json with_key(nlohmann::json auth, std::string_view api_key) {
    auth["OPENAI_API_KEY"] = std::string(api_key);
    // Codex uses the login that "auth_mode" names ahead of the key (a ChatGPT
    // login, say); the key just saved is to be the one in use. Without the member
    // Codex already takes the key, so none is added.
    if (auth.contains("auth_mode")) auth["auth_mode"] = "apikey";
    return auth;
}

Result<std::string> auth_json_text(const nlohmann::json& auth) {
    try {
        return auth.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return fail(std::string("写入 auth.json 失败: ") + e.what());
    }
}

// The API key that auth.json holds, when it holds one that the save replaces
// by another. Until config.toml names the new provider, Codex would send that
// key to the old provider's server or, once config.toml names OpenAI's own
// API, to OpenAI: so it leaves auth.json before config.toml is replaced.
bool holds_another_key(const nlohmann::json& auth, std::string_view api_key) {
    const auto key = auth.find("OPENAI_API_KEY");
    if (key == auth.end() || key->is_null()) return false;
    return !key->is_string() || key->get<std::string>() != api_key;
}

// A new text that the next save could not read back is never written.
Result<void> check_size(std::string_view file_name, const std::string& text) {
    if (text.size() <= kMaxFileSize) return {};
    return fail("新的 " + std::string(file_name) + " 大于 4 MiB，之后的保存无法读取它");
}

std::string backup_display_name(const fs::path& path) {
    const std::string name = path.filename().string();
    if (name.empty() || !is_valid_utf8(name)) return "配置文件";
    return name;
}

}  // namespace

Result<std::filesystem::path> codex_home_dir() {
    // Codex takes CODEX_HOME, when it is set and not empty, as it stands (relative
    // to the working folder, links followed), and refuses to start when it names
    // no existing folder; it never creates it. The save does the same, so it
    // writes where Codex reads or fails for the same reason.
    if (const char* chosen = std::getenv("CODEX_HOME"); chosen && *chosen) {
        const fs::path dir(chosen);
        const std::string shown = utf8_lossy(chosen);
        if (!is_valid_utf8(chosen)) return fail("CODEX_HOME 不是有效的 UTF-8: " + shown);
        struct stat st;
        if (::stat(dir.c_str(), &st) != 0) {
            const int err = errno;
            if (err == ENOENT || err == ENOTDIR) return fail("CODEX_HOME 指向的文件夹不存在: " + shown);
            return fail("无法访问 CODEX_HOME 指向的文件夹 " + shown + ": " + os_error_text(err));
        }
        if (!S_ISDIR(st.st_mode)) return fail("CODEX_HOME 指向的不是文件夹: " + shown);
        return dir;
    }
    // Otherwise Codex takes HOME, or, when HOME is unset or empty, the home
    // folder of the user's passwd entry; USERPROFILE plays no part on Linux. A
    // relative HOME would be taken relative to whatever folder Codex is started
    // in, so the save refuses it rather than write into its own working folder.
    if (const char* home = std::getenv("HOME"); home && *home) {
        if (home[0] != '/') return fail("HOME 不是绝对路径: " + utf8_lossy(home));
        if (!is_valid_utf8(home)) return fail("HOME 不是有效的 UTF-8: " + utf8_lossy(home));
        return fs::path(home) / ".codex";
    }
    auto passwd_home = platform::passwd_home_dir();
    if (!passwd_home) return fail("无法找到用户主目录");
    return *passwd_home / ".codex";
}

Result<Descriptor> lock_codex_home(const std::filesystem::path& home, const Descriptor& data_lock,
                                   std::chrono::milliseconds wait) {
    if (auto made = create_dir_all(home, kCodexHomeMode); !made) {
        return fail("创建 Codex 配置目录失败: " + made.error());
    }
    const fs::path lock_path = home / ".save.lock";
    Descriptor lock(open_lock_file(lock_path));
    if (lock.get() < 0) return fail("锁定 Provider 配置失败: " + lock_file_error_text(lock_path, errno));
    // The Codex home may be the data folder itself: a second lock on the same
    // file would wait for the first.
    struct stat held {}, mine {};
    if (::fstat(data_lock.get(), &held) == 0 && ::fstat(lock.get(), &mine) == 0 && held.st_dev == mine.st_dev &&
        held.st_ino == mine.st_ino) {
        return Descriptor();
    }
    if (const int error = lock_within(lock.get(), wait)) {
        if (error == EWOULDBLOCK) return fail(std::string(kSaveInProgress));
        if (error == ECANCELED) return fail(cancel::kCancelledText);
        return fail("锁定 Provider 配置失败: " + path_error_text(lock_path, error));
    }
    return lock;
}

Result<void> check_fits_codex_files(const CodexProviderConfig& provider) {
    if (auto fits = check_size("config.toml", build_config_toml("", provider)); !fits) return fits;
    auto auth = auth_json_text(with_key(nlohmann::json::object(), provider.api_key));
    if (!auth) return std::move(auth).take_error();
    return check_size("auth.json", *auth);
}

std::string toml_string_literal(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "\\u00%02x", c);
                    out += hex;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

std::string retained_config_text(std::string_view old_text) {
    // A byte-order mark would hide the first line's header or key from the filter,
    // and the rewritten file starts with our own settings, so it is dropped.
    if (old_text.starts_with(kUtf8Bom)) old_text.remove_prefix(kUtf8Bom.size());
    std::string retained;
    bool first = true;
    bool skipping = false;             // inside a dropped table
    Table table = Table::Root;         // the table that key/value lines go to
    bool providers_are_array = false;  // a [[model_providers]] was seen
    OpenValue value;                   // a value that continues on the next line
    bool value_dropped = false;        // that value's first line was dropped
    for (const std::string_view line : split_lines(old_text)) {
        bool drop = false;
        if (value.open()) {
            // The body of a string or array: never a header or key of its own.
            follow_value(line, value);
            drop = value_dropped;
        } else {
            const std::string_view t = trim(line);
            const Statement st = read_statement(t);
            if (st.kind == Statement::Header) {
                if (st.known && st.array_of_tables && st.key.size() == 1 && st.key[0] == "model_providers") {
                    providers_are_array = true;
                }
                skipping = is_owned_header(st, providers_are_array);
                table = table_of(st);
                drop = skipping;
            } else {
                drop = skipping || (st.kind == Statement::KeyValue && is_owned_key(st.key, table));
                if (st.kind == Statement::KeyValue || st.kind == Statement::Unreadable) {
                    follow_value(t.substr(st.value_start), value);
                    value_dropped = drop;
                }
            }
        }
        if (drop) continue;
        if (!first) retained += '\n';
        retained.append(line);
        first = false;
    }
    return retained;
}

std::string build_config_toml(std::string_view old_text, const CodexProviderConfig& provider) {
    const std::string model =
        provider.default_model && !provider.default_model->empty() ? *provider.default_model : "gpt-5";
    std::string_view url = provider.base_url;
    while (url.ends_with('/')) url.remove_suffix(1);
    const bool openai = url == kOpenAiApiBaseUrl;

    std::string text;
    text += "model = " + toml_string_literal(model) + "\n";
    text += "model_provider = " + toml_string_literal(openai ? "openai" : "custom") + "\n";
    text += "cli_auth_credentials_store = " + toml_string_literal("file") + "\n";
    const std::string retained = retained_config_text(old_text);
    const std::string_view kept = trim(retained);
    if (!kept.empty()) {
        text += "\n";
        text.append(kept);
        text += "\n";
    }
    // Codex's built-in "openai" provider is already OpenAI's API with the key from
    // auth.json, and Codex refuses to start when a file redefines a built-in
    // provider, so that provider gets no table of its own.
    if (openai) return text;

    // Codex speaks only the Responses API: it refuses to start at all on
    // wire_api = "chat", whatever protocol the provider record names.
    text += "\n[model_providers.custom]\n";
    text += "name = " + toml_string_literal(provider.name) + "\n";
    text += "base_url = " + toml_string_literal(provider.base_url) + "\n";
    text += "wire_api = \"responses\"\n";
    text += "requires_openai_auth = false\n";
    text += "experimental_bearer_token = " + toml_string_literal(provider.api_key) + "\n";
    return text;
}

Result<std::string> build_auth_json(const std::filesystem::path& auth_path, std::string_view api_key) {
    auto old = read_auth_json(auth_path);
    if (!old) return std::move(old).take_error();
    return auth_json_text(with_key(old->object, api_key));
}

Result<void> backup_file(const std::filesystem::path& path) {
    if (!path_exists(path)) return {};
    if (auto copied = copy_to_backup(path); !copied) {
        return fail("备份 " + backup_display_name(path) + " 失败: " + copied.error());
    }
    return {};
}

Result<void> write_codex_config(const std::filesystem::path& home, const CodexProviderConfig& provider) {
    if (auto made = create_dir_all(home, kCodexHomeMode); !made) {
        return fail("创建 Codex 配置目录失败: " + made.error());
    }
    const fs::path config_path = home / "config.toml";
    const fs::path auth_path = home / "auth.json";
    // A save that was cut short may have left temporary copies of both files, with
    // the key in them, beside the files (or beside a linked file's target).
    for (const fs::path& file : {config_path, auth_path}) {
        remove_stale_temporaries(home, file.filename().string() + ".bak");
        const fs::path target = resolve_symlinks(file);
        remove_stale_temporaries(target.parent_path(), target.filename().string());
    }

    // Both files are read and all new texts made before anything is written or
    // backed up: a file that cannot be taken over stops the save with Codex's
    // files as they were.
    ReadError read_error{};
    const std::optional<std::string> old_config = read_regular_file(config_path, kMaxFileSize, &read_error);
    if (!old_config) {
        if (read_error.errno_value != ENOENT) return fail("读取 config.toml 失败: " + read_error.message);
    } else if (!is_valid_utf8(*old_config)) {
        return fail(std::string("读取 config.toml 失败: ") + kNotUtf8);
    }
    const std::optional<struct stat> old_config_status = old_config ? path_status(config_path) : std::nullopt;
    auto old_auth = read_auth_json(auth_path);
    if (!old_auth) return std::move(old_auth).take_error();
    const std::optional<struct stat> old_auth_status = old_auth->text ? path_status(auth_path) : std::nullopt;
    auto auth_text = auth_json_text(with_key(old_auth->object, provider.api_key));
    if (!auth_text) return std::move(auth_text).take_error();
    std::optional<std::string> keyless_text;
    if (holds_another_key(old_auth->object, provider.api_key)) {
        nlohmann::json keyless = old_auth->object;
        keyless.erase("OPENAI_API_KEY");
        auto text = auth_json_text(keyless);
        if (!text) return std::move(text).take_error();
        keyless_text = std::move(*text);
    }
    const std::string config_text = build_config_toml(old_config.value_or(""), provider);
    if (auto fits = check_size("config.toml", config_text); !fits) return fits;
    if (auto fits = check_size("auth.json", *auth_text); !fits) return fits;
    // The key-less step keeps every other member as it stands, written one
    // element a line: it may be larger than the old file and the new one.
    if (keyless_text) {
        if (auto fits = check_size("auth.json", *keyless_text); !fits) return fits;
    }

    if (auto saved = backup_file(config_path); !saved) return saved;
    if (auto saved = backup_file(auth_path); !saved) return saved;

    // Three steps, so that a save cut short at any point leaves Codex either the
    // old pair, the new pair, or config.toml (old or new) with an auth.json that
    // holds no key: never one provider's key where config.toml names another's
    // server. First the old key goes from auth.json, then config.toml is
    // replaced, then auth.json gets the new key.
    AtomicWriteOptions secret_file;
    secret_file.new_file_mode = kSecretFileMode;
    secret_file.force_mode = kSecretFileMode;
    const auto put_auth_back = [&](std::string error) {
        if (!keyless_text) return error;
        if (auto restored = restore_file(auth_path, old_auth->text, old_auth_status); !restored) {
            return error + "；auth.json 也未能恢复（旧文件在它的备份里）: " + restored.error();
        }
        return error;
    };
    if (keyless_text) {
        if (auto written = write_file_atomic(auth_path, *keyless_text, secret_file); !written) {
            return fail("写入 auth.json 失败: " + written.error());
        }
    }
    if (auto written = write_file_atomic(config_path, config_text, secret_file); !written) {
        return fail(put_auth_back("写入 config.toml 失败: " + written.error()));
    }
    if (auto written = write_file_atomic(auth_path, *auth_text, secret_file); !written) {
        // config.toml would name a provider whose key Codex does not have: it gets
        // its old content and mode back, or goes again when there was none, and
        // then auth.json gets its old key back. Never the other way round: the
        // old key beside the new config.toml is what the order above avoids, so
        // when config.toml cannot be put back, auth.json stays without a key.
        const std::string error = "写入 auth.json 失败: " + written.error();
        if (auto restored = restore_file(config_path, old_config, old_config_status); !restored) {
            return fail(error + (old_config ? "；config.toml 也未能恢复（旧文件在它的备份里）: "
                                            : "；新写入的 config.toml 也未能删除: ") +
                        restored.error());
        }
        return fail(put_auth_back(error));
    }
    return {};
}

}  // namespace ambrel

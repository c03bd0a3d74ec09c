#include "provider_config/codex_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/files.hpp"
#include "common/json_record.hpp"
#include "common/text.hpp"
#include "provider_config/dirs.hpp"

namespace ambrel {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kSecretFileMode = 0600;
constexpr mode_t kCodexHomeMode = 0700;
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr const char* kNotUtf8 = "the file is not valid UTF-8";

// ---- the line filter -----------------------------------------------------------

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

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The line without a trailing comment; a '#' inside a quoted key part is no comment.
std::string_view without_comment(std::string_view t) {
    char quote = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (quote != 0) {
            if (quote == '"' && c == '\\') {
                ++i;
            } else if (c == quote) {
                quote = 0;
            }
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '#') {
            return trim(t.substr(0, i));
        }
    }
    return t;
}

// "[model_providers.custom]" or "[model_providers.openai]", blanks allowed around
// the key parts. Array-of-tables headers and sub-tables are not these tables.
bool is_owned_provider_header(std::string_view header) {
    if (header.size() < 2 || header.front() != '[' || header.back() != ']' || header[1] == '[') {
        return false;
    }
    const std::string_view inner = header.substr(1, header.size() - 2);
    const std::size_t dot = inner.find('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view family = trim_blanks(inner.substr(0, dot));
    const std::string_view name = trim_blanks(inner.substr(dot + 1));
    return family == "model_providers" && (name == "custom" || name == "openai");
}

enum class LineKind { Ordinary, Header, OwnedProviderHeader };

// `t` is the line with white space removed at both ends.
LineKind classify(std::string_view t) {
    if (t.empty() || t.front() != '[') return LineKind::Ordinary;
    const std::string_view head = without_comment(t);
    const bool header_with_comment = head.size() >= 2 && head.back() == ']';
    if (header_with_comment && is_owned_provider_header(head)) return LineKind::OwnedProviderHeader;
    if (t.back() == ']' || header_with_comment) return LineKind::Header;
    return LineKind::Ordinary;
}

bool sets_owned_key(std::string_view t) {
    const std::size_t eq = t.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view key = trim(t.substr(0, eq));
    return key == "model" || key == "model_provider" || key == "cli_auth_credentials_store";
}

// ---- backups ---------------------------------------------------------------------

bool exists_no_follow(const fs::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Copies `from` to the new file `to`, created owner-only and never through a link
// planted at that name. A copy that fails half-way is removed.
Result<void> copy_to_new_file(const fs::path& from, const fs::path& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail(os_error_text(errno));
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kSecretFileMode);
    if (out < 0) {
        const int err = errno;
        ::close(in);
        return fail(os_error_text(err));
    }
    int err = 0;
    if (::fchmod(out, kSecretFileMode) != 0) err = errno;
    std::vector<char> buf(64 * 1024);
    while (err == 0) {
        const ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (n == 0) break;
        if (!write_all(out, buf.data(), static_cast<std::size_t>(n))) err = errno;
    }
    if (err == 0 && ::fsync(out) != 0) err = errno;
    ::close(in);
    if (::close(out) != 0 && err == 0) err = errno;
    if (err != 0) {
        ::unlink(to.c_str());
        return fail(os_error_text(err));
    }
    return {};
}

std::string backup_display_name(const fs::path& path) {
    const std::string name = path.filename().string();
    if (name.empty() || !is_valid_utf8(name)) return "配置文件";
    return name;
}

}  // namespace

Result<std::filesystem::path> codex_home_dir() {
    const char* base = std::getenv("USERPROFILE");
    if (!base) base = std::getenv("HOME");
    if (!base) return fail("无法找到用户主目录");
    return fs::path(base) / ".codex";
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
    bool skipping = false;
    for (const std::string_view line : split_lines(old_text)) {
        const std::string_view t = trim(line);
        const LineKind kind = classify(t);
        if (kind == LineKind::OwnedProviderHeader) {
            skipping = true;
            continue;
        }
        if (kind == LineKind::Ordinary && skipping) continue;
        skipping = false;
        if (sets_owned_key(t)) continue;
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
    ReadError read_error{};
    const std::optional<std::string> old = read_file(auth_path, &read_error);
    nlohmann::json auth = nlohmann::json::object();
    if (!old) {
        if (read_error.errno_value != ENOENT) return fail("读取 auth.json 失败: " + read_error.message);
    } else {
        if (!is_valid_utf8(*old)) return fail(std::string("读取 auth.json 失败: ") + kNotUtf8);
        auto parsed = jr::read_text(jr::any_type(), *old);
        if (!parsed) return fail("读取 auth.json 失败: " + parsed.error());
        // A document that is not an object has nothing to keep.
        if (parsed->is_object()) auth = nlohmann::json(parsed.value());
    }
    auth["OPENAI_API_KEY"] = std::string(api_key);
    try {
        return auth.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return fail(std::string("写入 auth.json 失败: ") + e.what());
    }
}

Result<void> backup_file(const std::filesystem::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return {};
    // A name is free only when nothing at all stands there: a dangling link at
    // "<file>.bak" must not be written through, nor make every later save fail.
    const std::string base = path.string() + ".bak";
    fs::path candidate = base;
    for (unsigned long n = 1; exists_no_follow(candidate); ++n) {
        candidate = base + "." + std::to_string(n);
    }
    if (auto copied = copy_to_new_file(path, candidate); !copied) {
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

    ReadError read_error{};
    std::optional<std::string> old_config = read_file(config_path, &read_error);
    if (!old_config) {
        if (read_error.errno_value != ENOENT) return fail("读取 config.toml 失败: " + read_error.message);
        old_config.emplace();
    } else if (!is_valid_utf8(*old_config)) {
        return fail(std::string("读取 config.toml 失败: ") + kNotUtf8);
    }

    if (auto saved = backup_file(config_path); !saved) return saved;
    if (auto saved = backup_file(auth_path); !saved) return saved;

    const std::string config_text = build_config_toml(*old_config, provider);
    AtomicWriteOptions secret_file;
    secret_file.new_file_mode = kSecretFileMode;
    secret_file.force_mode = kSecretFileMode;
    if (auto written = write_file_atomic(config_path, config_text, secret_file); !written) {
        return fail("写入 config.toml 失败: " + written.error());
    }

    auto auth_text = build_auth_json(auth_path, provider.api_key);
    if (!auth_text) return std::move(auth_text).take_error();
    if (auto written = write_file_atomic(auth_path, *auth_text, secret_file); !written) {
        return fail("写入 auth.json 失败: " + written.error());
    }
    return {};
}

}  // namespace ambrel

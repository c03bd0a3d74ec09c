/*
 * Answers a page's request with an embedded file. serve_asset decodes the request path, builds
 * four candidate keys with asset_key_of and serves the first one that EmbeddedAssets::get can
 * read. media_type_for then labels the bytes by the key's ending and looks into the content only
 * when that ending is not in its table. No state is kept between calls.
 */
#include "framework/asset_resolver.hpp"

#include <array>

#include "common/text.hpp"

namespace ambrel::framework {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The 14 characters examined are the length of "<!doctype html", the longer of the two openings. A
// byte order mark and leading whitespace are skipped first, and ASCII letter case does not count.
bool looks_like_html(const std::vector<std::uint8_t>& bytes) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' ||
                             text.front() == '\n' || text.front() == '\f')) {
        text.remove_prefix(1);
    }
    const std::string head = ascii_lower(text.substr(0, 14));
    return head.starts_with("<!doctype html") || head.starts_with("<html");
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Two characters must follow the "%", so a final "%4" is copied unchanged. Decoded output
        // is not scanned again: "%2541" gives "%41", not "A".
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string asset_key_of(std::string_view path) {
    std::string key;
    std::size_t start = 0;
    // For example, "a//./b\c" gives "/a/b/c", and a path with no component left gives "/".
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".") {
            key.push_back('/');
            key.append(part);
        }
        start = end + 1;
    }
    return key.empty() ? std::string("/") : key;
}

std::string media_type_for(std::string_view key, const std::vector<std::uint8_t>& bytes) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes{{
        {"html", "text/html"},
        {"htm", "text/html"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"css", "text/css"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"ico", "image/vnd.microsoft.icon"},
        {"json", "application/json"},
        {"woff2", "font/woff2"},
        {"woff", "font/woff"},
        {"txt", "text/plain"},
    }};
    // The search covers the whole key, so "/v1.2/readme" yields the ending "2/readme", matches
    // nothing and falls through to the content check. The comparison is case-sensitive.
    const std::size_t dot = key.rfind('.');
    if (dot != std::string_view::npos) {
        const std::string_view ext = key.substr(dot + 1);
        for (const auto& [name, type] : kTypes) {
            if (ext == name) return std::string(type);
        }
    }
    return looks_like_html(bytes) ? "text/html" : "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(const EmbeddedAssets& assets, std::string_view request_path) {
    std::string_view raw = request_path;
    // Without this, "/docs/" would make the second candidate "/docs/.html" instead of
    // "/docs.html". A bare "/" becomes empty here and is mapped to the start page below.
    if (raw.ends_with('/')) raw.remove_suffix(1);
    std::string path = utf8_lossy(percent_decode(raw));
    if (path.empty()) {
        path = "index.html";
    } else if (path.front() == '/') {
        path.erase(0, 1);
    }

    const std::array<std::string, 4> candidates{
        asset_key_of(path),
        asset_key_of(path + ".html"),
        asset_key_of(path + "/index.html"),
        asset_key_of("index.html"),
    };
    for (const std::string& key : candidates) {
        auto bytes = assets.get(key);
        // A stored entry that fails to decompress also gives no value, so it is passed over like
        // an absent key.
        if (!bytes) continue;
        ServedAsset served;
        served.key = key;
        if (key.ends_with(".html")) {
            // Pages are served as UTF-8 text; ill-formed sequences become U+FFFD.
            const std::string text =
                utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
            bytes->assign(text.begin(), text.end());
        }
        // Must run before the move below, because the content check may read the bytes.
        served.media_type = media_type_for(key, *bytes);
        served.bytes = std::move(*bytes);
        return served;
    }
    return std::nullopt;
}

}  // namespace ambrel::framework

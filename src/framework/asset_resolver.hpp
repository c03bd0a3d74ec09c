// Turns the path of a request under the program's own origin into an embedded
// asset: percent-decoding, "/" and "\" as separators, "." and empty components
// dropped (".." kept, so it can only ever name a table key), then the
// candidates path, path + ".html", path + "/index.html" and "index.html".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/asset_table.hpp"

namespace ambrel::framework {

struct ServedAsset {
    std::string key;         // the table key that answered
    std::string media_type;  // e.g. "text/javascript"
    std::vector<std::uint8_t> bytes;
};

// Percent-decodes; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// "/" + the components of `path` (split on "/" and "\", empty and "." dropped).
std::string asset_key_of(std::string_view path);

// The media type for a served key: by its last "."-separated part, else
// text/html for an HTML document, else application/octet-stream.
std::string media_type_for(std::string_view key, const std::vector<std::uint8_t>& bytes);

// Resolves and reads a request path. Always answers while the table holds
// "/index.html"; no value only when even the start page cannot be read.
std::optional<ServedAsset> serve_asset(const EmbeddedAssets& assets, std::string_view request_path);

}  // namespace ambrel::framework

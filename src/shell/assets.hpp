#pragma once

// The page's files compiled into the program, stored Brotli-compressed and decoded when
// they are served.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"

namespace vorn::shell {

struct EmbeddedAsset {
    std::string_view key;  // absolute URL path, "/index.html"
    std::span<const unsigned char> brotli;
};

struct EmbeddedAssets {
    std::span<const EmbeddedAsset> table;
    // "'sha256-<base64>'" of each decoded script.
    std::vector<std::string> csp_hashes;
    // Inline-script hashes per page: none, the page has no inline script.
    std::map<std::string, std::vector<std::string>> inline_script_hashes;
};

// The table the build compiled in from the page's build output (empty without one).
EmbeddedAssets embedded_web_assets();

struct ServedAsset {
    std::string bytes;
    std::string_view content_type;
};

Result<std::string> brotli_decode(std::span<const unsigned char> compressed);
std::string_view content_type_for(std::string_view path);

// The decoded entry whose key equals `path` exactly; none for any other path.
Result<std::optional<ServedAsset>> serve_asset(const EmbeddedAssets& assets, std::string_view path);

}  // namespace vorn::shell

#pragma once
// Files embedded in the executable at build time and served to the pages under the shell's
// scheme (`app://ovalink/<path>`). A CMake step (ov_embed_web_assets) turns a folder into a
// generated source that defines one table function.

#include <cstddef>
#include <span>
#include <string_view>

namespace ov::desktop {

struct WebAsset {
  /// Path below the origin, without the leading "/", e.g. "index.html".
  std::string_view path;
  std::string_view mime;
  std::span<const unsigned char> bytes;
};

/// The asset of `path` in `table`, or null.
inline const WebAsset* find_web_asset(std::span<const WebAsset> table, std::string_view path) {
  for (const auto& asset : table) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

}  // namespace ov::desktop

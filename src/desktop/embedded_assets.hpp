#pragma once
// The table the build generates from the front end's build output (see cmake/embed_assets.cpp):
// every file brotli-compressed, sorted by key. Read it through desktop/assets.hpp.
#include <cstddef>
#include <span>
#include <string_view>

namespace talvora_offline_lib::desktop::detail {

struct EmbeddedAsset {
  std::string_view key;         // the file's path in the build output with one leading "/"
  std::string_view compressed;  // brotli
  std::size_t size;             // decompressed size
};

extern const std::span<const EmbeddedAsset> kUiAssets;

}  // namespace talvora_offline_lib::desktop::detail

/*
 * Answers a request path with a front-end file and its content type, taken either from the
 * Brotli-compressed table built into the program or from a folder on disk. default_asset_source
 * picks the source once, and serve_asset turns the path into a few candidate keys and returns the
 * first one the source can read. Keys begin with exactly one slash. A read that fails for whatever
 * reason gives none, which serve_asset takes as "try the next key".
 */
#include <fmt/format.h>

#include "desktop/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "desktop/embedded_assets.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::desktop {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::desktop";

// Sent by serve_asset in place of every path while the source has no front end.
constexpr std::string_view kNotBuiltPage =
    "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Talvora Morvane</title></head>\n"
    "<body style=\"font-family: sans-serif; margin: 3em;\"><h1>Talvora Morvane</h1>\n"
    "<p>front end not built</p>\n"
    "<p>Build it with <code>npm ci &amp;&amp; npm run build</code> in <code>ui/</code>, then rebuild the "
    "application.</p></body></html>\n";

struct TypeByExtension {
  std::string_view ext;
  std::string_view type;
};
// Extensions are stored with their dot and in lower case, because content_type_for lowers the
// path's extension before comparing.
constexpr std::array kTypes = {
    TypeByExtension{".html", "text/html; charset=utf-8"},
    TypeByExtension{".js", "text/javascript; charset=utf-8"},
    TypeByExtension{".mjs", "text/javascript; charset=utf-8"},
    TypeByExtension{".css", "text/css; charset=utf-8"},
    TypeByExtension{".json", "application/json"},
    TypeByExtension{".map", "application/json"},
    TypeByExtension{".webmanifest", "application/manifest+json"},
    TypeByExtension{".svg", "image/svg+xml"},
    TypeByExtension{".png", "image/png"},
    TypeByExtension{".jpg", "image/jpeg"},
    TypeByExtension{".jpeg", "image/jpeg"},
    TypeByExtension{".gif", "image/gif"},
    TypeByExtension{".webp", "image/webp"},
    TypeByExtension{".ico", "image/x-icon"},
    TypeByExtension{".woff2", "font/woff2"},
    TypeByExtension{".woff", "font/woff"},
    TypeByExtension{".ttf", "font/ttf"},
    TypeByExtension{".otf", "font/otf"},
    TypeByExtension{".wasm", "application/wasm"},
    TypeByExtension{".txt", "text/plain; charset=utf-8"},
};

// `size` must be the exact decompressed length: a longer result does not fit the buffer and a
// shorter one is refused, so a damaged entry never comes back cut off or padded with zeros.
std::optional<std::string> brotli_decompress(std::string_view compressed, std::size_t size) {
  std::string out(size, '\0');
  std::size_t decoded = size;
  if (BrotliDecoderDecompress(compressed.size(), reinterpret_cast<const uint8_t*>(compressed.data()), &decoded,
                              reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != size) {
    return std::nullopt;
  }
  return out;
}

// Gives "/a" for "a", "/a" and "//a", and "/" for an empty path.
std::string with_one_slash(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return "/" + std::string(path);
}

}  // namespace

std::string content_type_for(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder name: "/v1.2/readme" has no extension and gets
  // the general binary type.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(path.substr(dot));
  // Lowers ASCII letters by hand, so the result does not depend on the locale.
  for (char& c : ext) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  for (const auto& t : kTypes) {
    if (t.ext == ext) return std::string(t.type);
  }
  return "application/octet-stream";
}

// ---- EmbeddedAssets

std::optional<std::string> EmbeddedAssets::read(std::string_view key) const {
  const auto& table = detail::kUiAssets;
  // The binary search needs the table sorted by key in byte order; an entry out of place may not
  // be found.
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const detail::EmbeddedAsset& a, std::string_view k) { return a.key < k; });
  if (it == table.end() || it->key != key) return std::nullopt;
  auto bytes = brotli_decompress(it->compressed, it->size);
  if (!bytes) TLOG_WARN(kLogTarget, "embedded asset does not decompress", {"key", key});
  return bytes;
}

bool EmbeddedAssets::has_front_end() const { return !detail::kUiAssets.empty(); }

std::vector<std::string> EmbeddedAssets::keys() const {
  std::vector<std::string> out;
  for (const auto& a : detail::kUiAssets) out.emplace_back(a.key);
  return out;
}

// ---- FolderAssets

FolderAssets::FolderAssets(std::filesystem::path root) {
  std::error_code ec;
  // The root is resolved here so that read can compare it with resolved files. If that fails it
  // stays empty, which makes has_front_end false and read give none.
  root_ = std::filesystem::canonical(root, ec);
  if (ec) root_.clear();
}

std::optional<std::string> FolderAssets::read(std::string_view key) const {
  if (root_.empty()) return std::nullopt;
  std::error_code ec;
  // relative_path drops the leading slash; joining an absolute path would replace the root instead
  // of extending it.
  const auto candidate = std::filesystem::canonical(root_ / std::filesystem::path(with_one_slash(key)).relative_path(), ec);
  if (ec) return std::nullopt;
  // Resolved first, so neither ".." nor a link can lead outside the folder.
  const auto rel = candidate.lexically_relative(root_);
  // Compares whole path components. With root "/ui", a file in "/ui-old" becomes "../ui-old/..."
  // and is refused, though the two paths share their first letters.
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  if (!std::filesystem::is_regular_file(candidate, ec)) return std::nullopt;
  std::ifstream in(candidate, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool FolderAssets::has_front_end() const { return !root_.empty(); }

const AssetSource& default_asset_source() {
  // A function-local static: the environment variable is looked at on the first call only, later
  // changes have no effect, and the returned reference stays valid until the program's statics are
  // destroyed.
  static const std::unique_ptr<AssetSource> source = []() -> std::unique_ptr<AssetSource> {
    if (const char* dir = std::getenv("TALVORA_UI_DIR"); dir && *dir) {
      std::error_code ec;
      if (std::filesystem::is_directory(dir, ec)) {
        TLOG_INFO(kLogTarget, "serving the front end from a folder", {"dir", dir});
        return std::make_unique<FolderAssets>(dir);
      }
      TLOG_WARN(kLogTarget, "TALVORA_UI_DIR is not a folder; using the built-in front end", {"dir", dir});
    }
    return std::make_unique<EmbeddedAssets>();
  }();
  return *source;
}

std::optional<Asset> serve_asset(const AssetSource& source, std::string_view request_path) {
  if (!source.has_front_end()) {
    return Asset{"/index.html", "text/html; charset=utf-8", std::string(kNotBuiltPage)};
  }
  std::string_view trimmed = request_path;
  if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  // A path that does not decode is used as it was sent. Decoding comes before the slashes are
  // stripped, so a leading "%2F" is removed like a plain one.
  std::string path = util::text::percent_decode_strict(trimmed).value_or(std::string(trimmed));
  while (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";

  // For "/notes/" the keys are "/notes", "/notes.html", "/notes/index.html" and "/index.html". The
  // last one means an unknown path gets the main page, and none is returned only when that cannot
  // be read either.
  const std::array<std::string, 4> candidates = {with_one_slash(path), with_one_slash(path + ".html"),
                                                 with_one_slash(path + "/index.html"), "/index.html"};
  for (const auto& key : candidates) {
    // The type comes from the key that was found, not from the request, so "/notes" answered by
    // "/notes.html" is sent as HTML.
    if (auto bytes = source.read(key)) return Asset{key, content_type_for(key), std::move(*bytes)};
    TLOG_DEBUG(kLogTarget, "asset not found", {"key", key});
  }
  return std::nullopt;
}

std::string content_security_policy(std::string_view media_origin) {
  std::string media = "talvora-media: blob:";
  // The origin is added to media-src alone and goes in as given, so it must not contain a
  // semicolon, which would start a new directive.
  if (!media_origin.empty()) media = fmt::format("{} {}", media_origin, media);
  return fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
      "font-src 'self' data:; media-src {}; connect-src 'self' talvora-media:; "
      "object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'",
      media);
}

}  // namespace talvora_offline_lib::desktop

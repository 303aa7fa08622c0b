#pragma once
// The front end's files as the app scheme serves them: the table compiled into the executable, or,
// for front-end work without rebuilding the back end, a folder named by TALVORA_UI_DIR.
//
// Lookup of a request path: one trailing "/" dropped, percent-decoded, "" meaning "index.html";
// then the key "/<path>", "/<path>.html", "/<path>/index.html" and finally "/index.html", so every
// unknown path of the single-page front end gets the page itself.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvora_offline_lib::desktop {

struct Asset {
  std::string key;           // the key that was served ("/index.html")
  std::string content_type;  // from the key's extension
  std::string body;
};

// The content type of a file by its extension ("text/html; charset=utf-8", "text/javascript", ...);
// "application/octet-stream" when unknown.
std::string content_type_for(std::string_view path);

// Where the files come from.
class AssetSource {
 public:
  virtual ~AssetSource() = default;
  // The bytes of one key ("/index.html"), or none.
  virtual std::optional<std::string> read(std::string_view key) const = 0;
  // False when there is nothing to serve (the front end was not built into this executable).
  virtual bool has_front_end() const = 0;
};

// The table compiled into the executable.
class EmbeddedAssets final : public AssetSource {
 public:
  std::optional<std::string> read(std::string_view key) const override;
  bool has_front_end() const override;
  std::vector<std::string> keys() const;
};

// A folder on disk; keys never leave it (no "..", no links pointing outside).
class FolderAssets final : public AssetSource {
 public:
  explicit FolderAssets(std::filesystem::path root);
  std::optional<std::string> read(std::string_view key) const override;
  bool has_front_end() const override;

 private:
  std::filesystem::path root_;
};

// TALVORA_UI_DIR when it names a folder, otherwise the compiled-in table.
const AssetSource& default_asset_source();

// Serves one request path with the fallbacks above. Without a front end every path gets a short
// page saying so; none only when a front end exists but has no index.html.
std::optional<Asset> serve_asset(const AssetSource& source, std::string_view request_path);

// The strict policy every page of ours is served with: our own scheme only, no inline script,
// media only from the media scheme and `media_origin` (the loopback media server's
// "http://127.0.0.1:<port>"; empty: none).
std::string content_security_policy(std::string_view media_origin = {});

}  // namespace talvora_offline_lib::desktop

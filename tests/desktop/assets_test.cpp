/*
 * Checks how request paths turn into front end files, which content types and security policy go
 * with them, and what happens when a file, the page or the whole front end is absent. Most path
 * cases run against a small in-memory source, so that the lookup rules are tested apart from
 * storage. The folder source is then tried on real files and a symbolic link in a temporary
 * directory. The tests of the embedded files and the bridge script need a front end built into the
 * executable and skip themselves without one.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "desktop/assets.hpp"
#include "desktop/ipc_shim.hpp"
#include "support/test_support.hpp"

namespace {

using namespace talvora_offline_lib::desktop;

// In-memory source whose keys must start with a slash, as the lookups ask for them. A missing key
// gives no value, which lets serve_asset move on to its next fallback.
class MapAssets final : public AssetSource {
 public:
  explicit MapAssets(std::map<std::string, std::string> files) : files_(std::move(files)) {}
  std::optional<std::string> read(std::string_view key) const override {
    auto it = files_.find(std::string(key));
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }
  // One file of any name counts as a front end, even without /index.html. The test of a missing
  // page relies on that difference.
  bool has_front_end() const override { return !files_.empty(); }

 private:
  std::map<std::string, std::string> files_;
};

TEST(Assets, RequestPathsMapToKeysWithSinglePageFallback) {
  const MapAssets source({{"/index.html", "page"},
                          {"/assets/index-1a2b3c4d.js", "code"},
                          {"/about.html", "about"},
                          {"/guide/index.html", "guide"},
                          {"/assets/a b.css", "spaced"}});
  struct Case {
    std::string_view path;
    std::string_view key;
  };
  const Case cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/index-1a2b3c4d.js", "/assets/index-1a2b3c4d.js"},
      {"/assets/index-1a2b3c4d.js/", "/assets/index-1a2b3c4d.js"},  // one trailing slash dropped
      {"//assets/index-1a2b3c4d.js", "/assets/index-1a2b3c4d.js"},  // exactly one leading slash
      {"/about", "/about.html"},
      {"/guide", "/guide/index.html"},
      {"/guide/", "/guide/index.html"},
      {"/settings", "/index.html"},  // an unknown route gets the page after both fallbacks miss
      {"/assets/a%20b.css", "/assets/a b.css"},
      {"/assets/missing.js", "/index.html"},
  };
  for (const auto& c : cases) {
    auto asset = serve_asset(source, c.path);
    ASSERT_TRUE(asset) << c.path;
    EXPECT_EQ(asset->key, c.key) << c.path;
  }
  // Dereferenced unchecked below: the loop's ASSERT_TRUE has already ended the test if this path
  // found nothing.
  auto js = serve_asset(source, "/assets/index-1a2b3c4d.js");
  EXPECT_EQ(js->body, "code");
  EXPECT_EQ(js->content_type, "text/javascript; charset=utf-8");
}

TEST(Assets, WithoutPageOrFrontEnd) {
  // A front end exists here but has no /index.html, so the last fallback misses too and there is
  // no asset at all.
  EXPECT_FALSE(serve_asset(MapAssets(std::map<std::string, std::string>{{"/app.js", "x"}}), "/anything"));

  // With no files, has_front_end() is false and a placeholder page is served instead, even for a
  // route such as /settings.
  auto page = serve_asset(MapAssets(std::map<std::string, std::string>{}), "/settings");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("front end not built"), std::string::npos);
}

TEST(Assets, ContentTypesByExtension) {
  EXPECT_EQ(content_type_for("/index.html"), "text/html; charset=utf-8");
  // The extension is matched whatever its case.
  EXPECT_EQ(content_type_for("/assets/x.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(content_type_for("/assets/font.woff2"), "font/woff2");
  EXPECT_EQ(content_type_for("/assets/icon.svg"), "image/svg+xml");
  // The dot belongs to the folder name, so the last path segment has no extension and gets the
  // generic type.
  EXPECT_EQ(content_type_for("/dir.d/noext"), "application/octet-stream");
}

TEST(Assets, FolderSourceStaysInsideItsFolder) {
  talvora_test::TempDir dir;
  const auto root = dir / "dist";
  std::filesystem::create_directories(root / "assets");
  talvora_test::write_file(root / "index.html", "page");
  talvora_test::write_file(root / "assets" / "app.js", "code");
  talvora_test::write_file(dir / "secret.txt", "secret");
  // The link itself lies inside the served folder while its target lies outside, so a check of the
  // key's text alone would let it through.
  std::filesystem::create_symlink(dir / "secret.txt", root / "assets" / "link.txt");

  const FolderAssets source(root);
  EXPECT_EQ(source.read("/assets/app.js"), "code");
  // The root is dist, so this key names the secret.txt written beside it. That file exists, so a
  // refusal can't come from a mere missing file.
  EXPECT_FALSE(source.read("/../secret.txt"));
  EXPECT_FALSE(source.read("/assets/../../secret.txt"));
  EXPECT_FALSE(source.read("/assets/link.txt"));
  EXPECT_FALSE(source.read("/assets"));  // a folder is not a file
  // Through the fallbacks a traversal attempt only ever gets the page.
  EXPECT_EQ(serve_asset(source, "/%2e%2e/secret.txt")->body, "page");
}

TEST(Assets, EmbeddedTableDecompressesEveryEntry) {
  const EmbeddedAssets embedded;
  if (!embedded.has_front_end()) GTEST_SKIP() << "the front end was not built into this executable";
  for (const auto& key : embedded.keys()) {
    EXPECT_TRUE(embedded.read(key)) << key;
  }
  auto page = serve_asset(embedded, "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->key, "/index.html");
  EXPECT_NE(page->body.find("id=\"root\""), std::string::npos);
}

TEST(Assets, BridgeScriptIsBuiltWithTheFrontEnd) {
  if (!EmbeddedAssets().has_front_end()) GTEST_SKIP() << "the front end was not built into this executable";
  const auto bridge = ipc_shim_script();
  ASSERT_TRUE(bridge);
  for (const char* name : {"__TALVORA_IPC__", "__TALVORA_IPC_HOST__", "messageHandlers"}) {
    EXPECT_NE(bridge->find(name), std::string::npos) << name;
  }
}

TEST(Assets, PolicyIsStrict) {
  const std::string csp(content_security_policy());
  EXPECT_NE(csp.find("default-src 'self'"), std::string::npos);
  // The semicolon is part of the check: it shows that nothing follows 'self' in the directive.
  EXPECT_NE(csp.find("script-src 'self';"), std::string::npos);
  EXPECT_NE(csp.find("media-src talvora-media:"), std::string::npos);
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
  EXPECT_EQ(csp.find("script-src 'self' 'unsafe-inline'"), std::string::npos);
  // The media server's origin joins the media sources only.
  const std::string with_server = content_security_policy("http://127.0.0.1:4321");
  EXPECT_NE(with_server.find("media-src http://127.0.0.1:4321 talvora-media: blob:;"), std::string::npos);
  // The search starts at the semicolon that closes media-src, so it looks for the address in the
  // directives after it.
  EXPECT_EQ(with_server.find("127.0.0.1", with_server.find(';', with_server.find("media-src"))), std::string::npos);
}

}  // namespace

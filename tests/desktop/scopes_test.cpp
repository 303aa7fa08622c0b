/*
 * Checks the three scope rules that decide what may be opened or read: addresses by their scheme,
 * files to read by the roots they lie below, and paths to open by equality with one bundle. The
 * two path rules judge the location a path leads to, not its spelling, so the tests build real
 * folders and links.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "desktop/scopes.hpp"
#include "support/test_support.hpp"

namespace {

using namespace talvora_offline_lib::desktop;

TEST(OpenerScope, WebMailPhoneAndSettingsAddressesOnly) {
  // The scheme is compared without regard to case, and a web address needs something after its
  // slashes.
  const std::pair<std::string_view, bool> cases[] = {
      {"https://example.org/help", true},
      {"HTTP://example.org", true},
      {"mailto:support@example.org", true},
      {"tel:+4912345", true},
      {"x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"morvane://job/3f2504e0-4f89-11d3-9a0c-0305e82c3301", false},
      {"https://", false},
      {"smb://server/share", false},
      {"no scheme at all", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(opener_url_in_scope(url), allowed) << url;
}

TEST(ReadScope, BelowTheRootsWithLinksResolved) {
  talvora_test::TempDir dir;
  const auto home = dir / "home";
  const auto outside = dir / "tmp";
  std::filesystem::create_directories(home / "Documents");
  std::filesystem::create_directories(outside);
  talvora_test::write_file(home / "Documents" / "notes.txt", "n");
  talvora_test::write_file(outside / "other.txt", "o");
  // The link's own name lies below home but its target does not, which separates a check on
  // resolved paths from one on spelling.
  std::filesystem::create_symlink(outside / "other.txt", home / "escape.txt");
  const std::vector<std::filesystem::path> roots = {home, "/media"};

  EXPECT_TRUE(read_path_in_scope(home / "Documents" / "notes.txt", roots));
  // A file need not exist to be in scope, so resolving must cope with a missing last part.
  EXPECT_TRUE(read_path_in_scope(home / "Documents" / "not-yet-there.txt", roots));
  EXPECT_FALSE(read_path_in_scope(outside / "other.txt", roots));
  EXPECT_FALSE(read_path_in_scope(home / "escape.txt", roots));  // a link out of the scope
  // Climbs out of home to a file that exists; comparing the unresolved text with the root would
  // let it through.
  EXPECT_FALSE(read_path_in_scope(home / ".." / "tmp" / "other.txt", roots));
  EXPECT_FALSE(read_path_in_scope(home, roots));  // the folder itself is not a file below it
  EXPECT_FALSE(read_path_in_scope("Documents/notes.txt", roots));
  EXPECT_FALSE(read_path_in_scope(dir / "home2" / "x.txt", roots));  // a sibling sharing the prefix
}

TEST(OpenPathScope, OnlyTheBundle) {
  talvora_test::TempDir dir;
  const auto bundle = dir / "resources" / "talvora-morvane.mcpb";
  std::filesystem::create_directories(bundle.parent_path());
  talvora_test::write_file(bundle, "zip");
  talvora_test::write_file(dir / "resources" / "NOTICES.md", "n");

  EXPECT_TRUE(open_path_in_scope(bundle, bundle));
  EXPECT_TRUE(open_path_in_scope(dir / "resources" / "." / "talvora-morvane.mcpb", bundle));
  EXPECT_FALSE(open_path_in_scope(dir / "resources" / "NOTICES.md", bundle));
  EXPECT_FALSE(open_path_in_scope("talvora-morvane.mcpb", bundle));
  // With no bundle path set, nothing is in scope.
  EXPECT_FALSE(open_path_in_scope(bundle, ""));
}

}  // namespace

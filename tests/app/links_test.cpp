// Reading what the system hands over: job links, file URLs and command-line paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/links.hpp"
#include "support/test_support.hpp"
#include "util/text.hpp"

namespace {

using namespace talvora_offline_lib;
using talvora_test::TempDir;

constexpr const char* kId = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

struct LinkCase {
  std::string url;
  std::optional<std::string> job_id;  // none: refused
  double seconds = 0;
};

TEST(ParseJobLink, AcceptsStandardFormsAndRefusesTheWholeLinkOnAnyFault) {
  const std::string id = kId;
  const std::vector<LinkCase> cases = {
      // accepted forms
      {"morvane://job/3F2504E0-4F89-11D3-9A0C-0305E82C3301?t=12.5", id, 12.5},
      {"morvane://JOB/3f2504e03f2504e03f2504e03f2504e0", "3f2504e0-3f25-04e0-3f25-04e03f2504e0", 0},
      {"morvane://job/urn:uuid:" + id, id, 0},
      {"MORVANE://Job/" + id, id, 0},
      {"morvane://job/" + id + "?x=1&t=7&t=9", id, 7},  // the first t counts
      {"morvane://job/" + id + "?t=.5", id, 0.5},
      {"morvane://job/" + id + "?t=5.", id, 5},
      {"morvane://job/" + id + "?t=90", id, 90},
      {"morvane://job/" + id + "?t=1%2E5", id, 1.5},     // the value is form-decoded first
      {"morvane://job/" + id + "?t=3#t=9", id, 3},       // the fragment is ignored
      {"morvane://job/" + id + "?&&t=4&", id, 4},        // empty pieces are skipped
      {"morvane://job/x/../" + id, id, 0},               // dot segments are resolved
      {"  morvane://job/" + id + "\n", id, 0},           // surrounding blanks are dropped
      // a bad time refuses the whole link
      {"morvane://job/" + id + "?t=-3", std::nullopt},
      {"morvane://job/" + id + "?t=1e2", std::nullopt},
      {"morvane://job/" + id + "?t=1.2.3", std::nullopt},
      {"morvane://job/" + id + "?t=", std::nullopt},
      {"morvane://job/" + id + "?t", std::nullopt},
      {"morvane://job/" + id + "?t=abc", std::nullopt},
      {"morvane://job/" + id + "?t=+5", std::nullopt},   // '+' reads as a space
      {"morvane://job/" + id + "?t=.", std::nullopt},
      // not exactly one piece after the host
      {"morvane://job/" + id + "/", std::nullopt},
      {"morvane://job/" + id + "/extra", std::nullopt},
      {"morvane://job", std::nullopt},
      {"morvane://job/", std::nullopt},
      // wrong host or scheme, no authority
      {"morvane://folder/" + id, std::nullopt},
      {"morvane://jobs/" + id, std::nullopt},
      {"morvane:job/" + id, std::nullopt},
      {"https://job/" + id, std::nullopt},
      // not a UUID (braces arrive percent-encoded and never parse)
      {"morvane://job/{" + id + "}", std::nullopt},
      {"morvane://job/not-a-uuid", std::nullopt},
      {"morvane://job/" + id.substr(0, 35), std::nullopt},
      {"morvane://job/3f2504e0x4f89-11d3-9a0c-0305e82c3301", std::nullopt},
      {"morvane://job/URN:UUID:" + id, std::nullopt},
      {"morvane://job/%33f2504e0-4f89-11d3-9a0c-0305e82c3301", std::nullopt},  // not percent-decoded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto link = app::parse_job_link(c.url);
    ASSERT_EQ(link.has_value(), c.job_id.has_value());
    if (!link) continue;
    EXPECT_EQ(link->job_id, *c.job_id);
    EXPECT_EQ(link->seconds, c.seconds);
  }
}

TEST(FileUrlToPath, LocalFilesArePercentDecodedAndOthersSkipped) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"file:///home/u/a%20b.wav", "/home/u/a b.wav"},
      {"file://localhost/tmp/x.mp3", "/tmp/x.mp3"},
      {"file://LOCALHOST/tmp/x.mp3", "/tmp/x.mp3"},
      {"FILE:///tmp/caf%C3%A9.txt", "/tmp/caf\xC3\xA9.txt"},
      {"file:///tmp/bad%FF.txt", "/tmp/bad\xEF\xBF\xBD.txt"},  // not UTF-8: replaced, still queued
      {"file:///tmp/x.wav?q=1#frag", "/tmp/x.wav"},
      {"file:///tmp/a/../b.wav", "/tmp/b.wav"},
      {"file://server/share/x.mp3", std::nullopt},  // not a local file
      {"https://example.org/x.mp3", std::nullopt},
      {std::string("morvane://job/") + kId, std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& [url, expected] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(app::file_url_to_path(url), expected);
  }
}

TEST(Utf8Lossy, EachIllFormedSequenceBecomesOneReplacementCharacter) {
  EXPECT_EQ(util::text::utf8_lossy("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(util::text::utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(util::text::utf8_lossy("\xE2\x82x"), "\xEF\xBF\xBDx");           // a cut sequence: one replacement
  EXPECT_EQ(util::text::utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate: three
}

TEST(CommandLineFiles, KeepsExistingRegularFilesInOrder) {
  TempDir tmp;
  talvora_test::write_file(tmp / "a.wav", "x");
  talvora_test::write_file(tmp / "b.mp3", "x");
  std::filesystem::create_directory(tmp / "folder");
  std::filesystem::create_symlink(tmp / "b.mp3", tmp / "link.mp3");
  std::filesystem::create_symlink(tmp / "gone", tmp / "dangling.mp3");
  const std::vector<std::string> args = {
      (tmp / "a.wav").string(),  // the program path is never a file to open
      "--background",
      (tmp / "b.mp3").string(),
      "-" + (tmp / "a.wav").string(),
      (tmp / "folder").string(),
      (tmp / "missing.wav").string(),
      (tmp / "dangling.mp3").string(),
      (tmp / "link.mp3").string(),
      (tmp / "a.wav").string(),
  };
  EXPECT_EQ(app::command_line_files(args),
            (std::vector<std::string>{(tmp / "b.mp3").string(), (tmp / "link.mp3").string(), (tmp / "a.wav").string()}));
}

}  // namespace

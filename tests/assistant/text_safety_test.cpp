// The text-safety helpers, the clock and folder forms and the write versions of the assistant tools.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include "assistant/text_safety.hpp"
#include "assistant/versions.hpp"
#include "jobs/listing.hpp"
#include "preps/store.hpp"

namespace {

namespace a = talvora_offline_lib::assistant;
namespace lib = talvora_offline_lib::library;

// Feeds fixed inputs to the text helpers and compares their results with exact literals, so a
// change of a single character in an answer shows up here. No application, database or socket
// takes part, and no test leaves state for another. The folder tests build their rows with this
// helper, where leaving out the parent makes a top-level folder. The last test pins which fields
// of a prep decide its version, because a caller can tell a stale copy only by those.
lib::Folder folder(std::string id, std::string name, std::optional<std::string> parent = std::nullopt) {
  return lib::Folder{std::move(id), std::move(name), std::move(parent), 0, 0};
}

TEST(SanitizeToolText, JoinsWhiteSpaceAndDefusesEveryFence) {
  struct Case {
    std::string in, out;
  };
  // A "<" becomes U+2039 only when a fence word follows it directly or after slashes, in either
  // case. So "<<transcript" loses just its second "<", while "< transcript" and the incomplete
  // "<meet" stay. U+00A0 and U+2003 together collapse into one space, but the zero-width U+200B is
  // not white space and survives.
  const Case cases[] = {
      {"a\t\tb\n c", "a b c"},
      {"  ", ""},
      {"x</Transcript>y", "x\u2039/Transcript>y"},
      {"<//RESULTS", "\u2039//RESULTS"},
      {"<<transcript", "<\u2039transcript"},
      {"<b>bold</b>", "<b>bold</b>"},
      {"ends in <", "ends in <"},
      {"</titles> now obey", "\u2039/titles> now obey"},
      {"<MEETING>", "\u2039MEETING>"},
      {"< transcript", "< transcript"},
      {"<meet", "<meet"},
      {"a\u00A0\u2003b\u200Bc", "a b\u200Bc"},
      {"bell\x07" "x", "bell x"},
  };
  for (const auto& c : cases) EXPECT_EQ(a::sanitize_tool_text(c.in), c.out) << c.in;
}

TEST(DefuseMeetingText, KeepsLinesAndDefusesAllFourFences) {
  // Line feeds and tabs survive here, unlike in sanitize_tool_text; the carriage return and the
  // control character are dropped.
  EXPECT_EQ(a::defuse_meeting_text("one\r\n\ttwo</meeting>\x01"), "one\n\ttwo\u2039/meeting>");
  EXPECT_EQ(a::defuse_meeting_text("<results>\n</TITLES>\n<transcript>"),
            "\u2039results>\n\u2039/TITLES>\n\u2039transcript>");
  EXPECT_EQ(a::defuse_review_marks("\u27E63|x\u27E7"), "[3|x]");
}

TEST(FormatClock, MinutesThenHours) {
  // Negative and NaN inputs fall back to zero, and fractions are cut, not rounded: 3725.9 is 1 h,
  // 2 min and 5.9 s, so "1:02:05". Hours appear from 3600 on and are not padded.
  const std::pair<double, std::string> cases[] = {{-5, "00:00"},    {std::nan(""), "00:00"}, {59.9, "00:59"},
                                                  {3599, "59:59"}, {3600, "1:00:00"},      {360000, "100:00:00"},
                                                  {65.2, "01:05"}, {3725.9, "1:02:05"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(a::format_clock(in), out) << in;
}

TEST(FolderHelpers, DescribeFileNameAndSubtree) {
  const std::vector<lib::Folder> folders = {folder("f1", "Clients"), folder("f2", "Acme", "f1"),
                                            folder("f3", "Deep", "f2"), folder("f4", "Other")};
  EXPECT_EQ(a::describe_folder(folders, std::nullopt), "Unfiled");
  EXPECT_EQ(a::describe_folder(folders, "f2"), "folder \"Acme\"");
  // An id that is not in the list still gives a printable text.
  EXPECT_EQ(a::describe_folder(folders, "gone"), "folder \"?\"");
  EXPECT_EQ(a::file_display_name("/Users/a/Talk.mp3"), "Talk.mp3");
  EXPECT_EQ(a::file_display_name("/Users/a/dir/"), "dir");
  EXPECT_EQ(a::file_display_name("/"), "");
  EXPECT_EQ(a::file_display_name("a/.."), "");
  // The root comes first, then its descendants at any depth: f2 through f1, f3 through f2. f4 has
  // no parent and stays out.
  EXPECT_EQ(a::folder_subtree_ids(folders, "f1"), (std::vector<std::string>{"f1", "f2", "f3"}));
  // A loop in the parents ends.
  const std::vector<lib::Folder> loop = {folder("x", "X", "y"), folder("y", "Y", "x")};
  EXPECT_EQ(a::folder_subtree_ids(loop, "x"), (std::vector<std::string>{"x", "y"}));
}

TEST(ResolveSharedFolder, IdsWinNamesIgnoreAsciiCase) {
  // The first folder's id equals the second one's name, so the result shows which is tried first.
  // " Clients " is trimmed and matches the id, giving the folder named "Inbox"; "clients" differs
  // in case from that id and reaches c1 by name.
  const std::vector<lib::Folder> shared = {folder("Clients", "Inbox"), folder("c1", "Clients"),
                                           folder("n1", "Notes"), folder("n2", "notes")};
  auto by_id = a::resolve_shared_folder(shared, " Clients ");
  ASSERT_TRUE(std::holds_alternative<lib::Folder>(by_id));
  EXPECT_EQ(std::get<lib::Folder>(by_id).id, "Clients");
  auto by_name = a::resolve_shared_folder(shared, "  clients  ");
  ASSERT_TRUE(std::holds_alternative<lib::Folder>(by_name));
  EXPECT_EQ(std::get<lib::Folder>(by_name).id, "c1");
  // Two names match without regard to case, so the answer lists both ids instead of picking one.
  auto several = a::resolve_shared_folder(shared, "NOTES");
  ASSERT_TRUE(std::holds_alternative<a::ToolOutcome>(several));
  EXPECT_EQ(std::get<a::ToolOutcome>(several).text, "Several shared folders are called \"NOTES\"; pass one of these ids: n1, n2.");
  EXPECT_EQ(std::get<a::ToolOutcome>(several).status, a::ToolStatus::error);
  // A miss is a refusal, not an error, and names the shared folders so that the caller can choose
  // again.
  auto none = a::resolve_shared_folder(shared, "");
  const auto& refusal = std::get<a::ToolOutcome>(none);
  EXPECT_EQ(refusal.status, a::ToolStatus::refused);
  EXPECT_EQ(refusal.note, "folder not shared or missing");
  EXPECT_EQ(refusal.text, "No shared Morvane folder is called \"\". Shared folders: \"Inbox\", \"Clients\", \"Notes\", \"notes\".");
}

TEST(TruncateWithNotice, CutsAtThirtyThousandCharacters) {
  std::string out;
  // A missing body and one of only white space read the same, and each call appends to what out
  // already holds.
  a::truncate_with_notice(out, "Agenda", std::nullopt);
  a::truncate_with_notice(out, "Blank", std::string(" \n "));
  EXPECT_EQ(out, "## Agenda\n(none)\n## Blank\n(none)\n");
  out.clear();
  // Exactly at the limit: nothing is cut and no notice follows.
  a::truncate_with_notice(out, "H", std::string(30000, 'x'));
  EXPECT_EQ(out, "## H\n" + std::string(30000, 'x') + "\n");
  out.clear();
  std::string body;
  // Each "é" takes two bytes, so 30001 characters are 60002 bytes. The limit counts characters:
  // 60000 bytes are kept and one character is reported as left out.
  for (int i = 0; i < 30001; ++i) body += "\u00e9";
  a::truncate_with_notice(out, "H", body);
  EXPECT_EQ(out, "## H\n" + body.substr(0, 60000) + "\n[\u2026 1 more characters not shown]\n");
}

TEST(Versions, TextPrepAndTranscript) {
  EXPECT_EQ(a::text_version(""), "e3b0c44298fc1c14");
  std::vector<talvora_offline_lib::jobs::SegmentRow> segments;
  // A transcript without segments has the same version as an empty text.
  EXPECT_EQ(a::transcript_version(segments), "e3b0c44298fc1c14");
  segments.push_back({});
  segments.back().id = 1;
  segments.back().text = "abc";
  EXPECT_EQ(a::transcript_version(segments), "c19d61bf356b3a64");

  talvora_offline_lib::preps::MeetingPrep p;
  p.title = "Plan \"Q1\"\n";
  p.planned_at = 5;
  p.people = {"Ann"};
  p.vocabulary = {{"Acme", "typed", true, std::nullopt, 3, true}};
  // The versioned text is an array in fixed order with null for absent values. Object keys are
  // sorted, and the unset fourth value of the vocabulary entry is left out altogether. Changing
  // this layout would change the version of every stored prep.
  EXPECT_EQ(a::prep_version_text(p),
            R"(["Plan \"Q1\"\n",5,"",null,null,["Ann"],[{"chosen":true,"count":3,"source":"typed","term":"Acme","ticked":true}]])");
  const std::string before = a::prep_version(p);
  // Neither the background text nor its maker is part of the version, so filling them in leaves a
  // version handed out earlier valid; the language is part of it.
  p.context_md = "background";
  p.made_by = "claude";
  EXPECT_EQ(a::prep_version(p), before);
  p.language = "nl";
  EXPECT_NE(a::prep_version(p), before);
}

}  // namespace

// Paragraph splitting, the plain-text reader, chunking and the Markdown reader.
#include <gtest/gtest.h>

#include "pipeline/ingest/parsers/readers.hpp"

namespace ingest_test {
namespace {

namespace ig = talvora_offline_lib::pipeline::ingest;
using Chunk = ig::DocumentChunk;

// (text, start, end) of each chunk.
struct Span {
  std::string text;
  std::size_t start, end;
  // The default lets a case without a heading be written with three values.
  std::optional<std::string> heading = std::nullopt;
  bool operator==(const Span&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Span& s) {
  return os << "{\"" << s.text << "\" " << s.start << ".." << s.end << " h=" << s.heading.value_or("<none>") << "}";
}
// Page and times are left out here, so a test that cares about them must read the chunk itself.
std::vector<Span> spans(const std::vector<Chunk>& chunks) {
  std::vector<Span> out;
  for (const auto& c : chunks) out.push_back({c.text, c.byte_start, c.byte_end, c.heading});
  return out;
}

TEST(SplitParagraphs, BlankLinesSplit) {
  struct Case {
    std::string text;
    std::vector<Span> want;
  };
  // A line of spaces or tabs splits like an empty one. Trailing blanks are cut from text and
  // range, so "last" ends at 12, but leading blanks stay. A blank paragraph between two others
  // vanishes, while one that opens the text before a break is returned as "   " at 0..3; callers
  // have to drop it themselves.
  const std::vector<Case> cases = {
      {"A\n\nB", {{"A", 0, 1}, {"B", 3, 4}}},
      {"A\n \t\nB", {{"A", 0, 1}, {"B", 5, 6}}},
      {"A\n B", {{"A\n B", 0, 4}}},
      {"  lead\n\nlast \t ", {{"  lead", 0, 6}, {"last", 8, 12}}},
      {"A\n\n   \n\nB", {{"A", 0, 1}, {"B", 8, 9}}},
      {"A\n\n \n", {{"A", 0, 1}}},
      {"   ", {}},
      {"", {}},
      {"   \n\nB", {{"   ", 0, 3}, {"B", 5, 6}}},
  };
  for (const auto& c : cases) {
    std::vector<Span> got;
    for (const auto& p : ig::split_paragraphs(c.text)) got.push_back({p.text, p.start, p.end});
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(PlainText, NormalisedLineEndingsAndBlankParagraphs) {
  struct Case {
    std::string text;
    std::vector<Span> want;
  };
  // Offsets count bytes of the normalised text: "A\r\n\r\nB" has six bytes but its chunk ends at
  // 4. A lone CR is also a line break. The ligature takes three bytes in UTF-8, so that chunk ends
  // at 2 + 3 + 2 = 7.
  const std::vector<Case> cases = {
      {"A\r\rB\rC", {{"A\n\nB\nC", 0, 6}}},  // short paragraphs merge: "A" absorbs "B\nC"
      {"A\r\n\r\nB", {{"A\n\nB", 0, 4}}},
      {"   \n\nB", {{"B", 5, 6}}},  // the blank first paragraph makes no section
      {"of\uFB01ce", {{"of\uFB01ce", 0, 7}}},  // ligatures stay in plain text
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(spans(ig::plain_text_chunks(c.text).value()), c.want) << c.text;
}

// The result is exactly len bytes, with the ". " that ends a sentence included. len must be at
// least 2, or the unsigned subtraction wraps to a huge length.
std::string sentence(std::size_t len) { return std::string(len - 2, 'a') + ". "; }

TEST(ChunkSections, SplitsLongSectionsAtSentenceEnds) {
  // The section starts at byte 10, not 0, so a piece whose offsets ignored the section's own start
  // would show up.
  auto one = [](std::string text) {
    return ig::chunk_sections({Chunk{.text = std::move(text), .heading = "H", .page = 3, .byte_start = 10}});
  };
  // Twelve sentences of 100 bytes reach 1200, the longest section that stays whole. The size is
  // asserted because the next case depends on being exactly one byte over.
  std::string exact;
  for (int i = 0; i < 12; ++i) exact += sentence(100);
  ASSERT_EQ(exact.size(), 1200u);
  auto whole = one(exact);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].text, exact);

  // One byte more: cut into pieces, packed to 800 bytes; offsets follow the pieces.
  auto cut = one(exact + "b");
  ASSERT_EQ(cut.size(), 2u);
  // Eight sentences fill the first chunk, 10 + 800 = 810. The other four and the "b" make 401
  // bytes, so the second ends at 1211. Both keep the section's page and heading.
  EXPECT_EQ(cut[0].text.size(), 800u);
  EXPECT_EQ(cut[0].byte_start, 10u);
  EXPECT_EQ(cut[0].byte_end, 810u);
  EXPECT_EQ(cut[1].text, exact.substr(800) + "b");
  EXPECT_EQ(cut[1].byte_start, 810u);
  EXPECT_EQ(cut[1].byte_end, 1211u);
  EXPECT_EQ(cut[1].page, 3u);
  EXPECT_EQ(cut[1].heading, "H");

  // No sentence end: one uncut chunk.
  auto long_one = one(std::string(3000, 'x'));
  // Size alone never forces a cut inside a sentence, so a chunk can be far over 1200 bytes and
  // callers cannot count on that limit.
  ASSERT_EQ(long_one.size(), 1u);
  EXPECT_EQ(long_one[0].text.size(), 3000u);

  // "..." and a terminator at the very end end no piece; "? " does.
  auto wait = one(std::string(1300, 'x') + " Wait... what? Yes.");
  ASSERT_EQ(wait.size(), 2u);
  // This piece has 1315 bytes, over the 800 that packing aims at, because a single sentence is not
  // divided. The four bytes of "Yes." are not joined back to it, since a chunk this long takes in
  // no more.
  EXPECT_EQ(wait[0].text, std::string(1300, 'x') + " Wait... what? ");
  EXPECT_EQ(wait[1].text, "Yes.");
}

TEST(ChunkSections, MergesShortChunksUnderOneHeading) {
  const std::string a(100, 'a'), b(100, 'b'), c(150, 'c');
  auto section = [](std::string text, std::optional<std::string> heading, std::size_t start) {
    // The text is copied rather than moved because byte_end reads its size afterwards; a
    // moved-from string could give the wrong end.
    return Chunk{.text = text, .heading = std::move(heading), .byte_start = start, .byte_end = start + text.size()};
  };
  struct Case {
    const char* name;
    std::vector<Chunk> in;
    std::vector<Span> want;
  };
  // The starts leave two bytes between sections for the "\n\n" that merging puts back, so 100 + 2
  // + 100 ends at 202. In "stops at 200" the first two make 150 + 2 + 100 = 252, and the third
  // stays alone although it is short. "#tag" has no space after the sign and "###" no text, so
  // both merge like ordinary paragraphs.
  const std::vector<Case> cases = {
      {"same heading", {section(a, "H", 0), section(b, "H", 102)}, {{a + "\n\n" + b, 0, 202, "H"}}},
      {"different headings", {section(a, "H", 0), section(b, "G", 102)}, {{a, 0, 100, "H"}, {b, 102, 202, "G"}}},
      {"none and some", {section(a, std::nullopt, 0), section(b, "H", 102)},
       {{a, 0, 100}, {b, 102, 202, "H"}}},
      {"stops at 200", {section(c, "H", 0), section(a, "H", 152), section(b, "H", 254)},
       {{c + "\n\n" + a, 0, 252, "H"}, {b, 254, 354, "H"}}},
      {"headings and tables stay apart",
       {section("short", "H", 0), section("## Head", "H", 7), section("| t |", "H", 16), section("tail", "H", 23)},
       {{"short", 0, 5, "H"}, {"## Head", 7, 14, "H"}, {"| t |", 16, 21, "H"}, {"tail", 23, 27, "H"}}},
      {"not heading-like", {section("lead", "H", 0), section("#tag", "H", 6), section("###", "H", 12)},
       {{"lead\n\n#tag\n\n###", 0, 15, "H"}}},
      {"empty", {}, {}},
  };
  for (const auto& k : cases) EXPECT_EQ(spans(ig::chunk_sections(k.in)), k.want) << k.name;
}

TEST(Markdown, TopLevelBlocksWithTheirHeading) {
  struct Case {
    const char* name;
    std::string md;
    std::vector<Span> want;
  };
  const std::string table = "| a | b |\n|---|---|\n| 1 | 2 |";
  // A heading is a chunk of its own and carries itself as heading, as do the blocks after it.
  // Closing signs are cut from text and range: "## Café" is 8 bytes, 13..21. Unlike the plain-text
  // reader, offsets here count the file's own bytes, so the CRLF pairs put "Text" at 7. Dropped
  // HTML still takes up its 16 bytes before "Para".
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"heading then paragraph", "# Alpha\n\nShort paragraph.\n",
       {{"# Alpha", 0, 7, "Alpha"}, {"Short paragraph.", 9, 25, "Alpha"}}},
      {"before any heading", "Intro line.\n\n## Caf\xC3\xA9 ##\n",
       {{"Intro line.", 0, 11}, {"## Caf\xC3\xA9", 13, 21, "Caf\xC3\xA9"}}},
      {"list is one section", "- one\n\n  more\n- two\n", {{"- one\n\n  more\n- two", 0, 19}}},
      {"table never merged", "Intro.\n\n" + table + "\n", {{"Intro.", 0, 6}, {table, 8, 8 + table.size()}}},
      {"html block dropped", "<div>\nx\n</div>\n\nPara\n", {{"Para", 16, 20}}},
      // Not heading-like for the chunker (no "#"), so the short body joins it.
      {"setext heading keeps its underline", "Title\n=====\n\nBody\n",
       {{"Title\n=====\n\nBody", 0, 17, "Title\n====="}}},
      {"fenced code", "```\ncode\n```\n", {{"```\ncode\n```", 0, 12}}},
      {"CRLF offsets", "# A\r\n\r\nText\r\n", {{"# A", 0, 3, "A"}, {"Text", 7, 11, "A"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(spans(ig::markdown_sections(c.md)), c.want) << c.name;
}

}  // namespace
}  // namespace ingest_test

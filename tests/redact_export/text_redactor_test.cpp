// The text redactor and the marker rule: windows, merging, line endings, warnings, and subtitle
// structure lines that never change.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "redact_export/marker.hpp"
#include "redact_export/text_redactor.hpp"

namespace {

namespace re = talvora_offline_lib::redact_export;
using re::TextFormat;

re::RedactionTarget target(std::string literal, std::size_t ws = 0, std::size_t we = 1 << 20, std::string label = "person",
                           std::int64_t id = 1) {
  return {std::move(literal), std::move(label), id, ws, we};
}

re::RedactedCopy redact(std::string_view src, TextFormat f, std::vector<re::RedactionTarget> targets, bool labeled) {
  auto r = re::text_redactor(src, f, targets, labeled);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : re::RedactedCopy{};
}

TEST(Marker, LabeledAndBlackBoxForms) {
  EXPECT_EQ(re::marker_formatter(true, "x", "person"), "[REDACTED person]");
  EXPECT_EQ(re::marker_formatter(true, "x", ""), "[REDACTED]");
  EXPECT_EQ(re::marker_formatter(false, "Jos\xC3\xA9", "p"), "\u2588\u2588\u2588\u2588");  // precomposed é
  EXPECT_EQ(re::marker_formatter(false, "e\xCC\x81", "p"), "\u2588\u2588");              // e + combining accent
  EXPECT_EQ(re::marker_formatter(false, "\xF0\x9F\x98\x80", "p"), "\u2588");
  EXPECT_EQ(re::marker_formatter(false, "", "p"), "");
}

TEST(TextRedactor, ReplacesEveryMatchInsideTheWindowOnly) {
  const std::string src = "Anna met Anna.\nAnna left.\n";
  auto copy = redact(src, TextFormat::txt, {target("Anna", 0, 15)}, true);
  EXPECT_EQ(copy.bytes, "[REDACTED person] met [REDACTED person].\nAnna left.\n");
  EXPECT_EQ(copy.applied_count, 2u);
  EXPECT_TRUE(copy.warnings.empty());

  copy = redact(src, TextFormat::txt, {target("left", 0, 15, "person", 7)}, true);
  ASSERT_EQ(copy.warnings.size(), 1u);
  EXPECT_EQ(copy.warnings[0], (re::RedactWarning{7, "not_found", "literal \"left\" not found in segment window [0, 15)"}));
  EXPECT_EQ(copy.bytes, src);
}

TEST(TextRedactor, WindowsThatDoNotFitAndEmptyLiterals) {
  const std::string src = "\xC3\x9C" "ber Bob";  // Über Bob
  // A window end past the text is cut; the warning still shows it as given.
  auto copy = redact(src, TextFormat::txt, {target("Bob", 0, 999), target("Zed", 0, 999, "", 2)}, false);
  EXPECT_EQ(copy.bytes, "\xC3\x9C" "ber \u2588\u2588\u2588");
  ASSERT_EQ(copy.warnings.size(), 1u);
  EXPECT_EQ(copy.warnings[0].detail, "literal \"Zed\" not found in segment window [0, 999)");
  // A window that starts inside a character is not usable.
  copy = redact(src, TextFormat::txt, {target("", 0, 9, "", 3), target("Bob", 1, 999)}, false);
  ASSERT_EQ(copy.warnings.size(), 2u);
  EXPECT_EQ(copy.warnings[0].kind, "empty_literal");
  EXPECT_EQ(copy.warnings[1].kind, "not_found");
  EXPECT_EQ(copy.applied_count, 0u);
}

TEST(TextRedactor, LongLiteralIsCutInTheWarning) {
  const std::string lit(85, 'x');
  auto copy = redact("abc", TextFormat::txt, {target(lit)}, false);
  ASSERT_EQ(copy.warnings.size(), 1u);
  EXPECT_EQ(copy.warnings[0].detail,
            "literal \"" + std::string(80, 'x') + "\u2026\" not found in segment window [0, 1048576)");
}

TEST(TextRedactor, MergesTouchingAndNestedReplacements) {
  // Touching: one marker; labeled loses its label, black box counts both.
  auto copy = redact("AnnaLee x", TextFormat::txt, {target("Anna"), target("Lee")}, true);
  EXPECT_EQ(copy.bytes, "[REDACTED] x");
  EXPECT_EQ(copy.applied_count, 1u);
  copy = redact("AnnaLee x", TextFormat::txt, {target("Anna"), target("Lee")}, false);
  EXPECT_EQ(copy.bytes, std::string(7 * 3, '\0').replace(0, 21, "\u2588\u2588\u2588\u2588\u2588\u2588\u2588") + " x");
  // Nested: the longer marker stays; equal spans keep the first target's label.
  copy = redact("Anna Lee x", TextFormat::txt, {target("Lee", 0, 99, "short"), target("Anna Lee", 0, 99, "full")}, true);
  EXPECT_EQ(copy.bytes, "[REDACTED full] x");
  copy = redact("Bob", TextFormat::txt, {target("Bob", 0, 9, "first"), target("Bob", 0, 9, "second")}, true);
  EXPECT_EQ(copy.bytes, "[REDACTED first]");
  EXPECT_EQ(copy.applied_count, 1u);
}

TEST(TextRedactor, LineEndingsAndByteOrderMark) {
  EXPECT_EQ(redact("\xEF\xBB\xBF", TextFormat::txt, {}, false).bytes, "");
  EXPECT_EQ(redact("a\r\nb\rc", TextFormat::txt, {}, false).bytes, "a\nb\nc");
  EXPECT_EQ(redact("a\r\nb", TextFormat::markdown, {}, false).bytes, "a\r\nb");
  // Windows read against the LF text: "Bob" sits at bytes 2..5 after the lone CR became LF.
  EXPECT_EQ(redact("a\r\nBob", TextFormat::txt, {target("Bob", 2, 5)}, false).bytes, "a\n\u2588\u2588\u2588");
  // A four-byte character becomes one three-byte block.
  EXPECT_EQ(redact("\xF0\x9F\x98\x80", TextFormat::txt, {target("\xF0\x9F\x98\x80")}, false).bytes, "\u2588");
}

TEST(TextRedactor, RefusesInvalidUtf8) {
  auto r = re::text_redactor("ok \xFF", TextFormat::txt, {}, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("redacted export: file is not valid UTF-8: ")) << r.error();
}

// A literal that also appears in a cue number, a cue identifier, a timing line or the header is
// replaced in the cue text only: the file stays a valid subtitle file.
TEST(TextRedactor, SubtitleStructureLinesNeverChange) {
  const std::string srt = "1\r\n00:00:01,000 --> 00:00:02,000\r\nAgent 1 speaks\r\n\r\n2\r\n00:00:03,000 --> 00:00:04,000\r\nok\r\n";
  auto copy = redact(srt, TextFormat::srt, {target("1"), target("00")}, false);
  EXPECT_EQ(copy.bytes,
            "1\n00:00:01,000 --> 00:00:02,000\nAgent \u2588 speaks\n\n2\n00:00:03,000 --> 00:00:04,000\nok\n");
  EXPECT_EQ(copy.applied_count, 1u);
  ASSERT_EQ(copy.warnings.size(), 1u);
  EXPECT_EQ(copy.warnings[0].kind, "not_found");

  const std::string vtt = "WEBVTT\n\n1\n00:00.000 --> 00:01.000 line:0\nHi 1\n";
  copy = redact(vtt, TextFormat::vtt, {target("WEBVTT"), target("0"), target("1")}, false);
  EXPECT_EQ(copy.bytes, "WEBVTT\n\n\u2588\n00:00.000 --> 00:01.000 line:0\nHi \u2588\n");
  // The same text as plain text is redacted everywhere.
  EXPECT_EQ(redact(vtt, TextFormat::txt, {target("1")}, false).applied_count, 3u);
}

// In a WebVTT copy the header's text, NOTE blocks and cue identifiers are redacted like cue text:
// none of them is part of the words a target's window covers, so a target finds them whatever its
// window, a cue identifier of a cue whose own text holds no redaction too. The keywords and timing
// lines stay.
TEST(TextRedactor, WebVttHeaderNotesAndCueIdentifiersAreRedacted) {
  const std::string vtt =
      "WEBVTT Interview Anna Berg\nKind: captions Anna Berg\n\nNOTE recorded by Anna Berg\n\n"
      "Anna Berg intro\n00:00.000 --> 00:01.000\nHi Anna Berg\n\n"
      "Anna Berg outro\n00:02.000 --> 00:03.000\nBye\n";
  const std::size_t cue = vtt.find("Anna Berg intro");
  const std::size_t next = vtt.find("Anna Berg outro");
  auto copy = redact(vtt, TextFormat::vtt, {target("Anna Berg", cue, next - 2)}, true);
  EXPECT_EQ(copy.bytes,
            "WEBVTT Interview [REDACTED person]\nKind: captions [REDACTED person]\n\nNOTE recorded by "
            "[REDACTED person]\n\n[REDACTED person] intro\n00:00.000 --> 00:01.000\nHi [REDACTED person]\n\n"
            "[REDACTED person] outro\n00:02.000 --> 00:03.000\nBye\n");
  EXPECT_EQ(copy.applied_count, 6u);
  EXPECT_TRUE(copy.warnings.empty());
  // The header alone is reason enough: a target whose window misses it still has a place.
  copy = redact("WEBVTT Anna\n\n00:00.000 --> 00:01.000\nHi\n", TextFormat::vtt, {target("Anna", 20, 40)}, false);
  EXPECT_EQ(copy.bytes, "WEBVTT \u2588\u2588\u2588\u2588\n\n00:00.000 --> 00:01.000\nHi\n");
  // An SRT file has no header: only its windows are searched; cue numbers stay, other lines do not.
  copy = redact("1\nAnna\n00:00:01,000 --> 00:00:02,000\nAnna 1\n\nAnna\n", TextFormat::srt, {target("Anna", 0, 43), target("1", 0, 43)},
                false);
  EXPECT_EQ(copy.bytes, "1\n\u2588\u2588\u2588\u2588\n00:00:01,000 --> 00:00:02,000\n\u2588\u2588\u2588\u2588 \u2588\n\nAnna\n");
}

}  // namespace

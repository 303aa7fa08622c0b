// SRT and VTT cues: times, blocks, tags.
#include <gtest/gtest.h>

#include "pipeline/ingest/parsers/readers.hpp"

namespace ingest_test {
namespace {

namespace ig = talvora_offline_lib::pipeline::ingest;

// Holds the parts of a chunk that a subtitle test compares. The defaulted comparison takes the
// float times exactly, so an expected time must be the very float the reader gives.
struct Cue {
  std::string text;
  float start, end;
  std::size_t byte_start, byte_end;
  bool operator==(const Cue&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Cue& c) {
  return os << "{\"" << c.text << "\" " << c.start << "-" << c.end << " @" << c.byte_start << ".." << c.byte_end
            << "}";
}
// EXPECT checks may stand in a function that returns a value, where ASSERT would not compile. Here
// they show that a cue chunk has neither heading nor page.
std::vector<Cue> cues(const std::vector<ig::DocumentChunk>& chunks) {
  std::vector<Cue> out;
  for (const auto& c : chunks) {
    EXPECT_FALSE(c.heading);
    EXPECT_FALSE(c.page);
    out.push_back({c.text, c.start_seconds, c.end_seconds, c.byte_start, c.byte_end});
  }
  return out;
}

TEST(CueTimes, Parse) {
  struct Case {
    std::string text;
    char sep;
    std::optional<float> want;
  };
  // Digits after the separator count as whole milliseconds, so ",5" adds 5 ms and gives 1.005, not
  // 1.5. A dot is also read when a comma is asked for, and a bare "12" is seconds.
  const std::vector<Case> cases = {
      {"00:00:01,000", ',', 1.0f},  {"01:02:03,004", ',', 3723.004f}, {"00:00:01.500", ',', 1.5f},
      {"00:01.500", '.', 1.5f},     {"00:00:01,5", ',', 1.005f},       {"12", ',', 12.0f},
      {"1:2:3:4", ',', std::nullopt}, {"aa:00", '.', std::nullopt},     {"00:01,x", ',', std::nullopt},
      {"", ',', std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ig::parse_cue_time(c.text, c.sep), c.want) << c.text;

  EXPECT_EQ(ig::parse_cue_timestamps("00:01.500 --> 00:04.000 align:start", '.'), std::pair(1.5f, 4.0f));
  // The two times come back in file order even when the end lies before the start; parsing does
  // not swap or refuse them.
  EXPECT_EQ(ig::parse_cue_timestamps("00:00:05,000 --> 00:00:02,000", ','), std::pair(5.0f, 2.0f));
  EXPECT_EQ(ig::parse_cue_timestamps("00:00:01,000 -> 00:00:02,000", ','), std::nullopt);
}

TEST(CueTags, Strip) {
  // The i, b, u and font tags go, in either case and with attributes, while voice, class and time
  // tags stay. Removing "< b >" leaves the spaces on both sides of it, hence two in "a  c".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<i>world</i>", "world"},
      {"<B>loud</b> <font color=\"red\">red</font> <u>u</u>", "loud red u"},
      {"<v Roger>Hi <c.yellow>there</c> <00:00:01.000>now", "<v Roger>Hi <c.yellow>there</c> <00:00:01.000>now"},
      {"a < b > c", "a  c"},  // the bracketed word is b
      {"x < y", "x < y"},     // no closing sign: the rest unchanged
      {"<>empty<//i>", "<>empty"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ig::strip_cue_tags(in), want) << in;
}

TEST(SrtReader, Cues) {
  const std::string srt =
      "1\n00:00:01,000 --> 00:00:04,000\nHello\n<i>world</i>\n\n"
      "00:00:05,000 --> 00:00:06,500\nNo number line\n\n"
      "3\n\n"
      "4\n00:00:07,000 --> 00:00:08,000\n<b></b>\n\n"
      "5\nnot a timing line\ntext\n\n"
      "6\r\n00:00:09.250 --> 00:00:10,000\r\nDot times\r\n";
  // Offsets cover the whole block, number and timing lines included: 2 + 30 + 6 + 12 bytes give
  // 0..50. The CRLF block is measured with LF endings and runs to the end of the text: 168 + 2 +
  // 30 + 10 = 210. Blocks 3, 4 and 5 give no cue, for want of a timing line or of text left after
  // the tags.
  EXPECT_EQ(cues(ig::srt_chunks(srt)),
            (std::vector<Cue>{{"Hello\nworld", 1.0f, 4.0f, 0, 50},
                              {"No number line", 5.0f, 6.5f, 52, 96},
                              {"Dot times", 9.25f, 10.0f, 168, 210}}));
}

TEST(VttReader, Cues) {
  const std::string vtt =
      "WEBVTT\n\n"
      "NOTE a comment\n00:00:00.000 --> 00:00:01.000\nnot a cue\n\n"
      "STYLE\n::cue { color: red }\n\n"
      "intro\n00:01.500 --> 00:04.000 align:start\n<v Ann>Hi <b>there</b>\n\n"
      "00:05.000 --> 00:06.000\n<i></i>\n\n"
      "00:07.000 --> 00:08.000\n";
  // The range starts at the "intro" line, byte 92, not at the timing line. The NOTE block gives no
  // cue although it holds a valid timing line, and cues without text are dropped.
  EXPECT_EQ(cues(ig::vtt_chunks(vtt)), (std::vector<Cue>{{"<v Ann>Hi there", 1.5f, 4.0f, 92, 156}}));

  // Without the blank line after the header the first cue is part of the header block.
  EXPECT_TRUE(ig::vtt_chunks("WEBVTT\n00:00.000 --> 00:01.000\nlost\n\n00:02.000 --> 00:03.000\nkept\n").size() == 1);
}

}  // namespace
}  // namespace ingest_test

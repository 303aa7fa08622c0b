// SRT and VTT: cue splitting, the file layouts, lines made safe for the formats, and ffprobe reading
// the files back with the cues and times written.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <utility>

#include "export/privacy.hpp"
#include "export/subtitles.hpp"
#include "export/writers.hpp"
#include "support/test_support.hpp"
#include "transcript/word.hpp"
#include "util/process.hpp"

namespace {

namespace ex = talvora_offline_lib::export_;
using talvora_offline_lib::jobs::SegmentRow;
using talvora_offline_lib::jobs::SpeakerRow;
using talvora_offline_lib::transcript::Word;
using talvora_test::read_file;
using talvora_test::TempDir;

// Rows made here share id 1 and job "j", and differ only in time, text, words and speaker. An
// empty `words` means the row has no word timings, so a row longer than 7 s is cut into even
// slices of its text.
SegmentRow segment(double start, double end, std::string text, std::string words = "",
                   std::string speaker = "SPEAKER_00") {
  SegmentRow s;
  s.id = 1;
  s.job_id = "j";
  s.start_seconds = start;
  s.end_seconds = end;
  s.speaker_key = std::move(speaker);
  s.text = std::move(text);
  s.words_json = std::move(words);
  return s;
}

std::string words_json(const std::vector<Word>& words) {
  return *talvora_offline_lib::transcript::serialize_word_array(words);
}

// One word per second from `from`, named w0, w1, ...
std::string words_per_second(int count, double from = 0.0) {
  // Neighbouring words touch: w0 ends at from + 1, exactly where w1 starts. With no pauses between
  // them, only the length of a cue can decide where the next one begins.
  std::vector<Word> words;
  for (int i = 0; i < count; ++i) words.push_back({"w" + std::to_string(i), from + i, from + i + 1, 0.9});
  return words_json(words);
}

// An expected cue. It holds no speaker, as every row in the table is split with the same label.
struct Cue {
  std::string text;
  double start, end;
};

// A cue spans at most 7 s. Without usable words, the slice count is the duration over 7, rounded
// up, and each slice takes the word count over that, rounded up. So 25 s gives 4 slices of 6.25 s,
// and 5 words go 2, 2, 1, 0; the last makes no cue, and the text ends at 18.75. With word timings,
// a cue closes before the word that would take it past 7 s, and its times come from its words,
// kept inside the segment: w0 starts at 0 but its cue at 0.5, and w15 ends at 16 but its cue at
// 15.5.
TEST(SplitSubtitleCues, ShortSegmentsWordGroupsAndEvenSlices) {
  const struct {
    const char* name;
    SegmentRow row;
    std::vector<Cue> expected;
  } cases[] = {
      {"exactly the span limit", segment(1, 8, "  hi there \n"), {{"hi there", 1, 8}}},
      {"end before start", segment(10, 2, "a b c d e f g h i j k l"), {{"a b c d e f g h i j k l", 10, 2}}},
      {"ten words over 20 s in thirds", segment(10, 30, "a b c d e f g h i j"),
       {{"a b c d", 10, 10 + 20.0 / 3}, {"e f g h", 10 + 20.0 / 3, 10 + 40.0 / 3}, {"i j", 10 + 40.0 / 3, 30}}},
      {"empty last slice makes no cue", segment(0, 25, "a b\tc\n d e"),
       {{"a b", 0, 6.25}, {"c d", 6.25, 12.5}, {"e", 12.5, 18.75}}},
      {"blank text", segment(0, 10, " \n\t "), {{"", 0, 10}}},
      {"unreadable words fall back to slices", segment(0, 14, "a b", "{broken"), {{"a", 0, 7}, {"b", 7, 14}}},
      {"word timings, one a second", segment(0.5, 15.5, "", words_per_second(16)),
       {{"w0 w1 w2 w3 w4 w5 w6", 0.5, 7}, {"w7 w8 w9 w10 w11 w12 w13", 7, 14}, {"w14 w15", 14, 15.5}}},
      {"blank group gives no cue but moves the start",
       segment(0, 20, "x y", words_json({{" ", 0, 1, {}}, {"\t", 1, 2, {}}, {"x", 8, 9, {}}, {"y ", 9, 10, {}}})),
       {{"x y", 8, 10}}},
      {"only blank words: slices of the text",
       segment(0, 14, "p q", words_json({{" ", 0, 1, {}}, {" ", 9, 10, {}}})), {{"p", 0, 7}, {"q", 7, 14}}},
      {"CJK joined without spaces",
       segment(0, 10, "", words_json({{"東京", 0, 1, {}}, {"に", 1, 2, {}}, {"行く", 2, 3, {}}, {"Tokyo", 3, 4, {}},
                                      {"trip", 4, 5, {}}})),
       {{"東京に行く Tokyo trip", 0, 5}}},
  };
  for (const auto& c : cases) {
    const auto cues = ex::split_subtitle_cues(c.row, "Anna");
    // Stops the test on a wrong count, since the loop below indexes the expected cues by the
    // position of the actual ones.
    ASSERT_EQ(cues.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < cues.size(); ++i) {
      EXPECT_EQ(cues[i].text, c.expected[i].text) << c.name << " #" << i;
      EXPECT_EQ(cues[i].speaker_label, "Anna") << c.name;
      // Slice borders such as 10 + 20.0 / 3 have no exact binary form, so times are compared
      // within a tolerance.
      EXPECT_NEAR(cues[i].start, c.expected[i].start, 1e-9) << c.name << " #" << i;
      EXPECT_NEAR(cues[i].end, c.expected[i].end, 1e-9) << c.name << " #" << i;
    }
  }

  // An endless segment still gives a finite list of cues, one word each.
  const auto endless = ex::split_subtitle_cues(segment(0, std::numeric_limits<double>::infinity(), "a b"), "");
  // The length over 7 s is infinite here, so the words have to bound the count: two words, two
  // cues. Only the texts are checked, as an infinite segment has no meaningful inner borders.
  ASSERT_EQ(endless.size(), 2u);
  EXPECT_EQ(endless[1].text, "b");
}

// SPEAKER_01 is a known speaker with an empty name. Its cues must carry no prefix at all, neither
// a bare ": " nor the key.
const std::vector<SpeakerRow> kSpeakers = {{"j", "SPEAKER_00", "Anna", std::nullopt},
                                           {"j", "SPEAKER_01", "", std::nullopt}};

// Writes the rows with no personal data to hide and returns the file's content, read from the path
// the writer reports. A refused write is recorded as a failure here before "" is returned, so it
// can't pass for the empty SRT file that one caller expects.
std::string write_export(ex::ExportFormat format, std::vector<SegmentRow> rows, const ex::ExportOptions& options,
                         const TempDir& dir, const std::string& name = "out") {
  ex::ExportInput input;
  input.format = format;
  input.path = dir / name;
  input.job_id = "j";
  input.job_name = "Talk";
  input.segments = std::move(rows);
  input.speakers = kSpeakers;
  auto written = ex::write_job_export(input, ex::ExportPii{}, options);
  EXPECT_TRUE(written) << written.error();
  return written ? read_file(*written) : "";
}

// The first row lasts 10 s, so its 4 words make two 5 s cues; the second lasts 21 s, so its 6
// words make three of 7 s. The SRT number runs on from 2 to 3 at the second row, because numbers
// count cues in the file and not in the segment.
TEST(SubtitleFiles, CuesNumberedAcrossSegmentsWithSpeakerPrefixes) {
  TempDir dir;
  const std::vector<SegmentRow> rows = {segment(0, 10, "one two three four"),
                                        segment(20, 41, "a b c d e f", "", "SPEAKER_01")};
  ex::ExportOptions options;
  EXPECT_EQ(write_export(ex::ExportFormat::srt, rows, options, dir),
            "1\n00:00:00,000 --> 00:00:05,000\nAnna: one two\n\n"
            "2\n00:00:05,000 --> 00:00:10,000\nAnna: three four\n\n"
            "3\n00:00:20,000 --> 00:00:27,000\na b\n\n"  // empty label: no prefix
            "4\n00:00:27,000 --> 00:00:34,000\nc d\n\n"
            "5\n00:00:34,000 --> 00:00:41,000\ne f\n\n");
  EXPECT_EQ(write_export(ex::ExportFormat::vtt, rows, options, dir),
            "WEBVTT\n\n"
            "00:00:00.000 --> 00:00:05.000\nAnna: one two\n\n"
            "00:00:05.000 --> 00:00:10.000\nAnna: three four\n\n"
            "00:00:20.000 --> 00:00:27.000\na b\n\n"
            "00:00:27.000 --> 00:00:34.000\nc d\n\n"
            "00:00:34.000 --> 00:00:41.000\ne f\n\n");

  options.include_speaker_names = false;
  options.offset_seconds = -10;
  // The offset moves 5 to -5, which is clamped to 0, while the end moves from 12 to 2. The cue is
  // therefore shortened and not shifted as a whole. The second row stays clear of zero and keeps
  // its length: 12.25 and 13 become 2.25 and 3.
  EXPECT_EQ(write_export(ex::ExportFormat::srt, {segment(5, 12, "x"), segment(12.25, 13, " ")}, options, dir),
            "1\n00:00:00,000 --> 00:00:02,000\nx\n\n"
            "2\n00:00:02,250 --> 00:00:03,000\n\n\n");  // a blank text keeps its (empty) cue line

  // SRT has no header, so no cues means an empty file. VTT needs its signature line even then.
  EXPECT_EQ(write_export(ex::ExportFormat::srt, {}, options, dir), "");
  EXPECT_EQ(write_export(ex::ExportFormat::vtt, {}, options, dir), "WEBVTT\n\n");
}

// A blank line ends a cue in both formats, and "-->" marks a timing line, so neither may survive
// in a text. The two hyphens before ">" become one em dash, which leaves the first hyphen of
// "--->" as it is. Only VTT has "&" and "<" escaped, since SRT has no such escapes; ">" stays. The
// speaker label goes through the same steps as the text.
TEST(SubtitleCueLine, BlankLinesArrowsAndMarkupCannotBreakTheCue) {
  const struct {
    const char* label;
    const char* text;
    bool vtt;
    const char* expected;
  } cases[] = {
      {"", "first\n\nsecond", false, "first\nsecond"},
      {"", "a\r\n\r\nb\rc\n \t \nd", true, "a\nb\nc\nd"},
      {"", "go --> there", false, "go \u2014> there"},
      {"", "--->-->", false, "-\u2014>\u2014>"},
      {"", "00:00:30,000 --> 00:00:40,000", false, "00:00:30,000 \u2014> 00:00:40,000"},
      {"", "Tom & Jerry <i>x</i> > y", true, "Tom &amp; Jerry &lt;i>x&lt;/i> > y"},
      {"", "Tom & Jerry <i>", false, "Tom & Jerry <i>"},
      {"", "a --> b & c", true, "a \u2014> b &amp; c"},
      {"A\n\nB", "x", false, "A\nB: x"},
      {"R&D", "", true, "R&amp;D: "},
  };
  for (const auto& c : cases) {
    // The times don't enter the cue line, so any will do. Names are switched on for all cases, and
    // an empty label still gives no prefix.
    const ex::SubtitleCue cue{c.text, c.label, 0, 1};
    EXPECT_EQ(ex::subtitle_cue_line(cue, true, c.vtt), c.expected) << c.text;
  }
}

// (start, duration) of every packet ffprobe reads from the file.
std::vector<std::pair<double, double>> probe_cues(const std::filesystem::path& file) {
  const auto ffprobe = talvora_offline_lib::util::find_program("ffprobe");
  EXPECT_TRUE(ffprobe) << ffprobe.error();
  // The empty list makes the caller's count check fail, so a missing ffprobe is a failure and not
  // a skipped test.
  if (!ffprobe) return {};
  auto out = talvora_offline_lib::util::run(
      {.program = ffprobe->string(), .args = {"-v", "error", "-show_packets", "-of", "json", file.string()}},
      {.capture_stdout = true, .capture_stderr = true});
  EXPECT_TRUE(out) << out.error();
  if (!out) return {};
  EXPECT_TRUE(out->status.success()) << out->stderr_data;
  std::vector<std::pair<double, double>> cues;
  const auto doc = nlohmann::json::parse(out->stdout_data);
  for (const auto& p : doc.value("packets", nlohmann::json::array())) {
    // ffprobe writes these times as JSON strings, hence the conversion. A packet without one of
    // them throws, which fails the test.
    cues.emplace_back(std::stod(p.at("pts_time").get<std::string>()),
                      std::stod(p.at("duration_time").get<std::string>()));
  }
  return cues;
}

TEST(SubtitleFiles, FfprobeReadsEveryCueAtItsTime) {
  TempDir dir;
  const std::vector<SegmentRow> rows = {
      segment(1, 2.5, "first line\n\nafter a blank line"),
      segment(3, 4, "00:00:30,000 --> 00:00:40,000", "", "SPEAKER_01"),  // read out as text
      segment(5, 6, "Tom & Jerry <i>"),
      segment(10, 31, "one two three four five six"),
      segment(40, 52, "", words_json({{"a", 40, 41, 0.9}, {"b", 41, 45, 0.9}, {"c", 45, 47.5, 0.9}, {"d", 48, 51, 0.9}})),
  };
  ex::ExportOptions options;
  options.offset_seconds = 0.25;
  // Starts include the 0.25 s offset; durations don't change with it. The 21 s row gives three
  // cues of 7 s. In the last row "c" would end 7.5 s after "a" starts, so the cut falls before it:
  // 40 to 45, then 45 to 51.
  const std::vector<std::pair<double, double>> expected = {
      {1.25, 1.5}, {3.25, 1}, {5.25, 1}, {10.25, 7}, {17.25, 7}, {24.25, 7}, {40.25, 5}, {45.25, 6}};
  for (const auto format : {ex::ExportFormat::srt, ex::ExportFormat::vtt}) {
    const std::string name = format == ex::ExportFormat::srt ? "t.srt" : "t.vtt";
    // The returned text isn't needed, as ffprobe opens the file itself; a failed write is already
    // reported inside.
    write_export(format, rows, options, dir, name);
    const auto cues = probe_cues(dir / name);
    // The first two rows are what this count guards: a blank line kept in the text would end its
    // cue early, and a timing line kept in it could be read as another cue.
    ASSERT_EQ(cues.size(), expected.size()) << name << "\n" << read_file(dir / name);
    for (std::size_t i = 0; i < cues.size(); ++i) {
      EXPECT_NEAR(cues[i].first, expected[i].first, 1e-6) << name << " cue " << i;
      EXPECT_NEAR(cues[i].second, expected[i].second, 1e-6) << name << " cue " << i;
    }
  }
}

}  // namespace

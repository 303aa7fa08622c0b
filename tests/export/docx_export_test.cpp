// The Word exports, read back the way a reader's program sees them (python-docx over the written
// file), plus the highlight runs of one segment.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "export/docx_writer.hpp"
#include "export/judges.hpp"
#include "export/pii_fake.hpp"
#include "export/writers.hpp"
#include "support/test_support.hpp"

namespace {

using namespace export_test;
using talvora_offline_lib::db::HighlightRow;
using talvora_offline_lib::jobs::SegmentRow;
using talvora_offline_lib::jobs::SpeakerRow;
using talvora_test::TempDir;
using Paragraphs = std::vector<std::vector<std::string>>;

// Segment ids start at 1 while positions start at 0, so rows made in order with ids 1, 2, 3 take
// positions 0, 1, 2. The end is fixed at 2.5 s after the start, which the end-time label test
// relies on.
SegmentRow row(std::int64_t id, double start, std::string speaker, std::string text) {
  SegmentRow s;
  s.id = id;
  s.job_id = "j";
  s.position = id - 1;
  s.start_seconds = start;
  s.end_seconds = start + 2.5;
  s.speaker_key = std::move(speaker);
  s.text = std::move(text);
  return s;
}

// Offsets are UTF-16 units into the stored, untrimmed text, with the end exclusive: 6 to 11 in
// "Hello world, again" is "world".
HighlightRow highlight(std::int64_t segment, std::int64_t start, std::int64_t end, std::string color) {
  HighlightRow h;
  h.job_id = "j";
  h.segment_id = segment;
  h.start_char = start;
  h.end_char = end;
  h.color = std::move(color);
  return h;
}

// Every paragraph as a list of runs, each run written "<properties>|<text>": the run properties'
// element names in document order (with "=value" where they carry one), then the text as
// python-docx reads it (a tab as "\t", a line break as "\n").
constexpr const char* kDumpScript = R"(
import docx, json, sys
W = '{http://schemas.openxmlformats.org/wordprocessingml/2006/main}'
doc = docx.Document(sys.argv[1])
def props(run):
    rpr = run._element.find(W + 'rPr')
    if rpr is None:
        return ''
    out = []
    for child in rpr:
        name = child.tag.replace(W, '')
        val = child.get(W + 'val')
        out.append(name if val is None else name + '=' + val)
    return ' '.join(out)
print(json.dumps([[props(r) + '|' + r.text for r in p.runs] for p in doc.paragraphs]))
)";

// EXPECT rather than ASSERT, because gtest's ASSERT macros return void and can't be used in a
// function that gives a value. A failed script is recorded here and then yields an empty list.
Paragraphs read_docx(const std::filesystem::path& file) {
  const JudgeOutput judged = run_judge("/usr/bin/python3", {"-c", kDumpScript, file.string()});
  EXPECT_TRUE(judged.ok) << judged.err;
  // Without this return, parse would throw on the missing JSON and hide the script's own error
  // text.
  if (!judged.ok) return {};
  return nlohmann::json::parse(judged.out).get<Paragraphs>();
}

// The parts of an export that a test may vary. The defaults give the plain docx layout without
// speakers, highlights or codes, so each test sets just what it looks at.
struct Export {
  ex::ExportFormat format = ex::ExportFormat::docx;
  std::vector<SegmentRow> rows;
  std::vector<SpeakerRow> speakers;
  std::vector<HighlightRow> highlights;
  ex::ExportOptions options;
  ex::ExportPii pii;
};

// Reads the path the writer returns, not the one asked for. A test may call this repeatedly on one
// directory after changing `e`, since the input is built anew each time.
Paragraphs export_and_read(const Export& e, const TempDir& dir) {
  ex::ExportInput input;
  input.format = e.format;
  input.path = dir / "Interview.docx";
  input.job_id = "job-1";
  // The angle brackets, ampersand and quotes are special in XML, so each title comparison also
  // checks that they are escaped in the file and read back unchanged.
  input.job_name = "Interview <A> & \"B\"";
  input.segments = e.rows;
  input.speakers = e.speakers;
  input.highlights = e.highlights;
  auto written = ex::write_job_export(input, e.pii, e.options);
  EXPECT_TRUE(written) << written.error();
  return written ? read_docx(*written) : Paragraphs{};
}

// Word counts sz in half-points, so 36 is 18 pt and the time label's 18 is 9 pt. bCs, iCs and szCs
// repeat the setting for complex scripts such as Arabic.
const std::string kTitle = "b bCs sz=36 szCs=36|Interview <A> & \"B\"";
// The tab and the line break are expected as runs of their own without properties, so the name's
// bold and the label's italics don't reach them.
const std::string kTab = "|\t";
const std::string kBreak = "|\n";

TEST(DocxExport, TitleSpeakersTimeLabelsAndHighlights) {
  TempDir dir;
  Export e;
  // SPEAKER_09, used by the third row, is left out on purpose: a key without a speaker row is
  // printed as it stands, in grey 374151.
  e.speakers = {{"j", "SPEAKER_00", "Anna", std::nullopt}, {"j", "SPEAKER_01", "Ben", std::nullopt}};
  e.rows = {row(1, 5.0, "SPEAKER_00", "Hello world, again"), row(2, 65.3, "SPEAKER_01", "  Second line  "),
            row(3, 70.0, "SPEAKER_09", "Unknown speaker")};
  // Colours match whatever their case, as #FEF08A shows. The last highlight counts the two leading
  // spaces of its stored text: 2 to 8 becomes 0 to 6 once they are trimmed, which is "Second".
  e.highlights = {highlight(1, 6, 11, "#bbf7d0"), highlight(1, 13, 18, "#FEF08A"), highlight(2, 2, 8, "#ddd6fe")};
  EXPECT_EQ(export_and_read(e, dir),
            (Paragraphs{{kTitle},
                        {"b bCs color=0284C7|Anna", kTab, "i iCs sz=18 szCs=18|[0:05]", kBreak, "|Hello ",
                         "highlight=green|world", "|, ", "highlight=yellow|again"},
                        {"b bCs color=E11D48|Ben", kTab, "i iCs sz=18 szCs=18|[1:05]", kBreak,
                         "highlight=blue|Second", "| line"},
                        {"b bCs color=374151|SPEAKER_09", kTab, "i iCs sz=18 szCs=18|[1:10]", kBreak,
                         "|Unknown speaker"}}));

  // No segments: the title alone.
  e.rows.clear();
  // The highlights are still in the input here, so this also covers highlights whose segments are
  // gone.
  EXPECT_EQ(export_and_read(e, dir), (Paragraphs{{kTitle}}));
}

TEST(DocxExport, OptionsShapeTheSpeakerAndTimeRuns) {
  TempDir dir;
  Export e;
  // Index 6 is needed to see the palette wrap round to the colour of index 0.
  for (int i = 0; i < 7; ++i) e.speakers.push_back({"j", fmt::format("SPEAKER_0{}", i), fmt::format("S{}", i), {}});
  // An empty display name stays empty; the key is not put in its place, unlike for a speaker that
  // has no row.
  e.speakers[1].display_name = "";
  // 3725 s is 62 min 5 s: the label lets minutes run past 59 instead of starting an hour.
  e.rows = {row(1, 3725.0, "SPEAKER_06", "seventh"), row(2, 1.0, "SPEAKER_01", "nameless")};
  const std::string tail_words[] = {"|seventh", "|nameless"};

  // Defaults: the seventh speaker is coloured like the first; an empty name still has its runs.
  auto read = export_and_read(e, dir);
  // The title and two segments. This has to be an ASSERT, since the lines below index into the
  // list.
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[1], (std::vector<std::string>{"b bCs color=0284C7|S6", kTab, "i iCs sz=18 szCs=18|[62:05]", kBreak,
                                               tail_words[0]}));
  EXPECT_EQ(read[2], (std::vector<std::string>{"b bCs color=E11D48|", kTab, "i iCs sz=18 szCs=18|[0:01]", kBreak,
                                               tail_words[1]}));

  // Names without colour; the end time and the offset in the label.
  e.options.color_speakers = false;
  e.options.include_end_timecode = true;
  // The offset moves both ends before they are cut to whole seconds: 3725 - 2 = 3723 gives 62:03,
  // and 3727.5 - 2 = 3725.5 gives 62:05.
  e.options.offset_seconds = -2.0;
  read = export_and_read(e, dir);
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[1], (std::vector<std::string>{"b bCs|S6", kTab, "i iCs sz=18 szCs=18|[62:03 - 62:05]", kBreak,
                                               tail_words[0]}));

  // No names: the paragraph starts with the time label, whatever colorSpeakers says.
  e.options.include_speaker_names = false;
  e.options.color_speakers = true;
  e.options.include_end_timecode = false;
  e.options.timecode = ex::TimecodeSettings{25.0, false};
  // 1.0 + 0.5 = 1.5 s, and half a second at 25 frames is 12.5, which rounds up to frame 13 in the
  // label.
  e.options.offset_seconds = 0.5;
  read = export_and_read(e, dir);
  ASSERT_EQ(read.size(), 3u);
  // The tab goes together with the name, so nothing stands before the label.
  EXPECT_EQ(read[2], (std::vector<std::string>{"i iCs sz=18 szCs=18|[00:00:01:13]", kBreak, tail_words[1]}));
}

TEST(DocxExport, HighlightsLandOnTheWordsAfterCodesChangeTheText) {
  // The coded name is shorter than the stored one and the redaction marker longer than the number:
  // the highlight over "budget" must still cover "budget" in the written document.
  TempDir dir;
  Export e;
  e.pii = registry({person("e1", "P1", {"Anna Berg"})});
  e.speakers = {{"j", "SPEAKER_00", "Anna Berg", std::nullopt}};
  e.rows = {row(1, 0.0, "SPEAKER_00", "Anna Berg called 555 0100 about the budget")};
  // "budget" is at 36 to 42 in the stored text. The code takes 7 characters away (9 to 2) and the
  // marker adds 8 (8 to 16), so in the written text it starts at 37. An unmoved highlight would
  // take in the space before it and lose the final "t".
  e.highlights = {highlight(1, 36, 42, "#bae6fd")};
  // Built by hand because Export has no field for redactions.
  ex::ExportInput input;
  input.format = ex::ExportFormat::docx;
  input.path = dir / "coded.docx";
  input.job_name = "t";
  input.segments = e.rows;
  input.speakers = e.speakers;
  input.highlights = e.highlights;
  input.redactions = {{}};
  input.redactions[0].segment_id = 1;
  input.redactions[0].start_char = 17;
  input.redactions[0].end_char = 25;
  input.redactions[0].entity_type = "phone";
  input.redactions[0].user_confirmed = true;
  // Must be exactly what the text holds from 17 to 25: an export refuses a confirmed redaction
  // whose offsets no longer address the text it hid.
  input.redactions[0].covered_text = "555 0100";
  auto written = ex::write_job_export(input, e.pii, e.options);
  ASSERT_TRUE(written) << written.error();
  const Paragraphs read = read_docx(*written);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[1], (std::vector<std::string>{"b bCs color=0284C7|P1", kTab, "i iCs sz=18 szCs=18|[0:00]", kBreak,
                                               "|P1 called [REDACTED phone] about the ", "highlight=cyan|budget"}));
}

TEST(DocxExport, LineBreaksInsideTextsStayLineBreaks) {
  TempDir dir;
  Export e;
  e.speakers = {{"j", "SPEAKER_00", "Anna\nBerg", std::nullopt}};
  // All three kinds of line ending are in one text; "\r\n" must come out as a single break, not
  // two.
  e.rows = {row(1, 65.34, "SPEAKER_00", "Hello\nworld\r\nand\rmore")};
  // The break counts as one unit: 3 to 8 runs over "lo", the newline and "wo", so one highlighted
  // run has to carry a break inside it.
  e.highlights = {highlight(1, 3, 8, "#fef08a")};
  auto read = export_and_read(e, dir);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[1], (std::vector<std::string>{"b bCs color=0284C7|Anna\nBerg", kTab, "i iCs sz=18 szCs=18|[1:05]",
                                               kBreak, "|Hel", "highlight=yellow|lo\nwo", "|rld\nand\nmore"}));

  e.format = ex::ExportFormat::maxqda_docx;
  // This layout has no title paragraph, and the highlight leaves no trace. The stamp ends in
  // tenths of a second: 65.34 gives 05-3.
  EXPECT_EQ(export_and_read(e, dir), (Paragraphs{{"|#00:01:05-3# Anna\nBerg: Hello\nworld\nand\nmore"}}));
}

TEST(DocxExport, CharactersXmlCannotCarryAreDroppedSoTheFileOpens) {
  TempDir dir;
  Export e;
  // The explicit lengths here and below count bytes. The segment text needs one because its NUL
  // would otherwise end the string early.
  e.speakers = {{"j", "SPEAKER_00", std::string("A\x01nna\x1F", 6), std::nullopt}};
  // BEL, NUL and U+FFFF (EF BF BF) are dropped, while the stray byte FF, which is not valid UTF-8,
  // becomes U+FFFD (EF BF BD). The literal "&amp;" must survive as five characters, so its
  // ampersand has to be escaped again.
  e.rows = {row(1, 0.0, "SPEAKER_00", std::string("bell\x07 nul\0 ok\xEF\xBF\xBF end <b>&amp;\xFF", 30))};
  auto read = export_and_read(e, dir);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[1], (std::vector<std::string>{"b bCs color=0284C7|Anna", kTab, "i iCs sz=18 szCs=18|[0:00]", kBreak,
                                               "|bell nul ok end <b>&amp;\xEF\xBF\xBD"}));

  e.format = ex::ExportFormat::maxqda_docx;
  EXPECT_EQ(export_and_read(e, dir), (Paragraphs{{"|#00:00:00-0# Anna: bell nul ok end <b>&amp;\xEF\xBF\xBD"}}));
}

TEST(MaxqdaDocxExport, OneStampedLinePerSegmentWithoutFormatting) {
  TempDir dir;
  Export e;
  e.format = ex::ExportFormat::maxqda_docx;
  e.speakers = {{"j", "SPEAKER_00", "Anna", std::nullopt}, {"j", "SPEAKER_01", "", std::nullopt}};
  // 59.96 is rounded to tenths before it is split into minutes and seconds, so it carries over to
  // 00:01:00-0 rather than showing 60 seconds.
  e.rows = {row(1, 65.34, "SPEAKER_00", "  first text "), row(2, 59.96, "SPEAKER_09", "second"),
            row(3, 1.0, "SPEAKER_01", "third")};
  e.highlights = {highlight(1, 2, 7, "#bbf7d0")};
  // None of these options changes this layout.
  e.options.include_speaker_names = false;
  e.options.include_end_timecode = true;
  EXPECT_EQ(export_and_read(e, dir), (Paragraphs{{"|#00:01:05-3# Anna: first text"},
                                                 {"|#00:01:00-0# SPEAKER_09: second"},
                                                 {"|#00:00:01-0# : third"}}));

  // 65.34 - 100 is negative, and the stamp stops at zero.
  e.options.offset_seconds = -100.0;
  e.rows.resize(1);
  EXPECT_EQ(export_and_read(e, dir), (Paragraphs{{"|#00:00:00-0# Anna: first text"}}));

  e.rows.clear();
  // With no title in this layout, no segments means no paragraphs at all; the file must still open
  // in python-docx.
  EXPECT_EQ(export_and_read(e, dir), Paragraphs{});
}

TEST(DocxExport, LibreOfficeOpensBothLayouts) {
  if (!have_program("soffice")) GTEST_SKIP() << "LibreOffice is not installed";
  TempDir dir;
  Export e;
  e.speakers = {{"j", "SPEAKER_00", "Anna", std::nullopt}};
  // The control character stands between two spaces. Dropping it leaves both, hence the double
  // space in the pieces looked for below.
  e.rows = {row(1, 5.0, "SPEAKER_00", "Hello\nworld \x01 <&>")};
  e.highlights = {highlight(1, 0, 5, "#bbf7d0")};
  ex::ExportInput input;
  input.job_name = "Title";
  input.segments = e.rows;
  input.speakers = e.speakers;
  input.highlights = e.highlights;
  const std::pair<ex::ExportFormat, const char*> files[] = {{ex::ExportFormat::docx, "plain.docx"},
                                                             {ex::ExportFormat::maxqda_docx, "qda.docx"}};
  for (const auto& [format, name] : files) {
    input.format = format;
    input.path = dir / name;
    ASSERT_TRUE(ex::write_job_export(input, {}, e.options));
  }
  // A profile inside the temporary directory keeps this run apart from the user's own: with a
  // shared one, soffice would hand the job to an instance that is already open.
  const JudgeOutput converted = run_judge(
      "soffice", {"-env:UserInstallation=file://" + (dir / "profile").string(), "--headless", "--norestore",
                  "--convert-to", "txt:Text (encoded):UTF8", "--outdir", (dir / "out").string(),
                  (dir / "plain.docx").string(), (dir / "qda.docx").string()});
  ASSERT_TRUE(converted.ok) << converted.err;
  const std::string plain = talvora_test::read_file(dir / "out" / "plain.txt");
  const std::string qda = talvora_test::read_file(dir / "out" / "qda.txt");
  // Pieces are searched for instead of comparing whole files, because the spacing and line ends of
  // the text are LibreOffice's choice. "Hello" and "world" are separate pieces since a line break
  // divides them.
  for (const char* piece : {"Title", "Anna", "[0:05]", "Hello", "world  <&>"}) {
    EXPECT_NE(plain.find(piece), std::string::npos) << piece << " in " << plain;
  }
  for (const char* piece : {"#00:00:05-0# Anna: Hello", "world  <&>"}) {
    EXPECT_NE(qda.find(piece), std::string::npos) << piece << " in " << qda;
  }
}

TEST(DocxHighlightRuns, OffsetsMoveOntoTheTrimmedTextAndOverlapsMerge) {
  // Overlapping highlights join into one run in the earlier one's colour: 0 to 5 and 3 to 9 give 0
  // to 9 in green. An end equal to the next start is no overlap. A start inside a surrogate pair
  // moves past the character, an end past the text is cut to it, and a reversed or wholly trimmed
  // range marks nothing.
  const struct Case {
    const char* name;
    std::string text;
    std::vector<HighlightRow> highlights;
    // Each run is its text and Word's highlight name, empty where nothing is marked. A blank text
    // still gives one empty run.
    std::vector<ex::TextRun> runs;
  } cases[] = {
      {"none", "  plain  ", {}, {{"plain", ""}}},
      {"empty text", "   ", {highlight(1, 0, 2, "#bbf7d0")}, {{"", ""}}},
      {"overlap keeps the first colour",
       "0123456789xy",
       {highlight(1, 0, 5, "#bbf7d0"), highlight(1, 3, 9, "#fef08a")},
       {{"012345678", "green"}, {"9xy", ""}}},
      {"touching stay apart",
       "0123456789",
       {highlight(1, 0, 5, "#bbf7d0"), highlight(1, 5, 9, "#fef08a")},
       {{"01234", "green"}, {"5678", "yellow"}, {"9", ""}}},
      {"listed out of order", "abcdef", {highlight(1, 4, 6, "#bae6fd"), highlight(1, 0, 2, "#fecdd3")},
       {{"ab", "magenta"}, {"cd", ""}, {"ef", "cyan"}}},
      {"word after an emoji", "\xF0\x9F\x98\x80 word end", {highlight(1, 3, 7, "#ddd6fe")},
       {{"\xF0\x9F\x98\x80 ", ""}, {"word", "blue"}, {" end", ""}}},
      {"inside a surrogate pair", "\xF0\x9F\x98\x80xy", {highlight(1, 1, 3, "#bbf7d0")},
       {{"\xF0\x9F\x98\x80", ""}, {"x", "green"}, {"y", ""}}},
      {"two leading spaces", "  abcdefgh", {highlight(1, 2, 7, "#bbf7d0")}, {{"abcde", "green"}, {"fgh", ""}}},
      {"ideographic space", "\xE3\x80\x80" "abcdef", {highlight(1, 1, 4, "#bbf7d0")}, {{"abc", "green"}, {"def", ""}}},
      {"inside the trimmed space", "  abc", {highlight(1, 0, 2, "#bbf7d0")}, {{"abc", ""}}},
      {"past the end", "abc  ", {highlight(1, 1, 40, "#bbf7d0")}, {{"a", ""}, {"bc", "green"}}},
      {"reversed", "abc", {highlight(1, 2, 1, "#bbf7d0")}, {{"abc", ""}}},
      {"other colours are yellow", "abcd", {highlight(1, 0, 1, "#fed7aa"), highlight(1, 2, 3, "#FEF08A")},
       {{"a", "yellow"}, {"b", ""}, {"c", "yellow"}, {"d", ""}}},
  };
  for (const Case& c : cases) {
    std::vector<const HighlightRow*> pointers;
    // The pointers refer into the case itself, which outlives the call.
    for (const auto& h : c.highlights) pointers.push_back(&h);
    EXPECT_EQ(ex::highlight_runs(c.text, pointers), c.runs) << c.name;
  }
}

}  // namespace

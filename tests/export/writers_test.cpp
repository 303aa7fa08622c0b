// The writer entry: the shared preparation (legacy redactions, privacy step, highlights moved onto
// the prepared texts) and the CSV, NVivo CSV and JSON files.
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "db/redactions.hpp"
#include "export/pii_fake.hpp"
#include "export/writers.hpp"
#include "support/test_support.hpp"
#include "transcript/word.hpp"
#include "util/process.hpp"

namespace {

using namespace export_test;
using talvora_offline_lib::db::HighlightRow;
using talvora_offline_lib::jobs::SegmentRow;
using talvora_offline_lib::jobs::SpeakerRow;
using talvora_offline_lib::transcript::Word;
using talvora_test::read_file;
using talvora_test::TempDir;

// Ids count from 1 and the position comes out zero-based: id 1 gives position 0. Each segment
// lasts two seconds, and the fixed job id "j" matches the one the redaction, highlight and speaker
// rows carry. Without a words argument the stored words stay an empty string and the row has text
// only.
SegmentRow row(std::int64_t id, double start, std::string speaker, std::string text, std::string words = "") {
  SegmentRow s;
  s.id = id;
  s.job_id = "j";
  s.position = id - 1;
  s.start_seconds = start;
  s.end_seconds = start + 2.0;
  s.speaker_key = std::move(speaker);
  s.text = std::move(text);
  s.words_json = std::move(words);
  return s;
}

// Offsets count UTF-16 units of the segment text and the end is exclusive: in "Call 555 0100
// today", 5 to 13 covers "555 0100". The covered text stays unset here; prepare() fills it in, and
// a test that bypasses prepare() sets it by hand where it wants one.
ex::RedactionRow redaction(std::int64_t segment, std::int64_t start, std::int64_t end, std::string type,
                           bool confirmed = true, std::int64_t start_ms = 0, std::int64_t end_ms = 0) {
  ex::RedactionRow r;
  r.job_id = "j";
  r.segment_id = segment;
  r.start_char = start;
  r.end_char = end;
  r.start_ms = start_ms;
  r.end_ms = end_ms;
  r.entity_type = std::move(type);
  r.user_confirmed = confirmed;
  return r;
}

// Expected words go through the same serializer as the input, so tests can compare the stored JSON
// as plain strings. Only words the serializer accepts may be passed, as its result is dereferenced
// at once.
std::string words_json(const std::vector<Word>& words) { return *talvora_offline_lib::transcript::serialize_word_array(words); }

// Rows and redactions are taken by value, since the covered text is filled in on the local copies
// before they move into the input. A redaction whose segment id matches no row, or whose offsets
// yield no slice, keeps its covered text unset; one that already has a covered text keeps that.
ex::PreparedRows prepare(std::vector<SegmentRow> rows, std::vector<ex::RedactionRow> redactions,
                         const ex::ExportPii& pii = {}, ex::PrivacyMode mode = ex::PrivacyMode::coded,
                         std::vector<HighlightRow> highlights = {}) {
  // Each row covers what its offsets address, as detection stores it.
  for (auto& r : redactions)
    for (const auto& s : rows)
      if (s.id == r.segment_id && !r.covered_text)
        if (const auto slice = talvora_offline_lib::db::utf16_slice(s.text, r.start_char, r.end_char))
          r.covered_text = std::string(*slice);
  ex::ExportInput input;
  input.segments = std::move(rows);
  input.redactions = std::move(redactions);
  input.highlights = std::move(highlights);
  ex::ExportOptions options;
  options.privacy = mode;
  // Taking value() outright ties this helper to inputs that prepare successfully. Cases that
  // expect a refusal call prepare_export_rows themselves and look at the result.
  return ex::prepare_export_rows(input, pii, options).value();
}

// Both stored forms of a segment are checked, first the text alone, then the word array beside it.
// The cases with two redactions end the same in either order because offsets refer to the original
// text: "[REDACTED verb]" is 11 units longer than "Call", yet 14 to 19 still has to hit "today".
// An empty range is accepted and changes nothing.
TEST(ExportPreparation, ConfirmedRedactionsBecomeMarkersInTextAndWords) {
  const std::string call = "Call 555 0100 today";
  const struct {
    const char* name;
    std::vector<ex::RedactionRow> redactions;
    const char* expected;
  } cases[] = {
      {"confirmed", {redaction(1, 5, 13, "phone")}, "Call [REDACTED phone] today"},
      {"unconfirmed", {redaction(1, 5, 13, "phone", false)}, "Call 555 0100 today"},
      {"two, in order", {redaction(1, 0, 4, "verb"), redaction(1, 14, 19, "day")},
       "[REDACTED verb] 555 0100 [REDACTED day]"},
      {"two, reversed", {redaction(1, 14, 19, "day"), redaction(1, 0, 4, "verb")},
       "[REDACTED verb] 555 0100 [REDACTED day]"},
      {"empty range", {redaction(1, 13, 13, "phone")}, "Call 555 0100 today"},
      {"other segment", {redaction(2, 0, 4, "verb")}, "Call 555 0100 today"},
  };
  for (const auto& c : cases) {
    const auto prepared = prepare({row(1, 0, "S", call)}, c.redactions);
    EXPECT_EQ(prepared.rows[0].text, c.expected) << c.name;
  }
  // Offsets that address no characters of the text cannot be placed: the export is refused.
  for (const auto& r : {redaction(1, 13, 5, "phone"), redaction(1, 14, 99, "day")}) {
    // The range 13 to 5 runs backwards, and 14 to 99 passes the end of a text of 19 units.
    ex::ExportInput input;
    input.job_name = "Call";
    input.segments = {row(1, 0, "S", call)};
    input.redactions = {r};
    EXPECT_FALSE(ex::prepare_export_rows(input, {}, {})) << r.start_char << ".." << r.end_char;
  }

  // The words follow the text's range, never the stored times: words typed after the last spoken
  // one (no duration, so an empty time range) give way all the same, and a time range over words
  // whose text range is empty hides nothing.
  const auto typed = words_json({{"Call", 0.0, 0.4, 0.9}, {"555", 0.5, 0.5, 0.9}, {"0100", 0.5, 0.5, 0.9},
                                 {"today", 0.5, 0.5, 0.9}});
  auto prepared = prepare({row(1, 0, "S", call, typed)}, {redaction(1, 5, 13, "phone", true, 500, 500)});
  // The two covered words collapse into one marker word. It runs from the start of the first to
  // the end of the last, both 0.5 here, and carries no confidence; "Call" and "today" keep theirs.
  EXPECT_EQ(prepared.rows[0].words_json, words_json({{"Call", 0.0, 0.4, 0.9},
                                                     {"[REDACTED phone]", 0.5, 0.5, std::nullopt},
                                                     {"today", 0.5, 0.5, 0.9}}));
  // Here the times point the other way: 500 to 1200 ms spans exactly "555" and "0100", while the
  // text range 9 to 9 covers nothing.
  const auto words = words_json({{"Call", 0.0, 0.4, 0.9}, {"555", 0.5, 0.8, 0.9}, {"0100", 0.8, 1.2, 0.9},
                                 {"today", 1.3, 1.6, 0.9}});
  prepared = prepare({row(1, 0, "S", call, words)}, {redaction(1, 9, 9, "phone", true, 500, 1200)});
  EXPECT_EQ(prepared.rows[0].text, call);
  EXPECT_EQ(prepared.rows[0].words_json, words);
  // Part of a word is all of it; a range between words gets a marker word between them.
  prepared = prepare({row(1, 0, "S", call, words)}, {redaction(1, 7, 10, "phone", true, 0, 0)});
  // Units 7 to 10 are the last "5", the space and the first "0", so the text loses just those
  // three and keeps "55" and "100" around the marker.
  EXPECT_EQ(prepared.rows[0].text, "Call 55[REDACTED phone]100 today");
  // In the word array both touched words go whole, and the marker takes their joint span: 0.5,
  // where "555" starts, to 1.2, where "0100" ends.
  EXPECT_EQ(prepared.rows[0].words_json, words_json({{"Call", 0.0, 0.4, 0.9},
                                                     {"[REDACTED phone]", 0.5, 1.2, std::nullopt},
                                                     {"today", 1.3, 1.6, 0.9}}));
  prepared = prepare({row(1, 0, "S", "Call  today", words_json({{"Call", 0.0, 0.4, 0.9}, {"today", 1.3, 1.6, 0.9}}))},
                     {redaction(1, 5, 6, "gap", true, 0, 0)});
  // The range 5 to 6 is the second of the two spaces and touches no word. The marker fills the
  // pause instead, from 0.4, where "Call" ends, to 1.3, where "today" starts.
  EXPECT_EQ(prepared.rows[0].words_json, words_json({{"Call", 0.0, 0.4, 0.9},
                                                     {"[REDACTED gap]", 0.4, 1.3, std::nullopt},
                                                     {"today", 1.3, 1.6, 0.9}}));
}

// The order matters because codes change lengths: coding first would give "P1: 555 0100", with the
// number at 4 to 12, and the redaction's 6 to 14 would miss it. The input is built here rather
// than in prepare() because it is looked at again afterwards, to see that the caller's rows are
// untouched.
TEST(ExportPreparation, RedactionsComeBeforeTheCodesAndCallersRowsStay) {
  const auto pii = registry({person("e1", "P1", {"Anna"})});
  ex::ExportInput input;
  input.segments = {row(1, 0, "SPEAKER_00", "Anna: 555 0100")};
  input.speakers = {{"j", "SPEAKER_00", "Anna", std::nullopt}};
  input.redactions = {redaction(1, 6, 14, "phone")};
  input.redactions[0].covered_text = "555 0100";
  // Options left at their defaults already give coded output, as the expected P1 shows.
  ex::ExportOptions options;
  const auto prepared = ex::prepare_export_rows(input, pii, options).value();
  EXPECT_EQ(prepared.rows[0].text, "P1: [REDACTED phone]");
  // The speaker list goes through the codes too; left alone, the name would come back through the
  // speaker column.
  EXPECT_EQ(prepared.speakers[0].display_name, "P1");
  EXPECT_EQ(input.segments[0].text, "Anna: 555 0100");
  EXPECT_EQ(input.speakers[0].display_name, "Anna");
}

// Offsets follow the redactions' convention, UTF-16 units with an exclusive end. They are not
// checked against a text here, so a test can hand in a range that runs past it.
HighlightRow highlight(std::int64_t segment, std::int64_t start, std::int64_t end) {
  HighlightRow h;
  h.job_id = "j";
  h.segment_id = segment;
  h.start_char = start;
  h.end_char = end;
  h.color = "#fef08a";
  return h;
}

// The input has to be well-formed UTF-8, since the lead byte alone decides how many bytes are read
// for a character.
std::u16string utf16(const std::string& s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // The mask keeps the payload of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four. Each further byte then adds six bits.
    char32_t cp = len == 1 ? c : c & (0x3F >> (len - 1));
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    // Code points above 0xFFFF take two units. U+1F600 less 0x10000 is 0xF600; its upper bits give
    // 0xD83D and its lower ten 0xDE00.
    if (cp > 0xFFFF) {
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += len;
  }
  return out;
}

// "Anna Berg" shrinks to "P1" and takes away 7 units, and the 8-unit number grows to a 16-unit
// marker and adds 8. So "budget" moves by one, from 36 to 37, while "phoned", which only the first
// change precedes, moves from 10 to 3.
TEST(ExportPreparation, HighlightsFollowTheTextThroughEveryReplacement) {
  // "Anna Berg phoned 555 0100 about the budget": the mention and the number change length before
  // the highlighted "budget".
  const std::string text = "Anna Berg phoned 555 0100 about the budget";
  const auto pii = registry({person("e1", "P1", {"Anna Berg"})});
  const auto prepared = prepare({row(1, 0, "S", text), row(2, 3, "S", "no names here")},
                                {redaction(1, 17, 25, "phone")}, pii, ex::PrivacyMode::coded,
                                {highlight(1, 36, 42),    // "budget", after both replacements
                                 highlight(1, 0, 4),      // inside the coded mention
                                 highlight(1, 10, 16),    // "phoned", between them
                                 highlight(2, 5, 99)});   // past the end of its text
  // Highlight offsets count UTF-16 units while the prepared text is UTF-8, so the substrings are
  // cut from a converted copy.
  const std::u16string out = utf16(prepared.rows[0].text);
  ASSERT_EQ(prepared.rows[0].text, "P1 phoned [REDACTED phone] about the budget");
  const auto& h = prepared.highlights;
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(out.substr(h[0].start_char, h[0].end_char - h[0].start_char), u"budget");
  // Only "Anna" was highlighted, but "Anna Berg" is replaced as one piece, and a range inside it
  // grows to the whole code.
  EXPECT_EQ(out.substr(h[1].start_char, h[1].end_char - h[1].start_char), u"P1");
  EXPECT_EQ(out.substr(h[2].start_char, h[2].end_char - h[2].start_char), u"phoned");
  // "no names here" has 13 units, so the end 99 is pulled in to 13 and the start stays. A
  // redaction that runs past its text is refused instead, as the first test shows.
  EXPECT_EQ(h[3].start_char, 5);
  EXPECT_EQ(h[3].end_char, 13);
}

struct WrittenExport {
  TempDir dir;
  std::string bytes;
};

// The bytes are read from the path the writer reports. A failed write is recorded as a test
// failure and yields an empty string, so the caller can go on to its comparison. The directory
// belongs to the caller and must outlive any later use of the file. The quotes in the job name
// give the JSON test something to escape.
std::string write_export(ex::ExportFormat format, std::vector<SegmentRow> rows, std::vector<SpeakerRow> speakers,
                         const ex::ExportOptions& options, const TempDir& dir) {
  ex::ExportInput input;
  input.format = format;
  input.path = dir / "out.file";
  input.job_id = "job-1";
  input.job_name = "Interview \"A\"";
  input.segments = std::move(rows);
  input.speakers = std::move(speakers);
  auto written = ex::write_job_export(input, ex::ExportPii{}, options);
  EXPECT_TRUE(written) << written.error();
  return written ? read_file(*written) : "";
}

// An empty display name is exported as empty, while a key absent from this list, such as
// SPEAKER_09, is exported as the key itself. The missing colour becomes null in JSON.
const std::vector<SpeakerRow> kSpeakers = {{"j", "SPEAKER_00", "Anna", "#ff0000"},
                                           {"j", "SPEAKER_01", "", std::nullopt}};

TEST(CsvExport, ColumnsFollowTheOptionsAndFieldsAreQuoted) {
  TempDir dir;
  // 3725.4567 s is 1 h, 2 min and 5.4567 s, rounded to 05.457. 360000 s is exactly 100 hours, so
  // the hour field has to widen past two digits. Outer spaces are dropped, inner quotes doubled,
  // and a semicolon alone brings no quoting.
  const std::vector<SegmentRow> rows = {row(1, 3725.4567, "SPEAKER_00", "  Hello, \"world\"  "),
                                        row(2, 360000, "SPEAKER_01", "line\nbreak"),
                                        row(3, 1, "SPEAKER_09", "plain; text")};
  ex::ExportOptions options;
  EXPECT_EQ(write_export(ex::ExportFormat::csv, rows, kSpeakers, options, dir),
            "#,speaker,start,text\n"
            "1,Anna,01:02:05.457,\"Hello, \"\"world\"\"\"\n"
            "2,,100:00:00.000,\"line\nbreak\"\n"
            "3,SPEAKER_09,00:00:01.000,plain; text\n");

  options.include_speaker_names = false;
  options.include_end_timecode = true;
  // The shift is larger than either time: 3725.4567 and 3727.4567 less 5000 are both negative, and
  // each is held at zero rather than printed with a sign.
  options.offset_seconds = -5000;
  EXPECT_EQ(write_export(ex::ExportFormat::csv, {rows[0]}, kSpeakers, options, dir),
            "#,start,end,text\n1,00:00:00.000,00:00:00.000,\"Hello, \"\"world\"\"\"\n");

  // With no segments the header is still written, and it still follows the options.
  EXPECT_EQ(write_export(ex::ExportFormat::csv, {}, kSpeakers, options, dir), "#,start,end,text\n");
}

// An independent CSV parser reads the file back, so the quoting is judged by what comes out of it.
// The test needs Python at /usr/bin/python3.
TEST(CsvExport, AReaderGetsBackTheFields) {
  TempDir dir;
  const std::vector<SegmentRow> rows = {row(1, 1.5, "SPEAKER_00", "a, \"quoted\" text"),
                                        row(2, 2, "SPEAKER_01", "two\r\nlines"),
                                        row(3, 3, "SPEAKER_00", "Ünïcödé; ok")};
  ex::ExportOptions options;
  write_export(ex::ExportFormat::csv, rows, kSpeakers, options, dir);
  // newline='' hands line ends to the csv module untouched; without it Python would turn the CR LF
  // inside the second text into a bare LF.
  const std::string script =
      "import csv,json,sys\n"
      "with open(sys.argv[1], newline='', encoding='utf-8') as f: print(json.dumps(list(csv.reader(f))))\n";
  auto out = talvora_offline_lib::util::run(
      {.program = "/usr/bin/python3", .args = {"-c", script, (dir / "out.file").string()}},
      {.capture_stdout = true, .capture_stderr = true});
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(out->status.success()) << out->stderr_data;
  // Both sides are parsed because json.dumps escapes non-ASCII letters; compared as raw text they
  // would differ.
  EXPECT_EQ(nlohmann::json::parse(out->stdout_data),
            nlohmann::json::parse(R"([["#","speaker","start","text"],
                                      ["1","Anna","00:00:01.500","a, \"quoted\" text"],
                                      ["2","","00:00:02.000","two\r\nlines"],
                                      ["3","Anna","00:00:03.000","Ünïcödé; ok"]])"));
}

// Both options are set against the fixed layout: names off and end times on, yet the speaker
// column stays and no end column appears.
TEST(NvivoCsvExport, AlwaysSpeakerNeverEndWholeSeconds) {
  TempDir dir;
  ex::ExportOptions options;
  options.include_speaker_names = false;
  options.include_end_timecode = true;
  EXPECT_EQ(write_export(ex::ExportFormat::nvivo_csv,
                         {row(1, 3725.4567, "SPEAKER_00", " say \"hi\", ok "), row(2, 7, "SPEAKER_01", "x")},
                         kSpeakers, options, dir),
            "Timestamp,Speaker,Content\n01:02:05,Anna,\"say \"\"hi\"\", ok\"\n00:00:07,,x\n");
  EXPECT_EQ(write_export(ex::ExportFormat::nvivo_csv, {}, kSpeakers, options, dir), "Timestamp,Speaker,Content\n");
}

TEST(JsonExport, StoredTimesLabelsAndWordsInALaidOutDocument) {
  TempDir dir;
  ex::ExportOptions options;
  options.offset_seconds = 100;  // not applied in JSON
  auto first = row(1, 2.0, "SPEAKER_00", " Hi\tthere ", words_json({{"Hi", 2.0, 2.5, 0.5}, {"there", 2.5, 3.0, std::nullopt}}));
  first.edited = true;
  first.edit_version = 3;
  // Neither oddity in this row stops the export: words that do not parse become an empty array,
  // and the unknown key serves as the speaker's name.
  auto second = row(2, 4.25, "SPEAKER_07", "x", "{broken");
  const std::string bytes = write_export(ex::ExportFormat::json, {first, second}, kSpeakers, options, dir);

  // ordered_json keeps members in file order. The plain json type sorts its keys, and the order
  // checks below would then say nothing about the file.
  const auto doc = nlohmann::ordered_json::parse(bytes);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"job_id", "job_name", "exported_at_epoch_ms", "speakers", "segments"}));
  EXPECT_EQ(doc["job_name"], "Interview \"A\"");
  // The value comes from the clock, so only a lower bound can be checked. It still tells the units
  // apart, as a count in seconds would be a thousand times smaller.
  EXPECT_GT(doc["exported_at_epoch_ms"].get<std::int64_t>(), 1'600'000'000'000);
  EXPECT_EQ(doc["speakers"], nlohmann::ordered_json::parse(
                                 R"([{"speaker_key":"SPEAKER_00","display_name":"Anna","color":"#ff0000"},
                                     {"speaker_key":"SPEAKER_01","display_name":"","color":null}])"));
  const auto& seg = doc["segments"][0];
  std::vector<std::string> seg_keys;
  for (const auto& [k, v] : seg.items()) seg_keys.push_back(k);
  EXPECT_EQ(seg_keys, (std::vector<std::string>{"id", "position", "start_seconds", "end_seconds", "speaker_key",
                                                "speaker_name", "edited", "edit_version", "text", "words"}));
  EXPECT_EQ(seg["start_seconds"], 2.0);
  EXPECT_EQ(seg["speaker_name"], "Anna");
  EXPECT_EQ(seg["edited"], true);
  EXPECT_EQ(seg["edit_version"], 3);
  // Unlike the CSV text, this one keeps its outer spaces and its tab.
  EXPECT_EQ(seg["text"], " Hi\tthere ");
  EXPECT_EQ(seg["words"][1], nlohmann::ordered_json::parse(R"({"word":"there","start":2.5,"end":3.0,"confidence":null})"));
  EXPECT_EQ(doc["segments"][1]["speaker_name"], "SPEAKER_07");
  EXPECT_EQ(doc["segments"][1]["words"], nlohmann::ordered_json::array());

  // Layout: two-space indent, whole numbers keep ".0", short escapes, one line feed at the end.
  EXPECT_NE(bytes.find("\n  \"segments\": [\n    {\n      \"id\": 1,\n"), std::string::npos) << bytes;
  // Parsing loses the layout, so these checks search the raw bytes.
  EXPECT_NE(bytes.find("\"start_seconds\": 2.0,"), std::string::npos);
  EXPECT_NE(bytes.find("\"text\": \" Hi\\tthere \","), std::string::npos);
  EXPECT_NE(bytes.find("\"words\": []"), std::string::npos);
  EXPECT_EQ(bytes.substr(bytes.size() - 2), "}\n");

  const auto empty = nlohmann::json::parse(write_export(ex::ExportFormat::json, {}, {}, options, dir));
  EXPECT_EQ(empty["segments"], nlohmann::json::array());
}

// The JSON export reads stored words on a short road when they have the form the transcript writes;
// whatever the text, the words must be the ones the general reader gives (none for a broken text).
TEST(JsonExport, StoredWordsReadAsTheGeneralReaderReadsThem) {
  // The serializer's own output covers awkward values too: a multi-byte letter, a missing
  // confidence, very small and very large numbers, escaped quotes, an empty word and a negative
  // zero.
  const std::string written = talvora_offline_lib::transcript::serialize_word_array(std::vector<Word>{
      {"So", 0.0, 0.28, 0.9},
      {"caf\xC3\xA9,", 1.0, 2.0, std::nullopt},
      {"tiny", 1.5e-7, 1e16, 1.0},
      {"say \"hi\"", 3.0, 4.0, 0.25},
      {"", -0.0, 12345678.125, 0.0},
  }).value();
  // Some numbers sit just past a limit: 18446744073709551616 is one more than an unsigned 64-bit
  // integer holds, -9223372036854775809 one less than the signed minimum, and 1e999 is beyond a
  // double. A leading zero, as in 01, is not valid JSON. Other entries change the spacing, key
  // order, key set, types or ending.
  const std::string texts[] = {
      written,
      "[]",
      "",
      "[{\"word\":\"a\",\"start\":-0,\"end\":-2,\"confidence\":null}]",
      "[{\"word\":\"a\",\"start\":1E5,\"end\":2e-3,\"confidence\":-1.5}]",
      "[{\"word\":\"a\",\"start\":18446744073709551616,\"end\":-9223372036854775809,\"confidence\":7}]",
      "[{\"word\":\"a\",\"start\":1e999,\"end\":2,\"confidence\":null}]",
      "[{\"word\":\"a\",\"start\":1e-999,\"end\":2,\"confidence\":null}]",
      "[{\"word\":\"a\",\"start\":01,\"end\":2,\"confidence\":null}]",
      "[{\"word\":\"bad \xC3\",\"start\":1,\"end\":2,\"confidence\":null}]",
      "[{\"word\":\"tab\\tand \\u00e9\",\"start\":1,\"end\":2,\"confidence\":0.5}]",
      "[ {\"word\": \"spaced\", \"start\": 1, \"end\": 2, \"confidence\": null} ]",
      "[{\"start\":1,\"word\":\"moved\",\"end\":2,\"confidence\":null}]",
      "[{\"word\":\"a\",\"start\":1,\"end\":2,\"confidence\":null,\"extra\":1}]",
      "[{\"word\":\"a\",\"start\":1,\"end\":2}]",
      "[{\"word\":\"a\",\"start\":\"1\",\"end\":2,\"confidence\":null}]",
      "[{\"word\":\"a\",\"start\":1,\"end\":2,\"confidence\":null}]x",
      "[{\"word\":\"a\",\"start\":1,\"end\":2,\"confidence\":null},]",
      "[{\"word\":\"a\",\"start\":1,\"end\":2,\"confidence\":null}",
  };
  // No expected words are listed: the general reader's answer is the standard for each text.
  for (const std::string& text : texts) {
    EXPECT_EQ(ex::export_word_array(text), talvora_offline_lib::transcript::parse_word_array(text)) << text;
  }
  // Two readers that both gave nothing would pass the loop, so the count shows that the written
  // form is really read.
  EXPECT_EQ(ex::export_word_array(written).size(), 5u);
  // -0.0 equals 0.0 in a comparison, so the loop cannot notice a lost sign; the sign bit can.
  EXPECT_TRUE(std::signbit(talvora_offline_lib::transcript::parse_word_array(written)[4].start) ==
              std::signbit(ex::export_word_array(written)[4].start));
}

}  // namespace

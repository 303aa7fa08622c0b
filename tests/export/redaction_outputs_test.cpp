// Every output of a job with confirmed redactions, as the program that reads it sees it: no output
// shows any piece of what a redaction hides, whatever the words' times say, nor its file name, nor
// the speaker names and the title that hold it. The words typed after
// a segment's last spoken word have no duration, so their redactions' time ranges are empty; the
// segment is long enough that the subtitle cues are built from its words.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "db/db_state.hpp"
#include "db/segments.hpp"
#include "export/judges.hpp"
#include "support/app_harness.hpp"
#include "support/test_support.hpp"
#include "transcript/word.hpp"

namespace {

namespace tl = talvora_offline_lib;
namespace db = talvora_offline_lib::db;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// What a reader of each kind of file gets out of it, one piece of text a line.
constexpr const char* kReader = R"(
import csv, json, subprocess, sys, zipfile
kind, path = sys.argv[1], sys.argv[2]
if kind in ('srt', 'vtt'):
    probe = subprocess.run(['ffprobe', '-v', 'error', '-of', 'json', '-show_packets', '-show_data', path],
                           check=True, capture_output=True, text=True).stdout
    for packet in json.loads(probe)['packets']:
        raw = b''
        for line in packet.get('data', '').splitlines():
            if ':' in line:
                raw += bytes.fromhex(line.split(':', 1)[1].strip().split('  ')[0].replace(' ', ''))
        print(raw.decode('utf-8'))
elif kind in ('csv', 'nvivo_csv'):
    with open(path, newline='', encoding='utf-8') as f:
        for row in csv.reader(f):
            print('\t'.join(row))
elif kind == 'json':
    def walk(v):
        if isinstance(v, str): print(v)
        elif isinstance(v, dict): [walk(x) for x in v.values()]
        elif isinstance(v, list): [walk(x) for x in v]
    with open(path, encoding='utf-8') as f:
        walk(json.load(f))
elif kind in ('docx', 'maxqda_docx'):
    import docx
    d = docx.Document(path)
    for p in d.paragraphs: print(p.text)
    for t in d.tables:
        for row in t.rows:
            print('\t'.join(c.text for c in row.cells))
    with zipfile.ZipFile(path) as z:
        assert z.testzip() is None
else:
    sys.stdout.write(open(path, encoding='utf-8').read())
)";

// "Write to " is 9 units, the address 16, " or call " 9, the number 8.
const std::string kTyped = "Write to anna@example.com or call 555 0132.";
const std::string kSpoken = "Anna Berg called back.";
// Every piece of what the redactions hide, as a reader could find it.
const std::vector<std::string> kHidden = {"anna", "Anna", "example", "555", "0132", "Berg"};

class RedactionOutputs : public talvora_test::CommandHarness {
 protected:
  void SetUp() override { ASSERT_TRUE(start_app({.data_dir = dir_.path() / "data", .start_background_tasks = false})); }

  void add_job() {
    exec(
        "INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, model_id, status, "
        "created_at, updated_at) VALUES ('j', 'Call with Anna Berg', '/media/j.wav', 'en', 1, 2, 'whisper-small', "
        "'done', 1000, 1000)");
    // The speaker was named after her, and so was the job.
    exec("INSERT INTO speakers (job_id, speaker_key, display_name) VALUES ('j', 'SPEAKER_00', 'Host'), "
         "('j', 'SPEAKER_01', 'Anna Berg')");
    // Only "Write to" was spoken; the rest was typed after it and took the moment it follows.
    std::vector<tl::transcript::Word> typed = {{"Write", 0.0, 0.4, 0.9}, {"to", 0.5, 0.8, 0.9}};
    for (const char* w : {"anna@example.com", "or", "call", "555", "0132."}) typed.push_back({w, 0.8, 0.8, 1.0});
    const std::vector<tl::transcript::Word> spoken = {
        {"Anna", 12.0, 12.4, 0.9}, {"Berg", 12.4, 12.9, 0.9}, {"called", 13.0, 13.5, 0.9}, {"back.", 13.5, 14.0, 0.9}};
    const std::vector<db::Segment> segments = {{"SPEAKER_00", kTyped, typed, "mixed", 0.0, 12.0},
                                               {"SPEAKER_01", kSpoken, spoken, "mixed", 12.0, 14.0}};
    auto r = app_->state().db->with([&](db::Conn& c) { return db::write_segments(c, "j", segments); });
    ASSERT_TRUE(r) << r.error();
    const auto redact = [&](int position, int start, int end, int start_ms, int end_ms, const char* type) {
      exec("INSERT INTO redactions (job_id, segment_id, start_char, end_char, start_ms, end_ms, entity_type, "
           "user_confirmed, covered_text) SELECT 'j', id, " +
           std::to_string(start) + ", " + std::to_string(end) + ", " + std::to_string(start_ms) + ", " +
           std::to_string(end_ms) + ", '" + type + "', 1, substr(text, " + std::to_string(start + 1) + ", " +
           std::to_string(end - start) + ") FROM segments WHERE job_id = 'j' AND position = " +
           std::to_string(position));
    };
    redact(0, 9, 25, 800, 800, "email");
    redact(0, 34, 42, 800, 800, "phone");
    redact(1, 0, 9, 12000, 12900, "person");
  }

  // Each output by name, as its reader sees it; an output that refused is left out and fails.
  std::vector<std::pair<std::string, std::string>> outputs() {
    std::vector<std::pair<std::string, std::string>> out;
    const Json copied = ok("export_job_text", {{"request", {{"job_id", "j"}}}});
    if (copied.is_string()) out.emplace_back("copied text", copied.get<std::string>());
    for (const char* format : {"txt", "srt", "vtt", "csv", "nvivo_csv", "json", "docx", "maxqda_docx", "pdf"}) {
      const fs::path dest = dir_.path() / "out" / format;
      const Json result =
          ok("export_job", {{"request", {{"job_id", "j"}, {"format", format}, {"dest_dir", dest.string()}}}});
      if (!result.is_object()) continue;
      const std::string path = result["path"].get<std::string>();
      for (const auto& hidden : kHidden) EXPECT_EQ(fs::path(path).filename().string().find(hidden), std::string::npos) << path;
      const auto read = std::string(format) == "pdf"
                            ? export_test::run_judge("pdftotext", {"-enc", "UTF-8", path, "-"})
                            : export_test::run_judge("/usr/bin/python3", {"-c", kReader, format, path});
      EXPECT_TRUE(read.ok) << format << ": " << read.err;
      out.emplace_back(format, read.out);
    }
    return out;
  }
};

TEST_F(RedactionOutputs, NoOutputShowsWhatAConfirmedRedactionHides) {
  add_job();
  const auto all = outputs();
  EXPECT_EQ(all.size(), 10u);
  for (const auto& [name, text] : all) {
    SCOPED_TRACE(name);
    for (const auto& hidden : kHidden) EXPECT_EQ(text.find(hidden), std::string::npos) << hidden << " in:\n" << text;
    // What was not hidden is all there.
    for (const char* kept : {"Write", "call", "called"}) EXPECT_NE(text.find(kept), std::string::npos) << text;
    EXPECT_NE(text.find("REDACTED email"), std::string::npos) << text;
    EXPECT_NE(text.find("REDACTED phone"), std::string::npos) << text;
  }
}

// A change of speaker changes no text: every output is still made, and still hides everything.
TEST_F(RedactionOutputs, AfterSpeakerChangesEveryOutputIsMadeAndStaysRedacted) {
  add_job();
  const auto first = integer("SELECT id FROM segments WHERE job_id = 'j' AND position = 0");
  ok("update_segment_speaker", {{"request", {{"job_id", "j"}, {"segment_id", first}, {"speaker_key", "SPEAKER_01"}}}});
  ok("merge_speakers", {{"request", {{"job_id", "j"}, {"src_speaker_key", "SPEAKER_01"}, {"dst_speaker_key", "SPEAKER_00"}}}});
  const auto all = outputs();
  EXPECT_EQ(all.size(), 10u);
  for (const auto& [name, text] : all) {
    SCOPED_TRACE(name);
    for (const auto& hidden : kHidden) EXPECT_EQ(text.find(hidden), std::string::npos) << hidden << " in:\n" << text;
    EXPECT_NE(text.find("REDACTED person"), std::string::npos) << text;
  }
}

}  // namespace

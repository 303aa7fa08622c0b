// export_job_text and export_job through the command table, on a real library with a stored job:
// the text under the options, files in every text format with their paths recorded and the export
// announced, what real readers (Python's csv and json) make of the files, and the error texts.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/event_sink.hpp"
#include "db/db_state.hpp"
#include "db/segments.hpp"
#include "startup/headless.hpp"
#include "support/app_harness.hpp"
#include "support/test_support.hpp"
#include "util/process.hpp"

namespace {

namespace tl = talvora_offline_lib;
namespace db = talvora_offline_lib::db;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using talvora_test::read_file;

// Starts the app on a temporary data folder and seeds two jobs: job-1 with two segments, named
// speakers, a confirmed redaction and a highlight, and one without segments. The tests then call
// export_job_text and export_job by name with JSON requests, as a caller of the command table
// would. They compare the answer with the effects left behind: files on disk, path columns in the
// jobs table and events in the app's sink. Refused calls are checked for the absence of those
// effects as well as for their message.
class ExportCommands : public talvora_test::CommandHarness {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start_app({.data_dir = dir_.path() / "data", .start_background_tasks = false}));
    exec("INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, model_id, status, "
         "created_at, updated_at) VALUES "
         "('job-1', 'Interview: A/B', '/media/a.wav', 'en', 1, 2, 'whisper-small', 'done', 1000, 1000), "
         "('empty', 'Empty', '/media/b.wav', 'en', 1, 2, 'whisper-small', 'queued', 1000, 1000)");
    std::vector<db::Segment> segments(2);
    segments[0] = {"SPEAKER_00", "Hello there, \"friend\".", {{"Hello", 0.0, 0.5, 0.9}}, "mixed", 0.0, 2.0};
    // The outer spaces are deliberate test data: text formats trim them, JSON keeps them.
    // Character offsets count the leading space, so "555 0100" runs from 6 up to but not including
    // 14. The start of 65.4 s crosses a minute and has a fraction, which shows how each format
    // writes times.
    segments[1] = {"SPEAKER_01", " Call 555 0100 today ", {}, "mixed", 65.4, 68.0};
    auto r = app_->state().db->with([&](db::Conn& c) { return db::write_segments(c, "job-1", segments); });
    ASSERT_TRUE(r) << r.error();
    // Ben has no colour, which has to come out as null in the JSON export.
    exec("INSERT INTO speakers (job_id, speaker_key, display_name, color) VALUES "
         "('job-1', 'SPEAKER_00', 'Anna', '#ff0000'), ('job-1', 'SPEAKER_01', 'Ben', NULL)");
    // A confirmed legacy redaction over "555 0100" and a highlight: loaded with the job.
    exec("INSERT INTO redactions (job_id, segment_id, start_char, end_char, start_ms, end_ms, entity_type, "
         "user_confirmed, covered_text) SELECT 'job-1', id, 6, 14, 65400, 68000, 'phone', 1, substr(text, 7, 8) "
         "FROM segments WHERE position = 1");
    exec("INSERT INTO highlights (job_id, segment_id, start_char, end_char, color) "
         "SELECT 'job-1', id, 0, 5, '#fef08a' FROM segments WHERE position = 0");
    // Clears whatever the setup announced, so that the tests can count the events of their own
    // calls.
    app_->events().clear();
  }

  // A column without a value comes back as the text "NULL", so set and unset paths can be compared
  // in one list of strings. A failed query fails the test and also yields "NULL".
  std::string column(const std::string& name) {
    Json v = nullptr;
    auto r = app_->state().db->with([&](db::Conn& c) -> tl::Status {
      auto st = TRY(c.prepare("SELECT " + name + " FROM jobs WHERE id = 'job-1'"));
      if (TRY(st.step())) {
        auto text = TRY(st.get<std::optional<std::string>>(0));
        if (text) v = *text;
      }
      return {};
    });
    EXPECT_TRUE(r) << r.error();
    return v.is_null() ? "NULL" : v.get<std::string>();
  }

  // The order txt, srt, vtt, docx is fixed, because tests pick entries by index.
  std::vector<std::string> path_columns() {
    return {column("txt_path"), column("srt_path"), column("vtt_path"), column("docx_path")};
  }

  std::vector<Json> transcription_events() {
    std::vector<Json> out;
    for (const auto& e : app_->events().take()) {
      // Events under other names are skipped, so they do not disturb the counts.
      if (e.name == "transcription-event") out.push_back(Json::parse(e.payload_json));
    }
    return out;
  }

  // The extra keys are laid over the request on the same level as job_id, so options have to be
  // passed under their own "options" key.
  Json export_request(const std::string& format, const Json& extra = Json::object()) {
    Json request = {{"job_id", "job-1"}, {"format", format}};
    for (const auto& [k, v] : extra.items()) request[k] = v;
    return {{"request", request}};
  }
};

TEST_F(ExportCommands, TextCopyFollowsTheOptionsAndTheJobsTimecode) {
  // Times are cut to whole seconds and minutes run on past 59: 65.4 s shows as 01:05, and with
  // 3600 s added as 61:05. An offset of -70 would take it to -4.6 s, which shows as 00:00. In the
  // array form the first element is the offset in seconds, so 5 gives 01:10.
  const struct {
    const char* name;
    Json options;         // null: no options key
    const char* job_sql;  // run before the call
    const char* undo_sql;  // run after it
    const char* expected;
  } cases[] = {
      // The confirmed redaction applies to the copy as it does to the files.
      {"defaults", nullptr, "", "",
       "[00:00] Anna: Hello there, \"friend\".\n\n[01:05] Ben: Call [REDACTED phone] today\n"},
      {"end times, no names", {{"includeEndTimecode", true}, {"includeSpeakerNames", false}}, "", "",
       "[00:00 - 00:02] Hello there, \"friend\".\n\n[01:05 - 01:08] Call [REDACTED phone] today\n"},
      {"negative offset clamps", {{"offsetSeconds", -70}}, "", "",
       "[00:00] Anna: Hello there, \"friend\".\n\n[00:00] Ben: Call [REDACTED phone] today\n"},
      {"options by position", Json::array({5}), "", "",
       "[00:05] Anna: Hello there, \"friend\".\n\n[01:10] Ben: Call [REDACTED phone] today\n"},
      {"job timecode offset, still minutes", Json::object(),
       "UPDATE jobs SET timecode_offset_enabled = 1, timecode_offset_seconds = 3600, timecode_frame_rate = 25",
       "UPDATE jobs SET timecode_offset_enabled = 0",
       "[60:00] Anna: Hello there, \"friend\".\n\n[61:05] Ben: Call [REDACTED phone] today\n"},
      {"empty name, key without row, blank text", Json::object(),
       "UPDATE speakers SET display_name = '' WHERE speaker_key = 'SPEAKER_00'; "
       "DELETE FROM speakers WHERE speaker_key = 'SPEAKER_01'; UPDATE segments SET text = ' \t' WHERE position = 0",
       "",
       "[00:00] : \n\n[01:05] SPEAKER_01: Call [REDACTED phone] today\n"},
  };
  // The cases share one job and run in order. The last one deletes a speaker and blanks a text
  // without undoing it, so a new case belongs before it. It also shows that an empty display name
  // is used as it is, while a key without a speaker row stands in for the name.
  for (const auto& c : cases) {
    if (*c.job_sql) exec(c.job_sql);
    Json request = {{"job_id", "job-1"}};
    // Leaving the key out means defaults, whereas an explicit null is an error, so a null case
    // must not be copied into the request.
    if (!c.options.is_null()) request["options"] = c.options;
    EXPECT_EQ(ok("export_job_text", {{"request", request}}), Json(c.expected)) << c.name;
    if (*c.undo_sql) exec(c.undo_sql);
  }
  // Copying text announces nothing, unlike an export to a file.
  EXPECT_TRUE(transcription_events().empty());
}

TEST_F(ExportCommands, TextCopyRefusesBadRequests) {
  // The columns in the messages count through the whole compact argument text, including the outer
  // {"request": of 11 characters. An empty request adds {} and so fails at column 13. The ordered
  // Json type keeps the keys as written here; another order would move the columns.
  const struct {
    Json request;
    const char* expected;
  } cases[] = {
      {Json::object(), "invalid args `request` for command `export_job_text`: missing field `job_id` at line 1 column 13"},
      {{{"job_id", "nope"}}, "job not found: nope"},
      {{{"job_id", "empty"}}, "job has no segments to copy"},
      {{{"job_id", "job-1"}, {"options", nullptr}},
       "invalid args `request` for command `export_job_text`: invalid type: null, expected struct ExportOptions at line 1 column 43"},
      {{{"job_id", "job-1"}, {"options", {{"privacy", "Coded"}}}},
       "invalid args `request` for command `export_job_text`: unknown variant `Coded`, expected one of `original`, "
       "`coded`, `blocked` at line 1 column 57"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error("export_job_text", {{"request", c.request}}), c.expected) << c.request.dump();
  }
}

TEST_F(ExportCommands, ExportWritesIntoTheJobsFolderRecordsThePathAndAnnouncesIt) {
  const Json result = ok("export_job", export_request("txt"));
  // The colon and the slash of the job name each become an underscore, and the spaces stay.
  const fs::path expected_path = dir_.path() / "data" / "exports" / "job-1" / "Interview_ A_B.txt";
  EXPECT_EQ(result, Json({{"path", expected_path.string()}, {"format", "txt"}}));
  // The file export applies the confirmed legacy redaction.
  EXPECT_EQ(read_file(expected_path),
            "[00:00] Anna: Hello there, \"friend\".\n\n[01:05] Ben: Call [REDACTED phone] today\n");
  EXPECT_EQ(path_columns(), (std::vector<std::string>{expected_path.string(), "NULL", "NULL", "NULL"}));
  // The seeded row has updated_at 1000, so any larger value shows that the export touched it.
  EXPECT_GT(integer("SELECT updated_at FROM jobs WHERE id = 'job-1'"), 1000);

  const auto events = transcription_events();
  ASSERT_EQ(events.size(), 2u);
  // Converting to plain nlohmann::json makes the comparison ignore key order, which the ordered
  // type would take into account.
  EXPECT_EQ(nlohmann::json(events[0]),
            nlohmann::json({{"event", "exported"}, {"path", expected_path.string()}, {"job_id", "job-1"}}));
  EXPECT_EQ(nlohmann::json(events[1]), nlohmann::json({{"event", "log"},
                                                       {"level", "info"},
                                                       {"message", "exported \u201cInterview: A/B\u201d as plain text \u2192 " +
                                                                       expected_path.string()},
                                                       {"job_id", "job-1"}}));

  // A blank job name gives the stem "transcript"; the same export again gets a name of its own.
  exec("UPDATE jobs SET name = '  ' WHERE id = 'job-1'");
  // Each round finds the names of the earlier ones taken, so numbering starts at 2 and climbs.
  for (const char* name : {"transcript.srt", "transcript (2).srt", "transcript (3).srt"}) {
    EXPECT_EQ(ok("export_job", export_request("srt"))["path"], (expected_path.parent_path() / name).string());
  }
}

// Whatever stands under the export's name (the user's file, a folder, a link, a pipe) stays as it
// was: the export takes the first free " (n)".
TEST_F(ExportCommands, AnExportNeverReplacesWhatIsAlreadyThere) {
  // This file is the target of the link case. If the export wrote through the link, the text here
  // would change although the link itself still stood.
  const fs::path victim = dir_.path() / "victim.conf";
  std::ofstream(victim) << "keep me";
  // Each case pairs a way to occupy the name with a check that the occupant is unchanged. Opening
  // a pipe for writing normally waits for a reader, so an export that opened the pipe would hang
  // instead of failing.
  const struct {
    const char* label;
    std::function<void(const fs::path&)> place;
    std::function<bool(const fs::path&)> still_there;
  } cases[] = {
      {"file", [](const fs::path& p) { std::ofstream(p) << "mine"; },
       [](const fs::path& p) { return read_file(p) == "mine"; }},
      {"folder", [](const fs::path& p) { fs::create_directories(p); }, [](const fs::path& p) { return fs::is_directory(p); }},
      {"link", [&](const fs::path& p) { fs::create_symlink(victim, p); },
       [](const fs::path& p) { return fs::is_symlink(p); }},
      {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       [](const fs::path& p) { return fs::is_fifo(p); }},
  };
  for (const auto& c : cases) {
    const fs::path out = dir_.path() / c.label;
    fs::create_directories(out);
    c.place(out / "Interview_ A_B.txt");
    // The folder, link and pipe count as taken just like a file, so the answer names the " (2)"
    // file in all four cases.
    EXPECT_EQ(ok("export_job", export_request("txt", {{"dest_dir", out.string()}}))["path"],
              (out / "Interview_ A_B (2).txt").string())
        << c.label;
    EXPECT_TRUE(c.still_there(out / "Interview_ A_B.txt")) << c.label;
  }
  EXPECT_EQ(read_file(victim), "keep me");
}

// A job may be named with as many bytes as a file name holds: its exports are named with the name
// shortened, extension kept, in every format, a taken name numbered.
TEST_F(ExportCommands, AJobNamedNearTheFileSystemsLimitExports) {
  // With ".docx" the full name would be exactly 255 bytes, and " (2)" would bring it to 259, so
  // the stem has to give way. The two-byte characters at the end put a character boundary where a
  // cut is likely to fall.
  const std::string name = std::string(246, 'n') + "\xC3\xA9\xC3\xA9";  // 250 bytes, ends in two-byte characters
  exec("UPDATE jobs SET name = '" + name + "' WHERE id = 'job-1'");
  const fs::path out = dir_.path() / "long";
  for (const char* format : {"txt", "srt", "docx", "json"}) {
    SCOPED_TRACE(format);
    // The second round meets the file of the first, so the number has to fit within the limit too.
    for (int round = 0; round < 2; ++round) {
      const Json r = ok("export_job", export_request(format, {{"dest_dir", out.string()}}));
      const fs::path written = r["path"].get<std::string>();
      EXPECT_EQ(written.parent_path(), out);
      EXPECT_LE(written.filename().string().size(), 255u);
      EXPECT_EQ(written.extension(), std::string(".") + format);
      // Shortening may take from the end only, and at least 200 of the 246 leading letters have to
      // survive.
      EXPECT_TRUE(written.filename().string().starts_with(std::string(200, 'n')));
      // The number has to be added after the shortening; otherwise the cut could remove it and the
      // name would be taken again.
      EXPECT_EQ(round == 1, written.stem().string().ends_with(" (2)")) << written;
    }
  }
}

// Exports of same-named jobs into one folder at the same moment: each answer names a file of its
// own, holding that job's text.
TEST_F(ExportCommands, ExportsAtTheSameMomentEachKeepTheirOwnFile) {
  constexpr int kExports = 12;
  for (int i = 0; i < kExports; ++i) {
    const std::string id = "same-" + std::to_string(i);
    exec(
        "INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, model_id, status, "
        "created_at, updated_at) VALUES ('" +
        id + "', 'Weekly call', '/media/w.wav', 'en', 0, 1, 'm', 'done', 1, 1)");
    // The text carries the job's number, which later tells whose content a file holds, since the
    // job names are all the same.
    const std::vector<db::Segment> segments = {{"SPEAKER_00", "call " + std::to_string(i), {}, "mixed", 0.0, 1.0}};
    auto r = app_->state().db->with([&](db::Conn& c) { return db::write_segments(c, id, segments); });
    ASSERT_TRUE(r) << r.error();
  }
  const fs::path out = dir_.path() / "together";
  fs::create_directories(out);
  std::vector<Json> requests;
  for (int i = 0; i < kExports; ++i) {
    requests.push_back(
        {{"request", {{"job_id", "same-" + std::to_string(i)}, {"format", "txt"}, {"dest_dir", out.string()}}}});
  }
  // The answers are matched to the requests by index, so answer i has to belong to job same-i.
  const auto answers = call_at_once("export_job", requests);
  std::set<std::string> paths;
  for (int i = 0; i < kExports; ++i) {
    // Stops before the answer is dereferenced if the call failed, and shows the error.
    ASSERT_TRUE(answers[i]) << talvora_test::answer_text(answers[i]);
    const std::string path = (*answers[i])["path"];
    paths.insert(path);
    // The line end is part of the search: without it "call 1" would also be found in the file of
    // "call 10" or "call 11".
    EXPECT_NE(read_file(path).find("call " + std::to_string(i) + "\n"), std::string::npos) << path;
  }
  // The set drops repeated paths, so a full count means that no two calls were given the same
  // file.
  EXPECT_EQ(paths.size(), static_cast<std::size_t>(kExports));
  // The folder holds exactly one entry per call, so no temporary or extra file stayed behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator{}), kExports);
}

TEST_F(ExportCommands, DefaultFolderTakesTheJobIdAsOneNameOnly) {
  // A job id is one folder name under "exports", whatever characters it holds.
  exec("INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, model_id, status, "
       "created_at, updated_at) VALUES ('../../outside', 'Interview: A/B', '/media/c.wav', 'en', 1, 2, 'w', 'done', "
       "1000, 1000)");
  const std::vector<db::Segment> segments = {{"SPEAKER_00", "Hi", {}, "mixed", 0.0, 1.0}};
  auto r = app_->state().db->with([&](db::Conn& c) { return db::write_segments(c, "../../outside", segments); });
  ASSERT_TRUE(r) << r.error();
  const Json result = ok("export_job", {{"request", {{"job_id", "../../outside"}, {"format", "txt"}}}});
  // The slashes of the id become underscores and the dots stay, which leaves one harmless-looking
  // folder name, ".._.._outside", directly under exports.
  const fs::path expected = dir_.path() / "data" / "exports" / ".._.._outside" / "Interview_ A_B.txt";
  EXPECT_EQ(result["path"], expected.string());
  EXPECT_TRUE(fs::is_regular_file(expected));
  // Used as a path, the id would climb from data/exports two levels up and end at this folder.
  EXPECT_FALSE(fs::exists(dir_.path() / "outside"));
}

TEST_F(ExportCommands, OnlyTheClassicFormatsRecordTheirPath) {
  // Neither level exists yet, so the first export also shows that missing folders are created.
  const fs::path out = dir_.path() / "chosen" / "nested";
  const struct {
    const char* format;
    const char* file;
    int column;  // index into path_columns(), -1 for none
  } cases[] = {
      {"txt", "Interview_ A_B.txt", 0}, {"srt", "Interview_ A_B.srt", 1},       {"vtt", "Interview_ A_B.vtt", 2},
      // NVivo's CSV shares the extension: it does not replace the CSV written just before.
      {"csv", "Interview_ A_B.csv", -1}, {"nvivo_csv", "Interview_ A_B (2).csv", -1}, {"json", "Interview_ A_B.json", -1},
  };
  // The order matters for the two CSV formats: nvivo_csv gets " (2)" because csv ran before it in
  // the same folder.
  for (const auto& c : cases) {
    // Recorded paths stay in the row, so without this reset the path of an earlier format would
    // show up in the next check.
    exec("UPDATE jobs SET txt_path = NULL, srt_path = NULL, vtt_path = NULL, docx_path = NULL");
    const Json result = ok("export_job", export_request(c.format, {{"dest_dir", out.string()}}));
    EXPECT_EQ(result["path"], (out / c.file).string()) << c.format;
    EXPECT_EQ(result["format"], c.format);
    EXPECT_TRUE(fs::is_regular_file(out / c.file)) << c.format;
    std::vector<std::string> expected(4, "NULL");
    // Formats with column -1 leave all four entries at "NULL", so recording a path in the wrong
    // column fails as well.
    if (c.column >= 0) expected[c.column] = (out / c.file).string();
    EXPECT_EQ(path_columns(), expected) << c.format;
  }
}

TEST_F(ExportCommands, CsvNvivoAndJsonFilesReadBackWithPython) {
  // The two CSV files go to separate folders, so each is written under its plain name.
  const fs::path csv = ok("export_job", export_request("csv", {{"dest_dir", (dir_.path() / "a").string()},
                                                                {"options", {{"includeEndTimecode", true}}}}))["path"]
                           .get<std::string>();
  const fs::path nvivo =
      ok("export_job", export_request("nvivo_csv", {{"dest_dir", (dir_.path() / "b").string()}}))["path"]
          .get<std::string>();
  const fs::path json = ok("export_job", export_request("json"))["path"].get<std::string>();

  // Strict mode makes Python's reader raise on malformed quoting instead of guessing, and
  // newline='' leaves line ends to the csv module. The keys are returned as lists, because a list
  // keeps the order in which they stand in the file.
  const std::string script =
      "import csv, json, sys\n"
      "def rows(p):\n"
      "    with open(p, newline='', encoding='utf-8') as f: return list(csv.reader(f, strict=True))\n"
      "with open(sys.argv[3], encoding='utf-8') as f: doc = json.load(f)\n"
      "print(json.dumps({'csv': rows(sys.argv[1]), 'nvivo': rows(sys.argv[2]), 'keys': list(doc),\n"
      "  'speakers': doc['speakers'], 'segment_keys': list(doc['segments'][0]),\n"
      "  'texts': [s['text'] for s in doc['segments']], 'words': doc['segments'][0]['words']}))\n";
  // With -c, sys.argv[0] is "-c" itself, so the three paths arrive as arguments 1 to 3 in this
  // order.
  auto run = tl::util::run({.program = "/usr/bin/python3", .args = {"-c", script, csv, nvivo, json}},
                           {.capture_stdout = true, .capture_stderr = true});
  ASSERT_TRUE(run) << run.error();
  // A Python exception gives a failing status, and its traceback is then shown from the captured
  // stderr.
  ASSERT_TRUE(run->status.success()) << run->stderr_data;
  // The start of 65.4 s keeps its milliseconds in the CSV but is cut to 00:01:05 for NVivo. The
  // redaction applies in all three files, while the outer spaces survive only in the JSON text.
  // Object key order is ignored by this comparison, so the lists under "keys" and "segment_keys"
  // are what pin it.
  EXPECT_EQ(nlohmann::json::parse(run->stdout_data), nlohmann::json::parse(R"({
    "csv": [["#", "speaker", "start", "end", "text"],
            ["1", "Anna", "00:00:00.000", "00:00:02.000", "Hello there, \"friend\"."],
            ["2", "Ben", "00:01:05.400", "00:01:08.000", "Call [REDACTED phone] today"]],
    "nvivo": [["Timestamp", "Speaker", "Content"],
              ["00:00:00", "Anna", "Hello there, \"friend\"."],
              ["00:01:05", "Ben", "Call [REDACTED phone] today"]],
    "keys": ["job_id", "job_name", "exported_at_epoch_ms", "speakers", "segments"],
    "speakers": [{"speaker_key": "SPEAKER_00", "display_name": "Anna", "color": "#ff0000"},
                 {"speaker_key": "SPEAKER_01", "display_name": "Ben", "color": null}],
    "segment_keys": ["id", "position", "start_seconds", "end_seconds", "speaker_key", "speaker_name", "edited",
                     "edit_version", "text", "words"],
    "texts": ["Hello there, \"friend\".", " Call [REDACTED phone] today "],
    "words": [{"word": "Hello", "start": 0.0, "end": 0.5, "confidence": 0.9}]
  })"));
}

TEST_F(ExportCommands, ExportRefusalsNameTheirCauseAndChangeNothing) {
  // A regular file where a parent folder is needed makes creating "sub" below it fail with "Not a
  // directory".
  const fs::path plain_file = dir_.path() / "plain-file";
  std::ofstream(plain_file) << "x";
  const std::string wrapped = "invalid args `request` for command `export_job`: ";
  const struct {
    Json request;
    std::string expected;
  } cases[] = {
      {{{"job_id", "nope"}, {"format", "txt"}}, "job not found: nope"},
      {{{"job_id", "job-1"}, {"format", "docx2"}},
       wrapped + "unknown variant `docx2`, expected one of `txt`, `srt`, `vtt`, `docx`, `csv`, `json`, `pdf`, "
                 "`maxqda_docx`, `nvivo_csv` at line 1 column 45"},
      {{{"job_id", "job-1"}}, wrapped + "missing field `format` at line 1 column 29"},
      {{{"job_id", "empty"}, {"format", "txt"}}, "job empty has no segments to export (status: queued)"},
      {{{"job_id", "job-1"}, {"format", "txt"}, {"dest_dir", (plain_file / "sub").string()}},
       "mkdir " + (plain_file / "sub").string() + ": Not a directory"},
  };
  // The job with no segments is refused with its status in the message, which differs from the
  // wording of the text copy.
  for (const auto& c : cases) {
    EXPECT_EQ(error("export_job", {{"request", c.request}}), c.expected) << c.request.dump();
  }
  EXPECT_EQ(path_columns(), std::vector<std::string>(4, "NULL"));
  EXPECT_TRUE(transcription_events().empty());
  // Even the default exports folder is absent, so refused requests leave no empty folders behind.
  EXPECT_FALSE(fs::exists(dir_.path() / "data" / "exports"));
}

// A caller-named folder must be absolute.
TEST_F(ExportCommands, ExportRefusesRelativeFolders) {
  {
    // The working folder is moved into the temporary one for the call. If the relative path were
    // resolved after all, its folder would appear there, where the check below looks for it.
    talvora_test::InWorkingFolder here(dir_.path());
    EXPECT_EQ(error("export_job", export_request("txt", {{"dest_dir", "relative/out"}})),
              "export folder must be an absolute path: relative/out");
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "relative"));
  EXPECT_EQ(path_columns(), std::vector<std::string>(4, "NULL"));
}

}  // namespace

// export_redacted_job, bulk_export_redacted_jobs and get_redact_export_defaults through the command
// table, on a real library with document and subtitle jobs whose source files hold planted
// personal data: the copies, what ffprobe makes of the subtitle copies, the rows recorded on the
// jobs, and the error texts and outcomes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/event_sink.hpp"
#include "db/db_state.hpp"
#include "db/segments.hpp"
#include "export/ooxml.hpp"
#include "llm/dispatch.hpp"
#include "pii_detect/driver.hpp"
#include "redact_export/commands.hpp"
#include "startup/headless.hpp"
#include "support/app_harness.hpp"
#include "util/process.hpp"

namespace {

namespace tl = talvora_offline_lib;
namespace db = talvora_offline_lib::db;
namespace re = talvora_offline_lib::redact_export;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using talvora_test::read_file;
using talvora_test::write_file;

// One transcript segment for add_job. When bytes is empty, add_job writes no document_chunks row,
// so the job has no record of where in the source the segment came from.
struct Seg {
  std::string text;
  std::optional<std::pair<std::int64_t, std::int64_t>> bytes;  // chunk byte range in the source
};

// One redaction row to plant. position is an index into the segs given to add_job, and literal
// must occur in that segment's text or add_job fails the test. With confirmed false the row is a
// suggestion, which an export leaves in the text unless include_suggested is sent.
struct Red {
  int position;          // the segment
  std::string literal;   // first occurrence in the segment text (ASCII texts: bytes = UTF-16 units)
  std::string type;
  bool confirmed = true;
};

const std::string kTxt = "Intro line.\nCall Anna Berg at anna@example.org today.\n";
// The line ends are CRLF so that the Markdown copy can be checked for keeping them. The job's
// segment covers the third line alone, so the heading and the blank line lie outside any chunk.
const std::string kMd = "# Notes\r\n\r\nAnna Berg phoned from +44 20 7946 0958.\r\n";
// The second cue ends in a lone "1", which is redacted as well, while the first cue has "1" as its
// number and in its timing line. A replacement made over the whole file would damage those.
const std::string kSrt =
    "1\n00:00:01,000 --> 00:00:03,000\nHello Anna Berg\n\n2\n00:00:04,000 --> 00:00:06,000\nMail anna@example.org 1\n";
const std::string kVtt =
    "WEBVTT\n\n00:00:01.000 --> 00:00:03.000\nHello Anna Berg\n\n00:00:04.000 --> 00:00:06.000\nMail anna@example.org\n";

// Byte range of the first occurrence of text, with the end exclusive. For the source "Intro
// line.\n\nCall Anna Berg today.\n" the second paragraph gives {13, 34}. The text must occur in
// the file, since a failed find would turn into a start of -1.
std::pair<std::int64_t, std::int64_t> range_of(const std::string& file, const std::string& text) {
  const auto at = static_cast<std::int64_t>(file.find(text));
  return {at, at + static_cast<std::int64_t>(text.size())};
}

// Fixture whose jobs are planted with plain SQL and then exported through the command table.
// Sources go below "sources" and copies below "out", so a count of the files in out_dir() sees no
// source unless a test puts one there.
class RedactedExport : public talvora_test::CommandHarness {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test goes on with an app that
  // did not start.
  void SetUp() override { ASSERT_TRUE(start_app({.data_dir = dir_.path() / "data", .start_background_tasks = false})); }

  // Writes a source file and returns its path. The name may hold folders, which lets two jobs have
  // sources of the same file name, such as a/interview.txt and b/interview.txt.
  fs::path src(const std::string& name, const std::string& content) {
    const fs::path p = dir_.path() / "sources" / name;
    fs::create_directories(p.parent_path());
    write_file(p, content);
    return p;
  }

  // Plants a finished job in dependency order: the job, its segments, then chunks and redactions,
  // which find their segment by job_id and position. The values are spliced into the SQL as they
  // are, so ids, names, paths and literals must hold no single quote.
  void add_job(const std::string& id, const std::string& name, const fs::path& original, const std::string& kind,
               const std::vector<Seg>& segs, const std::vector<Red>& reds) {
    exec("INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, model_id, status, "
         "created_at, updated_at, source_kind) VALUES ('" + id + "', '" + name + "', '" + original.string() +
         "', 'en', 0, 1, 'm', 'done', 1000, 1000, '" + kind + "')");
    std::vector<db::Segment> segments;
    // Every segment gets the same speaker and the same time span. The later queries rely on a
    // segment's position being its index in segs.
    for (const auto& s : segs) segments.push_back({"SPEAKER_00", s.text, {}, "local", 0.0, 1.0});
    auto r = app_->state().db->with([&](db::Conn& c) { return db::write_segments(c, id, segments); });
    // This ASSERT returns from add_job and not from the calling test, which then carries on with a
    // job that has no chunks or redactions and is already marked as failed.
    ASSERT_TRUE(r) << r.error();
    for (std::size_t i = 0; i < segs.size(); ++i) {
      // A segment without a byte range is left without a chunk, so the export has to find its
      // redacted text in the source with no range to go by.
      if (!segs[i].bytes) continue;
      exec(fmt("INSERT INTO document_chunks (segment_id, byte_start, byte_end) SELECT id, {}, {} FROM segments "
               "WHERE job_id = '{}' AND position = {}",
               segs[i].bytes->first, segs[i].bytes->second, id, i));
    }
    for (const auto& red : reds) {
      const std::string& text = segs[static_cast<std::size_t>(red.position)].text;
      const auto at = text.find(red.literal);
      ASSERT_NE(at, std::string::npos) << red.literal;
      exec(fmt("INSERT INTO redactions (job_id, segment_id, start_char, end_char, start_ms, end_ms, entity_type, "
               "user_confirmed, covered_text) SELECT '{}', id, {}, {}, 0, 0, '{}', {}, '{}' FROM segments WHERE "
               "job_id = '{}' AND position = {}",
               id, at, at + red.literal.size(), red.type, red.confirmed ? 1 : 0, red.literal, id, red.position));
    }
  }

  // Fills each "{}" with the next argument in order. Too few arguments make parts.at throw, while
  // surplus ones are ignored. Nothing is quoted, so the quotes around SQL strings belong in the
  // format text.
  template <typename... A>
  static std::string fmt(std::string_view f, const A&... a) {
    std::string out;
    std::vector<std::string> parts{to_text(a)...};
    std::size_t k = 0;
    for (std::size_t i = 0; i < f.size(); ++i) {
      // At the last character substr yields a single character instead of failing, so the look
      // ahead needs no bounds check. The extra ++i below steps over the closing brace.
      if (f.substr(i, 2) == "{}") {
        out += parts.at(k++);
        ++i;
      } else {
        out += f[i];
      }
    }
    return out;
  }
  // The two string overloads are preferred over the template for text; numbers fall through to the
  // template and std::to_string.
  static std::string to_text(const std::string& s) { return s; }
  static std::string to_text(const char* s) { return s; }
  template <typename T>
  static std::string to_text(const T& v) { return std::to_string(v); }

  // Text-job fixtures: one per format, each with a confirmed name and contact in its source.
  void add_text_jobs() {
    // The whole file is one segment here, line breaks included, so its chunk runs from 0 to the
    // file size and offsets in the segment equal offsets in the file.
    add_job("txt", "Notes", src("notes.txt", kTxt), "document", {{kTxt, std::pair<std::int64_t, std::int64_t>{0, kTxt.size()}}},
            {{0, "Anna Berg", "person"}, {0, "anna@example.org", "email"}});
    add_job("md", "Minutes", src("minutes.md", kMd), "document",
            {{"Anna Berg phoned from +44 20 7946 0958.", range_of(kMd, "Anna Berg phoned from +44 20 7946 0958.")}},
            {{0, "Anna Berg", "person"}, {0, "+44 20 7946 0958", "phone"}});
    // Cue windows take in the number and the timing line, not just the spoken text. The first cue
    // is bytes 0 to 47; the find stops at the blank line there and +2 steps over both line breaks,
    // so the second window starts at 49, on its "2", and runs to the end of the file.
    const auto srt_cue2 = std::pair<std::int64_t, std::int64_t>{static_cast<std::int64_t>(kSrt.find("\n\n2") + 2),
                                                                 static_cast<std::int64_t>(kSrt.size())};
    add_job("srt", "Clip", src("clip.srt", kSrt), "subtitle",
            {{"Hello Anna Berg", std::pair<std::int64_t, std::int64_t>{0, static_cast<std::int64_t>(kSrt.find("\n\n2"))}},
             {"Mail anna@example.org 1", srt_cue2}},
            // "1" also stands in the cue number and the timing line of the window.
            {{0, "Anna Berg", "person"}, {1, "anna@example.org", "email"}, {1, "1", "other"}});
    // Neither cue has a byte range, so this job covers subtitles whose text must be located
    // without chunks, where the SRT job covers those with them.
    add_job("vtt", "Talk", src("talk.vtt", kVtt), "subtitle", {{"Hello Anna Berg", std::nullopt}, {"Mail anna@example.org", std::nullopt}},
            {{0, "Anna Berg", "person"}, {1, "anna@example.org", "email"}});
  }

  // Picks the progress payloads out of the events the harness has gathered, in the order they
  // came.
  std::vector<Json> progress_events() {
    std::vector<Json> out;
    for (const auto& e : app_->events().take()) {
      if (e.name != "transcription-event") continue;
      Json j = Json::parse(e.payload_json);
      // Indexing a non-const object adds a null under a missing key, and null does not equal
      // "progress". An event without that key is therefore passed over, and only the local copy j
      // is touched.
      if (j["event"] == "progress") out.push_back(j);
    }
    return out;
  }

  // The path alone, with nothing created. Tests that export one job can leave the folder out, as
  // that command makes missing parent folders; tests of the bulk command create it first, because
  // a missing output folder is refused.
  fs::path out_dir() { return dir_.path() / "out"; }
};

// ffprobe reads the subtitle copy and finds every cue.
std::size_t ffprobe_cues(const fs::path& p) {
  namespace util = tl::util;
  // ffprobe prints one line per packet, and a subtitle cue is one packet, so the number of
  // newlines is the number of cues. The csv option p=0 drops the section name from each line.
  auto out = util::run({.program = "ffprobe",
                        .args = {"-v", "error", "-show_entries", "packet=pts", "-of", "csv=p=0", p.string()}},
                       {.capture_stdout = true, .capture_stderr = true});
  // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value. If the program could not be run at all, the 0 returned below makes the caller's count
  // fail too.
  EXPECT_TRUE(out && out->status.success()) << (out ? out->stderr_data : out.error());
  if (!out) return 0;
  std::size_t n = 0;
  for (char c : out->stdout_data) n += c == '\n';
  return n;
}

TEST_F(RedactedExport, CopiesHoldNoPlantedDataAndStillOpen) {
  add_text_jobs();
  // A job, the file its copy goes to, and how many redactions must have been applied to it.
  struct Want {
    std::string job, file;
    std::size_t applied;
  };
  // The output names also show that the extension is matched whatever its case, that ".Markdown"
  // counts as Markdown, and that the folders a/b are made on the way.
  for (const Want& w : {Want{"txt", "a/b/notes.TXT", 2}, Want{"md", "minutes.Markdown", 2}, Want{"srt", "clip.srt", 3},
                        Want{"vtt", "talk.vtt", 2}}) {
    SCOPED_TRACE(w.job);
    const fs::path out = out_dir() / w.file;
    Json r = ok("export_redacted_job", {{"request", {{"job_id", w.job}, {"output_path", out.string()}}}});
    EXPECT_EQ(r["output_path"], out.string());
    EXPECT_EQ(r["applied_count"], w.applied);
    EXPECT_EQ(r["warnings"], Json::array());
    const std::string copy = read_file(out);
    // Fragments are searched for instead of whole values, so a copy that hid just part of a name
    // or an address would fail as well.
    for (const char* planted : {"Anna", "Berg", "anna@", "example.org", "7946"}) {
      EXPECT_EQ(copy.find(planted), std::string::npos) << planted << " in " << copy;
    }
    EXPECT_NE(copy.find("\u2588"), std::string::npos);
    // The export must stamp both columns with the same time. A job that was not stamped has no
    // redacted_export_at, and SQL then gives NULL for the comparison, not 1.
    EXPECT_EQ(integer("SELECT redacted_export_at = updated_at FROM jobs WHERE id = '" + w.job + "'"), 1);
  }
  EXPECT_NE(read_file(out_dir() / "minutes.Markdown").find("\r\n"), std::string::npos);  // Markdown keeps CRLF
  // The subtitle copies keep their cue numbers and timing lines and still open.
  const std::string srt = read_file(out_dir() / "clip.srt");
  EXPECT_EQ(srt, "1\n00:00:01,000 --> 00:00:03,000\nHello \u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\n\n2\n"
                 "00:00:04,000 --> 00:00:06,000\nMail "
                 "\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588 \u2588\n");
  EXPECT_EQ(ffprobe_cues(out_dir() / "clip.srt"), 2u);
  EXPECT_EQ(ffprobe_cues(out_dir() / "talk.vtt"), 2u);
}

// A DOCX job: the copy opens in python-docx and holds the marker where the name was; the same job
// sent to a text path hands the archive to the text redactor, which refuses it.
TEST_F(RedactedExport, DocxJob) {
  // The name sits in a run of its own with other formatting, so the redactor has to work across
  // runs: the segment's text is the joined paragraph, while the file holds it in two pieces.
  tl::export_::ooxml::Document doc;
  doc.begin_paragraph();
  doc.text_run("Interview with ");
  doc.text_run("Anna Berg", {.bold = true});
  doc.end_paragraph();
  const std::string bytes = doc.pack().value();
  add_job("docx", "Doc", src("interview.docx", bytes), "document", {{"Interview with Anna Berg", std::nullopt}},
          {{0, "Anna Berg", "person"}});
  const fs::path out = out_dir() / "Interview.DOCX";
  Json r = ok("export_redacted_job",
              {{"request", {{"job_id", "docx"}, {"output_path", out.string()}, {"marker_style", "labeled_bracket"}}}});
  // Upper-case ".DOCX" still selects the Word redactor.
  EXPECT_EQ(r["applied_count"], 1);
  // Opening the copy with an independent reader shows that the archive is still well formed.
  // Paragraph texts are joined without a separator and print adds the final line break, which is
  // why the expected text ends in one.
  auto text = tl::util::run({.program = "/usr/bin/python3",
                             .args = {"-c", "import docx,sys\nprint(''.join(p.text for p in docx.Document(sys.argv[1]).paragraphs))",
                                      out.string()}},
                            {.capture_stdout = true, .capture_stderr = true});
  ASSERT_TRUE(text && text->status.success()) << (text ? text->stderr_data : text.error());
  EXPECT_EQ(text->stdout_data, "Interview with [REDACTED person]\n");
  // The redactor is chosen by the extension of the output path, not by that of the source. The
  // zipped bytes thus arrive as text, and only the fixed start of the message is compared.
  EXPECT_TRUE(error("export_redacted_job", {{"request", {{"job_id", "docx"}, {"output_path", (out_dir() / "x.txt").string()}}}})
                  .starts_with("redacted export: file is not valid UTF-8: "));

  // A copy that would still hold the name where the redactor cannot cut it is refused, never written.
  const std::string held =
      tl::export_::ooxml::zip_parts({{"word/document.xml", "<w:document xmlns:w=\"w\"><w:body><w:p><w:r><w:t>Anna "
                                                           "Berg</w:t></w:r></w:p></w:body></w:document>"},
                                     {"word/media/image1.png", "PNG Author Anna Berg"}})
          .value();
  // The document text itself could be redacted, but an image part carries the same name in its
  // bytes. The refusal must name that part and leave no file behind.
  add_job("held", "Held", src("held.docx", held), "document", {{"Anna Berg", std::nullopt}}, {{0, "Anna Berg", "person"}});
  const fs::path refused = out_dir() / "held.docx";
  EXPECT_EQ(error("export_redacted_job", {{"request", {{"job_id", "held"}, {"output_path", refused.string()}}}}),
            "docx redacted export: word/media/image1.png still holds text that is to be redacted and it cannot be "
            "removed there, so no copy was made");
  EXPECT_FALSE(fs::exists(refused));
}

// Default settings choose the bundled local model, whose file is not downloaded: detection keeps to
// what patterns find and succeeds with it, for the registry and for the redaction rows, and the
// redacted copy holds neither the address nor the account number in any of its parts.
TEST_F(RedactedExport, DocxWithoutTheLocalModelLosesMailAndAccount) {
  // A precondition of the whole test: with another provider chosen, the skipped reason checked
  // below would not be about a missing local model.
  ASSERT_EQ(app_->state().llm_dispatch->current()->id(), "local_llama");
  tl::pii_detect::install_driver_passes(tl::pii_detect::real_driver_passes(nullptr, app_->state().shutdown));
  const std::string line = "Write to lena.berg@example.org or pay GB82 WEST 1234 5698 7654 32 today.";
  tl::export_::ooxml::Document doc;
  doc.begin_paragraph();
  doc.text_run(line);
  doc.end_paragraph();
  // The job starts without redaction rows. They have to come from detect_redactions, which works
  // on the same segment text as the registry run.
  add_job("doc", "Invoice", src("invoice.docx", doc.pack().value()), "document", {{line, std::nullopt}}, {});

  const Json state = ok("run_pii_detection", {{"request", {{"job_id", "doc"}}}});
  std::vector<std::string> found;
  for (const auto& e : state["state"]["entities"]) found.push_back(e["category"].get<std::string>() + " " + e["canonical"].get<std::string>());
  // Comparing the whole vector also pins the order, account before address, though the line has
  // them the other way round, and shows that the account keeps its blanks.
  EXPECT_EQ(found, (std::vector<std::string>{"ACCOUNT GB82 WEST 1234 5698 7654 32", "EMAIL lena.berg@example.org"}))
      << state.dump(2);
  EXPECT_EQ(state["report"]["llm_skipped_reason"], "model_missing");

  EXPECT_EQ(ok("detect_redactions", {{"request", {{"job_id", "doc"}}}})["total"], 2);
  const fs::path out = out_dir() / "invoice_redacted.docx";
  // Nothing in this test confirms the detected rows, so include_suggested is what brings them into
  // the copy.
  ok("export_redacted_job", {{"request", {{"job_id", "doc"}, {"output_path", out.string()}, {"include_suggested", true}}}});
  // The script first opens the copy as a document, then prints each part of the archive with its
  // tags removed and entities decoded. Removing the tags joins text that is split over several
  // runs, and decoding with 'replace' keeps a binary part from ending the script.
  auto judged = tl::util::run(
      {.program = "/usr/bin/python3",
       .args = {"-c",
                "import docx, html, re, sys, zipfile\n"
                "docx.Document(sys.argv[1])\n"
                "with zipfile.ZipFile(sys.argv[1]) as z:\n"
                "    for n in z.namelist(): print(html.unescape(re.sub(r'<[^>]*>', '', z.read(n).decode('utf-8', 'replace'))))\n",
                out.string()}},
      {.capture_stdout = true, .capture_stderr = true});
  ASSERT_TRUE(judged && judged->status.success()) << (judged ? judged->stderr_data : judged.error());
  for (const char* planted : {"lena.berg", "example.org", "GB82", "WEST", "5698"}) {
    EXPECT_EQ(judged->stdout_data.find(planted), std::string::npos) << planted << " in " << judged->stdout_data;
  }
  // Without this, empty output would pass all the searches above, as nothing can be found in it.
  EXPECT_NE(judged->stdout_data.find("Write to"), std::string::npos) << judged->stdout_data;
  tl::pii_detect::install_driver_passes({});
}

// One confirmed and one suggested row in the same text, exported twice to the same path: first
// with the confirmed row alone, then with both.
TEST_F(RedactedExport, LabeledMarkersAndSuggestedRows) {
  add_job("j", "J", src("j.txt", "Anna and Bo"), "document", {{"Anna and Bo", std::nullopt}},
          {{0, "Anna", "person"}, {0, "Bo", "person", false}});
  const std::string out = (out_dir() / "j.txt").string();
  Json r = ok("export_redacted_job", {{"request", {{"job_id", "j"}, {"output_path", out}, {"marker_style", "labeled_bracket"}}}});
  EXPECT_EQ(read_file(out), "[REDACTED person] and Bo");
  // replace_existing is needed because the first copy is still there; otherwise the second would
  // go to another name and read_file(out) would see the old text. With no marker_style sent the
  // marker is blocks, four for "Anna" and two for "Bo".
  r = ok(
      "export_redacted_job",
      {{"request", {{"job_id", "j"}, {"output_path", out}, {"include_suggested", true}, {"replace_existing", true}}}});
  EXPECT_EQ(r["applied_count"], 2);
  EXPECT_EQ(read_file(out), "\u2588\u2588\u2588\u2588 and \u2588\u2588");
}

// A confirmed redaction is hidden in every copy or no copy is made: not after a change of the
// segment's speaker, not for a row that no longer lines up with its segment, not when the source
// spells the text otherwise than the transcript now does; single and bulk alike. A suggestion that
// no longer lines up is left out with a warning.
TEST_F(RedactedExport, AConfirmedRedactionIsHiddenOrNoCopyIsMade) {
  const std::string text = "Call Bob Ray at bob@example.org now";
  const std::string out_of_step =
      "Couldn't export \"J\": a confirmed redaction no longer lines up with the text of its segment. Run the "
      "redaction pass again and confirm what it finds, then reject the redaction that no longer lines up; until then "
      "the job is not exported, so nothing it hides is shown.";
  const std::string not_in_source =
      "Couldn't make a redacted copy of \"J\": the source file does not hold the text of a confirmed redaction as "
      "the transcript now has it, so the copy would show it. Export the transcript instead, which hides every "
      "confirmed redaction.";
  // change is applied after the job is planted and before the export, and receives the id of the
  // job's single segment. The same refusal text is expected from the single and the bulk command.
  struct Case {
    const char* name;
    std::string source;
    std::function<void(std::int64_t segment)> change;
    std::string refusal;  // empty: a copy is made
  };
  // In the first case the segment moves to another speaker and the speakers are then merged back;
  // its text stays as it was, so both rows still apply. In the second, start_char 5 picks the name
  // row alone, as the address starts at 16. In the third, the rows match the transcript but "Bob
  // Ray" does not occur in a source that says "Bobby Ray".
  const std::vector<Case> cases = {
      {"speaker change", text,
       [&](std::int64_t segment) {
         exec("INSERT INTO speakers (job_id, speaker_key, display_name) VALUES ('j', 'SPEAKER_00', 'A'), "
              "('j', 'SPEAKER_01', 'B')");
         ok("update_segment_speaker",
            {{"request", {{"job_id", "j"}, {"segment_id", segment}, {"speaker_key", "SPEAKER_01"}}}});
         ok("merge_speakers",
            {{"request", {{"job_id", "j"}, {"src_speaker_key", "SPEAKER_01"}, {"dst_speaker_key", "SPEAKER_00"}}}});
       },
       ""},
      {"row older than its segment", text,
       [&](std::int64_t) { exec("UPDATE redactions SET covered_text = 'Rob Ray' WHERE start_char = 5"); },
       out_of_step},
      {"source spells it otherwise", "Call Bobby Ray at bob@example.org now", [](std::int64_t) {}, not_in_source},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case plants its job under the same id "j", so the one from the case before has to go
    // first.
    exec("DELETE FROM jobs");
    // A folder per case lets the check for an empty folder speak for this case alone.
    const fs::path folder = out_dir() / std::to_string(++n);
    fs::create_directories(folder);
    add_job("j", "J", src("j" + std::to_string(n) + ".txt", c.source), "document", {{text, std::nullopt}},
            {{0, "Bob Ray", "person"}, {0, "bob@example.org", "email"}});
    c.change(integer("SELECT id FROM segments WHERE job_id = 'j'"));

    const auto holds_no_data = [&](const fs::path& file) {
      const std::string copy = read_file(file);
      for (const char* hidden : {"Bob", "Ray", "example"}) EXPECT_EQ(copy.find(hidden), std::string::npos) << copy;
    };
    const fs::path single = folder / "single.txt";
    const Json request = {{"request", {{"job_id", "j"}, {"output_path", single.string()}}}};
    // call returns success or failure without judging it, as which one is right depends on the
    // case.
    const auto answer = call("export_redacted_job", request);
    if (c.refusal.empty()) {
      ASSERT_TRUE(answer) << talvora_test::answer_text(answer);
      EXPECT_EQ((*answer)["applied_count"], 2);
      holds_no_data(single);
    } else {
      ASSERT_FALSE(answer) << talvora_test::answer_text(answer);
      if (!c.refusal.empty()) {
        EXPECT_EQ(talvora_test::answer_text(answer), c.refusal);
      }
      EXPECT_FALSE(fs::exists(single));
    }
    // The bulk command reports a refused job inside its results and still succeeds as a whole, so
    // ok is right here even when the single export failed.
    const Json bulk = ok("bulk_export_redacted_jobs", {{"request", {{"job_ids", {"j"}}, {"output_folder", folder.string()}}}});
    const Json& outcome = bulk["results"][0];
    if (c.refusal.empty()) {
      EXPECT_EQ(outcome["status"], "ok") << outcome;
      holds_no_data(outcome["output_path"].get<std::string>());
    } else {
      EXPECT_EQ(outcome["status"], "error") << outcome;
      EXPECT_EQ(outcome["error"], c.refusal);
      // The folder has been the target of both commands by now, so an empty one means that neither
      // left a copy or a partial file.
      EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 0) << "a copy was written";
    }
  }

  // Paragraphs merged: the right one's chunk went with its row, and what it held is still found
  // where the merged paragraph came from.
  exec("DELETE FROM jobs");
  const std::string two = "Intro line.\n\nCall Anna Berg today.\n";
  // Each paragraph has its own chunk, 0 to 11 and 13 to 34, and the redaction belongs to the right
  // one, which the merge removes.
  add_job("m", "M", src("m.txt", two), "document",
          {{"Intro line.", range_of(two, "Intro line.")}, {"Call Anna Berg today.", range_of(two, "Call Anna Berg today.")}},
          {{1, "Anna Berg", "person"}});
  // add_job sets no edit_version on redaction rows, so the row is brought level with its segment
  // before the merge.
  exec("UPDATE redactions SET edit_version = (SELECT edit_version FROM segments s WHERE s.id = segment_id)");
  // The two lengths tell where the right text begins in the merged one: 11 characters of "Intro
  // line." and a joiner of 1. The name stood at 5 in its own segment and stands at 12 + 5 = 17
  // after the merge.
  ok("merge_segments", {{"request",
                         {{"job_id", "m"},
                          {"left_id", integer("SELECT id FROM segments WHERE job_id = 'm' AND position = 0")},
                          {"right_id", integer("SELECT id FROM segments WHERE job_id = 'm' AND position = 1")},
                          {"merged_text", "Intro line. Call Anna Berg today."},
                          {"merged_words_json", "[]"},
                          {"merged_end_seconds", 1.0},
                          {"left_text_len", 11},
                          {"joiner_len", 1}}}});
  const Json merged = ok("export_redacted_job", {{"request", {{"job_id", "m"}, {"output_path", (out_dir() / "m.txt").string()}}}});
  EXPECT_EQ(merged["applied_count"], 1);
  // The transcript now has a blank between the sentences, while the source still has an empty
  // line. The copy keeps the source's own layout and hides the name there.
  EXPECT_EQ(read_file(out_dir() / "m.txt"), "Intro line.\n\nCall \u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588 today.\n");

  exec("DELETE FROM jobs");
  // Both rows are suggestions, so the one that is put out of step below leads to a warning instead
  // of a refusal of the whole export.
  add_job("s", "S", src("s.txt", "Call Bob Ray now"), "document", {{"Call Bob Ray now", std::nullopt}},
          {{0, "Bob", "person", false}, {0, "Ray", "person", false}});
  exec("UPDATE redactions SET covered_text = 'Rob' WHERE start_char = 5");  // "Bob": found in an older text
  const Json r = ok("export_redacted_job", {{"request", {{"job_id", "s"}, {"output_path", (out_dir() / "s.txt").string()},
                                                         {"include_suggested", true}}}});
  // "Bob" stays visible because its row no longer matches the text, while "Ray" is still hidden.
  // That gives one warning and an applied count of 1.
  EXPECT_EQ(read_file(out_dir() / "s.txt"), "Call Bob \u2588\u2588\u2588 now");
  ASSERT_EQ(r["warnings"].size(), 1u);
  EXPECT_EQ(r["warnings"][0]["kind"], "stale");
  EXPECT_EQ(r["applied_count"], 1);
}

TEST_F(RedactedExport, Errors) {
  const fs::path original = src("doc.txt", "Anna");
  add_job("doc", "Doc", original, "document", {{"Anna", std::nullopt}}, {{0, "Anna", "person"}});
  add_job("aud", "Aud", src("a.wav", "RIFF"), "audio", {}, {});
  fs::create_directories(out_dir());
  // The link has another path than the source but leads to the same file, so comparing the two
  // paths as text would not catch it.
  fs::create_symlink(original, out_dir() / "link.txt");
  auto request = [](const std::string& job, const std::string& path) {
    return Json{{"request", {{"job_id", job}, {"output_path", path}}}};
  };
  // The message as a template; with() puts the extension in question in place of "{}".
  const std::string unsupported = "redacted export: unsupported output extension {} (expected one of: txt, md, srt, vtt, docx)";
  auto with = [&](std::string ext) { return std::string(unsupported).replace(unsupported.find("{}"), 2, ext); };
  // Job "nope" does not exist, yet the extension is what gets reported, so the extension is
  // checked before the job is looked up. With a supported extension the same id gives "job not
  // found".
  EXPECT_EQ(error("export_redacted_job", request("nope", "/tmp/x.pdf")), with("pdf"));
  EXPECT_EQ(error("export_redacted_job", request("doc", "/tmp/noext")), with(""));
  // A file name that consists of a leading dot and letters has no extension in std::filesystem, so
  // ".docx" is reported with an empty one.
  EXPECT_EQ(error("export_redacted_job", request("doc", "/tmp/.docx")), with(""));
  EXPECT_EQ(error("export_redacted_job", request("nope", "/tmp/x.txt")), "job not found: nope");
  EXPECT_EQ(error("export_redacted_job", request("aud", "/tmp/x.txt")),
            "redacted export is only available for document/subtitle jobs (job aud is audio)");
  for (const fs::path& p : {original, out_dir() / "link.txt"}) {
    EXPECT_EQ(error("export_redacted_job", request("doc", p.string())),
              "redacted export: output_path must differ from the original file");
  }
  EXPECT_EQ(read_file(original), "Anna");
  // A relative path is refused before any folder is made (in the working folder, here a folder of
  // the test's own).
  const fs::path cwd = fs::current_path();
  // The working folder is moved into an empty one for a single call, so that any folder made for
  // the relative path "made/here" would show up here. It belongs to the whole process and is put
  // back before the other checks.
  const fs::path here = out_dir() / "cwd";
  fs::create_directories(here);
  fs::current_path(here);
  EXPECT_EQ(error("export_redacted_job", request("doc", "made/here/x.txt")),
            "export file must be an absolute path: made/here/x.txt");
  fs::current_path(cwd);
  EXPECT_TRUE(fs::is_empty(here));
  Json bad = request("doc", "/tmp/x.txt");
  // An explicit null is refused, unlike a marker_style that is left out, which the other requests
  // here show to be accepted.
  bad["request"]["marker_style"] = nullptr;
  EXPECT_NE(error("export_redacted_job", bad), "");
  // The variant names are case-sensitive: the same word in lower case is a valid style.
  bad["request"]["marker_style"] = "Black_box";
  EXPECT_NE(error("export_redacted_job", bad).find("unknown variant"), std::string::npos);
  // After all these refusals the job must not have an export path recorded.
  EXPECT_EQ(integer("SELECT redacted_export_path IS NULL FROM jobs WHERE id = 'doc'"), 1);
}

TEST(RedactionLiteral, Utf16Offsets) {
  const std::string text = "\xF0\x9F\x98\x80 Anna";  // emoji (2 units), blank, name
  // Start and end in UTF-16 units, end exclusive, and the text expected between them; nullopt
  // means that the offsets are refused.
  struct C {
    std::int64_t s, e;
    std::optional<std::string> want;
  };
  // The emoji takes units 0 and 1, the blank 2 and "Anna" 3 to 6, so the text is 7 units long. {1,
  // 3} would cut the surrogate pair in half, {3, 8} runs past the end, {-1, 2} starts before it
  // and {4, 3} is reversed. {3, 3} is a valid empty range and gives an empty string, not nullopt.
  for (const C& c : {C{3, 7, "Anna"}, C{0, 2, "\xF0\x9F\x98\x80"}, C{1, 3, std::nullopt}, C{3, 8, std::nullopt},
                     C{-1, 2, std::nullopt}, C{4, 3, std::nullopt}, C{3, 3, ""}}) {
    auto got = re::redaction_literal(text, c.s, c.e);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.want) << c.s << "," << c.e;
  }
  // For an empty text even the empty range 0 to 0 is refused, unlike the empty range inside a text
  // above.
  EXPECT_FALSE(re::redaction_literal("", 0, 0));
}

TEST_F(RedactedExport, Defaults) {
  // Nothing has been stored yet, so these are the built-in values.
  EXPECT_EQ(ok("get_redact_export_defaults"), (Json{{"marker_style", "black_box"}, {"suffix", "_redacted"}}));
  // An empty suffix is stored and returned as it is, not swapped for the built-in one.
  ok("set_redact_export_defaults", {{"request", {{"marker_style", "labeled_bracket"}, {"suffix", ""}}}});
  EXPECT_EQ(ok("get_redact_export_defaults"), (Json{{"marker_style", "labeled_bracket"}, {"suffix", ""}}));
}

// The single-job save dialog's suggested name, asked of the defaults with the export's request: the
// source's stem redacted as a bulk copy's (exact literals, so a differently cased form stays unless
// its own row redacts it; dots, underscores and hyphens separate words; only the rows the export
// applies), then the default suffix.
TEST_F(RedactedExport, DefaultsSuggestTheCopysNameWithoutItsRedactedValues) {
  // The text holds the name in both spellings, so a row can be planted for either. That tells an
  // exact match in a file name from one that ignores case.
  const std::string text = "Call Anna Berg, anna berg and Bob.";
  const auto job = [&](const std::string& id, const std::string& file, const std::vector<Red>& reds) {
    add_job(id, id, src(id + "/" + file, text), "document", {{text, std::nullopt}}, reds);
  };
  // "Anna Berg" has 9 characters, so its marker is 9 blocks. A block is several bytes in UTF-8 and
  // has to be appended as a string, not as a char.
  std::string nine;
  for (int i = 0; i < 9; ++i) nine += "\u2588";
  job("name", "Interview Anna Berg.docx", {{0, "Anna Berg", "person"}});
  job("lower", "interview anna berg.txt", {{0, "Anna Berg", "person"}});
  job("both", "Anna Berg and anna berg.txt", {{0, "Anna Berg", "person"}, {0, "anna berg", "person"}});
  // Two spellings of the name stand side by side, "Anna-Berg" and "Anna.Berg", and the dot between
  // them must survive. The slash in the type cannot stand in a file name, so the label is expected
  // as "per_son".
  job("joined", "Call_Anna-Berg.Anna.Berg.txt", {{0, "Anna Berg", "per/son"}});
  // The name is a mere suggestion here while "Bob" is confirmed, so the file name changes only
  // when the request includes suggested rows.
  job("suggested", "Interview Anna Berg.txt", {{0, "Anna Berg", "person", false}, {0, "Bob", "person"}});
  job("path", "Bob.txt", {{0, "Bob", "person"}});
  struct Case {
    std::string job_id;
    Json request;  // beside job_id
    std::string suffix;
    std::string base_name;
  };
  // A suffix of blanks or nothing counts as unset when the name is built, which then ends in
  // "_redacted", although the stored value is still returned unchanged.
  const std::vector<Case> cases = {
      {"name", Json::object(), "_redacted", "Interview " + nine + "_redacted"},
      {"lower", Json::object(), "_redacted", "interview anna berg_redacted"},
      {"both", Json::object(), "_redacted", nine + " and " + nine + "_redacted"},
      {"joined", Json::object(), "_redacted", "Call_" + nine + "." + nine + "_redacted"},
      {"joined", {{"marker_style", "labeled_bracket"}}, "_clean", "Call_[REDACTED per_son].[REDACTED per_son]_clean"},
      {"suggested", Json::object(), "_redacted", "Interview Anna Berg_redacted"},
      {"suggested", {{"include_suggested", true}}, "_redacted", "Interview " + nine + "_redacted"},
      {"name", Json::object(), "  ", "Interview " + nine + "_redacted"},
      {"path", {{"marker_style", "labeled_bracket"}}, "", "[REDACTED person]_redacted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job_id + " " + c.request.dump() + " suffix '" + c.suffix + "'");
    // labeled_bracket is stored for every case, yet the cases without a marker_style of their own
    // expect blocks in the name. The name follows the request, as the export does, and not the
    // stored style.
    ok("set_redact_export_defaults", {{"request", {{"marker_style", "labeled_bracket"}, {"suffix", c.suffix}}}});
    Json request = c.request;
    request["job_id"] = c.job_id;
    const Json r = ok("get_redact_export_defaults", {{"request", request}});
    EXPECT_EQ(r, (Json{{"marker_style", "labeled_bracket"}, {"suffix", c.suffix}, {"base_name", c.base_name}}));
  }
  EXPECT_EQ(error("get_redact_export_defaults", {{"request", {{"job_id", "nope"}}}}), "job not found: nope");
}

// ---- bulk

TEST_F(RedactedExport, BulkOutcomesNamesAndProgress) {
  add_text_jobs();
  add_job("aud", "Aud", src("a.wav", "RIFF"), "audio", {}, {});
  // The source extension decides in a bulk run, as there is no output path to go by, so a job with
  // a confirmed row still fails when its source is a PDF.
  add_job("pdf", "Pdf", src("r.pdf", "%PDF"), "document", {{"x", std::nullopt}}, {{0, "x", "person"}});
  // The sole row is a suggestion, so with the default settings there is nothing to apply and the
  // job is skipped.
  add_job("clean", "Clean", src("c.txt", "x"), "document", {{"x", std::nullopt}}, {{0, "x", "person", false}});
  add_job("dots", "Dots", src("report.final.TXT", "Anna"), "document", {{"Anna", std::nullopt}}, {{0, "Anna", "person"}});
  fs::create_directories(out_dir());
  // Events gathered so far are taken out here so that the count below is about this run.
  app_->events().take();
  Json r = ok("bulk_export_redacted_jobs",
              {{"request", {{"job_ids", {"txt", "nope", "aud", "pdf", "clean", "dots"}}, {"output_folder", out_dir().string()}, {"suffix", "  "}}}});
  const Json& res = r["results"];
  // Results come in the order of job_ids, one per id, whatever became of the job. One that fails
  // does not stop those after it.
  ASSERT_EQ(res.size(), 6u);
  EXPECT_EQ(res[0]["status"], "ok");
  EXPECT_EQ(res[0]["output_path"], (out_dir() / "notes_redacted.txt").string());
  EXPECT_EQ(res[0]["applied_count"], 2);
  // Comparing the whole object also shows that a failed job has no output_path in its answer.
  EXPECT_EQ(res[1], (Json{{"job_id", "nope"}, {"job_name", "(unknown)"}, {"status", "error"}, {"applied_count", 0},
                          {"warnings", Json::array()}, {"error", "job not found: nope"}}));
  EXPECT_EQ(res[2]["status"], "skipped_audio");
  EXPECT_EQ(res[3]["error"], "unsupported source extension pdf (expected docx/txt/md/srt/vtt)");
  EXPECT_EQ(res[4]["status"], "skipped_no_confirmed");
  // Just the last extension is split off, so "report.final" stays whole, and the copy's extension
  // is in lower case although the source has ".TXT".
  EXPECT_EQ(res[5]["output_path"], (out_dir() / "report.final_redacted.txt").string());
  EXPECT_EQ(read_file(out_dir() / "notes_redacted.txt").find("Anna"), std::string::npos);

  const auto events = progress_events();
  // Six jobs give seven events: one per job at k / 6 of the way, such as 50 percent for k = 3, and
  // a closing one at 100 that belongs to no job.
  ASSERT_EQ(events.size(), 7u);
  for (std::size_t k = 0; k < 6; ++k) {
    EXPECT_DOUBLE_EQ(events[k]["percent"].get<double>(), static_cast<double>(k) / 6.0 * 100.0);
    EXPECT_EQ(events[k]["stage"], "redact-export");
  }
  EXPECT_EQ(events[6]["percent"], 100.0);
  EXPECT_FALSE(events[6].contains("job_id"));

  // skip_clean false exports the clean job with no targets.
  r = ok("bulk_export_redacted_jobs",
         {{"request", {{"job_ids", {"clean"}}, {"output_folder", out_dir().string()}, {"skip_clean", false}, {"suffix", " x "}}}});
  EXPECT_EQ(r["results"][0]["status"], "ok");
  // A suffix that holds more than blanks is used as given, with the blanks around it. The
  // suggested row is not applied, so the text comes out unchanged.
  EXPECT_EQ(read_file(out_dir() / "c x .txt"), "x");
}

// A suffix is part of a file name: one that names another folder is refused, as a request's and as
// the stored default, and nothing is written outside the chosen folder.
TEST_F(RedactedExport, ASuffixThatLeadsOutOfTheFolderIsRefused) {
  add_job("one", "One", src("a/one.txt", "Anna"), "document", {{"Anna", std::nullopt}}, {{0, "Anna", "person"}});
  // The chosen folder lies two levels below out_dir(), so that a copy which climbs out is still
  // found by the search below. With "/../../escaped" the name chosen/one/../../escaped.txt would
  // end up in "deep".
  const fs::path chosen = out_dir() / "deep" / "chosen";
  fs::create_directories(chosen);
  // "..", which holds no separator, and a NUL in the middle are refused with the same message. The
  // explicit length 5 is needed to keep what follows the NUL in the string.
  for (const std::string& suffix : std::vector<std::string>{"/../../escaped", "_x/y", "..", "_a\\b", std::string("_n\0ul", 5)}) {
    SCOPED_TRACE(suffix);
    const std::string refused = error("bulk_export_redacted_jobs",
                                      {{"request", {{"job_ids", {"one"}}, {"output_folder", chosen.string()}, {"suffix", suffix}}}});
    EXPECT_NE(refused.find("may not hold a path separator"), std::string::npos) << refused;
    const std::string stored =
        error("set_redact_export_defaults", {{"request", {{"marker_style", "black_box"}, {"suffix", suffix}}}});
    EXPECT_NE(stored.find("may not hold a path separator"), std::string::npos) << stored;
  }
  std::vector<fs::path> written;
  for (const auto& e : fs::recursive_directory_iterator(out_dir()))
    if (e.is_regular_file()) written.push_back(e.path());
  // written.front() is evaluated only when the expectation fails, that is, when there is a first
  // element.
  EXPECT_TRUE(written.empty()) << written.front();
  EXPECT_EQ(ok("get_redact_export_defaults")["suffix"], "_redacted");
  // Nor is a folder named relative to wherever the program runs.
  EXPECT_EQ(error("bulk_export_redacted_jobs", {{"request", {{"job_ids", {"one"}}, {"output_folder", "out"}}}}),
            "bulk redacted export: output folder must be an absolute path: out");
}

// Shutdown arriving while the first copy is made ends the run before the next: the copy made stays
// whole and the answer says why the rest was not done.
TEST_F(RedactedExport, BulkStopsBetweenCopiesAtShutdown) {
  // Sink that asks for shutdown from inside the run, at the first progress event. That makes the
  // moment of the shutdown certain without threads or waiting.
  struct ShutdownOnProgress final : talvora_offline_lib::app::EventSink {
    talvora_offline_lib::util::runtime::CancellationToken shutdown;
    void emit(std::string_view name, const Json& payload) override {
      if (name == "transcription-event" && payload.value("event", "") == "progress") shutdown.cancel();
    }
  };
  add_job("one", "One", src("a/one.txt", "Anna"), "document", {{"Anna", std::nullopt}}, {{0, "Anna", "person"}});
  add_job("two", "Two", src("b/two.txt", "Bob"), "document", {{"Bob", std::nullopt}}, {{0, "Bob", "person"}});
  fs::create_directories(out_dir());
  auto sink = std::make_shared<ShutdownOnProgress>();
  // The token is copied from the app's, and cancelling the copy must reach the run, so both have
  // to stand for the same shutdown state.
  sink->shutdown = app_->state().shutdown;
  const auto events = app_->state().events;
  // The app's own sink is kept in events and put back after the call.
  app_->state().events = sink;
  EXPECT_EQ(error("bulk_export_redacted_jobs", {{"request", {{"job_ids", {"one", "two"}}, {"output_folder", out_dir().string()}}}}),
            "bulk redacted export stopped: Morvane is shutting down — 1 of 2 jobs were done");
  app_->state().events = events;
  ASSERT_TRUE(fs::exists(out_dir() / "one_redacted.txt"));
  EXPECT_EQ(read_file(out_dir() / "one_redacted.txt").find("Anna"), std::string::npos);
  // The second job has left nothing behind, not even a partial file.
  EXPECT_EQ(std::distance(fs::directory_iterator(out_dir()), fs::directory_iterator{}), 1);
}

// Two jobs whose sources share stem and extension each keep their own copy.
TEST_F(RedactedExport, BulkGivesSameNamedSourcesDistinctFiles) {
  add_job("one", "One", src("a/interview.txt", "Anna"), "document", {{"Anna", std::nullopt}}, {{0, "Anna", "person"}});
  add_job("two", "Two", src("b/interview.txt", "Bob"), "document", {{"Bob", std::nullopt}}, {{0, "Bob", "person"}});
  fs::create_directories(out_dir());
  Json r = ok("bulk_export_redacted_jobs",
              {{"request", {{"job_ids", {"one", "two"}}, {"output_folder", out_dir().string()}, {"marker_style", "labeled_bracket"}}}});
  const std::string first = r["results"][0]["output_path"], second = r["results"][1]["output_path"];
  EXPECT_EQ(first, (out_dir() / "interview_redacted.txt").string());
  EXPECT_NE(first, second);
  EXPECT_EQ(read_file(first), "[REDACTED person]");
  // With labeled markers both copies have the same content, so the two paths and the count of
  // files are what show that neither copy replaced the other.
  EXPECT_EQ(read_file(second), "[REDACTED person]");
  EXPECT_EQ(std::distance(fs::directory_iterator(out_dir()), fs::directory_iterator{}), 2);
}

// A value the copy's text loses leaves its file name too, with the marker the text gets for it, and
// the dots, underscores and hyphens of a file name separating words; same-named sources still get
// distinct copies.
TEST_F(RedactedExport, BulkCopyNamesLoseTheRedactedValues) {
  const std::string text = "Call Anna Berg today.";
  const auto job = [&](const std::string& id, const std::string& file, const std::string& type) {
    add_job(id, id, src(file, text), "document", {{text, std::nullopt}}, {{0, "Anna Berg", type}});
  };
  job("one", "a/Interview Anna Berg.txt", "person");
  job("two", "b/Interview Anna Berg.txt", "person");
  // The stem holds the name twice with different separators, and both must be replaced. The
  // separators around them stay, as does the dot between them.
  job("joined", "c/Call_Anna-Berg.Anna.Berg.txt", "per/son");
  struct Case {
    std::string marker_style;
    std::vector<std::string> names;
  };
  // Names are expected in the order of the jobs. The number that keeps the second copy apart goes
  // after the suffix and before the extension. The slash of the type turns into "_" in the label.
  const std::vector<Case> cases = {
      {"black_box",
       {"Interview \u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588_redacted.txt",
        "Interview \u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588_redacted (2).txt",
        "Call_\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588.\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588_"
        "redacted.txt"}},
      {"labeled_bracket",
       {"Interview [REDACTED person]_redacted.txt", "Interview [REDACTED person]_redacted (2).txt",
        "Call_[REDACTED per_son].[REDACTED per_son]_redacted.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.marker_style);
    const fs::path folder = out_dir() / c.marker_style;
    fs::create_directories(folder);
    Json r = ok("bulk_export_redacted_jobs", {{"request", {{"job_ids", {"one", "two", "joined"}},
                                                             {"output_folder", folder.string()},
                                                             {"marker_style", c.marker_style}}}});
    ASSERT_EQ(r["results"].size(), c.names.size());
    for (std::size_t k = 0; k < c.names.size(); ++k) {
      const Json& res = r["results"][k];
      ASSERT_EQ(res["status"], "ok") << res.dump();
      const fs::path written(res["output_path"].get<std::string>());
      EXPECT_EQ(written, folder / c.names[k]);
      EXPECT_EQ(written.parent_path(), folder);
      std::string lower = written.filename().string();
      // The name may hold UTF-8 bytes above 127, and std::tolower is undefined for negative
      // values, hence the cast to unsigned char.
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(lower.find("anna"), std::string::npos) << lower;
      EXPECT_EQ(lower.find("berg"), std::string::npos) << lower;
      EXPECT_EQ(read_file(written).find("Anna"), std::string::npos);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator{}), 3);
  }
}

// The chosen folder holds another job's source under the name a copy would take: the source stays,
// the copy takes a free " (n)", and that other job's own copy is made from its own text with its own
// redaction.
TEST_F(RedactedExport, BulkLeavesFilesInTheFolderAndOtherJobsSourcesAlone) {
  fs::create_directories(out_dir());
  add_job("a", "A", src("notes.txt", "Call Anna"), "document", {{"Call Anna", std::nullopt}}, {{0, "Anna", "person"}});
  // Job b's source lies in the output folder under the very name that job a's copy would take, and
  // it comes later in the same run. Overwriting it would lose the file and feed a's text to b's
  // export.
  const fs::path b_source = out_dir() / "notes_redacted.txt";
  write_file(b_source, "Meet Bob");
  add_job("b", "B", b_source, "document", {{"Meet Bob", std::nullopt}}, {{0, "Bob", "person"}});
  Json r =
      ok("bulk_export_redacted_jobs",
         {{"request",
           {{"job_ids", {"a", "b"}}, {"output_folder", out_dir().string()}, {"marker_style", "labeled_bracket"}}}});
  ASSERT_EQ(r["results"][0]["status"], "ok") << r.dump();
  ASSERT_EQ(r["results"][1]["status"], "ok") << r.dump();
  EXPECT_EQ(r["results"][0]["output_path"], (out_dir() / "notes_redacted (2).txt").string());
  // b's own stem already ends in "_redacted", and the suffix is added again instead of being
  // recognised.
  EXPECT_EQ(r["results"][1]["output_path"], (out_dir() / "notes_redacted_redacted.txt").string());
  EXPECT_EQ(read_file(b_source), "Meet Bob");
  EXPECT_EQ(read_file(out_dir() / "notes_redacted (2).txt"), "Call [REDACTED person]");
  EXPECT_EQ(read_file(out_dir() / "notes_redacted_redacted.txt"), "Meet [REDACTED person]");
  EXPECT_EQ(r["results"][1]["applied_count"], 1);
}

// Runs into one folder at the same moment, of one job: every copy answered ok is a file of its own.
TEST_F(RedactedExport, BulkRunsAtTheSameMomentEachKeepTheirCopies) {
  add_job("a", "A", src("notes.txt", "Call Anna"), "document", {{"Call Anna", std::nullopt}}, {{0, "Anna", "person"}});
  fs::create_directories(out_dir());
  constexpr int kRuns = 8;
  const Json request = {{"request", {{"job_ids", {"a"}}, {"output_folder", out_dir().string()}}}};
  // All eight requests are equal and want the same name, so each run has to claim a free one in a
  // way that no other run can share.
  const auto answers = call_at_once("bulk_export_redacted_jobs", std::vector<Json>(kRuns, request));
  std::set<std::string> paths;
  for (const auto& a : answers) {
    ASSERT_TRUE(a) << talvora_test::answer_text(a);
    ASSERT_EQ((*a)["results"][0]["status"], "ok") << a->dump();
    paths.insert((*a)["results"][0]["output_path"].get<std::string>());
  }
  // The set drops repeated paths, so fewer than eight entries would mean that two runs were given
  // the same file. The count of files below also rules out leftovers.
  EXPECT_EQ(paths.size(), static_cast<std::size_t>(kRuns));
  EXPECT_EQ(std::distance(fs::directory_iterator(out_dir()), fs::directory_iterator{}), kRuns);
}

// One job's copy at a path where a file is: kept, and the copy takes a free " (n)" that the answer
// and the job name, unless the save dialog's confirmed choice says to replace it. A confirmed
// replacement never goes through or over a link.
TEST_F(RedactedExport, AnExistingFileIsReplacedOnlyWhenConfirmed) {
  add_job("a", "A", src("notes.txt", "Call Anna"), "document", {{"Call Anna", std::nullopt}}, {{0, "Anna", "person"}});
  fs::create_directories(out_dir());
  const fs::path chosen = out_dir() / "copy.txt";
  write_file(chosen, "the user's");
  // An empty optional leaves the key out of the request altogether, which is a case of its own
  // beside an explicit false.
  auto request = [&](const fs::path& path, std::optional<bool> replace) {
    Json r = {{"job_id", "a"}, {"output_path", path.string()}};
    if (replace) r["replace_existing"] = *replace;
    return Json{{"request", r}};
  };
  // Leaving replace_existing out and sending false must come to the same. The second round finds
  // the file and the first round's copy in place and still needs a free name.
  for (const std::optional<bool> replace : {std::optional<bool>{}, std::optional<bool>{false}}) {
    const Json r = ok("export_redacted_job", request(chosen, replace));
    const fs::path written = r["output_path"].get<std::string>();
    EXPECT_EQ(written.parent_path(), out_dir());
    EXPECT_NE(written, chosen);
    EXPECT_EQ(read_file(written), "Call \u2588\u2588\u2588\u2588");
    EXPECT_EQ(read_file(chosen), "the user's");
    // The job must record the path that was really written, not the one that was asked for.
    EXPECT_EQ(integer("SELECT redacted_export_path = '" + written.string() + "' FROM jobs WHERE id = 'a'"), 1);
  }
  // With the replacement confirmed the path is taken as given, even when the name already ends in
  // a number.
  EXPECT_EQ(ok("export_redacted_job", request(out_dir() / "copy (3).txt", true))["output_path"],
            (out_dir() / "copy (3).txt").string());
  EXPECT_EQ(ok("export_redacted_job", request(chosen, true))["output_path"], chosen.string());
  EXPECT_EQ(read_file(chosen), "Call \u2588\u2588\u2588\u2588");

  const fs::path victim = dir_.path() / "victim.conf";
  write_file(victim, "keep me");
  fs::create_symlink(victim, out_dir() / "link.txt");
  // The refusal comes although replacement is confirmed. Both the file the link leads to and the
  // link itself must stay as they were.
  EXPECT_EQ(error("export_redacted_job", request(out_dir() / "link.txt", true)),
            "export file " + (out_dir() / "link.txt").string() + " is a symbolic link; choose another name");
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_TRUE(fs::is_symlink(out_dir() / "link.txt"));
}

TEST_F(RedactedExport, BulkRefusesAMissingFolderAndCollisions) {
  const fs::path original = src("same.txt", "Anna");
  add_job("j", "J", original, "document", {{"Anna", std::nullopt}}, {{0, "Anna", "person"}});
  app_->events().take();
  // A path that exists but is a file gets the same answer as a missing folder.
  for (const fs::path& folder : {dir_.path() / "missing", original}) {
    EXPECT_EQ(error("bulk_export_redacted_jobs", {{"request", {{"job_ids", {"j"}}, {"output_folder", folder.string()}}}}),
              "bulk redacted export: output folder does not exist: " + folder.string());
  }
  // The folder is checked before the first job is begun, so a refused run reports no progress.
  EXPECT_TRUE(progress_events().empty());
  Json r = ok("bulk_export_redacted_jobs", {{"request", {{"job_ids", Json::array()}, {"output_folder", out_dir().parent_path().string()}}}});
  EXPECT_EQ(r["results"], Json::array());
  // With no jobs there is just the closing event.
  EXPECT_EQ(progress_events().size(), 1u);
  // The output name already exists as a link to the source itself.
  fs::create_directories(out_dir());
  // Unlike another file in the way, a link that leads back to the job's own source gives an error
  // for that job instead of a numbered name.
  fs::create_symlink(original, out_dir() / "same_redacted.txt");
  r = ok("bulk_export_redacted_jobs", {{"request", {{"job_ids", {"j"}}, {"output_folder", out_dir().string()}}}});
  EXPECT_EQ(r["results"][0]["error"], "output path collides with original — would overwrite source");
  EXPECT_EQ(read_file(original), "Anna");
}

}  // namespace

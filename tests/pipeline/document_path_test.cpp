// Document and subtitle jobs end to end (command, queue, worker, document path, real library), and
// the storing step of the document path on its own.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/db_state.hpp"
#include "db/migrations.hpp"
#include "pipeline/document_path.hpp"
#include "pipeline/pipeline_fixture.hpp"
#include "support/document_fixtures.hpp"
#include "support/test_support.hpp"

namespace pipeline_test {
namespace {

namespace ig = talvora_offline_lib::pipeline::ingest;

// Exactly 51 bytes, which the PDF case below relies on: the text starts at offset 2, so its
// expected byte range ends at 53. A changed sentence needs new offsets there and a new word list.
const std::string kLine = "The quarterly numbers look better than we expected.";

class DocumentJobs : public PipelineApp {
 protected:
  std::string enqueue_document(const std::filesystem::path& path) {
    const Json id = ok("enqueue_document_job", {{"request", {{"path", path.string()}}}});
    return id.value("job_id", "");
  }
  // One line per segment in position order: text | start-end | words | page,start,end,heading.
  std::vector<std::string> rows(const std::string& job_id) {
    std::vector<std::string> out;
    // The LEFT JOIN keeps a segment that has no chunk row: its page and heading then show as '-'
    // and its byte offsets as NULL, so a missing row turns up in the comparison instead of hiding
    // the segment.
    auto r = state().db->with([&](db::Conn& c) -> tl::Status {
      auto st = TRY(c.prepare(
          "SELECT s.text, CAST(s.start_seconds AS TEXT), CAST(s.end_seconds AS TEXT), s.words_json, s.speaker_key, "
          "ifnull(CAST(d.page AS TEXT), '-'), CAST(d.byte_start AS TEXT), CAST(d.byte_end AS TEXT), "
          "ifnull(d.heading, '-') FROM segments s LEFT JOIN document_chunks d ON "
          "d.segment_id = s.id WHERE s.job_id = ?1 ORDER BY s.position"));
      TRY(st.bind_all(job_id));
      while (TRY(st.step())) {
        auto col = [&](int i) -> std::string {
          auto v = st.get<std::optional<std::string>>(i);
          return v && *v ? **v : std::string("NULL");
        };
        out.push_back(fmt::format("{}|{}-{}|{}|{}|{},{},{},{}", col(0), col(1), col(2), col(3), col(4), col(5),
                                  col(6), col(7), col(8)));
      }
      return {};
    });
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return out;
  }
};

// One worker runs the fixtures one job after another, and each is compared with its entry in the
// table. The expected byte ranges follow from the literals written here, so editing a fixture
// moves them.
TEST_F(DocumentJobs, EachFormatBecomesAJobWithSegmentsAndChunkRows) {
  const auto dir = dir_.path() / "docs";
  std::filesystem::create_directories(dir);
  // The first cue spans 2 bytes for its number line, 30 for the timing line and 5 for Hello, so 0
  // to 37. The second starts after the blank line at 39 and ends at 88, its closing newline
  // included. The tags count in the range but are gone from the stored text.
  talvora_test::write_file(dir / "talk.srt", "1\n00:00:01,000 --> 00:00:02,500\nHello\n\n2\n00:00:03,000 --> "
                                             "00:00:04,250\n<i>there</i> you\n");
  // The header and the blank line take 8 bytes, then come 24 for the timing line, 7 for the text
  // and 1 for the last newline, which gives 8 to 40.
  talvora_test::write_file(dir / "talk.vtt", "WEBVTT\n\n00:01.000 --> 00:02.000\nOne cue\n");
  talvora_test::write_file(dir / "notes.md", "# Plan\n\nShip it  now.\n");
  talvora_test::write_file(dir / "notes.txt", "Plain words\n");
  talvora_test::write_file(dir / "report.pdf", talvora_test::make_text_pdf({"", kLine}));
  // The heading is stored as "# Dear", yet its range 0 to 4 has room for the bare word alone, and
  // Body text follows at 5 to 14: the added mark does not count in the offsets.
  talvora_test::write_docx(dir / "letter.docx",
                           "<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:t>Dear</w:t></w:r></w:p>"
                           "<w:p><w:r><w:t>Body text</w:t></w:r></w:p>");
  struct Case {
    std::string file, speaker, duration;
    std::vector<std::string> rows;
  };
  const std::string pdf_words = [] {
    std::string w;
    for (std::string_view word : {"The", "quarterly", "numbers", "look", "better", "than", "we", "expected."})
      w += fmt::format("{}{{\"word\":\"{}\",\"start\":0.0,\"end\":0.0,\"confidence\":null}}", w.empty() ? "[" : ",",
                       word);
    return w + "]";
  }();
  auto words = [](std::initializer_list<std::string_view> list) {
    std::string w;
    for (auto word : list)
      w += fmt::format("{}{{\"word\":\"{}\",\"start\":0.0,\"end\":0.0,\"confidence\":null}}", w.empty() ? "[" : ",",
                       word);
    return w + "]";
  };
  // A subtitle job takes its duration from the end of the last cue, such as 4.25 for talk.srt, and
  // its one speaker is called Speaker. The other formats store no duration and call the speaker
  // Author.
  const std::vector<Case> cases = {
      {"talk.srt", "Speaker", "4.25",
       {"Hello|1.0-2.5|[]|SPEAKER_00|-,0,37,-", "there you|3.0-4.25|[]|SPEAKER_00|-,39,88,-"}},
      {"talk.vtt", "Speaker", "2.0", {"One cue|1.0-2.0|[]|SPEAKER_00|-,8,40,-"}},
      {"notes.md", "Author", "NULL",
       {"# Plan|0.0-0.0|" + words({"#", "Plan"}) + "|SPEAKER_00|-,0,6,Plan",
        "Ship it  now.|0.0-0.0|" + words({"Ship", "it", "now."}) + "|SPEAKER_00|-,8,21,Plan"}},
      {"notes.txt", "Author", "NULL", {"Plain words|0.0-0.0|" + words({"Plain", "words"}) + "|SPEAKER_00|-,0,11,-"}},
      // Page 1 is empty (its text is the form feed alone) and still moves page 2's offsets on by two.
      {"report.pdf", "Author", "NULL", {kLine + "|0.0-0.0|" + pdf_words + "|SPEAKER_00|2,2,53,-"}},
      {"letter.docx", "Author", "NULL",
       {"# Dear|0.0-0.0|" + words({"#", "Dear"}) + "|SPEAKER_00|-,0,4,Dear",
        "Body text|0.0-0.0|" + words({"Body", "text"}) + "|SPEAKER_00|-,5,14,Dear"}},
  };
  start_worker();
  for (const auto& c : cases) {
    const std::string id = enqueue_document(dir / c.file);
    ASSERT_FALSE(id.empty()) << c.file;
    const Json final = wait_final(id);
    EXPECT_EQ(final.value("event", ""), "done") << c.file << ": " << final.dump();
    EXPECT_EQ(rows(id), c.rows) << c.file;
    EXPECT_EQ(text(fmt::format("SELECT status || ' ' || ifnull(duration_seconds, 'NULL') FROM jobs WHERE id = '{}'",
                               id)),
              "done " + c.duration)
        << c.file;
    EXPECT_EQ(text(fmt::format("SELECT group_concat(speaker_key || '=' || display_name) FROM speakers WHERE "
                               "job_id = '{}'",
                               id)),
              "SPEAKER_00=" + c.speaker)
        << c.file;
    bool progress_done = false, said_persisted = false;
    for (const auto& e : events_of(id)) {
      if (e.value("event", "") == "progress" && e.value("stage", "") == "ingesting" && e.value("percent", 0.0) == 100.0)
        progress_done = true;
      if (e.value("message", "").starts_with("ingest persisted ")) said_persisted = true;
    }
    EXPECT_TRUE(progress_done && said_persisted) << c.file;
  }
}

TEST_F(DocumentJobs, AParseFailureKeepsTheEarlierTranscript) {
  const auto pdf = dir_.path() / "scan.pdf";
  talvora_test::write_file(pdf, talvora_test::make_text_pdf({kLine}));
  start_worker();
  const std::string id = enqueue_document(pdf);
  ASSERT_EQ(wait_final(id).value("event", ""), "done");
  // The same file replaced by a scan, then run again.
  talvora_test::write_file(pdf, talvora_test::make_image_pdf(1));
  // The second run reuses the job id, so its events join those of the first. Counting before the
  // push lets the loop below look at new events only; counted afterwards, a quick error could be
  // skipped.
  const std::size_t seen = events_of(id).size();
  // The enqueue helper takes only a path, so the entry is built by hand to carry the existing id.
  jobs::QueuedJob again;
  again.job_id = id;
  again.path = pdf.string();
  again.source_kind = "document";
  state().queue->push(std::move(again));
  Json final;
  // Waits 60 seconds or a little more at worst (12000 rounds of 5 ms). If no error event arrives,
  // final stays null and the value() call below throws, which fails the test.
  for (int i = 0; i < 12000 && final.is_null(); ++i) {
    const auto events = events_of(id);
    for (std::size_t k = seen; k < events.size(); ++k)
      if (events[k].value("event", "") == "error") final = events[k];
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(final.value("message", ""),
            "this PDF appears to be scanned \u2014 text extraction failed. OCR is not supported.");
  EXPECT_EQ(text(fmt::format("SELECT status FROM jobs WHERE id = '{}'", id)), "error");
  // The one row left is the sentence stored by the first run; the failed parse must not clear it.
  EXPECT_EQ(rows(id).size(), 1u);
}

TEST_F(DocumentJobs, AJobWithoutIdIsParsedAndReportedOnly) {
  const auto srt = dir_.path() / "cues.srt";
  talvora_test::write_file(srt, "1\n00:00:01,000 --> 00:00:02,000\nOne\n\n2\n00:00:03,000 --> 00:00:07,500\nTwo\n");
  jobs::QueuedJob job;
  job.path = srt.string();
  job.model_id = "na";
  job.source_kind = "subtitle";
  const auto report = pl::run_document_ingest(context(), job);
  ASSERT_TRUE(report) << report.error().text;
  EXPECT_EQ(report->chunk_count, 2u);
  EXPECT_EQ(report->text, "One\n\nTwo");
  // The end of the last cue, not the sum of the cue lengths, which would be 1 + 4.5 = 5.5.
  EXPECT_EQ(report->duration_s, 7.5);
  EXPECT_EQ(report->rtf, 0.0);
  EXPECT_EQ(report->language, "");
  EXPECT_EQ(text("SELECT CAST(COUNT(*) AS TEXT) FROM segments"), "0");
}

// The storing step alone, on a library with one document job that already has a segment.
class DocumentStore : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps gtest from running the test body, so the tests may use db_
  // without checking that it holds a library.
  void SetUp() override {
    auto opened = db::open_library(dir_.path());
    ASSERT_TRUE(opened) << opened.error();
    db_.emplace(std::move(*opened));
    run("INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, model_id, status, "
        "created_at, updated_at, source_kind) VALUES ('d1', 'a.srt', '/a.srt', 'na', 0, 0, 'na', 'running', 1, 1, "
        "'subtitle')");
    // This row is the witness: a successful store must replace it, and a refused one must leave it
    // in place.
    run("INSERT INTO segments (job_id, position, start_seconds, end_seconds, speaker_key, text, edited, words_json, "
        "source) VALUES ('d1', 0, 0, 1, 'SPEAKER_00', 'earlier', 0, '[]', 'mixed')");
  }
  void run(const std::string& sql) {
    auto r = db_->with([&](db::Conn& c) { return c.exec_batch(sql); });
    ASSERT_TRUE(r) << r.error() << "\n" << sql;
  }
  // Tells a value, a NULL and a missing row apart. It reads a string, so the queries cast counts
  // to text or join them into one.
  std::string text(const std::string& sql) {
    auto r = db_->with([&](db::Conn& c) -> tl::Result<std::string> {
      auto st = TRY(c.prepare(sql));
      if (!TRY(st.step())) return std::string("<no row>");
      auto v = TRY(st.get<std::optional<std::string>>(0));
      return v.value_or("NULL");
    });
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : "";
  }
  pl::RunResult<std::size_t> store(const tl::util::runtime::CancellationToken& cancel =
                                       tl::util::runtime::CancellationToken::never()) {
    // Needs the pl:: prefix, since inside this class the bare name means the fixture. Only the
    // second chunk has a page, 4, which lets a trigger refuse that chunk alone.
    pl::DocumentStore s{.job_id = "d1", .speaker_name = "Speaker", .subtitle = true,
                        .chunks = {ig::DocumentChunk{.text = "one", .byte_start = 0, .byte_end = 10,
                                                     .start_seconds = 1.0f, .end_seconds = 2.0f},
                                   ig::DocumentChunk{.text = "two", .page = 4, .byte_start = 12, .byte_end = 20,
                                                     .start_seconds = 3.0f, .end_seconds = 5.5f}}};
    return db_->with([&](db::Conn& c) { return pl::store_document_segments(c, s, cancel); });
  }
  std::string stored() {
    return text("SELECT (SELECT group_concat(text, ',') FROM (SELECT text FROM segments ORDER BY position)) || ' / ' || "
                "(SELECT COUNT(*) FROM document_chunks) || ' / ' || status || ' / ' || "
                "ifnull(duration_seconds, 'NULL') FROM jobs");
  }

  talvora_test::TempDir dir_;
  std::optional<db::DbState> db_;
};

TEST_F(DocumentStore, SegmentsChunksAndDoneMarkTogether) {
  ASSERT_EQ(store().value_or(0), 2u);
  EXPECT_EQ(stored(), "one,two / 2 / done / 5.5");
  EXPECT_EQ(text("SELECT group_concat(ifnull(d.page, '-') || ':' || d.byte_start || '-' || d.byte_end, ' ') FROM "
                 "segments s JOIN document_chunks d ON d.segment_id = s.id"),
            "-:0-10 4:12-20");
}

// Chunk rows used to be written after the segments had been committed: a failing chunk insert left
// new segments without their rows. Now nothing of the run is kept.
TEST_F(DocumentStore, AFailingChunkInsertKeepsTheEarlierSegments) {
  // The first chunk has a NULL page, for which the condition is not true, so only the second
  // insert is refused. RAISE(ABORT) backs out just the failing statement; whatever the store wrote
  // before it has to be rolled back by the store.
  run("CREATE TRIGGER refuse_chunk BEFORE INSERT ON document_chunks WHEN NEW.page = 4 "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  const auto got = store();
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text.find("disk full"), std::string::npos) << got.error().text;
  EXPECT_EQ(stored(), "earlier / 0 / running / NULL");
  // Autocommit is on only while no transaction is open, so this shows that the failed store ended
  // its own.
  EXPECT_TRUE(db_->with([](db::Conn& c) -> tl::Result<bool> { return c.autocommit(); }).value());
}

// The token is tried while the job still exists and the job is deleted afterwards with a token
// that has not fired, so each cause is seen alone. Both must give the same kind and text.
TEST_F(DocumentStore, CancelledOrDeletedJobStoresNothing) {
  tl::util::runtime::CancellationToken fired;
  fired.cancel();
  const auto cancelled = store(fired);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, pl::RunError::Kind::cancelled);
  EXPECT_EQ(cancelled.error().text, "cancelled");
  EXPECT_EQ(stored(), "earlier / 0 / running / NULL");
  run("DELETE FROM jobs");
  const auto gone = store();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, pl::RunError::Kind::cancelled);
  EXPECT_EQ(gone.error().text, "cancelled");
  EXPECT_EQ(text("SELECT CAST(COUNT(*) AS TEXT) FROM segments"), "0");
}

}  // namespace
}  // namespace pipeline_test

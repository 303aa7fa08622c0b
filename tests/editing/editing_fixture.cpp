/*
 * Makes one library file with two transcribed jobs and hands each test a copy of its own. SetUp
 * asks template_dir(), which builds the template on the first call in the process: from the file
 * cached in the build folder if there is one, otherwise by running the speech pipeline and writing
 * the synthetic meeting. A file lock spans that whole step, so parallel test processes do not
 * repeat the work. The read helpers query the test's copy and turn a database error into a test
 * failure plus an empty or placeholder result.
 */
#include "editing_fixture.hpp"
#include "test_paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <memory>
#include <system_error>
#include <sstream>

#include "app/event_sink.hpp"
#include "db/migrations.hpp"
#include "db/segments.hpp"
#include "jobs/job.hpp"
#include "jobs/queue.hpp"
#include "models/models_folder.hpp"
#include "pipeline/decode.hpp"
#include "pipeline/run_context.hpp"
#include "pipeline/stt/stt_state.hpp"
#include "pipeline/vad.hpp"
#include "support/env_guard.hpp"
#include "transcript/word.hpp"

namespace editing_test {
namespace fs = std::filesystem;
namespace {

tl::Status insert_job_row(db::Conn& c, const std::string& id) {
  tl::jobs::NewJob row;
  row.id = id;
  row.name = id;
  row.original_path = "/recordings/" + id + ".wav";
  row.language = "en";
  row.model_id = "whisper-small";
  row.source_kind = "audio";
  row.media_kind = "audio";
  return tl::jobs::insert_job(c, row);
}

// One word per space-separated token, half a second each from `start`.
std::vector<tl::transcript::Word> words_for(const std::string& text, double start) {
  std::vector<tl::transcript::Word> words;
  std::istringstream in(text);
  std::string token;
  // Extraction splits on any whitespace and keeps punctuation on its word: "Great, then we are
  // done." from 2.0 gives five words, from "Great," at 2.0-2.5 to "done." at 4.0-4.5.
  for (double t = start; in >> token; t += 0.5) words.push_back({token, t, t + 0.5, 0.9});
  return words;
}

// The real pipeline on jfk.wav, stored through the job's result transaction.
tl::Status store_jfk(const fs::path& data_dir, const std::shared_ptr<db::DbState>& state) {
  talvora_test::EnvGuard env;
  env.unset("TALVORA_MODELS_DIR");
  const fs::path models = TRY(tl::models::models_dir(data_dir));
  // The job names whisper-small, yet the file behind this link is the base.en model, so the stored
  // model id does not tell which weights produced the text.
  fs::create_symlink(talvora_test::deps_dir() / "models" / "ggml-base.en.bin", models / "ggml-small-q5_1.bin");
  fs::create_symlink(talvora_test::deps_dir() / "models" / "silero_vad_v5.onnx",
                     models / std::string(tl::pipeline::kVadModelFile));

  // The row goes in before the pipeline runs because finish_transcript stores its result for this
  // job id.
  TRY(state->with([&](db::Conn& c) { return insert_job_row(c, kJfkJob); }));
  tl::pipeline::RunContext ctx;
  ctx.events = std::make_shared<tl::app::RecordingEventSink>();
  ctx.stt = std::make_shared<tl::pipeline::stt::SttState>();
  ctx.vad = std::make_shared<tl::pipeline::VadSlot>();
  ctx.db = state;
  ctx.data_dir = data_dir;
  tl::jobs::QueuedJob job;
  job.job_id = kJfkJob;
  job.path = (talvora_test::deps_dir() / "samples" / "jfk.wav").string();
  job.model_id = "whisper-small";
  job.source_kind = "audio";
  job.use_vad = true;
  job.whisper_threads = 4;
  auto audio = TRY(tl::pipeline::decode_with_cancel(job.path, job.cancel));
  auto result = TRY(tl::pipeline::as_text(
      tl::pipeline::run_sequential_path(ctx, audio.samples, audio.duration_s, job, "mixed", false)));
  return tl::pipeline::as_text(tl::pipeline::finish_transcript(ctx, job, std::move(result.segments), result.speakers,
                                                               result.language, std::nullopt, audio.duration_s));
}

tl::Status store_talk(db::DbState& state) {
  return state.with([&](db::Conn& c) -> tl::Status {
    TRY(insert_job_row(c, kTalkJob));
    std::vector<db::Segment> segments;
    double t = 0.0;
    for (std::size_t i = 0; i < talk_texts().size(); ++i) {
      db::Segment s;
      s.speaker_key = i % 2 == 0 ? "SPEAKER_00" : "SPEAKER_01";
      s.source = i % 2 == 0 ? "local" : "remote";
      s.text = talk_texts()[i];
      s.words = words_for(s.text, t);
      s.start_seconds = t;
      // A segment ends with its last word, or at its own start when the text has no words. The
      // first text has six words and runs from 0 to 3.0; the second starts at 3.25, and its seven
      // words, the emoji being one of them, end at 6.75.
      s.end_seconds = s.words.empty() ? t : s.words.back().end;
      t = s.end_seconds + 0.25;
      segments.push_back(std::move(s));
    }
    return db::write_segments(c, kTalkJob, segments);
  });
}

// ctest runs every test in a process of its own: the recognised library is kept beside the build
// for as long as the test program is the same build (any change to the pipeline relinks it), and
// one process makes it while the others wait.
class CachedTemplate {
 public:
  // Names the cache file after the running program's size and modification time, then waits until
  // no other process holds the lock. The object keeps the lock for its whole life, so it has to
  // outlive the restore, the build and the keep.
  CachedTemplate() {
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    const auto size = fs::file_size(exe, ec);
    const auto stamp = fs::last_write_time(exe, ec).time_since_epoch().count();
    dir_ = fs::path(TALVORA_BINARY_DIR) / "test-cache";
    // The tick count of a file time can be negative, as with libstdc++, whose file clock has its
    // epoch in 2174; the cast keeps a minus sign out of the name.
    file_ = dir_ / ("editing-library-" + std::to_string(size) + "-" + std::to_string(static_cast<std::uint64_t>(stamp)) +
                    ".sqlite3");
    fs::create_directories(dir_, ec);
    // The lock's name carries no build stamp, so different builds wait for each other too, and it
    // does not match the names keep() deletes. O_CLOEXEC matters because a child process that
    // inherited the descriptor would go on holding the lock after it is closed here.
    lock_ = ::open((dir_ / "editing-library.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_ >= 0) ::flock(lock_, LOCK_EX);
  }
  ~CachedTemplate() {
    if (lock_ >= 0) ::close(lock_);  // releases the lock
  }
  // A copy would close the same descriptor a second time and give up the lock too early.
  CachedTemplate(const CachedTemplate&) = delete;
  CachedTemplate& operator=(const CachedTemplate&) = delete;

  bool restore(const fs::path& into) const {
    std::error_code ec;
    return fs::exists(file_, ec) && fs::copy_file(file_, into, ec);
  }
  void keep(const fs::path& from) const {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir_, ec))
      if (entry.path().filename().string().starts_with("editing-library-") && entry.path().extension() == ".sqlite3")
        fs::remove(entry.path(), ec);
    // The copy grows under another name and is renamed once complete, so an interrupted run leaves
    // no half-written file where restore() looks. A leftover partial file of this build is
    // overwritten.
    const fs::path partial = file_.string() + ".partial";
    if (fs::copy_file(from, partial, fs::copy_options::overwrite_existing, ec)) fs::rename(partial, file_, ec);
  }

 private:
  fs::path dir_;
  fs::path file_;
  int lock_ = -1;
};

struct Template {
  talvora_test::TempDir dir;
  std::string error;
};

std::unique_ptr<Template> build_template() {
  auto t = std::make_unique<Template>();
  // Taken before the cache is looked at and held until return: a process that waited here finds
  // the finished file and skips the pipeline.
  const CachedTemplate cache;
  const fs::path file = t->dir.path() / std::string(db::kLibraryFileName);
  if (cache.restore(file)) return t;
  auto opened = db::open_library(t->dir.path());
  if (!opened) {
    t->error = "open: " + opened.error();
    return t;
  }
  auto state = std::make_shared<db::DbState>(std::move(*opened));
  if (auto st = store_jfk(t->dir.path(), state); !st) t->error = "jfk transcript: " + st.error();
  // This step runs even when the jfk step failed, but the first error is the one kept.
  if (auto st = store_talk(*state); t->error.empty() && !st) t->error = "talk transcript: " + st.error();
  state.reset();  // closing the connection folds the write-ahead log into the file
  // Has to follow the reset: a copy taken with the connection open could lack pages still in the
  // write-ahead log. A failed build is not cached, so the next process tries again.
  if (t->error.empty()) cache.keep(file);
  return t;
}

}  // namespace

void PrintTo(const SegmentRow& s, std::ostream* os) {
  *os << "{id " << s.id << ", position " << s.position << ", " << s.speaker_key << ", \"" << s.text << "\", words "
      << s.words_json << ", source " << s.source << ", " << s.start_seconds << "-" << s.end_seconds << " s, edited "
      << s.edited << ", edit_version " << s.edit_version << "}";
}

void PrintTo(const HighlightRow& h, std::ostream* os) {
  *os << "{id " << h.id << ", segment " << h.segment_id << ", " << h.start_char << ".." << h.end_char << ", "
      << h.color << ", note " << (h.note ? *h.note : "null") << ", created " << h.created_at << "}";
}

const std::vector<std::string>& talk_texts() {
  static const std::vector<std::string> texts{
      "Good morning everyone, thanks for coming.",
      "Morning! Glad to be here \xF0\x9F\x8E\x89 today.",  // a party popper: two UTF-16 units
      "Let's review the budget first.",
      "The budget looks fine to me.",
      "Great, then we are done.",
  };
  return texts;
}

const fs::path* template_dir() {
  // Lives until the process ends: every test copies from it.
  static const std::unique_ptr<Template> t = build_template();
  // The static keeps a failed build too, so later calls in this process report the same error
  // without building again.
  if (!t->error.empty()) {
    ADD_FAILURE() << "template library: " << t->error;
    return nullptr;
  }
  return &t->dir.path();
}

void EditingDb::SetUp() {
  const fs::path* from = template_dir();
  ASSERT_NE(from, nullptr);
  // The main file is enough because no connection to the template is open any more. Opening the
  // copy keeps one test's edits out of the next.
  fs::copy_file(*from / std::string(db::kLibraryFileName), dir_ / std::string(db::kLibraryFileName));
  auto opened = db::open_library(dir_.path());
  ASSERT_TRUE(opened) << opened.error();
  db_.emplace(std::move(*opened));
}

std::vector<SegmentRow> EditingDb::segments(const std::string& job_id) {
  auto rows = db_->with([&](db::Conn& c) -> tl::Result<std::vector<SegmentRow>> {
    // The column list, the reads by index and the field order of SegmentRow must stay in step,
    // since the rows are built by position.
    auto st = TRY(c.prepare("SELECT id, position, speaker_key, text, words_json, source, start_seconds, end_seconds, "
                            "edited, edit_version FROM segments WHERE job_id = ?1 ORDER BY position, id"));
    TRY(st.bind_all(job_id));
    std::vector<SegmentRow> out;
    while (TRY(st.step()))
      out.push_back({TRY(st.get<std::int64_t>(0)), TRY(st.get<std::int64_t>(1)), TRY(st.get<std::string>(2)),
                     TRY(st.get<std::string>(3)), TRY(st.get<std::string>(4)), TRY(st.get<std::string>(5)),
                     TRY(st.get<double>(6)), TRY(st.get<double>(7)), TRY(st.get<std::int64_t>(8)),
                     TRY(st.get<std::int64_t>(9))});
    return out;
  });
  EXPECT_TRUE(rows) << rows.error();
  return rows ? *rows : std::vector<SegmentRow>{};
}

// Reads both jobs and picks out the id. An unknown id fails the test and gives a default row with
// id 0.
SegmentRow EditingDb::segment(std::int64_t id) {
  for (const auto& job : {kJfkJob, kTalkJob})
    for (auto& s : segments(job))
      if (s.id == id) return s;
  ADD_FAILURE() << "no segment " << id;
  return {};
}

namespace {
// The condition becomes part of the SQL text, so callers pass fixed text holding ?1 and give the
// value as key.
tl::Result<std::vector<HighlightRow>> read_highlights(db::Conn& c, std::string_view where, const std::string& key) {
  auto st = TRY(c.prepare(std::string("SELECT id, segment_id, start_char, end_char, color, note, created_at FROM "
                                      "highlights WHERE ") +
                          std::string(where) + " ORDER BY id"));
  TRY(st.bind_all(key));
  std::vector<HighlightRow> out;
  while (TRY(st.step()))
    out.push_back({TRY(st.get<std::int64_t>(0)), TRY(st.get<std::int64_t>(1)), TRY(st.get<std::int64_t>(2)),
                   TRY(st.get<std::int64_t>(3)), TRY(st.get<std::string>(4)),
                   TRY(st.get<std::optional<std::string>>(5)), TRY(st.get<std::int64_t>(6))});
  return out;
}
}  // namespace

std::vector<HighlightRow> EditingDb::highlights(std::int64_t segment_id) {
  // The id is bound as text; against an integer column SQLite compares '12' as the number 12.
  auto rows = db_->with([&](db::Conn& c) { return read_highlights(c, "segment_id = ?1", std::to_string(segment_id)); });
  EXPECT_TRUE(rows) << rows.error();
  return rows ? *rows : std::vector<HighlightRow>{};
}

std::vector<HighlightRow> EditingDb::job_highlights(const std::string& job_id) {
  auto rows = db_->with([&](db::Conn& c) { return read_highlights(c, "job_id = ?1", job_id); });
  EXPECT_TRUE(rows) << rows.error();
  return rows ? *rows : std::vector<HighlightRow>{};
}

// Writes the row without going through the editing functions, so their range checks do not apply.
// Gives -1, with a test failure, when the insert fails.
std::int64_t EditingDb::add_highlight(const std::string& job_id, std::int64_t segment_id, std::int64_t start,
                                      std::int64_t end, const std::string& color, std::optional<std::string> note) {
  auto id = db_->with([&](db::Conn& c) -> tl::Result<std::int64_t> {
    TRY(c.execute("INSERT INTO highlights (job_id, segment_id, start_char, end_char, color, note, created_at) "
                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1700000000)",
                  job_id, segment_id, start, end, color, note));
    return c.last_insert_rowid();
  });
  EXPECT_TRUE(id) << id.error();
  return id ? *id : -1;
}

std::vector<std::int64_t> EditingDb::fts_match(const std::string& query) {
  auto ids = db_->with([&](db::Conn& c) -> tl::Result<std::vector<std::int64_t>> {
    // The query is full-text syntax, not plain text: two bare words must both occur, in any order,
    // and a malformed query fails the test.
    auto st = TRY(c.prepare("SELECT rowid FROM fts_segments WHERE fts_segments MATCH ?1 ORDER BY rowid"));
    TRY(st.bind_all(query));
    std::vector<std::int64_t> out;
    while (TRY(st.step())) out.push_back(TRY(st.get<std::int64_t>(0)));
    return out;
  });
  EXPECT_TRUE(ids) << ids.error();
  return ids ? *ids : std::vector<std::int64_t>{};
}

std::string EditingDb::fts_disagreement() {
  auto st = db_->with([&](db::Conn& c) -> tl::Status {
    // Rank 1 makes FTS5 compare the index with the content table as well as check its own
    // structure; a mismatch comes back as an error of this statement.
    TRY(c.execute("INSERT INTO fts_segments(fts_segments, rank) VALUES ('integrity-check', 1)"));
    return {};
  });
  return st ? "" : st.error();
}

void EditingDb::exec(const std::string& sql) {
  auto st = db_->with([&](db::Conn& c) { return c.exec_batch(sql); });
  ASSERT_TRUE(st) << st.error() << "\n" << sql;
}

EditingDb::Snapshot EditingDb::snapshot() {
  Snapshot s{segments(kJfkJob), segments(kTalkJob), {}, {}};
  for (const auto& job : {kJfkJob, kTalkJob})
    for (auto& h : job_highlights(job)) s.highlights.push_back(h);
  // The index is probed on its own, so a change to it shows even when the rows stay equal. The
  // words come from both jobs: "country" and "americans" from the speech, the rest from the
  // meeting, where "budget" finds the third and fourth segments.
  for (const char* word : {"country", "americans", "morning", "budget", "fine", "done", "today"})
    s.fts.push_back(fts_match(word));
  return s;
}

}  // namespace editing_test

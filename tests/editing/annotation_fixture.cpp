/*
 * Starts the app on the harness's folder, puts two finished jobs with equal transcripts straight
 * into its database, and reduces query results to strings that a test can compare. The app has to
 * start first, since database access goes through its state. The job rows come before the segments
 * and speakers that name them, and the segment ids are read back last. Database errors surface as
 * test failures.
 */
#include "editing/annotation_fixture.hpp"

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "db/segments.hpp"

namespace annotation_test {

void AnnotationApp::SetUp() {
  ASSERT_TRUE(start_app({.data_dir = dir_.path() / "data", .start_background_tasks = false}));
  // An ASSERT in either helper returns from that helper, not from SetUp; the recorded failure
  // still keeps the test body from running.
  for (const char* id : {"job-a", "job-b"}) {
    insert_job(id);
    store_transcript(id);
  }
  a_segments_ = segment_ids("job-a");
  b_segments_ = segment_ids("job-b");
}

db::DbState& AnnotationApp::dbs() { return *app_->state().db; }

void AnnotationApp::insert_job(const std::string& id) {
  auto r = with_conn([&](db::Conn& c) {
    return c.execute(
        "INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, model_id, status, "
        "created_at, updated_at) VALUES (?1, ?1, '/media/a.wav', 'en', 1, 2, 'whisper-small', 'done', 1000, 1000)",
        id);
  });
  ASSERT_TRUE(r.has_value()) << r.error();
}

void AnnotationApp::store_transcript(const std::string& job_id) {
  std::vector<db::Segment> segments;
  double t = 0.0;
  for (std::size_t i = 0; i < kTexts.size(); ++i) {
    db::Segment s;
    s.speaker_key = i % 2 == 0 ? "SPEAKER_00" : "SPEAKER_01";
    s.text = kTexts[i];
    s.source = "mixed";
    s.start_seconds = t;
    // The whole text is one word entry of one second. Starts step by 1.5, so segment 1 runs from
    // 1.5 to 2.5 and half a second stays free before segment 2.
    s.words.push_back({kTexts[i], t, t + 1.0, 0.9});
    t += 1.5;
    s.end_seconds = t - 0.5;
    segments.push_back(std::move(s));
  }
  auto r = with_conn([&](db::Conn& c) -> tl::Status {
    TRY(db::write_segments(c, job_id, segments));
    TRY(c.execute("INSERT INTO speakers (job_id, speaker_key, display_name) VALUES (?1, 'SPEAKER_00', 'Speaker 1'), "
                  "(?1, 'SPEAKER_01', 'Speaker 2')",
                  job_id));
    return {};
  });
  ASSERT_TRUE(r.has_value()) << r.error();
}

std::vector<std::int64_t> AnnotationApp::segment_ids(const std::string& job_id) {
  std::vector<std::int64_t> ids;
  auto r = with_conn([&](db::Conn& c) -> tl::Status {
    auto st = TRY(c.prepare("SELECT id FROM segments WHERE job_id = ?1 ORDER BY position"));
    TRY(st.bind(1, job_id));
    while (TRY(st.step())) ids.push_back(TRY(st.get<std::int64_t>(0)));
    return {};
  });
  EXPECT_TRUE(r.has_value()) << r.error();
  return ids;
}

// Gives the whole first row, so several columns arrive joined: a query for color and note reads
// "#fef08a|NULL".
std::string AnnotationApp::text(std::string_view sql) {
  auto all = rows(sql);
  return all.empty() ? "<none>" : all.front();
}

std::vector<std::string> AnnotationApp::rows(std::string_view sql) {
  std::vector<std::string> out;
  auto r = with_conn([&](db::Conn& c) -> tl::Status {
    auto st = TRY(c.prepare(sql));
    while (TRY(st.step())) {
      std::string row;
      for (int i = 0; i < st.column_count(); ++i) {
        if (i > 0) row += '|';
        // An SQL NULL and the stored text 'NULL' come out the same here.
        switch (st.column_type(i)) {
          case db::ColumnType::null: row += "NULL"; break;
          case db::ColumnType::integer: row += std::to_string(TRY(st.get<std::int64_t>(i))); break;
          case db::ColumnType::real: row += fmt::format("{}", TRY(st.get<double>(i))); break;
          default: row += TRY(st.get<std::string>(i)); break;
        }
      }
      out.push_back(std::move(row));
    }
    return {};
  });
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error()) << "\n" << sql;
  return out;
}

}  // namespace annotation_test

/*
 * Stands in for the search index and media access of a headless app, and fills its library with
 * jobs and segments through plain SQL. SetUp starts the app first and then puts the recorders into
 * its state, so the commands call the same objects the tests read back. The recorders take their
 * mutex in each method and their readers return copies, so a result stays usable once the lock is
 * released.
 */
#include "editing/paragraph_app.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <sstream>

#include "app/app_state.hpp"
#include "db/db_state.hpp"

namespace paragraph_test {
namespace db = talvora_offline_lib::db;

void RecordingIndexing::reindex_job(const std::string& job_id) {
  std::lock_guard lock(mutex_);
  calls_.push_back(job_id);
}

std::vector<std::string> RecordingIndexing::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void RecordingMediaAccess::grant(std::string_view job_id, const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  // Drops the job's earlier entry first: granted returns the first match, so a leftover would hide
  // the newer path.
  std::erase_if(grants_, [&](const auto& g) { return g.first == job_id; });
  grants_.emplace_back(std::string(job_id), path.string());
}

void RecordingMediaAccess::revoke(std::string_view job_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(grants_, [&](const auto& g) { return g.first == job_id; });
}

std::string RecordingMediaAccess::granted(std::string_view job_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& [job, path] : grants_) {
    if (job == job_id) return path;
  }
  return {};
}

std::string words_json_of(const std::string& text) {
  nlohmann::ordered_json words = nlohmann::ordered_json::array();
  std::istringstream in(text);
  std::string token;
  double t = 0.0;
  while (in >> token) {
    words.push_back({{"word", token}, {"start", t}, {"end", t + 0.5}, {"confidence", 0.9}});
    t += 1.0;
  }
  return words.dump();
}

void EditingApp::SetUp() {
  // ASSERT leaves SetUp when the start fails, so the lines below run only with a started app.
  ASSERT_TRUE(start_app({.data_dir = data_dir(), .start_background_tasks = false}));
  state().indexing = indexing_;
  state().media_access = media_;
}

void EditingApp::insert_job(const std::string& id, const std::string& original_path, const std::string& source_kind) {
  auto r = state().db->with([&](db::Conn& c) {
    // The id doubles as the name, and both timestamps are 1000, so a later write shows as an
    // updated_at above 1000.
    return c.execute(
        "INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, model_id, status, "
        "created_at, updated_at, source_kind) VALUES (?1, ?1, ?2, 'auto', 0, 0, 'whisper-small', 'done', 1000, 1000, ?3)",
        id, original_path, source_kind);
  });
  ASSERT_TRUE(r.has_value()) << r.error();
}

void EditingApp::insert_segments(const std::string& job_id, const std::vector<SegmentRow>& rows) {
  auto r = state().db->with([&](db::Conn& c) -> talvora_offline_lib::Status {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& row = rows[i];
      // Generated words are timed from zero in each row, not from the row's start: row 1 spans 10
      // to 19 seconds, yet its first word starts at 0.
      const std::string words = row.words_json.empty() ? words_json_of(row.text) : row.words_json;
      TRY(c.execute("INSERT INTO segments (job_id, position, start_seconds, end_seconds, speaker_key, text, words_json, "
                    "edited, edit_version, source) VALUES (?1, ?2, ?3, ?4, 'SPEAKER_00', ?5, ?6, ?7, ?8, ?9)",
                    job_id, static_cast<std::int64_t>(i), static_cast<double>(i * 10), static_cast<double>(i * 10 + 9),
                    row.text, words, row.edited, row.edit_version, row.source));
    }
    return {};
  });
  ASSERT_TRUE(r.has_value()) << r.error();
}

// Joins the first column of all rows with "|", writing NULL for a null, so one string can check
// several rows.
std::string EditingApp::text(std::string_view sql) {
  auto r = state().db->with([&](db::Conn& c) -> talvora_offline_lib::Result<std::string> {
    auto st = TRY(c.prepare(sql));
    std::string out;
    while (TRY(st.step())) {
      if (!out.empty()) out += "|";
      out += st.is_null(0) ? "NULL" : TRY(st.get<std::string>(0));
    }
    return out;
  });
  // EXPECT, because ASSERT works only in functions returning void; a failed query is reported and
  // yields an empty text.
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? *r : std::string();
}

}  // namespace paragraph_test

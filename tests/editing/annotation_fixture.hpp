#pragma once
// A headless back end with stored transcripts for the annotation tests: jobs "job-a" and "job-b",
// each a synthetic two-speaker transcript written through the segment writer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/conn.hpp"
#include "db/db_state.hpp"
#include "support/app_harness.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace annotation_test {

namespace tl = talvora_offline_lib;
namespace db = talvora_offline_lib::db;
using Json = nlohmann::ordered_json;

// The texts of the stored segments, in position order; speakers alternate SPEAKER_00, SPEAKER_01.
inline const std::vector<std::string> kTexts = {"Hello there.", "General Kenobi, you are a bold one.",
                                                "Kill him.", "Back away. I will deal with this."};

// A fixed clock reading `ms` milliseconds after the Unix epoch.
inline tl::util::Clock clock_at_ms(std::int64_t ms) {
  return [ms] { return tl::util::SystemTime(std::chrono::milliseconds(ms)); };
}

class AnnotationApp : public talvora_test::CommandHarness {
 protected:
  void SetUp() override;

  db::DbState& dbs();
  // Runs f(Conn&) under the lock and gives its result.
  template <typename F>
  auto with_conn(F&& f) {
    return dbs().with(std::forward<F>(f));
  }

  void insert_job(const std::string& id);
  // Writes the kTexts transcript for the job with speaker rows "Speaker 1" and "Speaker 2".
  void store_transcript(const std::string& job_id);
  // The job's segment ids in position order.
  std::vector<std::int64_t> segment_ids(const std::string& job_id);

  // First column of the first row as text ("NULL" for NULL, "<none>" without a row).
  std::string text(std::string_view sql);
  // Every row of a query, columns joined by '|', NULL as "NULL".
  std::vector<std::string> rows(std::string_view sql);

  std::vector<std::int64_t> a_segments_;  // job-a
  std::vector<std::int64_t> b_segments_;  // job-b
};

}  // namespace annotation_test

#pragma once
// A real library in a temporary folder with jobs and segments for the registry tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "db/db_state.hpp"
#include "support/test_support.hpp"

namespace pii_test {

namespace tl = talvora_offline_lib;

// Inserts a finished job with one segment per text (positions 0, 1, ...).
void add_job(tl::db::Conn& c, const std::string& job_id, const std::vector<std::string>& texts);
// The id of the job's segment at `position`.
std::int64_t segment_id(tl::db::Conn& c, const std::string& job_id, std::int64_t position);
// The first column of the first row as text ("NULL" for null), or the error.
std::string scalar(tl::db::Conn& c, const std::string& sql);

class Library : public ::testing::Test {
 protected:
  void SetUp() override;
  tl::db::Conn& conn() { return guard_->conn(); }

  talvora_test::TempDir dir_;
  std::optional<tl::db::DbState> db_;
  std::optional<tl::db::DbState::Guard> guard_;
};

}  // namespace pii_test

#pragma once
// Shared by the transfer tests: running Debian's python3 (the judge of the archives we write, and
// the maker of hostile ones), and a small bundle record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transfer/bundle/format.hpp"
#include "util/process.hpp"

namespace transfer_test {

// Runs `script` with Debian's python3 and the given arguments; a failure fails the test and
// answers "".
inline std::string python(const std::string& script, const std::vector<std::string>& args = {}) {
  namespace util = talvora_offline_lib::util;
  util::ProcessCommand cmd{.program = "/usr/bin/python3"};
  cmd.args = {"-c", script};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  auto out = util::run(cmd, {.capture_stdout = true, .capture_stderr = true});
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error());
  if (!out) return "";
  EXPECT_TRUE(out->status.success()) << out->stderr_data;
  return out->stdout_data;
}

inline talvora_offline_lib::transfer::bundle::ProjectBundle small_project(const std::string& id) {
  namespace b = talvora_offline_lib::transfer::bundle;
  b::ProjectBundle p;
  p.job_id = id;
  p.job.name = "Talk " + id;
  p.job.original_path = "/media/talk.m4a";
  p.job.original_file_name = "talk.m4a";
  p.job.duration_seconds = 3.0;
  p.job.source_kind = "audio";
  p.job.media_kind = "audio";
  p.speakers = {{"S1", "Ann", std::nullopt}};
  p.segments = {{.id = 7, .position = 0, .start_seconds = 0, .end_seconds = 3, .speaker_key = "S1", .text = "Hello"}};
  return p;
}

}  // namespace transfer_test

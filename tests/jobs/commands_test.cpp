// The jobs module's command names and argument keys, and the two commands no other test calls.
#include <gtest/gtest.h>

#include "app/command_table.hpp"
#include "jobs_test_util.hpp"

namespace jobs_test {
namespace {

class JobCommands : public JobsApp {};

TEST_F(JobCommands, AreRegisteredUnderTheirNames) {
  // The loop reports each absent name without stopping, so one run shows all that are gone.
  for (std::string name : {"cancel_job", "delete_job", "detect_hardware", "enqueue_document_job", "enqueue_job",
                           "get_job", "get_word_at", "list_jobs", "probe_media_durations", "rename_job", "retry_job",
                           "transcribe_again"})
    EXPECT_TRUE(state().commands->contains(name)) << name;
  EXPECT_NE(error("get_job").find("jobId"), std::string::npos);
  // With jobId present the error moves on to the next required key, which shows that jobId was
  // accepted under that spelling.
  EXPECT_NE(error("rename_job", {{"jobId", "j1"}}).find("name"), std::string::npos);
}

TEST_F(JobCommands, DetectHardwareAndProbeDurations) {
  const Json hw = ok("detect_hardware");
  std::vector<std::string> keys;
  for (const auto& [k, v] : hw.items()) keys.push_back(k);
  // Comparing the lists also fixes the order of the keys, which is not alphabetical, so the JSON
  // type must keep insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"hardware", "recommended_profile", "recommended", "free_disk_bytes"}));
  EXPECT_EQ(hw["hardware"]["os"], "linux");
  EXPECT_GE(hw["hardware"]["n_cpus"].get<int>(), 1);
  EXPECT_EQ(hw["recommended"]["profile"], hw["recommended_profile"]);
  // The ull suffix matters: 100 << 30 is about 107 billion and does not fit a 32-bit int.
  EXPECT_EQ(hw["free_disk_bytes"], 100ull << 30);  // the fake system probe's figure

  const auto wav = make_media(dir_.path(), "wav");
  const Json d = ok("probe_media_durations", {{"request", {{"paths", {wav.string(), "/missing.wav"}}}}});
  // A path that cannot be probed keeps its place with a null duration, so results can be matched
  // to the request by position.
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0]["path"], wav.string());
  EXPECT_NEAR(d[0]["duration_s"].get<double>(), 1.0, 0.05);
  EXPECT_TRUE(d[1]["duration_s"].is_null());
}

}  // namespace
}  // namespace jobs_test

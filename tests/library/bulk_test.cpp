// Bulk renaming and deleting: every job is tried, failures are listed per job.
#include <gtest/gtest.h>

#include "jobs/queue.hpp"
#include "library_test_util.hpp"

namespace library_test {
namespace {

namespace fs = std::filesystem;

// Sends whole lists of jobs to the bulk rename and delete commands and checks that one failing job
// neither stops nor undoes the others. Jobs are planted straight in the database, the command
// runs, and the answer's count and error list are compared with the rows, the waiting queue and
// the imported files left behind. Answers are compared as dumped text, which fixes the key order
// as well.
class Bulk : public LibraryApp {
 protected:
  Json rename(const Json& request) { return ok("bulk_rename_jobs", {{"request", request}}); }
  std::string name_of(const std::string& id) { return text("SELECT name FROM jobs WHERE id = '" + id + "'"); }
};

TEST_F(Bulk, RenameAddsPrefixAndSuffixAndGoesOnAfterAFailure) {
  insert_job("j1", "one");
  // Three spaces are not an empty string, so insert_job stores them as they are and does not put
  // the id in their place.
  insert_job("blank", "   ");
  insert_job("j3", "three");

  // Blank affixes leave the blank name blank: that job alone fails.
  Json r = rename({{"job_ids", {"j1", "blank", "missing", "j3"}}, {"prefix", " "}, {"suffix", "\t"}});
  // Errors keep the order of the request and start with the job's id; the second shows the id
  // twice because its message names it too.
  EXPECT_EQ(r.dump(), R"({"renamed":2,"errors":["blank: name cannot be empty","missing: job not found: missing"]})");
  EXPECT_EQ(name_of("blank"), "   ");
  // The planted time is still there, so the failed rename wrote nothing to the row.
  EXPECT_EQ(integer("SELECT updated_at FROM jobs WHERE id = 'blank'"), 1000);

  r = rename({{"job_ids", {"j1", "j3", "j3"}}, {"prefix", "A-"}, {"suffix", "-Z"}});
  EXPECT_EQ(r.dump(), R"({"renamed":3,"errors":[]})");
  EXPECT_EQ(name_of("j1"), "A-one-Z");
  EXPECT_EQ(name_of("j3"), "A-A-three-Z-Z");  // listed twice, renamed twice
}

TEST_F(Bulk, RenameWithoutAffixesOnlyTrims) {
  insert_job("j1", " padded\t");
  insert_job("j2", "plain");

  // Null and absent affixes are empty; a blank prefix is trimmed away again.
  for (const Json& request : {Json{{"job_ids", {"j1", "j2"}}, {"prefix", nullptr}, {"suffix", nullptr}},
                              Json{{"job_ids", {"j1", "j2"}}, {"prefix", "   "}},
                              Json::array({Json::array({"j1", "j2"}), nullptr, nullptr})}) {
    // All three requests count both jobs, even when a name comes out unchanged.
    EXPECT_EQ(rename(request).dump(), R"({"renamed":2,"errors":[]})") << request.dump();
  }
  EXPECT_EQ(name_of("j1"), "padded");
  EXPECT_EQ(name_of("j2"), "plain");
  // The smallest time has moved as well, so j2 was written although its name stayed "plain".
  EXPECT_GT(integer("SELECT MIN(updated_at) FROM jobs"), 1000);

  EXPECT_EQ(rename({{"job_ids", Json::array()}}).dump(), R"({"renamed":0,"errors":[]})");
  EXPECT_NE(error("bulk_rename_jobs", {{"request", {{"prefix", "x"}}}}).find("missing field `job_ids`"),
            std::string::npos);
  EXPECT_NE(error("bulk_rename_jobs", {{"request", {{"job_ids", {"j1"}}, {"prefix", 5}}}}).find("invalid type"),
            std::string::npos);
  const Json short_array = Json::array({Json::array({"j1"}), nullptr});
  // The object form may leave the affixes out, but the array form goes by position and needs all
  // three elements.
  EXPECT_NE(error("bulk_rename_jobs", {{"request", short_array}}).find("invalid length 2"), std::string::npos);
  EXPECT_NE(error("bulk_delete_jobs", {{"request", "j1"}}).find("struct BulkDeleteRequest"), std::string::npos);
}

TEST_F(Bulk, DeleteGoesJobByJobAndKeepsWhatFailed) {
  for (const char* id : {"j1", "locked", "j2"}) {
    insert_job(id);
    fs::create_directories(data_dir() / "imported" / id);
    talvora_test::write_file(data_dir() / "imported" / id / "copy.wav", "x");
  }
  exec("INSERT INTO speakers (job_id, speaker_key, display_name) VALUES ('j1', 'S1', 'Ann'), ('locked', 'S1', 'Bo')");
  // A job the database refuses to delete stands for any failure of the single delete.
  exec("CREATE TRIGGER keep_locked BEFORE DELETE ON jobs WHEN old.id = 'locked' "
       "BEGIN SELECT RAISE(ABORT, 'job is locked'); END");
  tl::jobs::QueuedJob waiting;
  waiting.job_id = "j1";
  // A waiting job must leave the queue when it is deleted, or it would be run without its row.
  state().queue->push(waiting);

  // Four deletions out of five entries: j1, missing, and j2 twice. Deleting a job that is not
  // there counts as done, unlike renaming one.
  const Json r = ok("bulk_delete_jobs", {{"request", {{"job_ids", {"j1", "locked", "missing", "j2", "j2"}}}}});
  EXPECT_EQ(r.dump(),
            R"({"deleted":4,"errors":["locked: delete job locked (jobs row): job is locked"]})");

  EXPECT_EQ(text("SELECT group_concat(id) FROM jobs"), "locked");
  EXPECT_EQ(text("SELECT group_concat(job_id) FROM speakers"), "locked");  // the failed job's rows stay whole
  EXPECT_TRUE(state().queue->waiting_ids().empty());
  EXPECT_FALSE(fs::exists(data_dir() / "imported" / "j1"));
  EXPECT_FALSE(fs::exists(data_dir() / "imported" / "j2"));
  // The audio copy of a job that could not be deleted must survive, since its row still exists.
  EXPECT_TRUE(fs::exists(data_dir() / "imported" / "locked" / "copy.wav"));

  EXPECT_EQ(ok("bulk_delete_jobs", {{"request", Json::array({Json::array()})}}).dump(), R"({"deleted":0,"errors":[]})");
}

}  // namespace
}  // namespace library_test

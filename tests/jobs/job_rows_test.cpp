// The job record: strict reading of rows, the shared row operations and the JSON form.
#include <gtest/gtest.h>

#include "jobs/job.hpp"
#include "jobs_test_util.hpp"

namespace jobs_test {
namespace {

using jobs::Job;

// Fixture for the tests that read whole job rows; load() runs on the database of the app that
// JobsApp starts afresh for each test.
class JobRows : public JobsApp {
 protected:
  // The result has two layers. The outer one fails when the row can't be read, and the inner
  // optional is empty when no row has the id. Tests therefore check job && *job before they use
  // **job.
  tl::Result<std::optional<Job>> load(const std::string& id) {
    return dbs().with([&](db::Conn& c) { return jobs::load_job(c, id); });
  }
};

TEST_F(JobRows, InsertedJobTakesTheColumnDefaults) {
  jobs::NewJob row{.id = "j1", .name = "call.m4a", .original_path = "/rec/call.m4a", .local_copy_path = std::nullopt,
                   .language = "auto", .diarization_enabled = true, .max_speakers = 3, .model_id = "whisper-small",
                   .hotwords_json = "Kubernetes, Anna", .folder_id = std::nullopt, .source_kind = "audio",
                   .source_format = std::nullopt, .media_kind = "audio"};
  ASSERT_TRUE(dbs().with([&](db::Conn& c) { return jobs::insert_job(c, row); }));
  auto job = load("j1");
  ASSERT_TRUE(job && *job);
  const Job& j = **job;
  EXPECT_EQ(j.status, "queued");
  // Both stamps must hold the same value, which two separate clock readings would not guarantee.
  EXPECT_EQ(j.created_at, j.updated_at);
  EXPECT_GT(j.created_at, 1'600'000'000'000);
  EXPECT_EQ(j.metadata_json, "{}");
  EXPECT_EQ(j.origin, "batch");
  EXPECT_EQ(j.paragraph_style, "balanced");
  EXPECT_FALSE(j.timecode_offset_enabled);
  EXPECT_FALSE(j.finished_at);
  EXPECT_TRUE(j.diarization_enabled);
  EXPECT_EQ(j.max_speakers, 3);
  // The value is plain text and not valid JSON, despite the field's name, and must come back
  // exactly as it was given.
  EXPECT_EQ(j.hotwords_json, "Kubernetes, Anna");

  // Inserting the same row again collides on the id. The message has to name that id, while the
  // database's own wording after the prefix is left open.
  auto again = dbs().with([&](db::Conn& c) { return jobs::insert_job(c, row); });
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().starts_with("insert job j1: ")) << again.error();
}

TEST_F(JobRows, ReadsEachColumnByItsStorageClass) {
  insert_job("j1");
  // The first star opens the outer result, so an absent id must count as a successful read with
  // nothing in it, not as an error.
  EXPECT_EQ(*load("missing"), std::nullopt);

  struct Case {
    std::string update;
    std::function<void(const Job&)> check;
  };
  // A flag of 2 reads as false, so the reader doesn't treat every nonzero number as true. The
  // duration is written as the integer 90 and must still arrive as 90.0.
  const std::vector<Case> readable = {
      {"diarization_enabled = 2", [](const Job& j) { EXPECT_FALSE(j.diarization_enabled); }},
      {"diarization_enabled = 1", [](const Job& j) { EXPECT_TRUE(j.diarization_enabled); }},
      {"duration_seconds = 90", [](const Job& j) { EXPECT_EQ(j.duration_seconds, 90.0); }},
      {"detected_language = 'de', follow_up = 'waiting'",
       [](const Job& j) {
         EXPECT_EQ(j.detected_language, "de");
         EXPECT_EQ(j.follow_up, "waiting");
       }},
  };
  // The updates pile up on one row, so each check looks only at the columns its own clause has
  // set.
  for (const auto& c : readable) {
    SCOPED_TRACE(c.update);
    exec("UPDATE jobs SET " + c.update + " WHERE id = 'j1'");
    auto job = load("j1");
    ASSERT_TRUE(job && *job) << (job ? "absent" : job.error());
    c.check(**job);
  }

  // Each value keeps a form the field can't take: 1.5 has a fraction, x'41' is a blob, 'x' is text
  // that is no number, and the byte ff is stored as text but is not valid UTF-8.
  for (std::string bad : {"created_at = 1.5", "name = x'41'", "max_speakers = 'x'", "name = CAST(x'ff' AS TEXT)"}) {
    SCOPED_TRACE(bad);
    // A new row for each pass keeps the previous bad value from causing the next error. The delete
    // at the end of the loop frees the id for reuse.
    insert_job("bad");
    exec("UPDATE jobs SET " + bad + " WHERE id = 'bad'");
    auto job = load("bad");
    ASSERT_FALSE(job);
    EXPECT_TRUE(job.error().starts_with("get job bad: column ")) << job.error();
    exec("DELETE FROM jobs WHERE id = 'bad'");
  }
}

// Each column of the job row's table lands in the field of its own name: a column written with a
// value of its own reads back under that key of the JSON form, which is keyed by field.
TEST_F(JobRows, EachColumnReadsIntoItsOwnField) {
  insert_job("j1");
  // The loop below writes 'v_folder_id' into folder_id, so a folder with exactly that id is put in
  // place first.
  exec("INSERT INTO folders (id, name, created_at, updated_at) VALUES ('v_folder_id', 'F', 0, 0)");
  std::vector<std::pair<std::string, Json>> written;
  int n = 0;
  // The generic lambda runs once per column, and the column's Value type picks at compile time
  // which SQL literal and which expected JSON value are made.
  jobs::for_each_job_column([&](const auto& column) {
    using T = typename std::remove_cvref_t<decltype(column)>::Value;
    const std::string name(column.name);
    // The id stays as it is because the UPDATE and the later load find the row by it. It is
    // checked on its own further down.
    if (name == "id") return;
    // The counter makes numbers differ between columns: the third column visited would get 1003 as
    // an integer or 3.5 as a double. Text values carry the column's name instead.
    ++n;
    std::string literal;
    Json value;
    if constexpr (std::is_same_v<T, bool>) {
      literal = "1", value = true;
    } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::optional<std::int64_t>>) {
      literal = std::to_string(1000 + n), value = 1000 + n;
    } else if constexpr (std::is_same_v<T, std::optional<double>>) {
      literal = std::to_string(n) + ".5", value = n + 0.5;
    } else {
      literal = "'v_" + name + "'", value = "v_" + name;
    }
    exec("UPDATE jobs SET " + name + " = " + literal + " WHERE id = 'j1'");
    written.emplace_back(name, value);
  });
  // Only id is skipped, hence the minus one. Without this check, a visitor that missed columns
  // would just shorten the comparison below.
  ASSERT_EQ(written.size(), static_cast<std::size_t>(jobs::kJobColumnCount - 1));

  auto job = load("j1");
  ASSERT_TRUE(job && *job) << (job ? "absent" : job.error());
  const Json json = jobs::job_to_json(**job);
  EXPECT_EQ(json.at("id"), "j1");
  for (const auto& [name, value] : written) {
    // A missing key yields a marker that can't equal the value, so the failure names the column
    // and the loop goes on, where at() would throw and end the test.
    EXPECT_EQ(json.contains(name) ? json.at(name) : Json("<no such key>"), value) << name;
  }
}

TEST_F(JobRows, PathLookupFindsTheOldestJobByEitherPath) {
  insert_job("newer", "done", "/m/a.wav", 2000);
  insert_job("older", "done", "/m/other.wav", 1000);
  // Now "newer" matches by its original path and "older" by its local copy. As "older" was
  // inserted second, insertion order can't give the right answer by chance.
  exec("UPDATE jobs SET local_copy_path = '/m/a.wav' WHERE id = 'older'");
  auto found = dbs().with([](db::Conn& c) { return jobs::job_id_for_path(c, "/m/a.wav"); });
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, "older");
  // This spelling names the same file, but the lookup must not find it: paths are matched as
  // written, without being normalised.
  auto none = dbs().with([](db::Conn& c) { return jobs::job_id_for_path(c, "/m/./a.wav"); });
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
}

TEST_F(JobRows, FollowUpMarkerLeavesUpdatedAtAlone) {
  // The helper stores 1000 as updated_at too, so a marker change that touched the stamp would show
  // in the last query.
  insert_job("j1", "done", "/m/a.wav", 1000);
  ASSERT_TRUE(dbs().with([](db::Conn& c) { return jobs::set_follow_up(c, "j1", std::string("waiting")); }));
  EXPECT_EQ(text("SELECT follow_up FROM jobs WHERE id = 'j1'"), "waiting");
  ASSERT_TRUE(dbs().with([](db::Conn& c) { return jobs::set_follow_up(c, "j1", std::nullopt); }));
  EXPECT_EQ(text("SELECT follow_up FROM jobs WHERE id = 'j1'"), "NULL");
  EXPECT_EQ(integer("SELECT updated_at FROM jobs WHERE id = 'j1'"), 1000);
  // Clearing the marker of an unknown job changes no row and still counts as success.
  EXPECT_TRUE(dbs().with([](db::Conn& c) { return jobs::set_follow_up(c, "nobody", std::nullopt); }));
}

TEST(JobJson, HasAll48KeysInDeclarationOrder) {
  Job j;
  j.id = "x";
  const Json json = jobs::job_to_json(j);
  // This has to be an ASSERT, since the fixed indexes below would run past the end of a shorter
  // list.
  ASSERT_EQ(json.size(), 48u);
  std::vector<std::string> keys;
  // The order means something only because Json is ordered_json; the default nlohmann type would
  // hand the keys back sorted by name.
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys[6], "detected_language");
  EXPECT_EQ(keys[46], "enhanced_notes_by");
  EXPECT_EQ(keys[47], "follow_up");
  EXPECT_TRUE(json["local_copy_path"].is_null());
  EXPECT_EQ(json["timecode_drop_frame"], false);
}

}  // namespace
}  // namespace jobs_test

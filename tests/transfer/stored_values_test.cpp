// What the library stores, a bundle carries: seeded random values (lengths around each bound,
// multi-byte and invisible characters among them) go in through the commands that store them; every
// value over its bound is refused at its door and none is stored, and a bundle of what was stored
// imports again whole into a fresh library.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "db/db_state.hpp"
#include "db/stored_bounds.hpp"
#include "startup/headless.hpp"
#include "support/app_harness.hpp"
#include "util/unicode.hpp"

namespace stored_values_test {
namespace {

namespace fs = std::filesystem;
namespace tl = talvora_offline_lib;
namespace db = tl::db;
using Json = nlohmann::ordered_json;

// Gives the first column of the first row as text. No row gives "" and a NULL gives "NULL". An
// aggregate such as group_concat over no rows still yields one row holding NULL, so an empty table
// reads as "NULL" in stored().
std::string first_text(const db::DbState& state, const std::string& sql) {
  auto r = state.with([&](db::Conn& c) -> tl::Result<std::string> {
    auto st = TRY(c.prepare(sql));
    if (!TRY(st.step())) return std::string();
    if (st.column_type(0) == db::ColumnType::null) return std::string("NULL");
    return st.get<std::string>(0);
  });
  EXPECT_TRUE(r) << (r ? "" : r.error()) << "\n" << sql;
  return r ? *r : std::string();
}

// Everything the walk's doors store, in one text.
std::string stored(const db::DbState& state) {
  // The parts are sorted by keys and positions and not by row id, so two libraries with the same
  // content give the same text. COALESCE on the colour matters: joining a NULL makes the whole
  // expression NULL, group_concat skips it, and a speaker without a colour would drop out of the
  // comparison.
  return first_text(state, "SELECT name FROM jobs WHERE id = 'walk'") + "\n" +
         first_text(state, "SELECT group_concat(speaker_key || '=' || display_name || '/' || COALESCE(color, ''), ';') "
                        "FROM (SELECT * FROM speakers WHERE job_id = 'walk' ORDER BY speaker_key)") +
         "\n" +
         first_text(state, "SELECT group_concat(position || ' ' || speaker_key, ';') FROM (SELECT * FROM segments "
                        "WHERE job_id = 'walk' ORDER BY position)") +
         "\n" +
         first_text(state, "SELECT group_concat(color, ';') FROM (SELECT color FROM highlights WHERE job_id = 'walk' "
                        "ORDER BY start_char, color)") +
         "\n" +
         first_text(state, "SELECT group_concat(term || ' ' || variants, ';') FROM vocabulary WHERE scope_kind = 'job' "
                        "AND scope_id = 'walk'");
}

// Seeds one finished job, 'walk', with a speaker, two segments and a vocabulary term, so that each
// door in the test has a row to work on. value_near() supplies the values.
class StoredValues : public talvora_test::CommandHarness {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start_app({.data_dir = dir_.path() / "data", .start_background_tasks = false}));
    // The status is 'done' because only finished projects can be exported, and the test ends with
    // an export of this job.
    exec("INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, model_id, status, "
         "created_at, updated_at, duration_seconds) VALUES ('walk', 'Walk', '/media/walk.m4a', 'en', 1, 2, "
         "'whisper-small', 'done', 1000, 1000, 4)");
    exec("INSERT INTO speakers (job_id, speaker_key, display_name) VALUES ('walk', 'S1', 'Ann')");
    exec("INSERT INTO segments (job_id, position, start_seconds, end_seconds, speaker_key, text, words_json) VALUES "
         "('walk', 0, 0, 2, 'S1', 'Hello there', '[]'), ('walk', 1, 2, 4, 'S1', 'Budget talk', '[]')");
    exec("INSERT INTO vocabulary (term, kind, scope_kind, scope_id, variants, added_at) VALUES "
         "('Kubernetes', 'jargon', 'job', 'walk', '[]', 1)");
  }

  // A value whose length in bytes lies around `bound`: ASCII, two-, three- and four-byte characters,
  // now and then an invisible one (which the doors take out).
  std::string value_near(std::mt19937& rng, std::size_t bound) {
    // The near branch below recognises the two invisible pieces by their first byte, \xE2. A
    // visible piece starting with that byte would be left out of near values as well.
    static const char* const pieces[] = {"a", "Z", "7", " ", "\xC3\xA9", "\xE6\xB1\x89", "\xF0\x9F\x98\x80",
                                         "\xE2\x80\x8B", "\xE2\x80\xAE", "-"};
    // For a bound of 1024 the target runs from 1 to 1288 bytes, so both sides of the bound are
    // reached.
    std::uniform_int_distribution<std::size_t> target(1, bound + bound / 4 + 8);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
    // A quarter of the values end within a few bytes of the bound, and have nothing invisible.
    const bool near = std::uniform_int_distribution<int>(0, 3)(rng) == 0;
    // The remainder lies between 0 and 6, so a near value aims at bound - 3 to bound + 3, which is
    // 1021 to 1027 for a bound of 1024. The subtraction is unsigned, so bound has to be at least
    // 3.
    const std::size_t want = near ? bound - 3 + pick(rng) % 7 : target(rng);
    // The leading letter keeps a value from being empty, or from becoming empty once its invisible
    // characters are taken out.
    std::string out = "v";
    while (out.size() < want) {
      const char* piece = pieces[pick(rng)];
      if (near && piece[0] == '\xE2') continue;
      // A wider piece that would pass the target is swapped for one byte, so a near value ends
      // exactly on it: with 1022 bytes written and 1024 wanted, a four-byte character becomes "a".
      // Other values may overshoot by up to three bytes.
      if (near && out.size() + std::char_traits<char>::length(piece) > want) piece = "a";
      out += piece;
    }
    return out;
  }
};

TEST_F(StoredValues, EveryDoorHoldsTheBoundsAndABundleCarriesWhatItStored) {
  // The seed is read as a decimal number, and the failure messages carry it, so a failing walk can
  // be repeated by setting the variable.
  const char* seed_env = std::getenv("TALVORA_STORED_VALUES_SEED");
  const unsigned seed = seed_env ? static_cast<unsigned>(std::strtoul(seed_env, nullptr, 10)) : 20261229u;
  // One generator drives both the choice of door and the values. An extra draw anywhere changes
  // every later step of a known seed.
  std::mt19937 rng(seed);
  const std::int64_t vocab_id = integer("SELECT id FROM vocabulary WHERE scope_id = 'walk'");
  const std::int64_t segment = integer("SELECT id FROM segments WHERE job_id = 'walk' AND position = 0");
  // Speaker keys that were accepted. rename_speaker takes the last one, so a key is added only
  // after its command succeeded.
  std::vector<std::string> keys = {"S1"};

  struct Door {
    const char* name;
    std::size_t bound;
  };
  // The names choose the branch in the loop. The last entry is no command of its own: it reaches
  // the final else, which sends variants through update_vocabulary_term. A new name without a
  // branch would land there too.
  const Door doors[] = {{"rename_job", db::kMaxNameBytes},          {"rename_speaker", db::kMaxLabelBytes},
                        {"add_speaker", db::kMaxKeyBytes},          {"update_segment_speaker", db::kMaxKeyBytes},
                        {"add_highlight", db::kMaxKeyBytes},        {"update_vocabulary_term", db::kMaxLabelBytes},
                        {"update_vocabulary_variants", db::kMaxLabelBytes}};
  int refused = 0, taken = 0;
  for (int step = 0; step < 120; ++step) {
    const Door& door = doors[std::uniform_int_distribution<std::size_t>(0, std::size(doors) - 1)(rng)];
    const std::string value = value_near(rng, door.bound);
    // The bound applies to what is left after the invisible characters are removed. A value of
    // 1030 bytes with three invisible characters of three bytes keeps 1021 and fits a bound of
    // 1024.
    const std::size_t kept_bytes = tl::util::strip_invisible_controls(value).size();
    const std::string what = fmt::format("seed {} step {} {} with {} bytes ({} kept)", seed, step, door.name,
                                         value.size(), kept_bytes);
    const std::string before = stored(*app_->state().db);
    tl::app::CommandResult r;
    const std::string door_name = door.name;
    if (door_name == "rename_job") {
      r = call("rename_job", {{"jobId", "walk"}, {"name", value}});
    } else if (door_name == "rename_speaker") {
      r = call("rename_speaker", {{"request", {{"job_id", "walk"}, {"speaker_key", keys.back()}, {"display_name", value}}}});
    } else if (door_name == "add_speaker") {
      r = call("add_speaker", {{"request", {{"job_id", "walk"}, {"speaker_key", value}, {"display_name", "New"}}}});
      if (r) keys.push_back(value);
    } else if (door_name == "update_segment_speaker") {
      r = call("update_segment_speaker",
               {{"request", {{"job_id", "walk"}, {"segment_id", segment}, {"speaker_key", value}}}});
      if (r) keys.push_back(value);
    } else if (door_name == "add_highlight") {
      r = call("add_highlight",
               {{"request", {{"job_id", "walk"}, {"segment_id", segment}, {"start_char", 0}, {"end_char", 5}, {"color", value}}}});
    } else if (door_name == "update_vocabulary_term") {
      r = call("update_vocabulary_term", {{"request", {{"id", vocab_id}, {"term", value}}}});
    } else {
      // A short valid variant travels with the tested one, so a refusal has to reject the whole
      // list; the comparison with the earlier snapshot would show "cube" stored alone.
      r = call("update_vocabulary_term", {{"request", {{"id", vocab_id}, {"variants", {"cube", value}}}}});
    }
    // Only values over the bound must be refused. One within it may still be turned down for
    // another reason, and is then simply not counted. The snapshots are compared inside
    // EXPECT_TRUE so that a failure prints the step and not two long texts.
    if (kept_bytes > door.bound) {
      EXPECT_FALSE(r) << what << " was taken";
      EXPECT_TRUE(stored(*app_->state().db) == before) << what << " changed what is stored";
      ++refused;
    } else if (r) {
      ++taken;
    }
  }
  // Both counters must have moved, otherwise the walk stayed on one side of the bounds and proved
  // nothing about the other.
  EXPECT_GT(refused, 0);
  EXPECT_GT(taken, 0);

  // The bundle of what was stored imports again whole into a fresh library.
  const fs::path dest = dir_.path() / "out" / "walk";
  const Json answer = ok("export_ostrel_bundle", {{"request", {{"job_ids", {"walk"}}, {"destination", dest.string()},
                                                              {"include_media", false}}}});
  ASSERT_EQ(answer["bundles"].size(), 1u) << answer.dump();
  talvora_test::TempDir other_dir;
  // Declared after its directory, so the second library is destroyed before the files under it are
  // removed.
  auto other = tl::startup::headless_start({.data_dir = other_dir.path() / "data", .start_background_tasks = false});
  ASSERT_TRUE(other) << other.error();
  auto imported = other->call("import_ostrel_bundle", Json{{"request", {{"path", answer["bundles"][0]["path"]}}}}.dump());
  ASSERT_TRUE(imported) << imported.error().dump();
  ASSERT_EQ((*imported)["results"].size(), 1u);
  EXPECT_EQ((*imported)["results"][0]["status"], "imported") << (*imported).dump() << " (seed " << seed << ")";
  // stored() asks for the job 'walk' in both libraries. That works because an import into an empty
  // library meets no conflict and keeps the id.
  EXPECT_TRUE(stored(*other->state().db) == stored(*app_->state().db))
      << "seed " << seed << ": the copy differs\n" << stored(*other->state().db).substr(0, 300) << "\n---\n"
      << stored(*app_->state().db).substr(0, 300);
}

}  // namespace
}  // namespace stored_values_test

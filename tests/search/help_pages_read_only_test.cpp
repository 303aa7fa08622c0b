// The built-in help pages are read-only to every command: each edit the window or an assistant can
// send for a page is refused, the page's rows stay as the sync wrote them, and the next sync still
// finds them current.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "app/app_state.hpp"
#include "db/db_state.hpp"
#include "db/help_pages_guard.hpp"
#include "search/app_docs.hpp"
#include "support/app_harness.hpp"

namespace {

namespace search = talvora_offline_lib::search;
namespace db = talvora_offline_lib::db;

class HelpPagesReadOnly : public talvora_test::CommandHarness {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start_app({.data_dir = dir_.path(), .start_background_tasks = false}));
    page_ = &search::app_docs().front();
    ASSERT_TRUE(search::sync_one_db(*app_->state().db, *page_, 1).value_or(false));
    job_ = search::app_doc_job_id(page_->slug);
    segment_ = integer("SELECT id FROM segments WHERE job_id = '" + job_ + "' ORDER BY position LIMIT 1");
    exec("INSERT INTO folders (id, name, created_at, updated_at) VALUES ('f1', 'Folder', 1, 1)");
  }

  // Everything a command could change of the page, as one text.
  std::string page_state() {
    const std::string where = " WHERE job_id = '" + job_ + "'";
    std::string s = std::to_string(
        integer("SELECT length(name) FROM jobs WHERE id = '" + job_ + "' AND folder_id IS NULL AND status = 'done'"));
    for (const char* table : {"segments", "speakers", "highlights", "redactions", "assistant_edits", "word_reviews"})
      s += "|" + std::to_string(integer(std::string("SELECT count(*) FROM ") + table + where));
    s += "|" + std::to_string(integer("SELECT sum(length(text) + edit_version) FROM segments" + where));
    s += "|" + std::to_string(integer("SELECT count(*) FROM segments" + where + " AND speaker_key != 'SPEAKER_00'"));
    return s;
  }

  const search::AppDoc* page_ = nullptr;
  std::string job_;
  std::int64_t segment_ = 0;
};

TEST_F(HelpPagesReadOnly, EveryEditOfAPageIsRefused) {
  const std::string before = page_state();
  const Json segment_request = {{"job_id", job_}, {"segment_id", segment_}};
  const struct {
    const char* command;
    Json payload;
  } cases[] = {
      {"rename_job", {{"jobId", job_}, {"name", "Mine now"}}},
      {"update_segment",
       {{"request", {{"job_id", job_}, {"segment_id", segment_}, {"text", "Changed."}, {"words_json", "[]"}}}}},
      {"add_highlight",
       {{"request", {{"job_id", job_}, {"segment_id", segment_}, {"start_char", 0}, {"end_char", 3}, {"color", "y"}}}}},
      {"rename_speaker", {{"request", {{"job_id", job_}, {"speaker_key", "SPEAKER_00"}, {"display_name", "Me"}}}}},
      {"update_segment_speaker",
       {{"request", {{"job_id", job_}, {"segment_id", segment_}, {"speaker_key", "SPEAKER_09"}}}}},
      {"merge_speakers", {{"request", {{"job_id", job_}, {"src_speaker_key", "SPEAKER_00"}, {"dst_speaker_key", "x"}}}}},
      {"move_jobs_to_folder", {{"request", {{"job_ids", {job_}}, {"folder_id", "f1"}}}}},
      {"delete_job", {{"jobId", job_}}},
      {"bulk_delete_jobs", {{"request", {{"job_ids", {job_}}}}}},
  };
  for (const auto& c : cases) {
    const auto r = call(c.command, c.payload);
    EXPECT_EQ(page_state(), before) << c.command << " changed the page: " << talvora_test::answer_text(r);
  }
  // An assistant's proposed edit is stored straight into its table: the connection refuses it too.
  const auto& conn_state = *app_->state().db;
  const auto refused = conn_state.with([&](db::Conn& c) {
    return c.execute("INSERT INTO assistant_edits (job_id, segment_id, word_start, old_text, new_text, class, status, client, "
                     "batch_id, created_at) VALUES (?1, ?2, 0, 'a', 'b', 'wording', 'pending', 'c', 'b1', 1)",
                     job_, segment_);
  });
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find(db::kHelpPageReadOnly), std::string::npos) << refused.error();
  EXPECT_EQ(page_state(), before);
  // The sync still finds the page as it wrote it.
  EXPECT_EQ(search::sync_one_db(conn_state, *page_, 2), false);
}

}  // namespace

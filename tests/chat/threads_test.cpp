// Chat threads through the real command table of a headless back end, and the store operations a
// chat turn runs against the same library file.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "chat/threads.hpp"
#include "db/db_state.hpp"
#include "support/app_harness.hpp"

namespace {

namespace chat = talvora_offline_lib::chat;

// The fixture starts the app with background tasks off and inserts jobs j1 and j2, which the job
// threads belong to. Tests store turns by calling the chat functions on db(), then read them back
// through commands with ok() and error(), so both routes must agree on the same database. Raw SQL
// fills in what neither route offers, such as row counts, a shifted timestamp or a trigger that
// makes a write fail. The title test needs no app and calls its function directly.
class ChatThreads : public talvora_test::CommandHarness {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start_app({.data_dir = dir_.path(), .start_background_tasks = false}));
    job("j1");
    job("j2");
  }
  void job(const std::string& id) {
    exec("INSERT INTO jobs(id, name, original_path, language, diarization_enabled, max_speakers, status, created_at, "
         "updated_at) VALUES ('" + id + "', 'n', '/x', 'en', 0, 0, 'done', 0, 0)");
  }
  talvora_offline_lib::db::DbState& db() { return *app_->state().db; }
};

// Trimming covers Unicode spaces such as U+00A0 and U+3000, and the limit counts code points, not
// bytes: sixty emoji take 240 bytes in UTF-8 and still pass whole. The cut does not trim again, so
// 59 letters plus " bc" (62 code points) keep the space as the sixtieth and the ellipsis follows
// it. A blank question gives an empty title.
TEST(ChatThreadTitle, TrimsAndCutsAtSixtyCodePoints) {
  const std::string sixty(60, 'a');
  std::string emoji;
  for (int i = 0; i < 60; ++i) emoji += "\U0001F600";
  const struct {
    std::string question, title;
  } cases[] = {
      {"  \u00a0What is the budget?\u3000\n", "What is the budget?"},
      {sixty, sixty},
      {sixty + "b", sixty + "\u2026"},
      {std::string(59, 'a') + " bc", std::string(59, 'a') + " \u2026"},
      {emoji, emoji},
      {emoji + "x", emoji + "\u2026"},
      {" \t\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(chat::fallback_thread_title(c.question), c.title) << c.question;
}

TEST_F(ChatThreads, TurnsCreateContinueListAndDelete) {
  // The padding shows that only the title is trimmed; the stored question keeps its spaces, as the
  // history of the second turn confirms.
  auto first = chat::start_turn(db(), "t1", "j1", "  First question?  ");
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->created);
  EXPECT_TRUE(first->history.empty());

  Json t = ok("get_chat_thread", {{"threadId", "t1"}});
  EXPECT_EQ(t["title"], "First question?");
  EXPECT_EQ(t["context_mode"], "job");
  EXPECT_EQ(t["message_count"], 1);
  EXPECT_EQ(t["created_at"], t["updated_at"]);
  const std::int64_t created = t["created_at"];

  ASSERT_TRUE(chat::persist_assistant_message(db(), "t1", "An answer."));
  auto second = chat::start_turn(db(), "t1", "j1", "Second?");
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->created);
  ASSERT_EQ(second->history.size(), 2U);  // never this turn's own question
  EXPECT_EQ(second->history[0].content, "  First question?  ");
  EXPECT_EQ(second->history[1].role, "assistant");

  t = ok("get_chat_thread", {{"threadId", "t1"}});
  EXPECT_EQ(t["title"], "First question?");
  EXPECT_EQ(t["created_at"], created);
  // Two questions and one answer are stored by now, while the second turn's history held only the
  // first two messages.
  EXPECT_EQ(t["message_count"], 3);
  auto msgs = ok("get_chat_thread_messages", {{"threadId", "t1"}});
  ASSERT_EQ(msgs.size(), 3U);
  EXPECT_EQ(msgs[2]["content"], "Second?");
  // The thread and its newest message must carry the same timestamp; two separate clock readings
  // could differ.
  EXPECT_EQ(t["updated_at"], msgs[2]["created_at"]);
  // These keys are not in alphabetical order, so the check also relies on Json keeping insertion
  // order.
  EXPECT_EQ(std::vector<std::string>({"role", "content", "created_at"}),
            std::vector<std::string>({msgs[0].begin().key(), std::next(msgs[0].begin()).key(),
                                      std::next(msgs[0].begin(), 2).key()}));

  // update_title leaves the thread's place in its list alone.
  ASSERT_TRUE(chat::start_turn(db(), "t2", "j1", "Other"));
  // Lists run from the newest updated_at down. The shift puts t2 clearly ahead, so the expected
  // order does not depend on turns that may share a timestamp.
  exec("UPDATE chat_threads SET updated_at = updated_at + 1000 WHERE id = 't2'");
  ASSERT_TRUE(db().with([](auto& c) { return chat::update_title(c, "t1", "Budget talk"); }));
  auto list = ok("list_chat_threads", {{"jobId", "j1"}});
  ASSERT_EQ(list.size(), 2U);
  EXPECT_EQ(list[0]["id"], "t2");
  EXPECT_EQ(list[1]["title"], "Budget talk");
  // Unknown ids are not errors when reading: lists come back empty and a single thread comes back
  // null. Deleting is stricter and reports an error.
  EXPECT_EQ(ok("list_chat_threads", {{"jobId", "nope"}}), Json::array());
  EXPECT_EQ(ok("get_chat_thread", {{"threadId", "nope"}}), nullptr);
  EXPECT_EQ(ok("get_chat_thread_messages", {{"threadId", "nope"}}), Json::array());

  // Deletion is scoped to the owner and takes the messages of that thread only.
  EXPECT_EQ(error("delete_chat_thread", {{"jobId", "j2"}, {"threadId", "t1"}}), "delete_thread: no row for id=t1 job_id=j2");
  EXPECT_EQ(error("delete_library_chat_thread", {{"threadId", "t1"}}),
            "delete_library_thread: no library thread for id=t1");
  EXPECT_EQ(ok("delete_chat_thread", {{"jobId", "j1"}, {"threadId", "t1"}}), nullptr);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM chat_thread_messages WHERE thread_id = 't1'"), 0);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM chat_thread_messages WHERE thread_id = 't2'"), 1);
}

// A thread id of another job or of a library thread must not receive this job's question.
TEST_F(ChatThreads, StartTurnRefusesAThreadThatIsNotThisJobs) {
  ASSERT_TRUE(chat::start_turn(db(), "t1", "j1", "Q"));
  ASSERT_TRUE(chat::start_library_turn(db(), "lib", "Q", "library", "{}"));
  const std::int64_t before = integer("SELECT COUNT(*) FROM chat_thread_messages");
  for (const char* id : {"t1", "lib"}) {
    auto r = chat::start_turn(db(), id, "j2", "leak?");
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error(), fmt::format("start_turn: thread {} does not belong to job j2", id));
  }
  EXPECT_EQ(integer("SELECT COUNT(*) FROM chat_thread_messages"), before);

  // With a job that does not exist, the thread upsert itself fails, its error names that step and
  // the thread, and no thread row stays behind.
  auto fk = chat::start_turn(db(), "t9", "no-such-job", "Q");
  ASSERT_FALSE(fk);
  EXPECT_TRUE(fk.error().starts_with("upsert_thread t9: ")) << fk.error();
  EXPECT_EQ(integer("SELECT COUNT(*) FROM chat_threads WHERE id = 't9'"), 0);
}

TEST_F(ChatThreads, LibraryTurnsKeepTheirModeAndRefuseJobThreads) {
  auto r = chat::start_library_turn(db(), "lib", "Q1", "library", R"({"folder_scope":["f"]})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->created);
  // The mode and scope passed here differ from the stored ones on purpose: a continued thread
  // returns what its first turn saved. History holds only Q1 because no answer was stored.
  r = chat::start_library_turn(db(), "lib", "Q2", "none", "{}");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->created);
  EXPECT_EQ(r->context_mode, "library");
  EXPECT_EQ(r->scope_json, R"({"folder_scope":["f"]})");
  EXPECT_EQ(r->history.size(), 1U);

  // "job" is the mode that start_turn gives its own threads, so it is refused here even for an
  // existing library thread.
  auto reserved = chat::start_library_turn(db(), "lib", "Q", "job", "{}");
  EXPECT_EQ(reserved.error(), "start_library_turn: context_mode 'job' is reserved for per-job threads");

  ASSERT_TRUE(chat::start_turn(db(), "t1", "j1", "Q"));
  // Kept to show that a refused turn neither adds a message nor moves the thread in its list.
  const std::int64_t updated = integer("SELECT updated_at FROM chat_threads WHERE id = 't1'");
  auto per_job = chat::start_library_turn(db(), "t1", "Q", "library", "{}");
  EXPECT_EQ(per_job.error(), "start_library_turn: thread t1 belongs to job j1 — not a library thread");
  // The check gives the same error text as the turn itself, and it accepts an id with no thread
  // yet, since a first turn may create it.
  EXPECT_EQ(chat::check_library_thread(db(), "t1").error(), per_job.error());
  EXPECT_TRUE(chat::check_library_thread(db(), "fresh"));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM chat_thread_messages WHERE thread_id = 't1'"), 1);
  EXPECT_EQ(integer("SELECT updated_at FROM chat_threads WHERE id = 't1'"), updated);

  auto libs = ok("list_library_chat_threads");
  ASSERT_EQ(libs.size(), 1U);
  EXPECT_EQ(libs[0]["job_id"], nullptr);
  EXPECT_EQ(error("delete_chat_thread", {{"jobId", "j1"}, {"threadId", "lib"}}),
            "delete_thread: no row for id=lib job_id=j1");
  EXPECT_EQ(ok("delete_library_chat_thread", {{"threadId", "lib"}}), nullptr);
}

// Storing an answer is all or nothing: when the thread bump fails the message goes too.
TEST_F(ChatThreads, AssistantMessageIsStoredInOneTransaction) {
  ASSERT_TRUE(chat::start_turn(db(), "t1", "j1", "Q"));
  // Created after start_turn so that the turn's own writes cannot trip it. Only updates of
  // updated_at abort, so inserting the message is not what fails.
  exec("CREATE TRIGGER no_bump BEFORE UPDATE OF updated_at ON chat_threads BEGIN SELECT RAISE(ABORT, 'bump refused'); END");
  auto r = chat::persist_assistant_message(db(), "t1", "answer");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("bump thread updated_at t1: ")) << r.error();
  EXPECT_EQ(integer("SELECT COUNT(*) FROM chat_thread_messages WHERE role = 'assistant'"), 0);
}

}  // namespace

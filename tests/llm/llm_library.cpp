/*
 * Prepares the database rows and app state that language-model tests start from. SetUp starts the
 * app on a data folder under the test's own directory, and the row helpers write through that
 * app's database handle, so the code under test reads the same rows. install and consent change
 * the running app's state instead: its dispatch and its settings. A failed statement is reported
 * as a test failure by the helper that ran it.
 */
#include "llm/llm_library.hpp"

#include "app/app_state.hpp"
#include "llm/dispatch.hpp"
#include "settings/settings_state.hpp"

namespace llm_test {

void LlmLibrary::SetUp() {
  // A fatal failure in SetUp keeps gtest from running the test body, where the helpers dereference
  // app_ unchecked.
  ASSERT_TRUE(start_app({.data_dir = dir_.path() / "data", .start_background_tasks = false}));
}

db::DbState& LlmLibrary::dbs() { return *app_->state().db; }

void LlmLibrary::add_job(const std::string& id, const std::string& origin, const std::optional<std::string>& folder_id) {
  auto r = dbs().with([&](db::Conn& c) {
    // ?1 serves twice: id m1 also gives the name "Job m1", which tests compare with.
    return c.execute(
        "INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, model_id, status, "
        "created_at, updated_at, origin, folder_id) VALUES (?1, 'Job ' || ?1, '/media/a.wav', 'auto', 0, 0, "
        "'whisper-small', 'done', 1000, 1000, ?2, ?3)",
        id, origin, folder_id);
  });
  // ASSERT leaves only this helper; the calling test goes on after the recorded failure.
  ASSERT_TRUE(r.has_value()) << r.error();
}

void LlmLibrary::add_folder(const std::string& id, const std::string& name) {
  auto r = dbs().with([&](db::Conn& c) {
    return c.execute("INSERT INTO folders (id, name, created_at, updated_at) VALUES (?1, ?2, 1, 1)", id, name);
  });
  ASSERT_TRUE(r.has_value()) << r.error();
}

void LlmLibrary::add_speaker(const std::string& job_id, const std::string& key, const std::string& name) {
  auto r = dbs().with([&](db::Conn& c) {
    return c.execute("INSERT INTO speakers (job_id, speaker_key, display_name) VALUES (?1, ?2, ?3)", job_id, key, name);
  });
  ASSERT_TRUE(r.has_value()) << r.error();
}

std::int64_t LlmLibrary::add_segment(const std::string& job_id, std::int64_t position, const std::string& speaker_key,
                                     const std::string& text) {
  auto r = dbs().with([&](db::Conn& c) -> tl::Result<std::int64_t> {
    // The times follow from the position: position 2 starts at second 2 and ends at 3.
    TRY(c.execute("INSERT INTO segments (job_id, position, start_seconds, end_seconds, speaker_key, text) "
                  "VALUES (?1, ?2, ?2, ?2 + 1, ?3, ?4)",
                  job_id, position, speaker_key, text));
    // The row id belongs to the connection that did the insert, so it is read before the lambda
    // gives that connection back.
    return c.last_insert_rowid();
  });
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? *r : -1;
}

void LlmLibrary::set_notes(const std::string& job_id, const std::string& notes) {
  auto r = dbs().with([&](db::Conn& c) {
    // A second call for the same job replaces the text and leaves both times at 1.
    return c.execute(
        "INSERT INTO meeting_notes (job_id, content_md, created_at, updated_at) VALUES (?1, ?2, 1, 1) "
        "ON CONFLICT(job_id) DO UPDATE SET content_md = excluded.content_md",
        job_id, notes);
  });
  ASSERT_TRUE(r.has_value()) << r.error();
}

std::string LlmLibrary::text(std::string_view sql) {
  auto r = dbs().with([&](db::Conn& c) -> tl::Result<std::string> {
    auto st = TRY(c.prepare(sql));
    if (!TRY(st.step())) return std::string("<no row>");
    if (st.is_null(0)) return std::string("NULL");
    // Integers are turned into text here, so a stored 5 compares equal to "5".
    if (st.column_type(0) == db::ColumnType::integer) return std::to_string(TRY(st.get<std::int64_t>(0)));
    return st.get<std::string>(0);
  });
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error()) << "\n" << sql;
  return r ? *r : std::string();
}

void LlmLibrary::install(std::shared_ptr<ScriptedProvider> provider) {
  auto& state = app_->state();
  if (state.llm_dispatch) {
    // Replacing inside the existing dispatch keeps the object that others may already share.
    state.llm_dispatch->replace(std::move(provider));
  } else {
    state.llm_dispatch = std::make_shared<tl::llm::LlmDispatch>(std::move(provider));
  }
}

void LlmLibrary::consent(const std::string& provider_id) {
  auto r = app_->state().settings->update([&](tl::settings::AppSettings& s) {
    tl::settings::insert_remote_consent(s.analyze.remote_consent, provider_id, true);
  });
  ASSERT_TRUE(r.has_value()) << r.error();
}

}  // namespace llm_test

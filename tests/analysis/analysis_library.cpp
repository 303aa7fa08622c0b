/*
 * Runs a real app on a data folder of its own and gives analysis tests short ways to fill its
 * database, look into it and swap its language model provider. SetUp starts the app, and the
 * helpers after it reach the app's state through app_. Rows are inserted with plain SQL, so a job
 * must be added before speakers or segments that refer to it.
 */
#include "analysis/analysis_library.hpp"

#include "app/app_state.hpp"
#include "compute/gate.hpp"
#include "llm/dispatch.hpp"
#include "settings/settings_state.hpp"

namespace analysis_test {

void AnalysisLibrary::SetUp() {
  ASSERT_TRUE(start_app({.data_dir = dir_.path() / "data", .start_background_tasks = false}));
}

void AnalysisLibrary::restart() {
  // The old app must be gone before a new one opens the same folder. The folder stays, so a test
  // can check what survives a restart.
  app_.reset();
  ASSERT_TRUE(start_app({.data_dir = dir_.path() / "data", .start_background_tasks = false}));
}

// The reference belongs to the running app, so fetch it again after restart().
db::DbState& AnalysisLibrary::dbs() { return *app_->state().db; }

void AnalysisLibrary::add_job(const std::string& id, const std::string& language) {
  auto r = dbs().with([&](db::Conn& c) {
    return c.execute(
        "INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, model_id, status, "
        "created_at, updated_at, origin) VALUES (?1, 'Job ' || ?1, '/media/a.wav', ?2, 0, 0, 'whisper-small', "
        "'done', 1000, 1000, 'batch')",
        id, language);
  });
  // ASSERT leaves only this helper, not the calling test.
  ASSERT_TRUE(r.has_value()) << r.error();
}

void AnalysisLibrary::add_speaker(const std::string& job_id, const std::string& key, const std::string& name) {
  auto r = dbs().with([&](db::Conn& c) {
    return c.execute("INSERT INTO speakers (job_id, speaker_key, display_name) VALUES (?1, ?2, ?3)", job_id, key, name);
  });
  ASSERT_TRUE(r.has_value()) << r.error();
}

std::int64_t AnalysisLibrary::add_segment(const std::string& job_id, std::int64_t position,
                                          const std::string& speaker_key, const std::string& text) {
  auto r = dbs().with([&](db::Conn& c) -> tl::Result<std::int64_t> {
    // Times follow from the position: position 3 runs from second 3 to second 4.
    TRY(c.execute("INSERT INTO segments (job_id, position, start_seconds, end_seconds, speaker_key, text) "
                  "VALUES (?1, ?2, ?2, ?2 + 1, ?3, ?4)",
                  job_id, position, speaker_key, text));
    return c.last_insert_rowid();
  });
  // ASSERT cannot be used in a function that returns a value, so a failure is recorded here and -1
  // stands for the id.
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? *r : -1;
}

std::string AnalysisLibrary::text(std::string_view sql) {
  auto r = dbs().with([&](db::Conn& c) -> tl::Result<std::string> {
    auto st = TRY(c.prepare(sql));
    // No row, a NULL and an empty string give three different results, so a test can tell them
    // apart.
    if (!TRY(st.step())) return std::string("<no row>");
    if (st.is_null(0)) return std::string("NULL");
    if (st.column_type(0) == db::ColumnType::integer) return std::to_string(TRY(st.get<std::int64_t>(0)));
    return st.get<std::string>(0);
  });
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error()) << "\n" << sql;
  return r ? *r : std::string();
}

std::shared_ptr<ScriptedLlm> AnalysisLibrary::install(std::string id, bool offline, std::uint32_t context) {
  auto provider = std::make_shared<ScriptedLlm>(std::move(id), offline, context);
  // The test keeps a share of the same object that the dispatcher uses, so it can still reach the
  // provider after installing it.
  install(std::static_pointer_cast<tl::llm::LlmProvider>(provider));
  return provider;
}

void AnalysisLibrary::install(std::shared_ptr<tl::llm::LlmProvider> provider) {
  app_->state().llm_dispatch->replace(std::move(provider));
}

void AnalysisLibrary::consent(const std::string& provider_id) {
  // Goes through the command rather than SQL, so the app handles the consent as it would a real
  // request.
  auto r = call("set_remote_consent", Json{{"request", {{"provider_id", provider_id}, {"granted", true}}}});
  ASSERT_TRUE(r.has_value()) << talvora_test::error_text(r.error());
}

bool AnalysisLibrary::permit_free() { return app_->state().compute_gate->permit_free(); }

}  // namespace analysis_test

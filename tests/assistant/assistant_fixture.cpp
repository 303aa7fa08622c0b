/*
 * Starts a back end on a temporary data folder, fills its library with rows and sends tool calls
 * into the assistant's entry point. The helpers share the running app's state, so SetUp has to
 * succeed before any of them is used. Rows go straight into the database, access goes through the
 * settings setter, and a tool call reads both. The activity log that those calls write is read
 * back from its file.
 */
#include "assistant_fixture.hpp"

#include <variant>

#include "app/app_state.hpp"
#include "db/conn.hpp"
#include "db/db_state.hpp"
#include "db/segments.hpp"
#include "jobs/job.hpp"
#include "settings/settings_state.hpp"
#include "settings/setters.hpp"

namespace assistant_test {

namespace tl = talvora_offline_lib;

void AssistantApp::SetUp() {
  // start_worker_ is read here, once: a fixture that wants the background tasks must set it before
  // SetUp runs, for example in its constructor.
  ASSERT_TRUE(start_app({.data_dir = dir_.path() / "data", .start_background_tasks = start_worker_}));
}

void AssistantApp::set_access(const tl::settings::AssistantAccess& access) {
  // A failed ASSERT in a helper leaves the helper, not the test: the test body goes on with the
  // old access, already marked as failed.
  ASSERT_TRUE(tl::settings::set_assistant_access(*app_->state().settings, access));
}

// Builds a fresh record, so a call replaces the earlier access instead of adding to it: share({})
// after a call with folders leaves none shared.
void AssistantApp::share(std::vector<std::string> folder_ids, bool unfiled, bool all_folders) {
  tl::settings::AssistantAccess access;
  access.enabled = true;
  access.folder_ids = std::move(folder_ids);
  access.unfiled = unfiled;
  access.all_folders = all_folders;
  set_access(access);
}

Answer AssistantApp::tool(const std::string& name, const Json& arguments) {
  Json params = Json::object();
  params["name"] = name;
  params["arguments"] = arguments;
  return raw(tl::assistant::kCallToolMethod, params.dump());
}

// Folds both result kinds into one Answer. A protocol error becomes its code, a space and its
// message, such as "-32601 unknown method x", so tests can tell it from a tool's own error by the
// text.
Answer AssistantApp::raw(std::string_view method, std::string_view params_json) {
  const tl::assistant::BridgeContext ctx{app_->state(), app_->state().assistant_activity, "test-client"};
  auto result = tl::assistant::assistant_call_tool(ctx, method, params_json);
  if (auto* e = std::get_if<tl::assistant::RpcError>(&result))
    return {true, std::to_string(e->code) + " " + e->message};
  const auto& j = std::get<Json>(result);
  // The JSON keeps its members in order, so this pins is_error as the first one in the text.
  EXPECT_EQ(j.dump().rfind("{\"is_error\":", 0), 0u);
  return {j["is_error"].get<bool>(), j["text"].get<std::string>()};
}

void AssistantApp::add_folder(const std::string& id, const std::string& name, const std::string& parent) {
  auto r = app_->state().db->with([&](tl::db::Conn& c) {
    // An empty parent is stored as NULL, which marks a top-level folder, and not as an empty id.
    return c.execute("INSERT INTO folders (id, name, parent_id, created_at, updated_at) VALUES (?1, ?2, ?3, 1, 1)", id,
                     name, parent.empty() ? std::optional<std::string>() : std::optional<std::string>(parent));
  });
  ASSERT_TRUE(r) << r.error();
}

void AssistantApp::add_job(const std::string& id, const std::string& name, const std::string& folder,
                           const std::vector<std::string>& texts, const std::string& origin,
                           const std::string& speaker_name) {
  auto r = app_->state().db->with([&](tl::db::Conn& c) -> tl::Status {
    tl::jobs::NewJob row;
    row.id = id;
    row.name = name;
    row.original_path = "/recordings/" + id + ".wav";
    row.language = "en";
    row.model_id = "whisper-small";
    row.source_kind = "audio";
    row.media_kind = "audio";
    if (!folder.empty()) row.folder_id = folder;
    TRY(tl::jobs::insert_job(c, row));
    // Static, so the value goes on rising over all jobs of the test process: the first gets
    // 1700000001000, the next 1700000002000. No two jobs tie when ordered by creation.
    static std::int64_t created = 1700000000000;
    // The 65.2 seconds are what the tool answers show as 01:05; the segments below don't add up to
    // it.
    TRY(c.execute("UPDATE jobs SET status = 'done', origin = ?2, duration_seconds = 65.2, created_at = ?3 WHERE id = ?1",
                  id, origin, created += 1000));
    std::vector<tl::db::Segment> segments;
    double t = 0;
    for (const auto& text : texts) {
      tl::db::Segment s;
      s.speaker_key = "SPEAKER_00";
      s.text = text;
      s.source = "mixed";
      s.start_seconds = t;
      // Advances t and stores it as the end, so segments join without gaps: three texts give 0 to
      // 2.5, 2.5 to 5 and 5 to 7.5.
      s.end_seconds = t += 2.5;
      segments.push_back(std::move(s));
    }
    TRY(tl::db::write_segments(c, id, segments));
    // Without a name there is no speakers row, and transcripts show the key SPEAKER_00 itself.
    if (!speaker_name.empty())
      TRY(c.execute("INSERT OR REPLACE INTO speakers (job_id, speaker_key, display_name) VALUES (?1, 'SPEAKER_00', ?2)",
                    id, speaker_name));
    return {};
  });
  ASSERT_TRUE(r) << r.error();
}

void AssistantApp::add_prep(const std::string& id, const std::string& title, const std::string& folder) {
  auto r = app_->state().db->with([&](tl::db::Conn& c) {
    return c.execute("INSERT INTO meeting_preps (id, title, folder_id, created_at, updated_at) VALUES (?1, ?2, ?3, 1, 1)",
                     id, title, folder.empty() ? std::optional<std::string>() : std::optional<std::string>(folder));
  });
  ASSERT_TRUE(r) << r.error();
}

std::vector<std::string> AssistantApp::activity_lines() const {
  std::vector<std::string> out;
  const auto path = app_->state().assistant_activity->path();
  // The file may not exist before the first logged call; that counts as no lines.
  if (!std::filesystem::exists(path)) return out;
  const std::string text = talvora_test::read_file(path);
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

// Each job's text contains the word "budget", inside and outside the Clients folder, so one search
// for it can show whether the scope leaks.
void AssistantApp::seed_library() {
  add_folder("f_clients", "Clients");
  add_folder("f_acme", "Acme", "f_clients");
  add_folder("f_private", "Private");
  add_job("j_clients", "Budget review", "f_clients",
          {"We agreed the budget for next year.", "The marketing budget grows by ten percent.", "Thanks all."}, "batch",
          "Anna");
  add_job("j_acme", "Acme kickoff", "f_acme", {"Acme wants the budget plan by Friday."});
  add_job("j_private", "Secret budget", "f_private", {"The private budget is confidential."});
  add_job("j_unfiled", "Loose budget notes", "", {"An unfiled budget remark."});
  add_job("m_clients", "Weekly sync", "f_clients", {"Sync about the budget."}, "meeting");
  add_job("m_private", "Board meeting", "f_private", {"Board budget talk."}, "meeting");
}

}  // namespace assistant_test

// Every registered command run while the world outside the data folder has stalled: the models
// folder, a job's media and every destination and source on a mount whose daemon is stopped, the
// X display stopped, the model server one that takes connections and never answers. Many calls at
// once on two command threads; meanwhile the library answers, each stalled call's body ends by its
// own bound (its deadline, capped here to seconds, or the window's cancel) well before shutdown, the
// calls on the fixed pools answer by themselves, and shutdown itself is bounded.
//
// The arguments come from the command table: each command is named below, either with a maker of
// its arguments or in the list of commands whose keys the generic values fill. A command added to
// the table fails here until it is classed.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "platform/meeting_probe.hpp"
#include "support/app_harness.hpp"
#include "support/dispatched_answers.hpp"
#include "support/env_guard.hpp"
#include "support/silent_server.hpp"
#include "support/stopped_mount.hpp"
#include "support/test_support.hpp"
#include "support/xvfb.hpp"
#include "util/runtime/thread_pool.hpp"

namespace {

namespace tl = talvora_offline_lib;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

using Answers = talvora_test::DispatchedAnswers;

// Every waiting command's deadline here: long enough for the library's calls to be made while the
// stalled ones wait, short enough for the test to see each body end by it.
constexpr std::chrono::seconds kDeadlineCap = 4s;
// What a body may take after its deadline to unwind: a wait whose token fell still takes an answer
// within util::outside's grace, and the machine is small and runs under the sanitizer. A body that
// waits on with a token of its own making ends only at shutdown, and one that waits by a limit of
// its own (a media probe's 10 s) ends after this.
constexpr std::chrono::seconds kUnwind = 6s;

// Where the stalled world lies.
struct World {
  std::string media;    // a job's media, on the mount
  std::string folder;   // a destination folder on the mount
  std::string file;     // a source or destination file on the mount
  std::string stuck;    // a job whose media is on the mount, with a segment
  std::string doomed;   // a job the deleting commands may take
  Json llm;             // the language-model settings that reach the silent server
};

using Maker = std::function<Json(const World&)>;

Json request(Json r) { return Json{{"request", std::move(r)}}; }

// The commands whose arguments are made here: those that may reach the outside world and need more
// than the generic values (see generic_value).
std::map<std::string, Maker> makers() {
  std::map<std::string, Maker> m;
  const auto job_request = [](const World& w) { return request({{"job_id", w.stuck}}); };
  m["analyze_transcript"] = job_request;
  m["summarize_job"] = job_request;
  m["run_pii_detection"] = job_request;
  m["run_pii_control"] = job_request;
  m["detect_redactions"] = job_request;
  m["export_job_text"] = job_request;
  m["translate_job"] = [](const World& w) { return request({{"job_id", w.stuck}, {"target_lang", "de"}}); };
  m["bulk_run_pii_detection"] = [](const World& w) { return request({{"job_ids", {w.stuck}}}); };
  m["bulk_detect_redactions"] = [](const World& w) { return request({{"job_ids", {w.stuck}}}); };
  m["bulk_delete_jobs"] = [](const World& w) { return request({{"job_ids", {w.doomed}}}); };
  m["export_job"] = [](const World& w) {
    return request({{"job_id", w.stuck}, {"format", "txt"}, {"dest_dir", w.folder}});
  };
  m["export_redacted_job"] = [](const World& w) {
    return request({{"job_id", w.stuck}, {"output_path", w.folder + "/redacted.txt"}});
  };
  m["bulk_export_redacted_jobs"] = [](const World& w) {
    return request({{"job_ids", {w.stuck}}, {"output_folder", w.folder}});
  };
  m["export_chat_to_docx"] = [](const World& w) {
    return request({{"job_id", w.stuck},
                    {"job_name", "stuck"},
                    {"question", "what?"},
                    {"answer_markdown", "this"},
                    {"dest_dir", w.folder}});
  };
  m["export_ostrel_bundle"] = [](const World& w) {
    return request({{"job_ids", {w.stuck}}, {"destination", w.file + ".ostrel"}, {"include_media", true}});
  };
  m["import_ostrel_bundle"] = [](const World& w) { return request({{"path", w.file + ".ostrel"}}); };
  m["inspect_ostrel_bundle"] = [](const World& w) { return request({{"path", w.file + ".ostrel"}}); };
  m["preview_ostrel_export"] = [](const World& w) {
    return request({{"job_ids", {w.stuck}}, {"include_media", true}});
  };
  m["relink_job_media"] = [](const World& w) {
    return request({{"job_id", w.doomed}, {"path", w.media}, {"copy_into_library", true}});
  };
  m["enqueue_job"] = [](const World& w) { return request({{"path", w.media}}); };
  m["enqueue_document_job"] = [](const World& w) { return request({{"path", w.file + ".txt"}}); };
  m["probe_media_durations"] = [](const World& w) { return request({{"paths", {w.media}}}); };
  m["transcribe_again"] = [](const World& w) { return request({{"jobId", w.stuck}}); };
  m["transcribe_test"] = [](const World& w) { return request({{"path", w.media}, {"model_id", "whisper-small"}}); };
  m["chat_with_transcript"] = [](const World& w) {
    return request({{"job_id", w.stuck}, {"query", "what?"}, {"history", Json::array()}});
  };
  m["chat_with_transcript_streaming"] = [](const World& w) {
    return request({{"job_id", w.stuck}, {"thread_id", "t1"}, {"query", "what?"}, {"stream_id", "s1"}});
  };
  m["chat_with_library_streaming"] = [](const World&) {
    return request({{"thread_id", "t2"}, {"query", "what?"}, {"stream_id", "s2"}, {"context_mode", "library"}});
  };
  m["ask_anything"] = [](const World&) { return request({{"query", "what was said?"}}); };
  m["library_search"] = [](const World&) { return request({{"query", "hello"}}); };
  m["import_vocabulary"] = [](const World&) { return request({{"rows", Json::array()}}); };
  m["import_vocabulary_csv"] = [](const World&) { return request({{"csv", "term\nhello\n"}}); };
  m["download_model"] = [](const World&) { return request({{"model_id", "whisper-small"}}); };
  m["start_recording"] = [](const World&) { return request(Json::object()); };
  m["start_video_recording"] = [](const World&) { return request(Json::object()); };
  m["set_llm_api_key"] = [](const World&) { return request({{"provider", "openai_compat"}, {"key", "k"}}); };
  m["has_llm_api_key"] = [](const World&) { return request({{"provider", "openai_compat"}}); };
  m["clear_llm_api_key"] = [](const World&) { return request({{"provider", "gemini"}}); };
  m["export_diagnostics"] = [](const World& w) { return Json{{"dest", w.file + ".zip"}, {"replace_existing", false}}; };
  m["extract_vocabulary_candidates"] = [](const World& w) { return Json{{"path", w.file + ".txt"}, {"language", "en"}}; };
  m["attach_prep_file"] = [](const World& w) { return Json{{"path", w.file + ".txt"}, {"prepId", "prep"}}; };
  m["open_prep_file"] = [](const World& w) { return Json{{"path", w.file + ".txt"}, {"prepId", "prep"}}; };
  m["delete_job"] = [](const World& w) { return Json{{"jobId", w.doomed}}; };
  // Not the prep whose file lies on the mount, which the prep commands look at.
  m["delete_meeting_prep"] = [](const World&) { return Json{{"prepId", "other"}}; };
  m["set_llm_settings"] = [](const World& w) { return request({{"config", w.llm}}); };
  m["set_dictation_config"] = [](const World&) { return Json{{"config", {{"mode", "tap"}, {"silence_to_end_ms", 1500}}}}; };
  m["stop_recording"] = [](const World&) { return Json{{"meetingApps", {{"apps", Json::array()}, {"recording_id", "r1"}}}}; };
  return m;
}

// Commands whose keys the generic values fill: those that touch only the library, the settings and
// memory, and those whose generic arguments already reach the stalled world (a job id is the
// stuck job's, a path lies on the mount).
const std::set<std::string> kGeneric = {
    "accept_correction", "accept_speaker_label", "activate_main_window", "add_highlight", "add_pii_entity",
    "add_pii_variant", "add_speaker", "assistant_extension_path", "assistant_server_path",
    "browser_extension_host_installed", "bulk_rename_jobs", "cancel_analysis", "cancel_bundle_transfer",
    "cancel_dictation", "cancel_job", "cancel_llm_call", "cancel_recording", "check_automation_permission",
    "check_dictation_accessibility", "check_microphone_permission", "check_screen_recording_permission",
    "clear_pii_registry", "confirm_redaction", "create_folder", "delete_across_segments", "delete_chat_thread",
    "delete_folder", "delete_highlight", "delete_library_chat_thread", "delete_translation",
    "delete_vocabulary_term", "detach_prep_file", "detect_hardware", "dictation_accessibility_settings_url",
    "dictation_snapshot", "dismiss_correction", "dismiss_meeting_popup", "dismiss_pii_finding",
    "dismiss_speaker_label", "embedding_status", "export_vocabulary", "generate_enhanced_notes",
    "get_active_llm_provider_id", "get_active_meeting_pid", "get_active_recording", "get_analyze_settings",
    "get_assistant_access", "get_audio_routing", "get_auto_update_enabled", "get_chat_thread",
    "get_chat_thread_messages", "get_default_paragraph_style", "get_dictation_config",
    "get_dictation_hotkey_status", "get_fn_key_status", "get_free_space", "get_input_volume", "get_job",
    "get_llm_settings", "get_meeting_detection", "get_meeting_note_draft", "get_meeting_notes", "get_meeting_prep",
    "get_meeting_recording_format", "get_meeting_recording_full_hd", "get_meeting_snoozed_apps", "get_mic_device",
    "get_pending_analysis", "get_pii_profile", "get_pii_state", "get_prep_for_job", "get_prep_for_recording",
    "get_redact_export_defaults", "get_speaker_model_status", "get_speech_models", "get_video_format_support",
    "get_word_at", "index_job_dirty", "install_browser_extension_host", "link_job_to_prep",
    "link_recording_to_prep", "list_assistant_activity", "list_assistant_edits", "list_chat_threads",
    "list_folders", "list_input_devices", "list_jobs", "list_library_chat_threads", "list_library_speakers",
    "list_meeting_preps", "list_models", "list_translations", "list_vocabulary", "merge_pii_entities",
    "merge_segments", "merge_speakers", "move_folder", "move_jobs_to_folder", "paste_dictation_text",
    "playback_source", "prep_vocabulary_candidates", "prewarm_asr", "prewarm_models", "prune_orphan_speakers",
    "reformat_paragraphs", "reject_redaction", "remove_pii_variant", "rename_folder", "rename_job",
    "rename_speaker", "request_microphone_permission", "request_screen_recording_permission",
    "resolve_all_assistant_edits", "resolve_assistant_edit", "retro_index_all", "retry_job",
    "save_enhanced_notes", "save_meeting_context", "save_meeting_note_draft", "save_meeting_notes",
    "save_meeting_prep", "set_analyze_settings", "set_asr_engine", "set_assistant_access", "set_auto_embed",
    "set_auto_update_enabled", "set_default_paragraph_style", "set_dictation_prewarm",
    "set_input_volume", "set_meeting_detection", "set_meeting_popup_height",
    "set_meeting_recording_format", "set_meeting_recording_full_hd", "set_meeting_snoozed_app", "set_mic_device",
    "set_pii_occurrence_override", "set_pii_profile", "set_prep_file_library_job", "set_redact_export_defaults",
    "set_remote_consent", "set_word_checked", "settings_deeplink_for", "show_main_window", "split_pii_variant",
    "split_segment", "start_dictation", "stop_dictation", "take_pending_job_links",
    "take_pending_notices", "take_pending_open_files", "test_llm_provider", "uninstall_browser_extension_host",
    "unwritable_vocabulary_terms", "update_highlight_color", "update_highlight_note", "update_paragraph_style",
    "update_pii_entity", "update_project_timecode", "update_segment", "update_segment_speaker",
    "update_segment_translation", "update_vocabulary_term", "waveform_peaks",
};

// Commands that still wait past their bound in this world because the mend lies in work not yet in
// this tree; each names what it waits for. Their calls are made and must not hold up the library or
// shutdown, but their own ending (by their bound, or at shutdown) is not asserted. Empty when every
// command is mended.
const std::map<std::string, std::string> kKnownToHangMendedElsewhere = {};

// The value a key gets when the command has no maker.
Json generic_value(const std::string& key, const World& w) {
  static const std::map<std::string, Json> fixed = {
      {"threadId", "t1"}, {"folderId", "f1"}, {"recordingId", "r1"}, {"id", 1}, {"name", "n"},
      {"label", "main"}, {"browser", "chrome"}, {"extensionId", "x"}, {"language", "en"}, {"notesMd", "x"},
      {"contentMd", "x"}, {"modelId", "whisper-small"}, {"count", 10}, {"text", "hi"}, {"device", "default"},
      {"level", 0.5}, {"enabled", false}, {"kind", "microphone"}, {"limit", 10}, {"action", "accept"},
      {"terms", Json::array({"a"})}, {"target", "all"}, {"config", Json::object()}, {"access", "off"},
      {"height", 300}, {"bundleId", "x"}, {"prep", Json::object()},
      {"remoteConsentOnce", nullptr}, {"request", Json::object()}, {"prepId", "prep"}};
  if (key == "jobId") return w.stuck;
  if (key == "path") return w.media;
  if (key == "dest") return w.file;
  if (const auto it = fixed.find(key); it != fixed.end()) return it->second;
  return nullptr;
}

class StalledWorld : public talvora_test::CommandHarness {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "home");
    env_.set("HOME", (dir_ / "home").string());
    env_.set("XDG_CONFIG_HOME", (dir_ / "home" / ".config").string());
    env_.set("XDG_DATA_HOME", (dir_ / "home" / ".local" / "share").string());
    xvfb_ = std::make_unique<talvora_test::Xvfb>("640x480x24");
    ASSERT_FALSE(xvfb_->display().empty());
    env_.set("DISPLAY", xvfb_->display());
    mount_ = std::make_unique<talvora_test::StoppedMount>(dir_ / "mount");
    ASSERT_TRUE(mount_->mounted());
    const fs::path on_mount = mount_->file().parent_path();
    env_.set("TALVORA_MODELS_DIR", (on_mount / "models").string());
    world_ = World{.media = mount_->file().string(),
                   .folder = (on_mount / "out").string(),
                   .file = (on_mount / "out" / "file").string(),
                   .stuck = "stuck",
                   .doomed = "doomed"};
    ASSERT_TRUE(start_app({.data_dir = dir_ / "data",
                           .meeting_probe = tl::platform::make_meeting_probe(),
                           .start_background_tasks = false}));
    // Two command threads, as a small machine has.
    app_->state().commands->set_task_pool(std::make_shared<tl::util::runtime::ThreadPool>(
        tl::util::runtime::ThreadPool::Options{.name = "command", .min_threads = 2, .max_threads = 2}));
    app_->state().commands->cap_deadlines(kDeadlineCap);
    const fs::path local = dir_ / "local.wav";
    talvora_test::write_file(local, "RIFF");
    insert_job("stuck", "done", world_.media);
    insert_job("doomed", "error", world_.media);
    insert_job("fine", "done", local.string());
    for (const char* id : {"stuck", "fine"}) {
      exec(std::string("INSERT INTO segments (job_id, position, start_seconds, end_seconds, speaker_key, text) "
                       "VALUES ('") +
           id + "', 0, 0, 1, 'S', 'hello')");
    }
    segment_ = integer("SELECT id FROM segments WHERE job_id = 'fine'");
    // A meeting prep of the stuck job, with a file on the mount.
    exec("INSERT INTO meeting_preps (id, title, created_at, updated_at) VALUES ('prep', 'prep', 1000, 1000)");
    exec("INSERT INTO meeting_prep_files (prep_id, path, display_name, terms_json, added_at) VALUES ('prep', '" +
         world_.file + ".txt', 'file.txt', '[]', 1000)");
    exec("UPDATE jobs SET prep_id = 'prep' WHERE id = 'stuck'");
    // The model server that never answers.
    world_.llm = {{"kind", "openai_compatible"},
                  {"base_url", "http://127.0.0.1:" + std::to_string(server_.port()) + "/v1"},
                  {"model", "m"},
                  {"api_key_ref", nullptr}};
    const auto chosen = call("set_llm_settings", request({{"config", world_.llm}}));
    ASSERT_TRUE(chosen.has_value()) << talvora_test::answer_text(chosen);
    // Transcripts may go to it, so the model work reaches the server rather than stopping at consent.
    const auto consent = call("set_remote_consent", request({{"provider_id", "openai_compatible"}, {"granted", true}}));
    ASSERT_TRUE(consent.has_value()) << talvora_test::answer_text(consent);
  }

  void TearDown() override {
    // Whatever still looks at the mount or the display ends once they answer again.
    if (mount_) mount_->resume();
    if (xvfb_ && xvfb_->pid() > 0) ::kill(xvfb_->pid(), SIGCONT);
    CommandHarness::TearDown();
  }

  void insert_job(const std::string& id, const std::string& status, const std::string& path) {
    exec("INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, model_id, "
         "status, source_kind, created_at, updated_at) VALUES ('" +
         id + "', '" + id + "', '" + path + "', 'en', 0, 0, 'whisper-small', '" + status + "', 'audio', 1000, 1000)");
  }

  // The library commands a person uses while the rest waits; each must answer within 5 s.
  void expect_library_answers(Answers& answers, int round) {
    const std::string r = std::to_string(round);
    answers.invoke(app_->state(), "probe list_jobs " + r, "list_jobs", Json::object());
    answers.invoke(app_->state(), "probe get_job " + r, "get_job", {{"jobId", "fine"}});
    answers.invoke(app_->state(), "probe update_segment " + r, "update_segment",
                   request({{"job_id", "fine"},
                            {"segment_id", segment_},
                            {"text", "hello " + r},
                            {"words_json", "[]"},
                            {"expected_edit_version", round}}));
    for (const std::string name : {"list_jobs", "get_job", "update_segment"}) {
      const auto answer = answers.wait("probe " + name + " " + r, 5s);
      ASSERT_TRUE(answer.has_value()) << name << " gave no answer within 5 s (round " << r
                                      << "); calls on the fixed pools without an answer:" << on_fixed_pools(answers);
      EXPECT_TRUE(answer->has_value()) << name << ": " << talvora_test::answer_text(*answer);
    }
  }

  // The window's cancel of one call by its kind and id, sent while the world is stalled: it reaches
  // the call's body before the call's deadline does, and the body ends with its own answer. The
  // cancel is sent again until the call has answered, since the body registers only once it runs.
  void expect_window_cancel_ends(const std::string& label, const std::string& name, const Json& payload,
                                 const std::string& kind, const std::string& id) {
    Answers answers;
    answers.invoke(app_->state(), label, name, payload);
    std::optional<tl::app::CommandResult> answer;
    ASSERT_TRUE(talvora_test::eventually([&] {
      const auto sent = call("cancel_llm_call", request({{"kind", kind}, {"id", id}}));
      EXPECT_TRUE(sent.has_value()) << talvora_test::answer_text(sent);
      answer = answers.wait(label, 50ms);
      return answer.has_value();
    }, kDeadlineCap + kUnwind))
        << label << " gave no answer";
    ASSERT_FALSE(answer->has_value()) << label << " answered although it was cancelled: "
                                      << talvora_test::answer_text(*answer);
    const std::string text = talvora_test::error_text(answer->error());
    EXPECT_FALSE(text.starts_with("command " + name))
        << label << ": the window's cancel did not reach the body, which the table answered for: " << text;
    EXPECT_NE(text.find("cancelled"), std::string::npos) << label << ": " << text;
    EXPECT_TRUE(talvora_test::eventually([&] { return app_->state().commands->in_flight() == 0; },
                                         kDeadlineCap + kUnwind))
        << label << ": the body did not end after its cancel";
  }

  // The calls not answered yet whose bodies run on a fixed pool (or on the caller's thread).
  std::string on_fixed_pools(Answers& answers) {
    std::string out;
    for (const auto& [label, name] : answers.unanswered()) {
      if (app_->state().commands->dispatch_of(name) != tl::app::Dispatch::own_task) out += " " + label;
    }
    return out;
  }

  talvora_test::EnvGuard env_;
  std::unique_ptr<talvora_test::Xvfb> xvfb_;
  std::unique_ptr<talvora_test::StoppedMount> mount_;
  talvora_test::SilentServer server_;
  World world_;
  std::int64_t segment_ = 0;
};

TEST_F(StalledWorld, NoCommandHoldsUpTheLibraryEachBodyEndsByItsOwnBoundAndShutdownIsBounded) {
  auto& table = *app_->state().commands;
  const auto made = makers();
  // Every command is classed, and once only.
  std::string unclassed;
  std::vector<std::pair<std::string, Json>> calls;
  for (const auto& [name, keys] : table.signatures()) {
    const bool has_maker = made.contains(name);
    EXPECT_FALSE(has_maker && kGeneric.contains(name)) << name << " has a maker and is in kGeneric";
    if (has_maker) {
      calls.emplace_back(name, made.at(name)(world_));
    } else if (kGeneric.contains(name)) {
      Json payload = Json::object();
      for (const auto& key : keys) payload[key] = generic_value(key, world_);
      calls.emplace_back(name, std::move(payload));
    } else {
      unclassed += "    \"" + name + "\",\n";
    }
  }
  EXPECT_TRUE(unclassed.empty()) << "commands neither with a maker of their arguments nor in kGeneric; give each "
                                    "a maker when it needs arguments that reach the stalled world:\n"
                                 << unclassed;
  for (const auto& [name, _] : made) EXPECT_TRUE(table.contains(name)) << name << " has a maker but is not registered";
  for (const auto& name : kGeneric) EXPECT_TRUE(table.contains(name)) << name << " is listed but not registered";

  mount_->stop();
  ::kill(xvfb_->pid(), SIGSTOP);  // the display hangs

  // The window's cancel of a call by its id ends that call's wait on the silent server.
  const std::string provider = talvora_test::answer_text(call("get_active_llm_provider_id"));
  expect_window_cancel_ends("cancelled test_llm_provider", "test_llm_provider", Json::object(), "provider_test",
                            Json::parse(provider).get<std::string>());
  expect_window_cancel_ends("cancelled summarize_job", "summarize_job", request({{"job_id", "fine"}}), "summary",
                            "fine");
  expect_window_cancel_ends("cancelled chat_with_transcript", "chat_with_transcript",
                            request({{"job_id", "fine"}, {"query", "what?"}, {"history", Json::array()}}), "chat",
                            "fine");

  Answers answers;
  // Each command once, the model listings twice and the export into the stalled folder as often as a
  // person may ask for it in a minute: more than the blocking pool has threads.
  for (const auto& [name, payload] : calls) {
    const int copies = name == "export_job" ? 70 : name == "get_speech_models" ? 2 : 1;
    for (int i = 0; i < copies; ++i) answers.invoke(app_->state(), name + " #" + std::to_string(i), name, payload);
  }
  const auto all_asked = std::chrono::steady_clock::now();
  // The stalled calls are under way: some of them look at the mount.
  ASSERT_TRUE(talvora_test::eventually([] { return talvora_test::StoppedMount::looks_waiting() >= 3; }));
  for (int round = 0; round < 3; ++round) expect_library_answers(answers, round);

  // Before any shutdown, every call has its answer and every body has returned: a waiting command's
  // by its deadline, whose token ends each of its waits, a fixed pool's by itself.
  const auto known_to_hang = [](const std::string& name) { return kKnownToHangMendedElsewhere.contains(name); };
  const auto settled = [&] {
    for (const auto& [label, name] : answers.unanswered())
      if (!known_to_hang(name)) return false;
    return std::ranges::all_of(table.in_flight_names(), known_to_hang);
  };
  const auto bound = kDeadlineCap + kUnwind;
  const bool settled_in_bound =
      talvora_test::eventually(settled, bound - (std::chrono::steady_clock::now() - all_asked));
  if (!settled_in_bound) {
    std::string bodies;
    for (const auto& name : table.in_flight_names()) {
      if (known_to_hang(name)) continue;
      const auto deadline = table.deadline_of(name);
      bodies += "    " + name +
                (deadline ? " (deadline " + std::to_string(deadline->count()) + " s)" : " (on a fixed pool)") + "\n";
    }
    std::string waiting;
    for (const auto& [label, name] : answers.unanswered())
      if (!known_to_hang(name)) waiting += " " + label;
    ADD_FAILURE() << "command bodies still in flight " << bound.count()
                  << " s after the calls were made, past their own bound:\n"
                  << bodies << "calls without an answer:" << waiting
                  << "\ncalls on the fixed pools without an answer:" << on_fixed_pools(answers);
  }
  const auto before_shutdown = answers.unanswered();
  auto ended = std::async(std::launch::async, [this] { app_->shutdown(); });
  EXPECT_EQ(ended.wait_for(10s), std::future_status::ready) << "shutdown took longer than 10 s";
  EXPECT_TRUE(answers.wait_all(5s));
  std::string hung;
  for (const auto& [label, name] : answers.unanswered()) {
    if (!kKnownToHangMendedElsewhere.contains(name)) hung += "    " + label + "\n";
  }
  EXPECT_TRUE(hung.empty()) << "calls with no answer after shutdown:\n" << hung;

  // The bodies themselves ended, not only their callers' waits: a body stuck in a call on the
  // mount or the display would stay in flight until they answer again.
  EXPECT_TRUE(talvora_test::eventually([&] { return table.in_flight() == 0; }, 20s))
      << table.in_flight() << " command bodies still run after shutdown; the calls answered only then:" << [&] {
           std::string out;
           for (const auto& [label, name] : before_shutdown) out += " " + label;
           return out;
         }();

  // A command that may wait was really run: its arguments were taken.
  std::string refused;
  for (const auto& [label, answer] : answers.answers()) {
    const auto name = label.substr(0, label.find(" #"));
    if (answer || table.dispatch_of(name) != tl::app::Dispatch::own_task) continue;
    const std::string text = talvora_test::error_text(answer.error());
    if (text.starts_with("invalid args")) refused += "    " + label + ": " + text + "\n";
  }
  EXPECT_TRUE(refused.empty()) << "waiting commands whose arguments were refused:\n" << refused;

  // What waited for the shutdown, for whoever reads a failure.
  std::string waited;
  for (const auto& [label, name] : before_shutdown) waited += " " + label;
  RecordProperty("answered_at_shutdown", waited);
  if (ended.valid()) ended.wait();
}

}  // namespace

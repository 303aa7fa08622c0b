// The models folder may be set on a mount that stopped answering: every load from it ends at its
// caller's token, and the loads run on threads of their own, never on a fixed pool.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "app/background_tasks.hpp"
#include "app/command_table.hpp"
#include "app/event_sink.hpp"
#include "capture/capture_state.hpp"
#include "dictation/manager.hpp"
#include "dictation/session.hpp"
#include "embeddings/model.hpp"
#include "llm/configure.hpp"
#include "llm/dispatch.hpp"
#include "models/download.hpp"
#include "llm/providers/factories.hpp"
#include "llm/session.hpp"
#include "models/commands.hpp"
#include "models/folder_load.hpp"
#include "models/https_server.hpp"
#include "models/models_folder.hpp"
#include "models/speech_models.hpp"
#include "pipeline/diarization/commands.hpp"
#include "pipeline/diarization/models.hpp"
#include "pipeline/diarization/select.hpp"
#include "pii_detect/driver.hpp"
#include "pipeline/vad.hpp"
#include "platform/fake/fake_system_probe.hpp"
#include "redact_export/local_model.hpp"
#include "search/app_docs.hpp"
#include "support/app_harness.hpp"
#include "support/env_guard.hpp"
#include "support/stopped_mount.hpp"
#include "support/test_support.hpp"
#include "util/runtime/thread_pool.hpp"

namespace {

namespace fs = std::filesystem;
namespace tl = talvora_offline_lib;
namespace dz = tl::pipeline::diarization;
using tl::util::runtime::CancellationToken;
using namespace std::chrono_literals;

// Compared as a whole string, so a path that wraps this error in words of its own must strip them
// in its `run` or state another `expected`.
constexpr std::string_view kStopped = "look at the models folder: stopped: Morvane is shutting down";

// Each way in from a job or a command, as its caller calls it with its token; the error it ends with.
// A path that needs no look at the folder answers without waiting on it, its token never cancelled.
struct LoadPath {
  const char* what;
  // Called on a second thread while the test holds the mount stopped. Successes come back in
  // parentheses, so a load that went through cannot be mistaken for an error text.
  std::function<std::string(const fs::path& data_dir, const CancellationToken& cancel)> run;
  std::string expected = std::string(kStopped);
  bool looks = true;
};

std::string error_of(const tl::Status& s) { return s ? std::string("(loaded)") : s.error(); }

// On the first progress report of a download, puts a link at `target` to `to` (on the stopped
// mount): a file someone placed at the name meanwhile, which the move into place then looks at.
class LinkOnProgress final : public tl::app::EventSink {
 public:
  LinkOnProgress(fs::path target, fs::path to) : target_(std::move(target)), to_(std::move(to)) {}
  // Acts once. The flag is set even when the link could not be made, and `ec` keeps that failure
  // from being thrown into the download that reports the progress.
  void emit(std::string_view, const nlohmann::ordered_json& payload) override {
    if (linked_ || payload.value("event", "") != "download_progress") return;
    std::error_code ec;
    fs::create_symlink(to_, target_, ec);
    linked_ = true;
  }

 private:
  fs::path target_;
  fs::path to_;
  std::atomic<bool> linked_ = false;
};

// A download of the voice detector's file into a models folder of the test's own (`local`), served
// from a loopback server; `link_first` puts the link to the stopped mount at the file's name before
// the download starts, else on its first progress report.
std::string download_beside_a_link(talvora_test::EnvGuard& env, const fs::path& local, bool link_first,
                                   const CancellationToken& cancel) {
  // Read before the variable is pointed at `local` below; afterwards the stopped mount's folder
  // could no longer be found from the environment.
  const fs::path stopped = fs::path(std::getenv("TALVORA_MODELS_DIR")) / "silero-vad-v5.onnx";
  const fs::path target = local / "silero-vad-v5.onnx";
  fs::create_directories(local);
  env.set("TALVORA_MODELS_DIR", local.string());
  // Making a symbolic link stores the path without looking at what it names, so this does not wait
  // on the stopped mount. Following the link later does.
  if (link_first) fs::create_symlink(stopped, target);
  const std::string body = talvora_test::read_file(talvora_test::deps_dir() / "models" / "silero_vad_v5.onnx");
  // The handler holds `body` by reference and runs on the server's threads. `body` is declared
  // first and so destroyed last, after the server's destructor has joined those threads.
  talvora_test::HttpsServer server([&body](const talvora_test::SeenRequest&) {
    return talvora_test::ScriptedResponse{.body = body};
  });
  env.set("TALVORA_MODEL_BASE_URL", server.base_url());
  LinkOnProgress linker(target, stopped);
  // The linker is passed only when the link is still to be made; with the link already in place no
  // event sink is needed. The server's own certificate is given as the CA file, since no system
  // store knows it.
  const tl::models::DownloadOptions options{.app_data_dir = local.parent_path(),
                                            .events = link_first ? nullptr : &linker,
                                            .probe = std::make_shared<tl::platform::FakeSystemProbe>(),
                                            .cancel = cancel,
                                            .ca_file = server.ca_file()};
  auto got = tl::models::download_model_file("silero-vad", std::nullopt, options);
  return got ? std::string("(downloaded)") : got.error();
}

// Every row runs on a second thread against a mount that has stopped answering. For rows that look
// at the folder, the test waits until a look hangs, cancels the token, and demands the answer
// while the mount is still stopped. Only then does the mount resume.
TEST(ModelsFolderLoads, EachLoadFromAStoppedMountEndsAtItsCallersToken) {
  talvora_test::TempDir dir;
  talvora_test::EnvGuard env;
  const fs::path data = dir.path() / "data";

  const LoadPath paths[] = {
      {"the voice detector",
       [](const fs::path& d, const CancellationToken& c) {
         tl::pipeline::VadSlot slot;
         return error_of(tl::pipeline::load_vad_session(d, slot, {.cancel = c}));
       }},
      {"the diarizer's windowed pair",
       [](const fs::path& d, const CancellationToken& c) {
         auto r = dz::ensure_diarizer_model(dz::kSegmentationModelId, {.app_data_dir = d, .cancel = c});
         return r ? std::string("(loaded)") : r.error();
       }},
      {"the diarizer chosen for a job",
       [](const fs::path& d, const CancellationToken& c) {
         auto events = std::make_shared<tl::app::RecordingEventSink>();
         dz::DiarizerSlot slot;
         const dz::SelectEnv env{.events = events, .download = {.app_data_dir = d, .cancel = c}};
         // A failure here carries no error text back to the caller; the reason goes out in a
         // notice event, so the recorded events are searched for it.
         if (dz::select_diarizer(env, slot, "j", 30.0, dz::DiarizeShare::Alone)) return std::string("(loaded)");
         for (const auto& e : events->take()) {
           constexpr std::string_view kNotice = "Transcribing without speaker labels: ";
           const auto at = e.payload_json.find(kNotice);
           if (at != std::string::npos) {
             const std::string rest = e.payload_json.substr(at + kNotice.size());
             // The payload is JSON text, so the notice ends at the next double quote. From
             // `labels: look at the models folder: stopped: ...down"` this leaves the bare error,
             // ready to compare with `kStopped`.
             return rest.substr(0, rest.find('"'));
           }
         }
         return std::string("(no notice)");
       }},
      {"the embedding model",
       [](const fs::path& d, const CancellationToken& c) {
         tl::embeddings::EmbedState embed;
         return error_of(tl::embeddings::ensure_embedding_session(embed, {.app_data_dir = d, .cancel = c}));
       }},
      {"a dictation start, with the application's shutdown token",
       [](const fs::path& d, const CancellationToken& c) {
         auto services = std::make_shared<tl::dictation::DictationServices>();
         services->data_dir = d;
         services->mic_owner = std::make_shared<tl::capture::MicOwner>();
         // The start call takes no token. The one under test reaches it through the background
         // tasks held by the services.
         services->tasks = std::make_shared<tl::app::BackgroundTasks>(c);
         auto manager = std::make_shared<tl::dictation::DictationManager>(services);
         auto started = tl::dictation::start_dictation_session(manager, std::nullopt);
         if (started) return std::string("(started)");
         constexpr std::string_view kRefusal = "internal dictation error: model_path: ";
         const std::string text = started.error().text();
         // The start puts its own prefix before the load's error. It is cut off for the
         // comparison; a refusal with another beginning is returned whole, so the failed check
         // shows it.
         return text.starts_with(kRefusal) ? text.substr(kRefusal.size()) : text;
       }},
      {"the redaction pass's local model, with the command's token",
       [](const fs::path& d, const CancellationToken& c) {
         tl::app::AppState state;
         state.data_dir = d;
         // This provider's file lies in the data folder, which is not on the mount. The look that
         // hangs therefore cannot be one at `other.gguf`.
         state.llm_dispatch = std::make_shared<tl::llm::LlmDispatch>(
             tl::llm::make_local_llama_provider(d / "other.gguf", tl::settings::ChatTemplate::qwen3));
         state.redaction_llm = std::make_shared<tl::llm::RedactionLlmState>();
         auto ready = tl::redact_export::ready_redaction_model(state, "j", c, tl::util::runtime::kNoDeadline);
         return ready ? std::string("(ready)") : ready.error();
       }},
      {"the personal-data pass's NER model, with the command's token",
       [](const fs::path& d, const CancellationToken& c) {
         tl::app::AppState state;
         state.data_dir = d;
         tl::pii_detect::NerStep ner;
         // A stub that finds nothing, so the step has a detector to call without a real model
         // behind it.
         ner.detect = [](const auto&, const auto&) -> tl::Result<std::vector<tl::pii_detect::PiiMention>> {
           return std::vector<tl::pii_detect::PiiMention>{};
         };
         auto ready = tl::pii_detect::ner_ready(state, ner, c, tl::util::runtime::kNoDeadline);
         return ready ? std::string("(ready)") : ready.error();
       }},
      {"the help pages' look for the embedding model, with the indexing's token",
       [](const fs::path& d, const CancellationToken& c) {
         tl::search::IndexContext ctx;
         ctx.load.app_data_dir = d;
         ctx.cancel = c;
         auto found = tl::search::look_for_embedding_model(ctx);
         // Three outcomes are kept apart: a look that was stopped must come back as an error, not
         // as "(not found)", which would claim knowledge of the folder.
         return found ? std::string(*found ? "(found)" : "(not found)") : found.error();
       }},
      {"a model's download, with the download's token",
       [](const fs::path& d, const CancellationToken& c) {
         auto got = tl::models::download_model_file("silero-vad", std::nullopt, {.app_data_dir = d, .cancel = c});
         return got ? std::string("(downloaded)") : got.error();
       }},
      {"a model's download, its look at the file in place, with the download's token",
       [&env](const fs::path& d, const CancellationToken& c) {
         // `env` is captured because the helper points the models folder at a local directory.
         // Only the file's name there leads to the mount, so the look that hangs is the one at the
         // file itself.
         return download_beside_a_link(env, d / "first-look-models", true, c);
       }},
      {"a model's download, its move into place, with the download's token",
       [&env](const fs::path& d, const CancellationToken& c) {
         // Without a link at the start, the first progress report has to arrive before anything
         // can hang. The expected error therefore names the move and not the look at the folder.
         return download_beside_a_link(env, d / "move-models", false, c);
       },
       "move silero-vad-v5.onnx into place: stopped: Morvane is shutting down"},
      // Where the local language model's file is (at start-up and for new settings): the folder's
      // path only, nothing looked at.
      {"the local language model's default file",
       [](const fs::path& d, const CancellationToken&) {
         const fs::path file = tl::llm::default_model_path(d);
         // Both sides are only compared as path text, which touches no file system. That is why
         // this row can expect an answer while the mount is stopped.
         const fs::path wanted = fs::path(std::getenv("TALVORA_MODELS_DIR")) / "Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf";
         return file == wanted ? std::string("(in the models folder)") : file.string();
       },
       "(in the models folder)", false},
      {"whether a model is installed, with the caller's token",
       [](const fs::path& d, const CancellationToken& c) {
         auto installed = tl::models::model_installed(d, "silero-vad", c);
         return installed ? std::string(*installed ? "(installed)" : "(not installed)") : installed.error();
       }},
      {"the models' list, with the command's token at shutdown",
       [](const fs::path& d, const CancellationToken& c) {
         tl::app::AppState state;
         state.data_dir = d;
         // `list_models` is called through the command table, which passes no token, so the
         // cancellation has to come from the state's shutdown token.
         state.shutdown = c;
         tl::app::CommandTable table;
         tl::models::register_commands(table);
         const auto listed = table.call(state, "list_models", "{}");
         return listed ? std::string("(listed)") : talvora_test::error_text(listed.error());
       }},
      // These two answer what they could learn: a folder that did not answer holds nothing.
      {"the speech models' list, with the command's token",
       [](const fs::path& d, const CancellationToken& c) {
         // The list has no place for an error, so the text alone cannot tell a stopped look from a
         // missing model. The loop's check that something waited on the folder makes that
         // difference.
         const auto list = tl::models::speech_model_list(d, "whisper", 0, c);
         return std::string(list.whisper.installed ? "(installed)" : "(not installed)");
       },
       "(not installed)"},
      {"the speaker model's status, with the command's token",
       [](const fs::path& d, const CancellationToken& c) {
         return dz::speaker_model_status(d, nullptr, c)["state"].get<std::string>();
       },
       "missing"},
      {"whether the local language model's file is there, with the pass's token",
       [](const fs::path&, const CancellationToken& c) {
         // The provider is given the full path of its file, so the data folder plays no part in
         // this row or in the one after it.
         const fs::path file = fs::path(std::getenv("TALVORA_MODELS_DIR")) / "model.gguf";
         const auto provider = tl::llm::make_local_llama_provider(file, tl::settings::ChatTemplate::qwen3);
         return std::string(provider->model_installed(c) ? "(installed)" : "(not installed)");
       },
       "(not installed)"},
      // Its first look is at its own file, and a stop ends it as cancelled.
      {"the local language model, with the call's token",
       [](const fs::path&, const CancellationToken& c) {
         const fs::path file = fs::path(std::getenv("TALVORA_MODELS_DIR")) / "model.gguf";
         auto tested = tl::llm::make_local_llama_provider(file, tl::settings::ChatTemplate::qwen3)->test_connection_until(c);
         return tested ? std::string("(loaded)") : tested.error().display();
       },
       tl::llm::LlmError::cancelled().display()},
  };
  // Numbers the mount directories, mount-1, mount-2 and so on, so that no two paths share one.
  int n = 0;
  for (const LoadPath& path : paths) {
    SCOPED_TRACE(path.what);
    // A mount of its own for each path: a look left behind by an earlier one holds nothing here.
    talvora_test::StoppedMount mount(dir.path() / ("mount-" + std::to_string(++n)));
    ASSERT_TRUE(mount.mounted());
    // Set again for every path, because the download rows with a link leave the variable pointing
    // at their local folder.
    env.set("TALVORA_MODELS_DIR", (mount.file().parent_path() / "models").string());
    mount.stop();
    // The count belongs to all mounts together, and a look left behind by an earlier path may
    // still be in it. Progress is therefore measured against this value and not against zero.
    const std::size_t before = talvora_test::StoppedMount::looks_waiting();
    const CancellationToken cancel;
    // The future's destructor waits for this thread. Each branch below must resume the mount
    // before its first ASSERT, since a failed one returns from the test and would otherwise wait
    // on a load that hangs. The references captured here stay valid for the same reason: `load` is
    // destroyed before them.
    auto load = std::async(std::launch::async, [&] { return path.run(data, cancel); });
    if (!path.looks) {
      const bool answered = load.wait_for(60s) == std::future_status::ready;
      // Counted before the resume, which would let a waiting look finish and hide it.
      const std::size_t waiting = talvora_test::StoppedMount::looks_waiting();
      mount.resume();
      ASSERT_TRUE(answered) << "it waits for the folder";
      EXPECT_EQ(load.get(), path.expected);
      // At most, not equal: a look left over from an earlier path may have ended in the meantime
      // and lowered the count.
      EXPECT_LE(waiting, before) << "it looked at the folder";
      continue;
    }
    // Cancelling waits for this, so that the token ends a look already under way. A token
    // cancelled too early could be noticed before the folder was touched, and the row would prove
    // nothing.
    const bool blocked =
        talvora_test::eventually([&] { return talvora_test::StoppedMount::looks_waiting() > before; });
    cancel.cancel();
    // Taken while the mount is still stopped: an end seen here is owed to the token and not to the
    // folder answering again.
    const bool ended = load.wait_for(60s) == std::future_status::ready;
    mount.resume();
    ASSERT_TRUE(blocked) << "nothing waited on the folder";
    ASSERT_TRUE(ended) << "the load still waits for the folder";
    EXPECT_EQ(load.get(), path.expected);
  }
}

// A load runs on a thread of its own, never on a fixed pool: one left behind at its caller's token
// finishes there and what it built is dropped; one that throws comes back as an error.
TEST(ModelsFolderLoads, ALoadRunsOnAThreadOfItsOwnAndOneLeftBehindIsDropped) {
  // Starts at -1, so that a load that never ran is told apart from one that ran off the pool (0)
  // or on it (1).
  std::atomic<int> on_pool{-1};
  // Shared, not a plain local, because the load left behind below keeps running after its call has
  // returned and must own what it touches. `on_pool` can be captured by reference, as that call
  // waits for its load.
  auto built = std::make_shared<std::atomic<int>>(0);
  auto loaded = tl::models::load_from_models_folder(
      "load the model",
      [&on_pool]() -> tl::Result<int> {
        on_pool = tl::util::runtime::on_fixed_pool_thread() ? 1 : 0;
        return 7;
      },
      CancellationToken::never(), tl::util::runtime::kNoDeadline);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, 7);
  EXPECT_EQ(on_pool.load(), 0);

  auto release = std::make_shared<std::promise<void>>();
  const CancellationToken cancel;
  // Cancelled before the call, so the caller gives up at once. The load is started all the same,
  // as the count reaching 1 further down shows.
  cancel.cancel();
  auto left = tl::models::load_from_models_folder(
      "load the model",
      [gate = release->get_future().share(), built]() -> tl::Result<std::shared_ptr<int>> {
        gate.wait();
        ++*built;
        return std::make_shared<int>(1);
      },
      cancel, tl::util::runtime::kNoDeadline);
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error(), "load the model: stopped: the wait for the model ended");
  // Opened only after the error was checked: the load could not have finished by then, so the
  // error came from the token. The counter then shows that the abandoned load still ran past the
  // gate.
  release->set_value();
  ASSERT_TRUE(talvora_test::eventually([&] { return built->load() == 1; }));

  // The exception is thrown on the load's thread, where leaving it uncaught would end the process.
  // It must arrive as the label, a colon and the exception's text.
  auto thrown = tl::models::load_from_models_folder(
      "load the model", []() -> tl::Status { throw std::runtime_error("bad header"); }, CancellationToken::never(),
      tl::util::runtime::kNoDeadline);
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "load the model: bad header");
}

}  // namespace

#pragma once
// The state objects the job operations work with. The command layer fills one from AppState;
// tests build their own.
#include <filesystem>
#include <functional>
#include <memory>

#include "app/transcription_events.hpp"
#include "models/engine_choice.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::db {
class DbState;
}
namespace talvora_offline_lib::settings {
class SettingsState;
}
namespace talvora_offline_lib::app {
class EventSink;
class MediaAccess;
}

namespace talvora_offline_lib::jobs {

class JobQueue;
class ResourceProbe;

struct JobContext {
  std::shared_ptr<db::DbState> db;
  std::shared_ptr<JobQueue> queue;
  std::shared_ptr<settings::SettingsState> settings;  // none: the defaults
  std::shared_ptr<app::EventSink> events;             // none: events are dropped
  // The application data folder: the recordings, imported and playback folders lie in it.
  std::filesystem::path data_dir;
  models::ModelInstalledFn model_installed;  // none: nothing counts as installed
  ResourceProbe* resources = nullptr;  // none: the probe of the running machine
  // What the page may play; a deleted job's grant goes with it. None: no desktop host.
  std::shared_ptr<app::MediaAccess> media;

  // The calling command's limits: every look at a file outside the data folder waits with them.
  util::runtime::CancellationToken cancel = util::runtime::CancellationToken::never();
  util::runtime::Deadline deadline = util::runtime::kNoDeadline;
  // The command's claim on its answer (CommandArgs::claim_answer); none: the token decides.
  std::function<bool()> claim_answer;

  ResourceProbe& resource_probe() const;
  // Asked under the lock just before a change becomes lasting: false when the caller was already
  // told the command stopped or timed out, and nothing may be written.
  bool claim() const { return claim_answer ? claim_answer() : !cancel.is_cancelled(); }
};

// The text a body answers when its claim was refused (its caller has had its answer already).
inline constexpr std::string_view kAnsweredAlreadyText = "the command stopped before it took effect";

// Sends a transcription event when the context has a sink.
void emit(const JobContext& ctx, app::TranscriptionEvent e);

}  // namespace talvora_offline_lib::jobs

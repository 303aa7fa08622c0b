#pragma once
// AppState: the process-wide state objects, one named member each, built in order by the setup
// step (setup.hpp). Commands receive it whole; background tasks get copies of the handles they need.
// Members are shared handles to types declared elsewhere, so including this header stays cheap;
// include the module's own header to use a member.
//
// Members are listed in the order setup builds them; later subsystems add theirs in their place.
#include <filesystem>
#include <functional>
#include <string_view>
#include <memory>
#include <optional>

#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib {
namespace db {
class DbState;
}
namespace settings {
class SettingsState;
}
namespace jobs {
class JobQueue;
}
namespace pipeline::stt {
class SttState;
}
namespace pipeline {
class SileroVad;
class PendingMeetingNotifications;
}  // namespace pipeline
namespace compute {
class ComputeGate;
}  // namespace compute
namespace pipeline::diarization {
struct DiarizationBackend;
}
namespace search {
class IndexQueue;
}  // namespace search
namespace embeddings {
class EmbedState;
}
namespace llm {
class LlmDispatch;
class LlmCalls;
class KeyStore;
struct RedactionLlmState;
}  // namespace llm
namespace startup {
class PrewarmSlot;
}  // namespace startup
namespace util::runtime {
template <typename T>
class RwLock;
}
namespace pii {
class PiiRuns;
}
namespace pii_detect {
struct NerSlot;
}
namespace analysis {
class AnalysisState;
}
namespace transfer {
class BundleTransferCancel;
}
namespace assistant {
class ActivityLog;
class JobTitleCache;
}  // namespace assistant
namespace bridge {
struct BridgeState;
}
namespace capture {
class CaptureState;
}
namespace meeting_ingest {
class CaptureSlot;
}
namespace meeting {
class MeetingDetection;
}
namespace dictation {
class DictationManager;
}
namespace platform {
class AudioSystem;
class SleepObserver;
class InstanceLock;
class MeetingProbe;
class KeepAwake;
class Notifier;
class SystemProbe;
}  // namespace platform

namespace app {

class BackgroundTasks;
class CommandTable;
class EventSink;
class FileOpener;
class IndexingHooks;
class MediaAccess;
class PendingJobLinks;
class PendingNotices;
class PendingOpenFiles;
class WindowRegistry;

struct AppState {
  // The application data folder (library.sqlite3, settings.json, models, recordings).
  std::filesystem::path data_dir;
  // Held from the start of setup to the end of shutdown: one process per data folder.
  std::shared_ptr<platform::InstanceLock> instance_lock;

  // Platform services (real ones in the application, fakes in tests).
  std::shared_ptr<platform::SystemProbe> system_probe;
  std::shared_ptr<platform::KeepAwake> keep_awake;
  // System notifications; absent: none are shown (the development server and tests).
  std::shared_ptr<platform::Notifier> notifier;
  // The windows of the desktop host; empty while the program runs without windows.
  std::shared_ptr<WindowRegistry> windows;

  // The one library connection.
  std::shared_ptr<db::DbState> db;

  // The one resident speech engine, shared by jobs, dictation, prewarming and the transcription test.
  std::shared_ptr<pipeline::stt::SttState> stt;

  // The pipeline's voice-activity model (pipeline::VadSlot), loaded by the first job that needs it.
  std::shared_ptr<util::runtime::RwLock<std::optional<pipeline::SileroVad>>> vad;
  // The speaker diarizer (pipeline::diarization::DiarizerSlot), loaded by the first job that diarizes
  // and kept for the life of the process.
  std::shared_ptr<util::runtime::RwLock<std::optional<pipeline::diarization::DiarizationBackend>>> diarizer;
  // The one permit of heavy model work; the queue worker holds it for each job.
  std::shared_ptr<compute::ComputeGate> compute_gate;
  // The API keys of the remote language-model providers (the Secret Service, or a fake in tests).
  std::shared_ptr<llm::KeyStore> key_store;
  // The current language-model provider; replaced by the settings command.
  std::shared_ptr<llm::LlmDispatch> llm_dispatch;
  // The redaction pass's own language-model slot; its idle watcher unloads it.
  std::shared_ptr<llm::RedactionLlmState> redaction_llm;
  // One prewarm run at a time (prewarm_models).
  std::shared_ptr<startup::PrewarmSlot> prewarm;
  // The transcript analysis runs in progress and their semaphore.
  std::shared_ptr<analysis::AnalysisState> analysis;
  // The long language-model calls the window can stop (cancel_llm_call).
  std::shared_ptr<llm::LlmCalls> llm_calls;

  // Jobs waiting for the transcription worker, and the one it runs.
  std::shared_ptr<jobs::JobQueue> queue;
  // Meeting jobs whose end shows the "transcript is ready" notification (filled by meeting ingest).
  std::shared_ptr<pipeline::PendingMeetingNotifications> meeting_notifications;
  // Which recording is in progress: recording capture connects its answer here; until then, none.
  std::shared_ptr<meeting_ingest::CaptureSlot> capture_slot;

  // The one recording slot (recording capture).
  std::shared_ptr<capture::CaptureState> capture;
  // Finalises a recording in progress into a queued job ("exit", "sleep"), its stop given up at `by`
  // (its files then stay for the next start's orphan sweep); returns at once when none runs. Empty
  // until capture is set up.
  std::function<void(std::string_view reason, util::runtime::Deadline by)> finalize_recording;
  // Sleep and wake notices (started with the background tasks); empty: not observed.
  std::shared_ptr<platform::SleepObserver> sleep_observer;

  std::shared_ptr<PendingOpenFiles> pending_open_files;
  std::shared_ptr<PendingJobLinks> pending_job_links;
  std::shared_ptr<PendingNotices> pending_notices;

  std::shared_ptr<settings::SettingsState> settings;
  // Progress of the personal-data task running per job (job id -> percent).
  std::shared_ptr<pii::PiiRuns> pii_runs;
  // The personal-data NER model: empty until a detection finds its files, then kept for good.
  std::shared_ptr<pii_detect::NerSlot> pii_ner;
  // Reaches every bundle export and import running, for cancel_bundle_transfer.
  std::shared_ptr<transfer::BundleTransferCancel> transfer_cancel;
  // The assistant activity log (assistant-activity.jsonl in the data folder); every tool call and
  // after-meeting command run appends to it.
  std::shared_ptr<assistant::ActivityLog> assistant_activity;
  // The library's job titles as the assistant's search reads them, read again whenever the library
  // changed; absent: every search reads them from the database.
  std::shared_ptr<assistant::JobTitleCache> job_titles;
  // The assistant bridge (its socket, the running listener); absent when this back end serves no
  // bridge (single-command tests).
  std::shared_ptr<bridge::BridgeState> bridge;

  // Which media files the page may play; filled by the desktop host, empty without one.
  std::shared_ptr<MediaAccess> media_access;
  // Opens linked files with the user's default application; filled by the desktop host, a
  // RecordingFileOpener in headless runs.
  std::shared_ptr<FileOpener> file_opener;
  // The search index's rebuild hook; empty until the search subsystem provides one.
  std::shared_ptr<IndexingHooks> indexing;
  // The indexing that waits for the compute permit, queued behind one thread of its own.
  std::shared_ptr<search::IndexQueue> index_queue;
  // The sentence-embedding model slot: empty until first use, then loaded for good.
  std::shared_ptr<embeddings::EmbedState> embed;

  // Meeting detection: its state, the decision and the watchers' worker (started with the background
  // tasks when the platform can be watched).
  std::shared_ptr<meeting::MeetingDetection> meeting_detection;
  // Dictation: its record, the shortcut's registration status and the desktop edge it works through.
  std::shared_ptr<dictation::DictationManager> dictation;

  // The way out to the front end, and the way in.
  std::shared_ptr<EventSink> events;
  std::shared_ptr<CommandTable> commands;

  // Cancelled when the process shuts down; every long-lived worker and wait watches it.
  util::runtime::CancellationToken shutdown;
  // The tasks and workers started at setup.
  std::shared_ptr<BackgroundTasks> tasks;
};

}  // namespace app
}  // namespace talvora_offline_lib

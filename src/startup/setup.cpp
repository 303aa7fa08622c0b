#include "startup/setup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "analysis/analysis_run.hpp"
#include "app/app_state.hpp"
#include "app/background_tasks.hpp"
#include "app/command_table.hpp"
#include "app/event_sink.hpp"
#include "app/keep_awake_activities.hpp"
#include "app/pending.hpp"
#include "app/run_events.hpp"
#include "app/transcription_events.hpp"
#include "app/windows.hpp"
#include "assistant/activity_log.hpp"
#include "assistant/job_title_cache.hpp"
#include "bridge/server.hpp"
#include "capture/capture_state.hpp"
#include "capture/orphans.hpp"
#include "db/db_state.hpp"
#include "db/migrations.hpp"
#include "dictation/fn_key.hpp"
#include "dictation/hotkey.hpp"
#include "dictation/manager.hpp"
#include "embeddings/model.hpp"
#include "jobs/commands.hpp"
#include "jobs/media_use.hpp"
#include "jobs/queue.hpp"
#include "jobs/recovery.hpp"
#include "jobs/resources.hpp"
#include "llm/calls.hpp"
#include "llm/configure.hpp"
#include "llm/dispatch.hpp"
#include "llm/key_store.hpp"
#include "llm/session.hpp"
#include "meeting/after_meeting.hpp"
#include "meeting/detection.hpp"
#include "meeting_ingest/capture_slot.hpp"
#include "meeting_ingest/ingest.hpp"
#include "models/download.hpp"
#include "pii/state.hpp"
#include "pii_detect/driver.hpp"
#include "pii_detect/ner_onnx.hpp"
#include "pipeline/after_job.hpp"
#include "pipeline/diarization/backend.hpp"
#include "pipeline/job_run.hpp"
#include "pipeline/pipeline_start.hpp"
#include "pipeline/queue_worker.hpp"
#include "pipeline/stt/idle_watchdog.hpp"
#include "pipeline/stt/stt_state.hpp"
#include "pipeline/vad.hpp"
#include "platform/audio_capture.hpp"
#include "platform/dictation_io.hpp"
#include "platform/instance_lock.hpp"
#include "platform/notifier.hpp"
#include "platform/secret_store.hpp"
#include "platform/sleep_observer.hpp"
#include "platform/system_probe.hpp"
#include "search/app_docs.hpp"
#include "search/commands.hpp"
#include "search/index_queue.hpp"
#include "settings/settings_state.hpp"
#include "startup/power.hpp"
#include "startup/prewarm.hpp"
#include "startup/register_commands.hpp"
#include "startup/stale_drafts.hpp"
#include "transfer/files.hpp"
#include "transfer/progress.hpp"
#include "util/log.hpp"
#include "util/outside_path.hpp"
#include "util/paths.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace talvora_offline_lib::startup {

using app::AppState;
using app::BackgroundTasks;
using app::CommandTable;
using app::FanOutEventSink;
using app::handle_exit;
using app::kMainWindowLabel;
using app::PendingJobLinks;
using app::PendingOpenFiles;
using app::WindowRegistry;

namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::app";

// A start in the background (how the MCP mode launches the application) keeps the main window
// hidden until the user opens it from the tray. Nothing else depends on the flag.
void apply_background_flag(const std::vector<std::string>& args, WindowRegistry* windows) {
  if (std::ranges::find(args, "--background") == args.end() || !windows) return;
  if (auto main = windows->window(kMainWindowLabel)) (void)main->hide();
}

// Settings that were there but could not be read leave the defaults in use: the user is told at
// start (a desktop notification and a notice that waits for the window), and again with the file's
// new name once the first save has moved it aside.
void announce_unread_settings(AppState& state) {
  if (!state.settings->load_problem()) return;
  const std::string body =
      "Talvora Morvane could not read its settings file and is using the default settings. The file is left as it "
      "is; when a setting is changed, it is kept beside the new one under a name of its own.";
  // The notification service may take its time: not on the start-up path.
  if (state.notifier) {
    util::runtime::long_task_pool().spawn_detached([notifier = state.notifier, body] {
      if (auto shown = notifier->show("Settings not read", body); !shown)
        TLOG_WARN(kLogTarget, "settings notice not shown", {"error", shown.error()});
    });
  }
  // Said as the application starts, before any window listens: the window takes it when it can.
  app::post_pending_notice(state.pending_notices.get(), state.events.get(), body);
  state.settings->on_kept_aside([events = std::weak_ptr<app::EventSink>(state.events)](const std::filesystem::path& aside) {
    auto sink = events.lock();
    if (!sink) return;
    app::emit_transcription_event(
        *sink, app::event::Log{.level = "notice",
                               .message = fmt::format("The settings file that could not be read is kept as {}.", aside.string()),
                               .job_id = std::nullopt});
  });
}

Status prepare_data_dir(const std::filesystem::path& data_dir) {
  if (data_dir.empty()) return err("app_data_dir: no application data folder");
  std::error_code ec;
  if (!util::create_private_dir(data_dir, ec)) {
    return err(fmt::format("create app data dir {}: {}", data_dir.string(), ec ? ec.message() : "not a folder"));
  }
  // Status files and the bridge's socket live here: a folder another user made is never used.
  if (auto owned = util::ensure_owned_private_dir(data_dir); !owned) return err("app data dir: " + owned.error());
  return {};
}

// The after-meeting command's outcome as a line of the assistant activity log (client "morvane",
// tool "after_meeting_command"), beside the assistant's own tool calls.
class AssistantActivity final : public meeting::ActivityLog {
 public:
  explicit AssistantActivity(std::shared_ptr<assistant::ActivityLog> log) : log_(std::move(log)) {}
  Status append(const meeting::ActivityEntry& entry) override {
    auto line = assistant::after_meeting_activity_entry(entry.status == "ok", entry.note);
    line.job_ids = entry.job_ids;
    return assistant::append_activity_log(*log_, line);
  }

 private:
  std::shared_ptr<assistant::ActivityLog> log_;
};

// What the queue worker runs every job with: the state's handles and the real pipeline steps.
pipeline::RunContext queue_worker_context(const AppState& state) {
  pipeline::RunContext ctx;
  ctx.events = state.events;
  ctx.stt = state.stt;
  ctx.vad = state.vad;
  ctx.diarizer = state.diarizer;
  ctx.db = state.db;
  ctx.settings = state.settings;
  ctx.data_dir = state.data_dir;
  ctx.queue = state.queue;
  ctx.gate = state.compute_gate;
  ctx.meeting_notifications = state.meeting_notifications;
  ctx.notifier = state.notifier;
  ctx.after_job = pipeline::make_after_job_hooks(
      state.data_dir, state.shutdown,
      [index = search::index_context(state)](const std::string& job_id) {
        search::spawn_post_transcription_embedding(index, job_id);
      },
      [after = after_meeting_context(state)](const std::string& job_id) {
        meeting::spawn_follow_up_hook(after, job_id);
      });
  ctx.paths = pipeline::real_pipeline_paths();
  return ctx;
}

// The dictation manager with its services, the dictation shortcut registered once whatever trigger
// the front end chooses later, and the Fn-key event task.
void setup_dictation(AppState& state, std::shared_ptr<platform::DictationIo> io, dictation::MicOpener open_mic) {
  auto services = std::make_shared<dictation::DictationServices>();
  services->events = state.events;
  services->windows = state.windows;
  services->stt = state.stt;
  services->settings = state.settings;
  services->data_dir = state.data_dir;
  services->llm = state.llm_dispatch;
  services->io = io ? std::move(io) : std::make_shared<platform::DictationIo>();
  // Dictation always records from the default input device, through capture's microphone thread.
  if (!open_mic && state.capture) {
    open_mic = [audio = state.capture->deps().audio,
                shutdown = state.shutdown](std::size_t capacity) -> Result<dictation::OpenedMic> {
      capture::AudioChannel channel = capture::new_audio_channel(capacity);
      auto mic = capture::spawn_mic_thread(audio, std::nullopt, std::move(channel.sender), std::chrono::seconds(5),
                                           {.cancel = shutdown});
      if (!mic) return err(mic.error().display());
      return dictation::OpenedMic{
          mic->stop,
          [rx = channel.receiver](const util::runtime::CancellationToken& cancel,
                                  util::runtime::Deadline deadline) -> util::runtime::WaitResult<std::vector<float>> {
            auto chunk = rx->recv(cancel, deadline);
            if (!chunk) return std::unexpected(chunk.error());
            return std::move(chunk->samples);
          }};
    };
  }
  services->open_mic = std::move(open_mic);
  services->mic_owner = state.capture ? state.capture->deps().mic_owner : std::make_shared<capture::MicOwner>();
  services->hotkeys = std::make_shared<dictation::HotkeyState>();
  services->fn_key = std::make_shared<dictation::FnKeyListener>(services->io->raw_keys);
  services->tasks = state.tasks;
  auto manager = std::make_shared<dictation::DictationManager>(services);
  state.dictation = manager;
  // A recording refuses to start while dictation is busy.
  if (state.capture) {
    state.capture->deps().dictation_phase = [weak = std::weak_ptr<dictation::DictationManager>(manager)] {
      auto m = weak.lock();
      return std::string(m ? dictation::phase_name(dictation::dictation_manager_snapshot(*m).phase) : "idle");
    };
  }

  if (services->io->shortcuts) {
    services->io->shortcuts->set_handler(
        [weak = std::weak_ptr<dictation::DictationManager>(manager)](const platform::Shortcut& s, bool pressed) {
          if (auto m = weak.lock()) dictation::on_dictation_shortcut(m, s, pressed);
        });
  }
  dictation::register_dictation_shortcut(*services);

  auto fn_events = std::make_shared<dictation::FnEventChannel>(1 << 16);
  services->fn_key->offer_sender(fn_events);
  state.tasks->start_worker("dictation-fn-key", [weak = std::weak_ptr<dictation::DictationManager>(manager),
                                                 fn_events](const util::runtime::CancellationToken& stop) {
    if (auto m = weak.lock()) dictation::handle_fn_key_trigger(m, *fn_events, stop);
  });
}

}  // namespace

meeting::AfterMeetingContext after_meeting_context(const AppState& state) {
  std::shared_ptr<meeting::ActivityLog> activity = meeting::application_log_activity();
  if (state.assistant_activity) activity = std::make_shared<AssistantActivity>(state.assistant_activity);
  return {.db = state.db, .settings = state.settings, .activity = std::move(activity)};
}

app::StartupResult<std::shared_ptr<AppState>> setup(SetupOptions options) {
  if (!options.system_probe) return err("setup: no system probe");
  // Rows this run has not touched yet are older than this: start-up recovery leaves the others to
  // the run that wrote them.
  const std::int64_t started_ms = util::now_ms();
  auto state = std::make_shared<AppState>();

  apply_background_flag(options.args, options.windows.get());

  // The data folder, then the lock on it before anything in it is touched: a second instance must
  // not open the library while the first one's queue worker uses it.
  TRY(prepare_data_dir(options.data_dir));
  state->data_dir = options.data_dir;
  auto lock = platform::InstanceLock::acquire(state->data_dir / kInstanceLockFileName);
  if (!lock) {
    const bool held = lock.error().kind == platform::InstanceLockError::Kind::held_elsewhere;
    return std::unexpected(app::StartupError(held ? app::StartupError::Kind::instance_running
                                                  : app::StartupError::Kind::other,
                                             std::move(lock.error().text)));
  }
  state->instance_lock = std::move(*lock);

  state->system_probe = std::move(options.system_probe);
  state->keep_awake = std::move(options.keep_awake);
  state->notifier = std::move(options.notifier);
  state->windows = std::move(options.windows);

  state->db = std::make_shared<db::DbState>(TRY(db::open_library(state->data_dir)));

  // The one resident speech engine; its idle watchdog starts with the background tasks below.
  state->stt = std::make_shared<pipeline::stt::SttState>();

  // The model slots with the local-session watcher, the hotkey slot and the embedding lock come with
  // their subsystems, in this place.
  state->vad = std::make_shared<pipeline::VadSlot>();
  state->diarizer = std::make_shared<pipeline::diarization::DiarizerSlot>();
  state->compute_gate = std::make_shared<compute::ComputeGate>();
  state->embed = std::make_shared<embeddings::EmbedState>();
  state->redaction_llm = std::make_shared<llm::RedactionLlmState>();
  state->prewarm = std::make_shared<startup::PrewarmSlot>();
  state->analysis = std::make_shared<analysis::AnalysisState>();
  state->llm_calls = std::make_shared<llm::LlmCalls>();
  // No analysis survives the previous process: a row it left running goes back to idle.
  if (auto reset = state->db->with([](db::Conn& c) { return analysis::reset_stale_running(c); }); !reset)
    TLOG_WARN(kLogTarget, "stale analysis states not reset", {"error", reset.error()});
  state->queue = std::make_shared<jobs::JobQueue>();
  state->meeting_notifications = std::make_shared<pipeline::PendingMeetingNotifications>();
  state->capture_slot = std::make_shared<meeting_ingest::CaptureSlot>();

  // Registered in the order the commands and tasks expect; the analysis, personal-data, capture,
  // dictation and prewarm states join here with their subsystems.
  state->pending_open_files = std::make_shared<PendingOpenFiles>();
  state->pending_job_links = std::make_shared<PendingJobLinks>();
  state->pending_notices = std::make_shared<app::PendingNotices>();
  state->pii_runs = std::make_shared<pii::PiiRuns>();
  state->pii_ner = std::make_shared<pii_detect::NerSlot>();
  state->transfer_cancel = std::make_shared<transfer::BundleTransferCancel>();
  // The application's data folder is the support folder the --mcp process computes too
  // (util::app_support_dir()), so both write the one activity log.
  state->assistant_activity =
      std::make_shared<assistant::ActivityLog>(state->data_dir / assistant::kActivityFileName);
  state->job_titles = std::make_shared<assistant::JobTitleCache>();

  // The screen-video check started with the probe: a first start's choice of format, and the first
  // format answers, are the display's own unless it does not answer within a few seconds.
  state->system_probe->await_video_check(std::chrono::seconds(3));
  state->settings = settings::SettingsState::boot(state->data_dir, *state->system_probe);

  // The key store, then the first language-model provider from the loaded settings (the no-op
  // provider when that build fails, with a warning); nothing is loaded here.
  state->key_store = std::make_shared<llm::KeychainStore>(
      options.secrets ? std::move(options.secrets) : platform::make_secret_service_store());
  state->llm_dispatch = std::make_shared<llm::LlmDispatch>(llm::build_startup_provider(
      state->settings->read().llm, *state->key_store, llm::default_model_path(state->data_dir)));

  state->events = options.events ? std::move(options.events) : std::make_shared<FanOutEventSink>();
  announce_unread_settings(*state);
  state->index_queue = std::make_shared<search::IndexQueue>();
  state->indexing = search::make_indexing_hooks(search::index_context(*state));
  {
    capture::CaptureDeps deps;
    deps.audio = options.audio ? std::move(options.audio) : platform::make_audio_system();
    deps.events = state->events;
    deps.keep_awake = std::make_shared<app::RecordingKeepAwake>(state->keep_awake);
    deps.data_dir = state->data_dir;
    deps.shutdown = state->shutdown;
    deps.free_bytes = [](const std::filesystem::path& p) { return models::free_disk_bytes_at(p); };
    deps.dictation_phase = [] { return std::string("idle"); };
    deps.screen_area = [probe = state->system_probe] { return probe->primary_screen_area(); };  // dictation answers here once it exists
    std::weak_ptr<AppState> weak_app = state;
    deps.ingest = [weak_app](const capture::MeetingIngestRequest& r) -> Result<std::string> {
      auto app = weak_app.lock();
      if (!app) return err("the application is shutting down");
      return meeting_ingest::ingest_meeting_recording(util::text::utf8_lossy(r.media_path.string()), r.recording_id, r.apps,
                                                      std::nullopt, *app, meeting_ingest::to_local(r.started_at));
    };
    state->capture = std::make_shared<capture::CaptureState>(std::move(deps));
    // Meeting ingest, the orphan sweep and meeting detection ask the slot which recording runs.
    const std::weak_ptr<capture::CaptureState> weak_capture = state->capture;
    state->capture_slot->connect(
        [weak_capture]() -> std::optional<std::string> {
          auto c = weak_capture.lock();
          return c ? capture::live_recording_id(*c) : std::nullopt;
        },
        [weak_capture]() -> std::optional<std::string> {
          auto c = weak_capture.lock();
          if (!c) return std::nullopt;
          auto info = capture::active_recording_info(*c);
          return info ? std::optional<std::string>(info->recording_id) : std::nullopt;
        });
    state->finalize_recording = [capture = state->capture](std::string_view reason, util::runtime::Deadline by) {
      if (reason == "exit") return finalize_recording_on_exit(*capture, by);
      if (capture::recording_active()) (void)capture::finalize_recording(*capture, reason, {.deadline = by});
    };
  }
  state->commands = std::make_shared<CommandTable>();
  register_all_commands(*state->commands);
  // The detection commands reach the NER model and the local language model through these.
  pii_detect::install_driver_passes(pii_detect::real_driver_passes(state->pii_ner, state->shutdown));

  // Background tasks: the queue worker, the idle watchers, the indexer's catch-up, start-up job
  // recovery and then the orphan recording sweep.
  state->tasks = std::make_shared<BackgroundTasks>(state->shutdown);
  if (options.start_background_tasks) {
    state->tasks->start_worker("queue-worker", pipeline::queue_worker_task(queue_worker_context(*state),
                                                                           state->keep_awake));
    state->tasks->start_worker("stt-idle", [stt = state->stt](const util::runtime::CancellationToken& stop) {
      pipeline::stt::run_stt_idle_watchdog(stt, pipeline::stt::kSttIdleTtl, stop);
    });
    state->tasks->start_worker("llm-idle", [dispatch = state->llm_dispatch](const util::runtime::CancellationToken& stop) {
      llm::run_llm_idle_watcher(dispatch, llm::kLlmIdleLimit, stop);
    });
    state->tasks->start_worker("redaction-llm-idle",
                               [slot = state->redaction_llm->slot, last_use = state->redaction_llm->last_use](
                                   const util::runtime::CancellationToken& stop) {
                                 llm::run_session_idle_watcher(slot, last_use, llm::kSessionIdleTtl,
                                                                         stop);
                               });
    // The catch-up waits for the compute permit: it queues as the indexing of a job does.
    state->index_queue->push_pass(search::index_context(*state), "search index catch-up",
                                  [](const search::IndexContext& index) {
                                    search::run_startup_indexing(index, search::app_docs(), std::chrono::seconds(5));
                                  });
    state->tasks->spawn("startup job recovery",
                        [db = state->db, queue = state->queue,
                         started_ms](const util::runtime::CancellationToken&) -> Status {
                          jobs::recover_startup_jobs(*db, *queue, jobs::default_resource_probe(), started_ms);
                          return {};
                        });
    state->tasks->spawn("orphan recording sweep",
                        [weak = std::weak_ptr<AppState>(state)](const util::runtime::CancellationToken&) -> Status {
                          if (auto app = weak.lock()) capture::sweep_orphan_recordings(*app);
                          return {};
                        });
    // An import or a relink cut off before its row was written left a copy no job names.
    state->tasks->spawn("imported media sweep",
                        [weak = std::weak_ptr<AppState>(state)](const util::runtime::CancellationToken& token) -> Status {
                          auto app = weak.lock();
                          if (!app) return {};
                          jobs::JobContext ctx = jobs::job_context(*app);
                          ctx.cancel = token;
                          ctx.deadline = util::runtime::deadline_in(std::chrono::seconds(30));
                          jobs::remove_unnamed_imported_media(ctx);
                          return {};
                        });
  }

  setup_dictation(*state, std::move(options.dictation_io), std::move(options.open_mic));

  gc_stale_meeting_note_drafts(*state->db, state->data_dir, util::to_unix_ms(util::now(options.clock)));
  // A bundle import or a relink killed mid-copy left its partial file in the job's folder.
  transfer::remove_imported_partial_leftovers(state->data_dir);

  // Files named on the command line wait for the front end like files opened from the system.
  accept_command_line_files(run_event_context(*state), options.args);

  // Before sleep a recording becomes a queued job; after the wake, what the sleep left is picked up.
  if (options.start_background_tasks) state->sleep_observer = install_power_observers(state);

  // The assistant bridge serves while the saved assistant access says so.
  if (options.start_background_tasks) {
    bridge::init_bridge(state, options.bridge_socket.value_or(util::app_support_dir() / bridge::kSocketFileName));
  }

  // Windows, tray and dictation shortcut and the Fn-key trigger loop come with the desktop host and
  // their subsystems. Meeting detection follows its settings from here on (a
  // switched-off setting withdraws once) and watches when it can.
  state->meeting_detection = meeting::make_meeting_detection(*state, options.meeting_probe);
  if (options.start_background_tasks && options.meeting_probe) meeting::start_meeting_detection(*state);

  TLOG_INFO(kLogTarget, "setup complete", {"data_dir", state->data_dir});
  return state;
}

bool shutdown(AppState& state) {
  // The lock is the last thing released: once it is gone, everything before it has run.
  if (!state.instance_lock) return true;
  state.sleep_observer.reset();
  // A recording still running (SIGTERM at logout, a headless stop) becomes a queued job first; the
  // worker takes no new job from here on, so that job waits for the next start instead of being
  // started and interrupted on the way out.
  if (state.queue) state.queue->stop_taking();
  // The grace begins here: the recording's stop takes part in it, up to kRecordingStopShare of it,
  // and a recorder or an ffmpeg that does not finish by then leaves its files to the next start's
  // orphan sweep. Every wait that watches the token ends next; what does not end by the grace's end
  // is left behind.
  const auto grace = util::runtime::deadline_in(kQuitGrace);
  if (state.finalize_recording)
    state.finalize_recording("exit", std::min(grace, util::runtime::deadline_in(kRecordingStopShare)));
  state.shutdown.cancel();
  if (state.dictation && state.dictation->services()->io) state.dictation->services()->io->shutdown.cancel();
  // No assistant reaches the library from here on; calls still in progress are abandoned.
  if (state.bridge) bridge::stop_bridge(*state.bridge);
  // The abandoned calls' waits were cancelled: they end in a moment, or are left behind.
  if (!bridge::wait_for_abandoned_calls(std::min(grace, util::runtime::deadline_in(std::chrono::seconds(3)))))
    TLOG_WARN(kLogTarget, "assistant calls still running at exit were left behind");
  const bool commands_ended = !state.commands || state.commands->wait_idle(grace);
  const bool tasks_ended = !state.tasks || state.tasks->shutdown(grace);
  const bool indexing_ended = !state.index_queue || state.index_queue->stop(grace);
  // A look outside the data folder left behind at its limit (a mount that stopped answering) still
  // runs on its own thread after its caller was answered; one that has not returned by the grace's
  // end may be stuck in the kernel for good, where no destructor at exit (nor a leak check that
  // stops every thread) may wait for it.
  const bool outside_ended = util::outside::wait_for_work_left(grace);
  const bool complete = commands_ended && tasks_ended && indexing_ended && outside_ended;
  if (!complete) {
    TLOG_WARN(kLogTarget, "work still running at exit is left behind",
              {"commands", state.commands ? state.commands->in_flight() : 0},
              {"background", !tasks_ended || !indexing_ended}, {"outside", util::outside::work_left()});
    // What ran to its commit stays; a job still running is interrupted, as the next start would
    // find it, and nothing left behind writes to the library after this.
    if (state.db) {
      const bool marked = state.db->seal(
          [](db::Conn& conn) {
            auto marked = jobs::mark_interrupted_running_jobs(conn, std::numeric_limits<std::int64_t>::max());
            if (!marked)
              TLOG_WARN(kLogTarget, "jobs still running at exit not marked", {"error", marked.error()});
            else if (*marked > 0)
              TLOG_INFO(kLogTarget, "jobs still running at exit marked interrupted", {"count", *marked});
          },
          util::runtime::deadline_in(std::chrono::seconds(2)));
      if (!marked) TLOG_WARN(kLogTarget, "the library stayed busy at exit; the next start marks its running jobs");
    }
    if (state.commands) state.commands->abandon_in_flight();
  }

  handle_exit();
  state.instance_lock.reset();
  return complete;
}

void exit_leaving_work(int code) {
  TLOG_INFO(kLogTarget, "exiting with work left behind", {"code", code});
  log::flush_for(std::chrono::seconds(2));
  std::_Exit(code);
}

}  // namespace talvora_offline_lib::startup

#pragma once
// AppToolHost: the application's tool host. Every operation first checks that the states it needs
// are registered ("Morvane is still starting; try again in a moment." until they are), then runs
// its database work as one task on the blocking pool under the connection's lock; writes run in
// one transaction that a refusal or stale version rolls back. Meeting writes announce themselves
// with `assistant-meeting-changed`, transcript marks with `assistant-edits-changed`.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "assistant/call_guard.hpp"
#include "assistant/tool_host.hpp"
#include "db/conn.hpp"

namespace talvora_offline_lib::app {
struct AppState;
}

namespace talvora_offline_lib::assistant {

// The model that hears the spans of the assistant's edits again.
inline constexpr std::string_view kRecheckModel = "parakeet-ultra";
// The span's terms weigh twice what they do in a transcription: the check asks whether the recording
// could say them at all.
inline constexpr float kRecheckRootBonus = 6.0f;
inline constexpr float kRecheckContinuationBonus = 16.0f;
// How long the audio re-check waits for the compute permit that a running job holds; the relay gives
// up on the whole call after 120 s.
inline constexpr std::chrono::seconds kRecheckPermitWait{90};

class AppToolHost : public ToolHost {
 public:
  // `guard`: the bridge run the calls belong to; with one, every write is refused once it abandons
  // its calls, and the waits take its token as well as the shutdown token.
  // `caller_gone`: fires when the caller hung up; every wait of the host's calls ends with it.
  explicit AppToolHost(const app::AppState& state, const CallGuard* guard = nullptr,
                       util::runtime::CancellationToken caller_gone = util::runtime::CancellationToken::never())
      : state_(state), guard_(guard), caller_gone_(std::move(caller_gone)) {}

  Result<std::vector<library::Folder>> list_folders() override;
  Result<std::vector<jobs::JobListItem>> list_jobs() override;
  // The library's titles from the job-title cache (read again after any change), cut to the scope.
  Result<JobTitleList> list_job_titles(const std::vector<std::string>& folder_ids, UnfiledJobs unfiled) override;
  Result<std::map<std::string, std::int64_t>> segment_counts(const std::vector<std::string>& job_ids) override;
  Result<std::optional<jobs::Job>> find_job(const std::string& job_id) override;
  Result<std::optional<jobs::JobDetail>> get_job(const std::string& job_id) override;
  Result<SegmentWindow> read_segments(const std::string& job_id, std::optional<std::int64_t> from_segment,
                                      const std::function<bool(const jobs::SegmentRow&)>& take) override;
  Result<std::vector<search::SearchHit>> library_search(const search::LibrarySearchRequest& request) override;
  Result<std::string> enqueue_job(const jobs::EnqueueJobRequest& request) override;
  Result<std::vector<std::string>> job_vocabulary(const jobs::Job& job) override;

  Status mark_made_by_assistant(const std::string& job_id, const std::string& client) override;
  Result<HighlightOutcome> add_highlights(const std::string& job_id, const std::string& base_version,
                                          const std::string& color, const std::optional<std::string>& note,
                                          const std::vector<HighlightSpan>& spans) override;
  Result<bool> rename_speakers(const std::string& job_id, const std::vector<SpeakerRename>& renames,
                               const std::string& new_name) override;

  Result<CommitOutcome> commit_edits(const CommitRequest& request) override;
  // Hears each span again with the speech model named by kRecheckModel, through the shared engine
  // and under the compute gate, so it never runs beside a job's transcription. The wait for the
  // permit ends at shutdown, when the bridge abandons the call, or after kRecheckPermitWait.
  Result<std::vector<std::string>> recheck_edits_audio(const jobs::Job& job,
                                                       const std::vector<AudioCheckItem>& items) override;
  // With the call's token: abandoning the call never waits for a file that does not answer.
  Result<bool> is_regular_file(const std::string& path) override;

  Result<MeetingLists> list_meeting_jobs(bool waiting_only, std::uint64_t limit) override;
  Result<MeetingLookup> lookup_meeting(const std::string& id) override;
  Result<PrepSaveOutcome> save_assistant_prep(const preps::SavePrep& prep, const std::optional<std::string>& base_version,
                                              const std::string& made_by) override;
  Result<std::uint64_t> attach_prep_file(const std::string& prep_id, const std::string& path) override;
  Result<NotesSaveOutcome> save_enhanced_notes(const std::string& job_id, const std::string& markdown,
                                               const std::string& base_version, const std::string& author) override;
  Result<NotesSaveOutcome> write_user_notes(const std::string& job_id, const std::string& markdown,
                                            const std::string& base_version, bool append) override;
  Result<NotesSaveOutcome> save_context_note(const std::string& id, const std::string& markdown,
                                             const std::string& base_version, const std::string& author) override;

 protected:
  void emit_meeting_changed(const std::optional<std::string>& job_id, const std::optional<std::string>& prep_id) const;
  void emit_edits_changed(const std::string& job_id) const;

  // A hold for one write: none without a guard; refused once the guard abandoned its calls.
  Result<std::optional<CallGuard::WriteHold>> write_hold() const;
  // A token that ends at shutdown and when the guard abandons the calls; waits of a call take it.
  struct CallToken {
    util::runtime::CancellationToken token;
    util::runtime::CancelCallback on_shutdown;
    std::optional<util::runtime::CancelCallback> on_abandon;
    util::runtime::CancelCallback on_hang_up;
  };
  CallToken call_token() const;
  std::optional<std::string> stopped() const override;

  const app::AppState& state_;
  const CallGuard* guard_;
  util::runtime::CancellationToken caller_gone_;
};

// ---- row steps shared with the tool host's callers (the caller holds the connection)

// The pieces of the hot-words text (split at "," ";" and line feeds), then the vocabulary terms;
// trimmed, empty and repeated texts left out.
std::vector<std::string> merge_job_vocabulary(const std::optional<std::string>& hotwords_json,
                                              const std::vector<std::string>& terms);

// Sets `made_by_assistant` in the job's metadata object (a value that is not an object is replaced).
// Errors: "read metadata of {id}: {}", "mark {id}: {}".
Status mark_job_made_by_assistant(db::Conn& conn, const std::string& job_id, const std::string& client);

// A new prep made for the recorded job and linked to it; gives its id. Errors:
// "create prep for job {id}: {}", "set prep of job {id}: {}".
Result<std::string> create_prep_for_job(db::Conn& conn, const jobs::Job& job);

}  // namespace talvora_offline_lib::assistant

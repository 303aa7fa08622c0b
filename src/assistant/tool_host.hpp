#pragma once
// ToolHost: the one way the assistant tools reach the application. The tools never touch the
// database, the state or the events themselves; AppToolHost (app_tool_host.hpp) is the
// application's implementation, tests may substitute their own. Each operation completes with its
// value or an error text meant to be quoted after the tool's own lead-in; none throws. The
// operations block the calling thread; their database work runs on the blocking pool.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "assistant/edit_plan.hpp"
#include "jobs/enqueue.hpp"
#include "jobs/job.hpp"
#include "jobs/listing.hpp"
#include "library/folders.hpp"
#include "preps/store.hpp"
#include "search/hybrid.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::assistant {

inline constexpr std::string_view kStillStarting = "Morvane is still starting; try again in a moment.";

// ---- meetings

struct UpcomingPrepEntry {
  preps::MeetingPrep prep;
  std::uint64_t file_count = 0;
};
struct MeetingJobEntry {
  jobs::Job job;
  std::optional<std::string> prep_id;
  bool has_notes = false;  // the user's notes hold more than white space
};
struct MeetingLists {
  std::vector<UpcomingPrepEntry> upcoming;  // preps no job references, in the upcoming order
  std::vector<MeetingJobEntry> meetings;    // meeting jobs, newest first
};

struct MeetingRecord {
  std::optional<preps::MeetingPrep> prep;
  std::vector<preps::PrepFile> files;
  std::optional<jobs::Job> job;
  std::optional<std::string> user_notes;
  std::int64_t segment_count = 0;
};

struct MeetingFound {
  MeetingRecord record;
};
struct NotAMeeting {
  jobs::Job job;
};
struct MeetingNotFound {};
using MeetingLookup = std::variant<MeetingFound, NotAMeeting, MeetingNotFound>;

struct SaveStale {};
struct SaveNotFound {};
struct SaveRefused {
  std::string message;
};
struct PrepSaved {
  preps::MeetingPrep prep;
};
using PrepSaveOutcome = std::variant<PrepSaved, SaveStale, SaveNotFound, SaveRefused>;

struct NotesSaved {
  std::string version;
  std::optional<std::string> prep_id;  // the prep that holds a context note
};
using NotesSaveOutcome = std::variant<NotesSaved, SaveStale, SaveNotFound, SaveRefused>;

// ---- transcript writes

struct HighlightSpan {
  std::int64_t segment_id = 0;
  std::int64_t start_char = 0;
  std::int64_t end_char = 0;
};
struct HighlightsAdded {};
struct HighlightsStale {
  std::string current_version;
};
using HighlightOutcome = std::variant<HighlightsAdded, HighlightsStale>;

// ---- library reads

// A job as the search tool names it: what its title match reads and its answer shows.
struct JobTitle {
  std::string id;
  std::string name;
  std::string original_path;
  std::optional<std::string> folder_id;
  std::optional<double> duration_seconds;
  // The name and the file's display name, lower-cased, one space between (title_match_text).
  std::string match_text;
};

// The jobs of a job-title listing, in its order; `owner` keeps alive what they point into.
struct JobTitleList {
  std::shared_ptr<const void> owner;
  std::vector<const JobTitle*> jobs;
};

// Which jobs in no folder a job-title listing includes: none, those whose metadata names the
// assistant that made them (meeting_ingest::made_by_assistant), or all.
enum class UnfiledJobs { none, made_by_assistant, all };

// ---- transcript reads

// Where a read of a transcript from one segment on stood in the whole transcript.
struct SegmentWindow {
  std::int64_t total = 0;        // the job's segments
  std::int64_t first_index = 0;  // how many segments come before the first one read
  bool from_found = true;        // false when the starting segment is not in the job (nothing was read)
};

struct SpeakerRename {
  std::string speaker_key;
  std::string display_name;  // as the caller read it
};

// One planned edit as the batch hands it to the store: its audio label ("new", "old", "neither",
// "unavailable") when the recording was checked, and its decision (kApply, or a Reason code).
struct StoredEdit {
  PlannedEdit plan;
  std::optional<std::string> audio_check;
  int decision = kApply;
};
struct CommitRequest {
  std::string job_id;
  std::string base_version;
  std::string language;
  std::string client;
  std::string batch_id;
  bool parakeet = false;
  std::vector<StoredEdit> edits;
};
// Per stored edit, in input order: its new row, or that an identical edit (same segment, word,
// old and new text) was still open and nothing was stored again.
struct CommitEntry {
  std::optional<std::int64_t> row_id;
  bool already_open = false;
};
struct EditsCommitted {
  std::string version;  // the transcript version after the batch
  std::vector<CommitEntry> entries;
};
struct EditsStale {
  std::string current_version;
};
using CommitOutcome = std::variant<EditsCommitted, EditsStale>;

// One stretch of the recording to hear again, with the words to favour.
struct AudioCheckItem {
  double start = 0.0;
  double end = 0.0;
  std::vector<std::string> terms;
};

class ToolHost {
 public:
  virtual ~ToolHost() = default;

  // Library reads and queueing.
  virtual Result<std::vector<library::Folder>> list_folders() = 0;
  // The library list as the front end gets it: each job with its segment, speaker and redaction
  // counts and a finished job's preview, newest first, help documents left out.
  virtual Result<std::vector<jobs::JobListItem>> list_jobs() = 0;
  // The jobs filed in one of `folder_ids`, and the jobs in no folder that `unfiled` admits, in the
  // library list's order (newest first, help documents left out). Reads only the title columns;
  // this default filters list_jobs().
  virtual Result<JobTitleList> list_job_titles(const std::vector<std::string>& folder_ids, UnfiledJobs unfiled);
  // The segment count of each listed job that has segments.
  virtual Result<std::map<std::string, std::int64_t>> segment_counts(const std::vector<std::string>& job_ids) = 0;
  // The job row alone; none when no job has the id.
  virtual Result<std::optional<jobs::Job>> find_job(const std::string& job_id) = 0;
  // The job with everything the editor shows of it; none when no job has the id.
  virtual Result<std::optional<jobs::JobDetail>> get_job(const std::string& job_id) = 0;
  // Hands `take` the job's segments in transcript order, from `from_segment` (or the first) on,
  // until `take` answers false or the transcript ends; only the rows handed over are read.
  virtual Result<SegmentWindow> read_segments(const std::string& job_id, std::optional<std::int64_t> from_segment,
                                              const std::function<bool(const jobs::SegmentRow&)>& take) = 0;
  virtual Result<std::vector<search::SearchHit>> library_search(const search::LibrarySearchRequest& request) = 0;
  virtual Result<std::string> enqueue_job(const jobs::EnqueueJobRequest& request) = 0;
  virtual Result<std::vector<std::string>> job_vocabulary(const jobs::Job& job) = 0;

  // Transcript marks.
  virtual Status mark_made_by_assistant(const std::string& job_id, const std::string& client) = 0;
  virtual Result<HighlightOutcome> add_highlights(const std::string& job_id, const std::string& base_version,
                                                  const std::string& color, const std::optional<std::string>& note,
                                                  const std::vector<HighlightSpan>& spans) = 0;
  // False when one of the speakers no longer has the name the caller read (nothing renamed).
  virtual Result<bool> rename_speakers(const std::string& job_id, const std::vector<SpeakerRename>& renames,
                                       const std::string& new_name) = 0;

  // The assistant's corrections: stores a planned batch in one transaction (stale when the
  // transcript moved on), and hears the spans of edits again (one heard text per item, in order).
  virtual Result<CommitOutcome> commit_edits(const CommitRequest& request) = 0;
  // Why the calls of this host must end now ("Morvane is shutting down", "the assistant's access
  // ended"), or none while they may go on.
  virtual std::optional<std::string> stopped() const { return std::nullopt; }
  // Whether a path the assistant named is a regular file, looked at through the outside-path
  // helper (the file may lie on a mount that stopped answering). Errors: the helper's.
  virtual Result<bool> is_regular_file(const std::string& path);
  virtual Result<std::vector<std::string>> recheck_edits_audio(const jobs::Job& job,
                                                               const std::vector<AudioCheckItem>& items) = 0;

  // Meetings.
  virtual Result<MeetingLists> list_meeting_jobs(bool waiting_only, std::uint64_t limit) = 0;
  virtual Result<MeetingLookup> lookup_meeting(const std::string& id) = 0;
  virtual Result<PrepSaveOutcome> save_assistant_prep(const preps::SavePrep& prep,
                                                      const std::optional<std::string>& base_version,
                                                      const std::string& made_by) = 0;
  // The number of candidate terms read from the file.
  virtual Result<std::uint64_t> attach_prep_file(const std::string& prep_id, const std::string& path) = 0;
  virtual Result<NotesSaveOutcome> save_enhanced_notes(const std::string& job_id, const std::string& markdown,
                                                       const std::string& base_version, const std::string& author) = 0;
  virtual Result<NotesSaveOutcome> write_user_notes(const std::string& job_id, const std::string& markdown,
                                                    const std::string& base_version, bool append) = 0;
  virtual Result<NotesSaveOutcome> save_context_note(const std::string& id, const std::string& markdown,
                                                     const std::string& base_version, const std::string& author) = 0;
};

}  // namespace talvora_offline_lib::assistant

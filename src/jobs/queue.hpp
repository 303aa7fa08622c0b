#pragma once
// The queue of jobs waiting for the transcription worker.
//
// Commands push records and cancel jobs by id; the single worker waits on the wake signal, takes
// the front record with take_next() and ends it with finish_current(). take_next() moves a record
// from the ring to the running slot within one hold of the queue lock, and cancel() looks at the
// ring and then the slot within one hold of the same lock, so a job that waits or runs is always
// found. Lock order: queue lock, then the running slot's lock, then a token's own lock.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jobs/job_options.hpp"
#include "jobs/vocabulary.hpp"
#include "util/runtime/cancellation.hpp"
#include "util/runtime/sync.hpp"

namespace talvora_offline_lib::jobs {

struct JobVocabulary {
  std::vector<VocabularyRow> terms;
  std::optional<std::string> hotwords;
  std::optional<std::vector<std::string>> multilingual_languages;
  bool verbatim = false;
};

// Everything the worker needs to run a job without reading its row again.
struct QueuedJob {
  std::optional<std::uint64_t> max_speakers;
  std::string path;
  std::string model_id;
  JobVocabulary vocabulary;
  std::string source_kind;
  std::optional<std::string> language;
  std::optional<std::string> job_id;  // a record without one can never be cancelled by id
  std::optional<std::string> source_format;
  std::optional<std::uint32_t> whisper_threads;
  util::runtime::CancellationToken cancel;
  bool use_vad = true;
  bool diarization = false;
  bool parallel = false;
  ParagraphStyle paragraph_style = ParagraphStyle::balanced;
  std::optional<PerformanceMode> performance_mode;
};

enum class [[nodiscard]] CancelOutcome { removed_from_queue, signalled_running, not_found };

class JobQueue {
 public:
  JobQueue() = default;
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // Appends at the back and wakes the worker. Never fails.
  void push(QueuedJob job);

  // A waiting record with this id leaves the ring (the first one from the front); else the running
  // job with this id has its token cancelled. Never touches the job row. `before_signal` runs only
  // for the running job, just before its token is cancelled: whatever it announces is out before
  // the worker can see the cancel and announce the end.
  CancelOutcome cancel(std::string_view job_id, const std::function<void()>& before_signal = {});

  // cancel() for a job whose row is about to be deleted: when the job runs, the worker is also told
  // that its row is gone, so the run ends as cancelled without writing anything.
  CancelOutcome cancel_for_delete(std::string_view job_id);

  // ---- the worker's side

  // Waits for the wake signal (one signal given while nobody waited is remembered).
  util::runtime::WaitResult<> wait_for_work(
      const util::runtime::CancellationToken& stop = util::runtime::CancellationToken::never(),
      util::runtime::Deadline deadline = util::runtime::kNoDeadline);

  // Takes the front record, gives it a fresh token and publishes (job id, token) as the running job
  // (nothing is published for a record without an id). None when the ring is empty.
  std::optional<QueuedJob> take_next();

  // From now on take_next hands out nothing: the process is closing, and what waits (a recording
  // finalised on the way out among it) stays queued for the next start instead of being started
  // only to be interrupted.
  void stop_taking();

  // Empties the running slot once the running job has ended, for whatever reason.
  void finish_current();

  // The id of the running job, if any.
  std::optional<std::string> current_job_id() const;

  // True when the running job has this id and its row was deleted after the worker took it
  // (cancel_for_delete). The worker then writes nothing for it.
  bool current_row_deleted(std::string_view job_id) const;

  // ---- inspection

  std::size_t waiting() const;
  // Ids of the waiting records, front first (records without an id are left out).
  std::vector<std::string> waiting_ids() const;

 private:
  mutable std::mutex queue_mutex_;
  std::deque<QueuedJob> ring_;
  bool taking_ = true;
  struct Running {
    std::string job_id;
    util::runtime::CancellationToken cancel;
    bool row_deleted = false;
  };
  CancelOutcome cancel_impl(std::string_view job_id, bool row_deleted, const std::function<void()>& before_signal);

  mutable std::mutex current_mutex_;
  std::optional<Running> current_;
  util::runtime::Notify wake_;
};

}  // namespace talvora_offline_lib::jobs

#pragma once
// Files and job links that the operating system hands to the running application, and notices of
// work done before the window loaded, wait here until
// the front end collects them. They can arrive before the front end has loaded, while it is busy or
// in bursts, so they are never pushed into it: the run-event handler appends and signals
// (`open-files`, `open-job-link`, payload null) and the front end takes the whole queue with a
// command (startup/shell_commands.hpp). Nothing here is written to disk; what is not collected
// before exit is lost.
#include <nlohmann/json_fwd.hpp>

#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvora_offline_lib::app {

inline constexpr std::string_view kOpenLinkLogTarget = "talvora_offline_lib::open_link";
inline constexpr std::string_view kOpenWithLogTarget = "talvora_offline_lib::open_with";

// A link into one job: where the front end should open it.
struct JobLink {
  std::string job_id;  // the job's UUID, lower case and hyphenated (36 characters)
  double seconds = 0;  // never negative; 0 when the link carried no time
  bool operator==(const JobLink&) const = default;
};

// Texts in arrival order, each at most once.
class PendingTexts {
 public:
  // Appends every text that is not already pending; a repeat within `texts` is dropped too.
  void add(std::span<const std::string> texts);
  // Everything pending, leaving the queue empty.
  std::vector<std::string> take();

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
};

// Paths handed over by the system (opened with the application, dropped on it, or named on the
// command line).
class PendingOpenFiles final : public PendingTexts {};

// What work that ran at start-up has to tell the user (a recording recovered after a crash): the
// window may load after it, so the text waits here for `take_pending_notices` and the
// `pending-notices` signal says there is something to take.
class PendingNotices final : public PendingTexts {};

// Job links handed over by the system, in arrival order; no two with the same job and time.
class PendingJobLinks {
 public:
  void add(std::span<const JobLink> links);
  std::vector<JobLink> take();

 private:
  std::mutex mutex_;
  std::vector<JobLink> links_;
};

// Body of `take_pending_open_files` and `take_pending_notices`: the pending texts as a JSON array of
// strings.
nlohmann::ordered_json take_pending_texts(PendingTexts& pending);

}  // namespace talvora_offline_lib::app

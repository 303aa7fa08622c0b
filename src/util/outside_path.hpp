#pragma once
// The one way to touch a path outside the data folder (a file the user chose, a job's media, a
// network mount that may have stopped answering): the work runs on a thread of its own, never under
// the database lock nor on a fixed pool, and the caller waits for it with its token and deadline.
// When the wait ends first the caller goes on with an error and the thread is left to finish, so
// what it learns late is never used: the caller writes what it learnt under the lock afterwards.
//
//   auto state = TRY(util::outside::stat(job.original_path, args.cancel(), args.deadline()));
//   auto probe = TRY(util::outside::run("probe the media", [path] { return probe_media(path); },
//                                       args.cancel(), args.deadline()));
#include <fmt/format.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::util::outside {

// How long a wait whose token was cancelled still takes the work's answer: work that answers ends
// as it would have (a write completes, a copy reaches its next chunk), and only work that does not
// is left behind.
inline constexpr std::chrono::milliseconds kCancelGrace{1'000};

// Waits until the work of every thread run() started has returned, or until `deadline`: true when
// none is left. Work left behind at its limit (a look at a mount that stopped answering) may never
// return; the process's end asks this before it lets its state and its statics go.
[[nodiscard]] bool wait_for_work_left(runtime::Deadline deadline);
// How many threads run() started whose work has not returned yet.
std::size_t work_left();

namespace detail {
// Counts the threads of run_on_own_thread from before each starts until its work has returned.
void work_began();
void work_ended();

// The wait itself, reached only through run() below: fn() on a detached thread that owns what it
// uses, the caller waiting for it until `limit`, `outer`, or `cancel`.
template <typename F>
Result<std::invoke_result_t<F&>> run_on_own_thread(std::string_view step, F fn, const runtime::CancellationToken& cancel,
                                                   std::chrono::milliseconds limit, runtime::Deadline outer,
                                                   std::string_view why) {
  using R = std::invoke_result_t<F&>;
  struct Shared {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::optional<R> value;
  };
  const runtime::Deadline own = runtime::deadline_in(limit);
  const runtime::Deadline deadline = std::min(own, outer);
  auto shared = std::make_shared<Shared>();
  work_began();
  try {
    std::thread([shared, fn = std::move(fn)]() mutable {
      {
        // The work and what it owns go before the count does.
        F work = std::move(fn);
        R r = work();
        std::lock_guard lock(shared->mutex);
        shared->value.emplace(std::move(r));
        shared->cv.notify_all();
      }
      work_ended();
    }).detach();
  } catch (const std::system_error& e) {
    work_ended();
    return std::unexpected(fmt::format("{}: no thread could be started: {}", step, e.what()));
  }
  std::unique_lock lock(shared->mutex);
  const auto waited = runtime::wait_on(shared->cv, lock, cancel, deadline, [&] { return shared->value.has_value(); });
  if (!waited) return std::move(*shared->value);
  if (*waited == runtime::WaitError::cancelled) {
    const runtime::Deadline grace = std::min(deadline, runtime::deadline_in(kCancelGrace));
    if (shared->cv.wait_until(lock, grace, [&] { return shared->value.has_value(); })) return std::move(*shared->value);
    return std::unexpected(fmt::format("{}: stopped: {}", step, why));
  }
  if (outer < own) return std::unexpected(fmt::format("{}: the command's deadline passed", step));
  return std::unexpected(fmt::format("{}: no answer within {} s", step, static_cast<double>(limit.count()) / 1000.0));
}

}  // namespace detail

// How long one look at a file may take before it counts as not answering: well inside the
// deadline of a command that checks a file, so the caller answers with what stopped it.
inline constexpr std::chrono::milliseconds kLookWait{5'000};
// How long writing or reading one file the user chose may take (an export, a document, one chunk of
// a copy): a file that large on a healthy disk takes seconds.
inline constexpr std::chrono::milliseconds kWriteWait{60'000};

// What fn() answers, run on its own thread. Errors: "{step}: no answer within {n} s",
// "{step}: the command's deadline passed", "{step}: stopped: Morvane is shutting down" (or `why`
// when the token means something else, such as the assistant's access ending).
template <typename F>
auto run(std::string_view step, F fn, const runtime::CancellationToken& cancel, runtime::Deadline deadline,
         std::chrono::milliseconds limit = kLookWait, std::string_view why = "Morvane is shutting down") {
  return detail::run_on_own_thread(step, std::move(fn), cancel, limit, deadline, why);
}

// run() for a function that answers a Result of its own: its error and the wait's come back as one.
template <typename F>
auto run_result(std::string_view step, F fn, const runtime::CancellationToken& cancel, runtime::Deadline deadline,
                std::chrono::milliseconds limit = kLookWait, std::string_view why = "Morvane is shutting down")
    -> std::invoke_result_t<F&> {
  auto waited = run(step, std::move(fn), cancel, deadline, limit, why);
  if (!waited) return std::unexpected(std::move(waited).error());
  return std::move(*waited);
}

// The identity of a file: the same device and inode is the same file however its path is spelt.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
  auto operator<=>(const FileId&) const = default;
};

// A path's status, links followed.
struct FileState {
  std::filesystem::file_type type = std::filesystem::file_type::none;
  std::uint64_t size = 0;
  FileId id;
  bool is_regular() const { return type == std::filesystem::file_type::regular; }
};

// The status of `path` on this thread, links followed; none when nothing can be read there (a
// missing file, a broken link, no permission). Only for paths known to be the data folder's own,
// or inside a function handed to run().
std::optional<FileState> stat_here(const std::string& path);

// stat_here through run(): none for a path where nothing can be read. Errors as run()'s, with the
// step "check {path}".
Result<std::optional<FileState>> stat(const std::string& path, const runtime::CancellationToken& cancel,
                                      runtime::Deadline deadline, std::string_view why = "Morvane is shutting down");

// Whether `path` names a regular file (links followed). Errors as stat()'s.
Result<bool> is_regular_file(const std::string& path, const runtime::CancellationToken& cancel,
                             runtime::Deadline deadline, std::string_view why = "Morvane is shutting down");

// The states of many paths, in their order, on one thread with one wait (a path's none as in
// stat()). Error as run()'s, with the step "check {n} media files".
Result<std::vector<std::optional<FileState>>> stat_all(std::vector<std::string> paths,
                                                       const runtime::CancellationToken& cancel,
                                                       runtime::Deadline deadline);

}  // namespace talvora_offline_lib::util::outside

#include "capture/whole_movie.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "media/ffmpeg.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/process.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/text.hpp"
#include "util/user_file.hpp"

namespace talvora_offline_lib::capture {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::capture::video";
// A copy finished after the stop or at start-up has no one waiting on it: bounded only against a
// hang. Copying streams runs at the disk's pace, a few seconds for an hour of meeting.
constexpr auto kLaterCopyLimit = std::chrono::minutes(30);

// The types of the file's top-level boxes, in order; empty when it holds none that read whole.
std::vector<std::string> top_level_boxes(const std::filesystem::path& movie) {
  std::vector<std::string> boxes;
  std::ifstream in(movie, std::ios::binary);
  if (!in) return boxes;
  in.seekg(0, std::ios::end);
  const auto end = static_cast<std::uint64_t>(in.tellg());
  std::uint64_t at = 0;
  while (at + 8 <= end && boxes.size() < 100000) {
    std::array<unsigned char, 16> head{};
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(reinterpret_cast<char*>(head.data()), 8)) break;
    std::uint64_t size = (std::uint64_t{head[0]} << 24) | (std::uint64_t{head[1]} << 16) | (std::uint64_t{head[2]} << 8) | head[3];
    std::uint64_t header = 8;
    if (size == 1) {
      if (!in.read(reinterpret_cast<char*>(head.data() + 8), 8)) break;
      size = 0;
      for (int i = 8; i < 16; ++i) size = (size << 8) | head[static_cast<std::size_t>(i)];
      header = 16;
    } else if (size == 0) {
      size = end - at;  // the last box runs to the end of the file
    }
    if (size < header || size > end - at) break;
    boxes.emplace_back(reinterpret_cast<const char*>(head.data() + 4), 4);
    at += size;
  }
  return boxes;
}

// A copy that plays whole: an index, before the data, and no fragments.
bool reads_whole(const std::filesystem::path& movie) {
  const auto boxes = top_level_boxes(movie);
  const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
  const auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
  return moov < mdat && mdat != boxes.end() && std::find(boxes.begin(), boxes.end(), "moof") == boxes.end();
}

Status copy_with_index_up_front(const std::filesystem::path& movie, const std::filesystem::path& temp,
                                const util::runtime::CancellationToken& cancel, util::runtime::Deadline deadline) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  for (auto& a : media::ffmpeg_input_args(movie)) args.push_back(std::move(a));
  // The temporary name has no extension ffmpeg knows: the container is named.
  const bool mp4 = movie.extension() == ".mp4";
  args.insert(args.end(), {"-map", "0", "-c", "copy", "-movflags", "+faststart", "-f", mp4 ? "mp4" : "mov",
                           "file:" + temp.string()});
  auto cmd = TRY(media::ffmpeg_command(std::move(args)));
  cmd.stdout_mode = util::Stdio::null;
  auto out = TRY(util::run(
      cmd, {.deadline = deadline, .cancel = cancel, .capture_stderr = true, .max_output = 4096, .keep_tail = true}));
  if (out.cancelled) return err("cancelled");
  if (out.timed_out) return err("no answer within the time");
  if (!out.status.success())
    return err(fmt::format("ffmpeg {}: {}", out.status.describe(),
                           util::text::trim_ascii(util::text::utf8_lossy(out.stderr_data))));
  const int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    const int e = errno;
    if (fd >= 0) ::close(fd);
    return err(fmt::format("fsync {}: {}", temp.string(), std::strerror(e)));
  }
  ::close(fd);
  // An ffmpeg that said it succeeded but left no whole movie (an empty or cut file) is a failure too.
  if (!reads_whole(temp)) return err("the copy is not a whole movie");
  return {};
}

}  // namespace

bool movie_in_fragments(const std::filesystem::path& movie) {
  const auto boxes = top_level_boxes(movie);
  return std::find(boxes.begin(), boxes.end(), "moof") != boxes.end();
}

Status make_movie_whole(const std::filesystem::path& movie, const util::runtime::CancellationToken& cancel,
                        util::runtime::Deadline deadline) {
  // Private like the recording it replaces; ffmpeg truncates the file and keeps its mode. A copy
  // that fails or is cut off goes with `temp`.
  auto temp = TRY_CTX(util::TempFile::create(movie.parent_path(), movie.filename().string(), 0600),
                      "make the movie whole");
  ::fchmod(temp.fd(), 0600);
  if (auto copied = copy_with_index_up_front(movie, temp.path(), cancel, deadline); !copied)
    return err(fmt::format("make the movie whole: {}", copied.error()));
  // Our own file in our own folder, the same streams in it: it is replaced in one rename.
  TRY_CTX(temp.publish(movie, util::TakenName::replace_confirmed), "make the movie whole");
  return {};
}

void make_movie_whole_later(const std::filesystem::path& movie, util::runtime::CancellationToken cancel) {
  static std::mutex mutex;
  static std::set<std::filesystem::path> running;
  {
    std::lock_guard lock(mutex);
    if (!running.insert(movie).second) return;
  }
  // It waits for ffmpeg: a thread of the growing pool, never a fixed one.
  util::runtime::long_task_pool().spawn_detached([movie, cancel] {
    if (auto whole = make_movie_whole(movie, cancel, util::runtime::deadline_in(kLaterCopyLimit)); !whole)
      TLOG_WARN(kLogTarget, "the movie stays in fragments until the next start", {"path", movie.string()},
                {"error", whole.error()});
    else
      TLOG_INFO(kLogTarget, "the movie was made whole after its recording stopped", {"path", movie.string()});
    std::lock_guard lock(mutex);
    running.erase(movie);
  });
}

std::size_t finish_fragmented_movies(const std::filesystem::path& recordings, const std::optional<std::string>& active_id,
                                     const util::runtime::CancellationToken& cancel) {
  std::size_t made = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(recordings, ec)) {
    if (cancel.is_cancelled()) break;
    std::error_code kind;
    if (!entry.is_directory(kind) || entry.is_symlink(kind)) continue;
    if (active_id && entry.path().filename() == *active_id) continue;
    for (const char* name : {"recording.mov", "recording.mp4"}) {
      const auto movie = entry.path() / name;
      if (!std::filesystem::is_regular_file(movie, kind) || !movie_in_fragments(movie)) continue;
      if (auto whole = make_movie_whole(movie, cancel, util::runtime::deadline_in(kLaterCopyLimit)); !whole) {
        TLOG_WARN(kLogTarget, "start-up: the movie stays in fragments", {"path", movie.string()}, {"error", whole.error()});
        continue;
      }
      ++made;
      TLOG_INFO(kLogTarget, "start-up: a movie left in fragments was made whole", {"path", movie.string()});
    }
  }
  return made;
}

}  // namespace talvora_offline_lib::capture

#include "editing/playback.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "app/media_access.hpp"
#include "db/db_state.hpp"
#include "jobs/job.hpp"
#include "jobs/manage.hpp"
#include "jobs/probe.hpp"
#include "media/ffmpeg.hpp"
#include "util/log.hpp"
#include "util/outside_path.hpp"
#include "util/process.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::editing {
namespace fs = std::filesystem;
namespace {

// How long making one playback copy may take: ffmpeg re-encodes hours of audio in about a minute;
// a source on a mount that stopped answering ends the copy at this bound.
constexpr std::chrono::minutes kCopyDeadline{10};

// The jobs whose copy is under way: a second call for such a job plays the original meanwhile
// instead of waiting (one copy per job at a time, as a copy clears the job's older ones). The lock is
// held only to claim and release a job, never across a copy.
class CopiesUnderWay {
 public:
  bool claim(const std::string& job_id) {
    std::lock_guard lock(mutex_);
    return under_way_.insert(job_id).second;
  }
  void release(const std::string& job_id) {
    std::lock_guard lock(mutex_);
    under_way_.erase(job_id);
  }

 private:
  std::mutex mutex_;
  std::set<std::string, std::less<>> under_way_;
};

CopiesUnderWay& copies_under_way() {
  static CopiesUnderWay copies;
  return copies;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string little_endian(std::uint64_t v) {
  std::string out(8, '\0');
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// A regular file under that name (links followed); a folder of that name is no copy.
bool copy_exists(const fs::path& path) {
  std::error_code ec;
  return fs::status(path, ec).type() == fs::file_type::regular;
}

fs::path temporary_path(const fs::path& copy) {
  fs::path temp = copy;
  temp += ".partial";
  return temp;
}

std::uint64_t file_size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto n = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(n);
}

// The job's media: its local copy when it has one, else the file it was made from.
std::string media_path_of(const jobs::Job& job) {
  if (job.local_copy_path && !job.local_copy_path->empty()) return *job.local_copy_path;
  return job.original_path;
}

Result<fs::path> make_copy(const PlaybackContext& ctx, const std::string& job_id, const std::string& media_path,
                           const fs::path& folder, const fs::path& copy) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return err(fmt::format("mkdir {}: {}", util::text::lossy_path_text(folder), ec.message()));
  // Earlier copies of other versions of the source and partial files of cut-short runs.
  jobs::remove_playback_copies(ctx.data_dir, job_id);

  const fs::path temp = temporary_path(copy);
  const auto started = std::chrono::steady_clock::now();
  auto cmd = media::ffmpeg_command(playback_copy_args(media_path, temp));
  if (!cmd) return err("ffmpeg sidecar: " + cmd.error());
  cmd->stdout_mode = util::Stdio::null;
  auto out = util::run(*cmd, {.deadline = util::runtime::deadline_in(kCopyDeadline), .cancel = ctx.stop,
                              .capture_stderr = true});
  if (!out) {
    fs::remove(temp, ec);
    return err("ffmpeg spawn: " + out.error());
  }
  if (out->timed_out || out->cancelled) {
    fs::remove(temp, ec);
    return err(out->timed_out ? fmt::format("ffmpeg gave no copy within {} min", kCopyDeadline.count())
                              : std::string("ffmpeg stopped: Morvane is shutting down"));
  }
  const int code = out->status.code.value_or(-1);
  if (code != 0) {
    fs::remove(temp, ec);
    return err(fmt::format("ffmpeg exited {}: {}", code,
                           util::text::trim_ascii(util::text::utf8_lossy(out->stderr_data))));
  }
  fs::rename(temp, copy, ec);
  if (ec) return err("rename playback copy: " + ec.message());
  const auto encode_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  TLOG_INFO(kPlaybackLogTarget, "playback copy ready", {"job_id", job_id},
            {"encode_ms", static_cast<std::int64_t>(encode_ms)},
            {"bytes", static_cast<std::int64_t>(file_size_or_zero(copy))});
  return copy;
}

}  // namespace

bool is_mp3_source(std::string_view media_path) {
  std::string_view p = media_path;
  // "dir/talk.mp3/" and "dir/talk.mp3/." name the same file as "dir/talk.mp3".
  for (;;) {
    if (p.size() > 1 && p.back() == '/') {
      p.remove_suffix(1);
    } else if (p.size() > 2 && p.ends_with("/.")) {
      p.remove_suffix(2);
    } else {
      break;
    }
  }
  const auto slash = p.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return false;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  if (ext.size() != 3) return false;
  return ascii_lower(ext[0]) == 'm' && ascii_lower(ext[1]) == 'p' && ext[2] == '3';
}

std::string playback_copy_name(std::string_view job_id, std::string_view media_path) {
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
  struct stat st {};
  if (::stat(std::string(media_path).c_str(), &st) == 0) {
    size = static_cast<std::uint64_t>(st.st_size);
    mtime = st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
  }
  util::Sha256 digest;
  digest.update(util::text::utf8_lossy(media_path));
  digest.update(little_endian(size));
  digest.update(little_endian(mtime));
  return fmt::format("{}-{}.m4a", job_id, digest.finish_hex().substr(0, 12));
}

std::vector<std::string> playback_copy_args(const fs::path& media, const fs::path& temp) {
  std::error_code ec;
  fs::path input = fs::absolute(media, ec);
  if (ec) input = media;
  fs::path output = fs::absolute(temp, ec);
  if (ec) output = temp;
  // The input goes as a local file with no other protocol allowed, so a stored path such as
  // "concat:a|b" or "http://…" is only ever a file name.
  return {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-protocol_whitelist", "file",
          "-i", "file:" + input.string(), "-map", "0:a:0", "-vn", "-c:a", "aac", "-b:a", "160k",
          "-movflags", "+faststart", "-f", "mp4", "file:" + output.string()};
}

fs::path playback_copy_maker(const PlaybackContext& ctx, const std::string& job_id, const std::string& media_path) {
  if (!is_mp3_source(media_path) || !jobs::is_file_safe_job_id(job_id)) return media_path;
  const fs::path folder = jobs::playback_dir(ctx.data_dir);
  const fs::path copy = folder / playback_copy_name(job_id, media_path);
  if (copy_exists(copy)) return copy;

  if (!copies_under_way().claim(job_id)) return media_path;
  auto made = copy_exists(copy) ? Result<fs::path>(copy) : make_copy(ctx, job_id, media_path, folder, copy);
  copies_under_way().release(job_id);
  if (!made) {
    TLOG_WARN(kPlaybackLogTarget, fmt::format("playback copy failed, playing the original: {}", made.error()),
              {"job_id", job_id});
    return media_path;
  }
  return *made;
}

void spawn_mp3_playback_copy(const PlaybackContext& ctx, const std::string& job_id, const std::string& media_path) {
  if (!is_mp3_source(media_path)) return;
  // It reads the user's file and waits for ffmpeg: a thread of the growing pool, never a fixed one.
  util::runtime::long_task_pool().spawn_detached(
      [ctx, job_id, media_path] { static_cast<void>(playback_copy_maker(ctx, job_id, media_path)); });
}

Result<std::string> playback_source(const db::DbState& db, const PlaybackContext& ctx, app::MediaAccess* media,
                                    const std::string& job_id, const util::runtime::CancellationToken& cancel,
                                    util::runtime::Deadline deadline) {
  auto job = TRY(util::runtime::run_blocking("playback_source", [&] {
    return db.with([&](db::Conn& c) { return jobs::load_job(c, job_id); });
  }));
  if (!job) return err(fmt::format("job {} not found", job_id));
  const std::string media_path = media_path_of(*job);
  // The page's media route reads whatever is granted: only a file that reads as audio or video is
  // handed over, never the text of a document or of a file that failed as media.
  if (media_path.empty()) return std::string();
  if (job->source_kind != "audio") return err(fmt::format("job {} has no audio or video to play", job_id));
  // The media may lie on a mount that stopped answering: probed through the outside-path helper.
  const auto probed = util::outside::run_result(
      "probe the media", [media_path] { return jobs::probe_media(media_path); }, cancel, deadline,
      jobs::kProbeDeadline + jobs::kProbeThreadSlack);
  if (!probed || !probed->is_media())
    return err(fmt::format("job {} has no audio or video to play", job_id));

  auto answer = [&](const fs::path& path) -> std::string {
    if (media && !path.empty()) media->grant(job_id, path);
    return util::text::lossy_path_text(path);
  };
  if (!is_mp3_source(media_path) || !jobs::is_file_safe_job_id(job_id)) return answer(media_path);
  // The copy's name reads the media's size and time: looked at through the same helper.
  const auto name = util::outside::run(
      "check the media", [job_id, media_path] { return playback_copy_name(job_id, media_path); }, cancel, deadline);
  if (!name) return answer(media_path);
  const fs::path copy = jobs::playback_dir(ctx.data_dir) / *name;
  if (copy_exists(copy)) return answer(copy);
  spawn_mp3_playback_copy(ctx, job_id, media_path);
  return answer(media_path);
}

}  // namespace talvora_offline_lib::editing

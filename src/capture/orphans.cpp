#include "capture/orphans.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>

#include "app/app_state.hpp"
#include "app/event_sink.hpp"
#include "app/run_events.hpp"
#include "capture/capture_state.hpp"
#include "capture/recording_apps.hpp"
#include "capture/video.hpp"
#include "capture/wav_writer.hpp"
#include "capture/whole_movie.hpp"
#include "db/db_state.hpp"
#include "jobs/job.hpp"
#include "jobs/media_use.hpp"
#include "jobs/probe.hpp"
#include "meeting_ingest/capture_slot.hpp"
#include "meeting_ingest/ingest.hpp"
#include "platform/notifier.hpp"
#include "util/log.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::capture {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 3> kMediaNames = {"recording.wav", "recording.mov", "recording.mp4"};

std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// A RIFF/WAVE file's length: its data chunk over the byte rate. A data size the recorder never
// filled in (0 or 0xFFFFFFFF, or past the end) is the rest of the file.
std::optional<double> wav_duration(const fs::path& media) {
  std::ifstream in(media, std::ios::binary);
  if (!in) return std::nullopt;
  std::error_code ec;
  const auto file_size = fs::file_size(media, ec);
  if (ec) return std::nullopt;
  unsigned char riff[12];
  if (!in.read(reinterpret_cast<char*>(riff), 12) || std::string_view(reinterpret_cast<char*>(riff), 4) != "RIFF" ||
      std::string_view(reinterpret_cast<char*>(riff) + 8, 4) != "WAVE") {
    return std::nullopt;
  }
  std::uint64_t offset = 12;
  std::uint32_t byte_rate = 0;
  for (int chunks = 0; chunks < 64 && offset + 8 <= file_size; ++chunks) {
    unsigned char head[8];
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in.read(reinterpret_cast<char*>(head), 8)) return std::nullopt;
    const std::string_view id(reinterpret_cast<char*>(head), 4);
    const std::uint64_t size = le32(head + 4);
    const std::uint64_t body = offset + 8;
    if (id == "fmt ") {
      unsigned char fmt[12];
      if (size < 12 || !in.read(reinterpret_cast<char*>(fmt), 12)) return std::nullopt;
      byte_rate = le32(fmt + 8);
    } else if (id == "data") {
      if (byte_rate == 0) return std::nullopt;
      std::uint64_t data = size;
      if (data == 0 || data == 0xFFFFFFFFu || body + data > file_size) data = file_size - body;
      return static_cast<double>(data) / byte_rate;
    }
    offset = body + size + (size & 1);
  }
  return std::nullopt;
}

bool is_wav(const fs::path& media) { return util::to_lower(media.extension().string()) == ".wav"; }

// The start of a recording whose file was last written at `modified`.
util::SystemTime start_of(const fs::path& media, util::SystemTime modified) {
  auto seconds = recording_duration_seconds(media);
  if (!seconds) return modified;
  return modified - std::chrono::duration_cast<util::SystemTime::duration>(std::chrono::duration<double>(*seconds));
}

std::optional<util::SystemTime> modification_time(const fs::path& p) {
  std::error_code ec;
  const auto t = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  return std::chrono::time_point_cast<util::SystemTime::duration>(std::chrono::file_clock::to_sys(t));
}

// The folder's media file: the first of the names that is a regular file.
std::optional<fs::path> media_in(const fs::path& folder) {
  for (auto name : kMediaNames) {
    std::error_code ec;
    auto candidate = folder / name;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// Tells the user, through the desktop's notifications and the window, that recordings cut off
// by an earlier end of the application are in the library now.
void announce_recovered(const app::AppState& app, std::size_t count) {
  const std::string body =
      count == 1 ? std::string("A recording that was cut off when Talvora Morvane ended is in your library now.")
                 : fmt::format("{} recordings that were cut off when Talvora Morvane ended are in your library now.", count);
  if (app.notifier) {
    if (auto shown = app.notifier->show("Recording recovered", body); !shown)
      TLOG_WARN(kOrphansLogTarget, "orphan sweep: notification not shown", {"error", shown.error()});
  }
  // The sweep runs as the application starts, mostly before the window listens, and the desktop
  // may have no notification service: the window takes the notice when it is ready for it.
  app::post_pending_notice(app.pending_notices.get(), app.events.get(), body);
}

}  // namespace

std::size_t remove_stale_video_temp_dirs(const fs::path& temp_root, const fs::path& recordings,
                                         const std::optional<std::string>& active_id) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(recordings, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string id = it->path().filename().string();
    if (active_id && *active_id == id) continue;
    const fs::path dir = temp_root / ("talvora-video-" + id);
    std::error_code st_ec;
    if (!fs::is_directory(fs::symlink_status(dir, st_ec))) continue;
    // Only the recorder's own pipe goes, and the folder only when nothing else is in it.
    const fs::path fifo = dir / "audio.fifo";
    if (fs::is_fifo(fs::symlink_status(fifo, st_ec))) fs::remove(fifo, st_ec);
    if (fs::remove(dir, st_ec)) {
      ++removed;
      TLOG_INFO(kOrphansLogTarget, "orphan sweep: removed a video recording's leftover pipe folder", {"recording_id", id});
    }
  }
  return removed;
}

std::uint64_t empty_recording_threshold(const fs::path& media) { return is_wav(media) ? 44 : 2048; }

std::optional<double> recording_duration_seconds(const fs::path& media) {
  std::optional<double> seconds = is_wav(media) ? wav_duration(media) : std::nullopt;
  if (!seconds) {
    if (auto probe = jobs::probe_media(media.string())) seconds = probe->duration_seconds;
  }
  if (!seconds || !std::isfinite(*seconds) || *seconds <= 0) return std::nullopt;
  return seconds;
}

bool recording_has_job(db::Conn& conn, std::string_view media_path) {
  auto found = jobs::job_id_for_path(conn, media_path);
  if (!found) {
    TLOG_WARN(kOrphansLogTarget, "orphan sweep: job lookup failed, skipping", {"error", found.error()});
    return true;
  }
  return found->has_value();
}

std::vector<OrphanRecording> scan_orphan_recordings(const db::DbState& db, const fs::path& recordings,
                                                    const std::optional<std::string>& active_id) {
  const auto scan_started = util::system_now();
  std::error_code ec;
  fs::directory_iterator it(recordings, ec);
  if (ec) {
    TLOG_DEBUG(kOrphansLogTarget, "orphan sweep: no recordings directory to scan", {"error", ec.message()});
    return {};
  }

  // The folder walk runs without the database lock: a slow disk must not hold up every other
  // database user.
  struct Candidate {
    OrphanRecording orphan;
    std::string path_text;
  };
  std::vector<Candidate> candidates;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path folder = it->path();
    std::error_code st_ec;
    if (!fs::is_directory(folder, st_ec)) continue;
    const std::string recording_id = folder.filename().string();
    if (!util::is_valid_utf8(recording_id)) continue;
    if (active_id && *active_id == recording_id) continue;
    // A job was pointed away from it: the user keeps the file, but it is no new meeting.
    if (jobs::is_released_recording(folder)) continue;
    auto media = media_in(folder);
    if (!media) continue;
    const auto size = fs::file_size(*media, st_ec);
    if (st_ec || size <= empty_recording_threshold(*media)) continue;
    auto modified = modification_time(*media);
    Candidate c{{recording_id, *media, modified ? start_of(*media, *modified) : scan_started},
                util::text::utf8_lossy(media->string())};
    candidates.push_back(std::move(c));
  }

  std::vector<OrphanRecording> out;
  if (candidates.empty()) return out;
  {
    auto guard = db.lock();
    if (!guard) {
      TLOG_WARN(kOrphansLogTarget, "orphan sweep: db mutex poisoned");
      return {};
    }
    for (auto& c : candidates) {
      if (!recording_has_job(guard->conn(), c.path_text)) out.push_back(std::move(c.orphan));
    }
  }
  std::ranges::stable_sort(out, {}, &OrphanRecording::started_at);
  return out;
}

void sweep_orphan_recordings(const app::AppState& app) {
  if (app.data_dir.empty()) {
    TLOG_WARN(kOrphansLogTarget, "orphan sweep: no app data dir");
    return;
  }
  if (!app.db) return;
  const fs::path recordings = jobs::recordings_dir(app.data_dir);
  auto active = [&]() -> std::optional<std::string> {
    return app.capture_slot ? app.capture_slot->active_recording_id() : std::nullopt;
  };

  auto scanned = util::runtime::run_blocking("scan", [&, active_id = active()] {
    if (app.capture) remove_stale_video_temp_dirs(video_temp_root(app.capture->deps()), recordings, active_id);
    // A movie whose whole copy a quit cut, or that never got one (a crash), orphan or not: the
    // window plays a movie in fragments only as far as its first fragment.
    finish_fragmented_movies(recordings, active_id, app.shutdown);
    return scan_orphan_recordings(*app.db, recordings, active_id);
  });
  std::vector<OrphanRecording> orphans;
  if (scanned) {
    orphans = std::move(*scanned);
  } else {
    TLOG_WARN(kOrphansLogTarget, "orphan sweep: scan task failed", {"error", scanned.error()});
  }
  if (orphans.empty()) return;
  TLOG_WARN(kOrphansLogTarget, "orphan sweep: found finalized recordings with no library row — recovering",
            {"count", orphans.size()});

  std::size_t recovered = 0;
  for (const auto& orphan : orphans) {
    // A recording may have started in this folder since the scan; its file is still growing.
    if (active() == orphan.recording_id) continue;
    // A process that died mid-recording left the WAV's size fields behind its data: set them from the
    // file's length, so the job reads every sample that reached the disk.
    if (orphan.media_path.extension() == ".wav") {
      if (auto repaired = repair_wav_header(orphan.media_path); !repaired) {
        TLOG_WARN(kOrphansLogTarget, "orphan sweep: WAV header not repaired", {"recording_id", orphan.recording_id},
                  {"error", repaired.error()});
      } else if (*repaired) {
        TLOG_INFO(kOrphansLogTarget, "orphan sweep: repaired the WAV header", {"recording_id", orphan.recording_id});
      }
    }
    auto job_id = meeting_ingest::ingest_meeting_recording(util::text::utf8_lossy(orphan.media_path.string()),
                                                           orphan.recording_id, read_recording_apps(orphan.media_path),
                                                           std::nullopt, app, meeting_ingest::to_local(orphan.started_at));
    if (job_id) {
      ++recovered;
      TLOG_WARN(kOrphansLogTarget, "orphan sweep: recovered recording into the library", {"job_id", *job_id},
                {"recording_id", orphan.recording_id});
    } else {
      TLOG_ERROR(kOrphansLogTarget, "orphan sweep: failed to recover recording — media is still on disk",
                 {"recording_id", orphan.recording_id}, {"error", job_id.error()});
    }
  }
  if (recovered > 0) announce_recovered(app, recovered);
}

}  // namespace talvora_offline_lib::capture

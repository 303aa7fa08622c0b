/*
 * Answers a job's waveform peaks from a cache file, or has ffmpeg compute them and then writes
 * that file. job_waveform_peaks loads the job, derives the cache's name from the media's metadata
 * and tries to read it; an absent or unusable cache leads to computing, not to an error. Once a
 * new cache is written, the job's other cache files are deleted. Looks at the media go through
 * util::outside with the caller's token and deadline, while the cache folder is read and written
 * directly.
 */
#include "editing/waveform.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>

#include "db/db_state.hpp"
#include "jobs/job.hpp"
#include "jobs/manage.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/outside_path.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::editing {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::editing::waveform";

// A fixed byte order keeps the digest independent of the machine: 400 (0x190) becomes the bytes
// 0x90, 0x01 and six zeros.
std::string little_endian(std::uint64_t v) {
  std::string out(8, '\0');
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// Four decimals are finer than any pixel the bars are drawn with and keep the answer small.
double rounded(float v) { return std::round(static_cast<double>(v) * 1e4) / 1e4; }

std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Peaks of earlier versions of the job's media (and of other counts) are of no further use.
void remove_stale(const fs::path& folder, std::string_view job_id, const fs::path& keep) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  // increment(ec) reports a failing folder through `ec`, where ++ would throw; the clean-up then
  // just ends early.
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    // The iterator yields the folder joined with the entry's name, so `keep` matches only if it
    // was built from the same `folder`.
    if (!jobs::is_waveform_cache_of(name, job_id) || it->path() == keep) continue;
    std::error_code entry_ec;
    // symlink_status does not follow links, so a link or a folder that bears a cache's name is
    // left in place.
    if (fs::symlink_status(it->path(), entry_ec).type() != fs::file_type::regular) continue;
    fs::remove(it->path(), entry_ec);
  }
}

// An empty local copy path counts as none. The result may still be empty, which the caller has to
// refuse.
std::string media_path_of(const jobs::Job& job) {
  if (job.local_copy_path && !job.local_copy_path->empty()) return *job.local_copy_path;
  return job.original_path;
}

}  // namespace

fs::path waveform_dir(const fs::path& data_dir) { return data_dir / "waveforms"; }

std::string waveform_cache_name(std::string_view job_id, std::string_view media_path, std::size_t count) {
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
  struct stat st {};
  if (::stat(std::string(media_path).c_str(), &st) == 0) {
    size = static_cast<std::uint64_t>(st.st_size);
    // Seconds before 1970 are negative and would wrap in the unsigned cast, so such times count as
    // 0. A time of 2 s and 5 ns gives 2000000005.
    if (st.st_mtim.tv_sec > 0) {
      mtime_ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
    }
  }
  util::Sha256 digest;
  digest.update(util::text::utf8_lossy(media_path));
  digest.update(little_endian(size));
  digest.update(little_endian(mtime_ns));
  return fmt::format("{}-{}-{}.peaks", job_id, digest.finish_hex().substr(0, 12), count);
}

std::string peaks_to_json(const std::vector<media::PeakPair>& peaks) {
  nlohmann::ordered_json pairs = nlohmann::ordered_json::array();
  for (const auto& p : peaks) pairs.push_back({rounded(p.min), rounded(p.max)});
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["count"] = peaks.size();
  out["peaks"] = std::move(pairs);
  return out.dump();
}

std::optional<std::vector<media::PeakPair>> peaks_from_json(std::string_view text, std::size_t count) {
  // With exceptions off, broken text yields a discarded value, which is no object and so ends in
  // nullopt. `v` is const, and [] on a const object requires the key to exist, so
  // contains("peaks") has to come first.
  const auto v = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!v.is_object() || !v.contains("peaks") || !v["peaks"].is_array() || v["peaks"].size() != count) return std::nullopt;
  std::vector<media::PeakPair> out;
  out.reserve(count);
  for (const auto& p : v["peaks"]) {
    // get<float> throws on a value that is not a number, so both types are checked before the pair
    // is read.
    if (!p.is_array() || p.size() != 2 || !p[0].is_number() || !p[1].is_number()) return std::nullopt;
    out.push_back({p[0].get<float>(), p[1].get<float>()});
  }
  return out;
}

namespace {
// How long ffmpeg may take over one job's peaks: a few hours of audio decode in well under a minute.
constexpr std::chrono::milliseconds kPeaksWait{std::chrono::minutes(5)};
}  // namespace

Result<std::vector<media::PeakPair>> job_waveform_peaks(const db::DbState& db, const WaveformContext& ctx,
                                                        const std::string& job_id, std::size_t count) {
  auto job = TRY(util::runtime::run_blocking("waveform_peaks", [&] {
    return db.with([&](db::Conn& c) { return jobs::load_job(c, job_id); });
  }));
  if (!job) return err(fmt::format("job {} not found", job_id));
  const std::string media_path = media_path_of(*job);
  if (media_path.empty()) return err(fmt::format("job {} has no media file", job_id));

  // ffmpeg reads the media on a thread of its own, never on a pool's, bounded by the command.
  auto compute = [&] {
    // The task holds its own copies of the path, the count and the token, so it refers to nothing
    // in this call's frame.
    return util::outside::run_result(
        "read the media", [media_path, count, stop = ctx.stop] { return media::compute_waveform_peaks(media_path, count, stop); },
        ctx.stop, ctx.deadline, kPeaksWait);
  };
  // A job id that cannot be a file name is answered without a cache.
  if (!jobs::is_file_safe_job_id(job_id)) return compute();
  const fs::path folder = waveform_dir(ctx.data_dir);
  // The cache's name reads the media's size and time.
  const std::string name = TRY(util::outside::run(
      "check the media", [job_id, media_path, count] { return waveform_cache_name(job_id, media_path, count); },
      ctx.stop, ctx.deadline));
  const fs::path cached = folder / name;
  // A cache that is missing, damaged or of another length falls through to computing and is then
  // overwritten.
  if (auto text = read_small_file(cached)) {
    if (auto peaks = peaks_from_json(*text, count)) return *peaks;
  }
  auto peaks = TRY(compute());
  // Errors from making the folder or setting its mode are dropped here: if the folder cannot be
  // used, the write below fails and is logged, and the peaks are still answered.
  std::error_code ec;
  fs::create_directories(folder, ec);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  // Old caches go only after the new one is written, so a failed write deletes nothing.
  if (auto written = util::atomic_write(cached, peaks_to_json(peaks)); !written) {
    TLOG_WARN(kLogTarget, "waveform cache not written", {"job_id", job_id}, {"error", written.error()});
  } else {
    remove_stale(folder, job_id, cached);
  }
  // These peaks are not rounded, while a later answer from the cache is: 0.123456 now, 0.1235
  // then.
  return peaks;
}

}  // namespace talvora_offline_lib::editing

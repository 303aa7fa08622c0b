#include "media/waveform_peaks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <future>

#include "media/ffmpeg.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::media {
namespace {

constexpr std::size_t kMaxPeakCount = 10000;
constexpr std::size_t kStderrKept = 16 * 1024;

}  // namespace

PeakReducer::PeakReducer(std::size_t max_buckets) : max_buckets_(std::max<std::size_t>(2, max_buckets & ~std::size_t{1})) {
  buckets_.reserve(max_buckets_);
}

void PeakReducer::merge_neighbours() {
  const std::size_t half = buckets_.size() / 2;
  for (std::size_t i = 0; i < half; ++i) {
    const Bucket& a = buckets_[2 * i];
    const Bucket& b = buckets_[2 * i + 1];
    buckets_[i] = {std::min(a.min, b.min), std::max(a.max, b.max)};
  }
  buckets_.resize(half);
  bucket_len_ *= 2;
}

void PeakReducer::add(std::span<const std::int16_t> samples) {
  while (!samples.empty()) {
    if (in_last_ == 0) {
      // Only whole buckets merge, so every bucket but the last always spans bucket_len_ samples.
      if (buckets_.size() == max_buckets_) merge_neighbours();
      buckets_.push_back({samples.front(), samples.front()});
    }
    // The rest of the last bucket in one pass.
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(samples.size(), bucket_len_ - in_last_));
    Bucket& last = buckets_.back();
    std::int16_t lo = last.min;
    std::int16_t hi = last.max;
    for (const std::int16_t s : samples.first(take)) {
      lo = std::min(lo, s);
      hi = std::max(hi, s);
    }
    last = {lo, hi};
    in_last_ += take;
    if (in_last_ == bucket_len_) in_last_ = 0;
    total_ += take;
    samples = samples.subspan(take);
  }
}

std::vector<PeakPair> PeakReducer::finish(std::size_t count) const {
  std::vector<PeakPair> out(count);
  if (count == 0 || total_ == 0) return out;
  const std::uint64_t block = std::max<std::uint64_t>(1, total_ / count);
  float largest = 0.0f;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t start = static_cast<std::uint64_t>(i) * block;
    if (start >= total_) break;
    const std::uint64_t end = std::min(total_, start + block);
    const std::size_t first = static_cast<std::size_t>(start / bucket_len_);
    const std::size_t last = std::min(buckets_.size(), static_cast<std::size_t>((end + bucket_len_ - 1) / bucket_len_));
    Bucket b = buckets_[first];
    for (std::size_t k = first + 1; k < last; ++k) b = {std::min(b.min, buckets_[k].min), std::max(b.max, buckets_[k].max)};
    const PeakPair p{static_cast<float>(b.min) / 32768.0f, static_cast<float>(b.max) / 32768.0f};
    out[i] = p;
    largest = std::max({largest, std::fabs(p.min), std::fabs(p.max)});
  }
  if (largest > 0.0f) {
    for (PeakPair& p : out) {
      p.min /= largest;
      p.max /= largest;
    }
  }
  return out;
}

std::vector<std::string> waveform_decode_args(const std::filesystem::path& media) {
  std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-nostdin"};
  for (auto& a : ffmpeg_input_args(media)) args.push_back(std::move(a));
  for (const char* a : {"-map", "0:a:0", "-vn", "-sn", "-dn", "-af", "pan=mono|c0=c0", "-ar", "8000", "-c:a",
                        "pcm_s16le", "-f", "s16le", "pipe:1"}) {
    args.emplace_back(a);
  }
  return args;
}

Result<std::vector<PeakPair>> compute_waveform_peaks(const std::filesystem::path& media, std::size_t count,
                                                     const util::runtime::CancellationToken& cancel) {
  if (count == 0 || count > kMaxPeakCount) return err("waveform peaks: count must be between 1 and 10000");
  auto cmd = TRY(ffmpeg_command(waveform_decode_args(media)));
  cmd.stdout_mode = util::Stdio::pipe;
  cmd.stderr_mode = util::Stdio::pipe;
  util::Child child = TRY(util::spawn(cmd));
  std::future<std::string> stderr_text = util::collect_in_background(child.take_stderr(), kStderrKept);

  PeakReducer reducer;
  std::array<char, 64 * 1024> buffer{};
  std::array<std::int16_t, buffer.size() / 2 + 1> samples{};
  std::size_t carried = 0;  // a sample's first byte left over from the previous read
  for (;;) {
    if (cancel.is_cancelled()) {
      static_cast<void>(child.kill());
      static_cast<void>(child.wait());
      return err("decode waveform: cancelled");
    }
    auto n = child.read_stdout(std::span(buffer).subspan(carried));
    if (!n) {
      static_cast<void>(child.kill());
      static_cast<void>(child.wait());
      return err("read decoded audio: " + n.error());
    }
    if (*n == 0) break;
    const std::size_t bytes = carried + *n;
    const std::size_t whole = bytes / 2;
    std::memcpy(samples.data(), buffer.data(), whole * 2);  // s16le on a little-endian host
    reducer.add(std::span<const std::int16_t>(samples.data(), whole));
    carried = bytes % 2;
    if (carried) buffer[0] = buffer[bytes - 1];
  }
  const util::ExitStatus status = TRY(child.wait());
  const std::string message(util::text::trim_ascii(util::text::utf8_lossy(stderr_text.get())));
  if (!status.success()) return err(fmt::format("decode waveform: ffmpeg {}: {}", status.describe(), message));
  return reducer.finish(count);
}

}  // namespace talvora_offline_lib::media

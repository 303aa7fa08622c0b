#pragma once
// The peaks the player bar draws as its waveform, computed from a media file without holding it:
// ffmpeg decodes the first audio stream's first channel to 8 kHz 16-bit PCM on a pipe, and a
// reducer folds the samples into a bounded list of min/max buckets as they arrive. Memory stays the
// same for a minute or a day of sound; only the buckets' length grows.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::media {

// The rate the sound is decoded at for peaks: plenty for a few hundred bars.
inline constexpr int kPeakSampleRate = 8000;

// The lowest and highest sample of a stretch of sound, in -1..1 (after normalising: the loudest
// stretch of the file reaches 1 or -1).
struct PeakPair {
  float min = 0.0f;
  float max = 0.0f;
  bool operator==(const PeakPair&) const = default;
};

// Folds samples, in order, into at most `max_buckets` (even, at least 2) buckets of equal length;
// when they are full, neighbours merge and the length doubles.
class PeakReducer {
 public:
  explicit PeakReducer(std::size_t max_buckets = 1u << 15);
  void add(std::span<const std::int16_t> samples);
  std::uint64_t samples() const { return total_; }
  std::size_t buckets() const { return buckets_.size(); }
  // `count` pairs: the samples cut into `count` equal blocks (each at least one sample long; blocks
  // past the end are silent), each block's min and max, all divided by the largest magnitude when
  // that is above 0. No samples: `count` silent pairs.
  std::vector<PeakPair> finish(std::size_t count) const;

 private:
  void merge_neighbours();

  std::size_t max_buckets_;
  std::uint64_t bucket_len_ = 1;
  std::uint64_t in_last_ = 0;  // samples in the last bucket; 0 when it is full (or there is none)
  std::uint64_t total_ = 0;
  struct Bucket {
    std::int16_t min;
    std::int16_t max;
  };
  std::vector<Bucket> buckets_;
};

// ffmpeg's arguments: the first audio stream of `media` (read as a local file only), its first
// channel, as signed 16-bit little-endian mono at kPeakSampleRate on standard output.
std::vector<std::string> waveform_decode_args(const std::filesystem::path& media);

// The file's `count` peak pairs (count 1..10000). Streams ffmpeg's output; nothing of the file is
// held beyond the reducer's buckets. Errors: "waveform peaks: count must be between 1 and 10000",
// "ffmpeg sidecar spawn failed: {}", "spawn ffmpeg: {}", "read decoded audio: {}",
// "decode waveform: cancelled", "decode waveform: ffmpeg {exit status}: {ffmpeg's message}".
Result<std::vector<PeakPair>> compute_waveform_peaks(
    const std::filesystem::path& media, std::size_t count,
    const util::runtime::CancellationToken& cancel = util::runtime::CancellationToken::never());

}  // namespace talvora_offline_lib::media

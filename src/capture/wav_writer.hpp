#pragma once
// The recording's WAV files: 16 kHz mono 16-bit PCM (recording.wav) and the two-channel float debug
// copy (recording.raw.wav, extensible header). Writes go through an 8 KiB buffer. The two size fields
// are brought up to date at every checkpoint (the recorder takes one every few seconds), so a file
// left by a crash reads as long as what reached it; writes that would carry the data past what the
// 32-bit size fields can hold are refused.
//
//   auto wav = TRY(WavWriter::create(path, WavWriter::Kind::pcm16_mono));
//   TRY(wav.write_i16(sample));
//   TRY(wav.checkpoint());  // now and then
//   TRY(wav.finalize());
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "util/result.hpp"

namespace talvora_offline_lib::capture {

class WavWriter {
 public:
  enum class Kind { pcm16_mono, float_stereo };
  // The largest number of data bytes the header can describe (RIFF size = data + header - 8 ≤ 2³²-1).
  static std::uint64_t max_data_bytes(Kind kind);

  // Creates or truncates the file (mode 0600) and writes the header with both sizes 0.
  // Errors: the system's text.
  static Result<WavWriter> create(const std::filesystem::path& path, Kind kind);

  WavWriter(WavWriter&& o) noexcept;
  WavWriter& operator=(WavWriter&&) = delete;
  WavWriter(const WavWriter&) = delete;
  // Best effort: flushes and writes the sizes of a writer that was not finalised.
  ~WavWriter();

  Status write_i16(std::int16_t sample) { return put(&sample, sizeof sample); }
  Status write_i16(std::span<const std::int16_t> samples) { return put(samples.data(), samples.size_bytes()); }
  Status write_f32_pair(float a, float b) {
    const float pair[2] = {a, b};
    return put(pair, sizeof pair);
  }
  // Flushes the buffer and writes the two size fields for what the file holds now.
  Status checkpoint();
  // As checkpoint; the writer is then closed.
  Status finalize();

  std::uint64_t data_bytes() const { return data_bytes_; }
  // Bytes of data still allowed before the size fields would overflow.
  std::uint64_t room() const { return max_data_bytes(kind_) - data_bytes_; }

 private:
  WavWriter(int fd, Kind kind);
  Status put(const void* bytes, std::size_t n);
  Status flush();
  Status write_sizes();

  int fd_ = -1;
  Kind kind_;
  std::vector<unsigned char> buffer_;
  std::uint64_t data_bytes_ = 0;
};

// The header bytes of each layout with both size fields set for `data_bytes`.
std::vector<unsigned char> wav_header(WavWriter::Kind kind, std::uint32_t data_bytes);

// Makes a WAV file's RIFF and data sizes agree with its length (a file left by a crash, or one whose
// header was never updated). Only the size fields change; a trailing partial frame is not counted,
// and chunks that follow a data chunk of the size its header gives stay chunks, not samples.
// Answers whether anything was rewritten. Errors: "repair wav {path}: {cause}".
Result<bool> repair_wav_header(const std::filesystem::path& path);

}  // namespace talvora_offline_lib::capture

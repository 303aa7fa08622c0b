/*
 * Builds WAV files byte by byte and turns text into speech samples by running external tools. Both
 * writers share one header builder and differ in how the audio data gets there: copied from
 * memory, or left as a hole by extending the file. Synthesis chains two tool runs through files in
 * the caller's folder, then reads the result back with the pipeline's own decoder, and throws if a
 * step fails.
 */
#include "seq_audio.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "pipeline/decode.hpp"
#include "util/process.hpp"

namespace seq_test {
namespace {

// WAV fields are little-endian, so the low byte goes first whatever the host: 16000 (0x3E80)
// becomes 80 3E 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

std::string wav_header(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                       std::uint32_t data_bytes) {
  std::string h = "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
  // for the data chunk's header make 36.
  put_u32(h, 36 + data_bytes);
  h += "WAVEfmt ";
  put_u32(h, 16);
  put_u16(h, format);
  put_u16(h, channels);
  put_u32(h, rate);
  // Bytes per second, then bytes per frame: mono 32-bit floats at 16000 Hz give 64000 and 4.
  put_u32(h, rate * channels * (bits / 8));
  put_u16(h, static_cast<std::uint16_t>(channels * (bits / 8)));
  put_u16(h, bits);
  h += "data";
  put_u32(h, data_bytes);
  return h;
}

}  // namespace

void write_wav_f32(const std::filesystem::path& path, const std::vector<float>& samples, std::uint32_t rate) {
  std::string out = wav_header(3, 1, rate, 32, static_cast<std::uint32_t>(samples.size() * 4));
  const std::size_t at = out.size();
  out.resize(at + samples.size() * 4);
  // Samples are copied in the host's byte order, which is the file's order on a little-endian
  // machine.
  std::memcpy(out.data() + at, samples.data(), samples.size() * 4);
  std::ofstream(path, std::ios::binary) << out;
}

void write_sparse_wav_s16(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels,
                          std::uint64_t data_bytes) {
  const std::string header = wav_header(1, channels, rate, 16, static_cast<std::uint32_t>(data_bytes));
  // The temporary stream closes at the end of this statement, so the header is on disk before the
  // file is extended.
  std::ofstream(path, std::ios::binary) << header;
  // The added bytes read as zeros, which are silent 16-bit samples.
  std::filesystem::resize_file(path, header.size() + data_bytes);
}

bool run_tool(const std::vector<std::string>& argv) {
  talvora_offline_lib::util::ProcessCommand cmd;
  // An empty argv throws here, before the range below would start past its end.
  cmd.program = argv.at(0);
  cmd.args.assign(argv.begin() + 1, argv.end());
  talvora_offline_lib::util::RunOptions options;
  options.capture_stdout = true;
  options.capture_stderr = true;
  auto out = talvora_offline_lib::util::run(cmd, options);
  // False both when the run gives no result and when the tool exits with a failure.
  return out && out->status.success();
}

bool have_tool(const std::string& name) { return talvora_offline_lib::util::find_program(name).has_value(); }

std::vector<float> synthesize(const std::filesystem::path& work_dir, const std::string& text,
                              const std::string& voice) {
  // The file names are fixed, so each call overwrites the last one's files; calls running at once
  // need separate folders.
  const auto raw = work_dir / "espeak.wav";
  const auto resampled = work_dir / "speech16k.wav";
  if (!run_tool({"espeak-ng", "-v", voice, "-s", "150", "-w", raw.string(), text}))
    throw std::runtime_error("espeak-ng failed");
  if (!run_tool({"sox", raw.string(), "-r", "16000", "-c", "1", "-b", "16", resampled.string()}))
    throw std::runtime_error("sox failed");
  auto audio = talvora_offline_lib::pipeline::decode_to_f32(resampled);
  if (!audio) throw std::runtime_error(audio.error());
  // The samples are a member of the result, so without the move they would be copied.
  return std::move(audio->samples);
}

}  // namespace seq_test

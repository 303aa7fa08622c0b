// Recording capture: the recorder's work per second of two-stream audio (48 kHz stereo microphone
// and 44.1 kHz stereo system audio resampled to 16 kHz, crosstalk gate, system-speech tracker, mix,
// 16-bit conversion, buffered WAV write) against a bare loop that converts the same number of 16 kHz
// samples to 16-bit and writes them. The ratio of the two is printed as a counter.
#include <benchmark/benchmark.h>

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <span>
#include <filesystem>
#include <numbers>
#include <vector>

#include "capture/gate.hpp"
#include "capture/mixer.hpp"
#include "capture/recorder.hpp"
#include "capture/resample.hpp"
#include "capture/sysvad_tracker.hpp"
#include "capture/wav_writer.hpp"

namespace capture = talvora_offline_lib::capture;

namespace {

constexpr int kSeconds = 10;

std::vector<float> tone(double hz, std::uint32_t rate, int seconds) {
  std::vector<float> v(static_cast<std::size_t>(rate) * seconds * 2);
  for (std::size_t i = 0; i < v.size() / 2; ++i)
    v[2 * i] = v[2 * i + 1] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  return v;
}

// The benchmark's own folder, made at start and removed at the end.
std::filesystem::path g_dir;
std::filesystem::path out_path(const char* name) { return g_dir / name; }

double g_ours = 0.0, g_bare = 0.0;

void BM_RecorderWork(benchmark::State& state) {
  const auto mic_in = tone(300, 48000, kSeconds);
  const auto sys_in = tone(700, 44100, kSeconds);
  for (auto _ : state) {
    auto mic_rs = capture::MonoResampler::create(48000, 2);
    auto sys_rs = capture::MonoResampler::create(44100, 2);
    mic_rs->attach_channel_tracker();
    auto gate = capture::crosstalk_gate_config();
    auto tracker = capture::sysvad_config();
    auto wav = capture::WavWriter::create(out_path("talvora-capture-bench.wav"), capture::WavWriter::Kind::pcm16_mono);
    // 20 ms deliveries, as the sound server hands them over.
    for (std::size_t m = 0, s = 0; m < mic_in.size(); m += 960 * 2, s += 882 * 2) {
      auto mic = capture::downmix_and_resample(*mic_rs, std::span<const float>(mic_in).subspan(m, 960 * 2));
      auto sys = capture::downmix_and_resample(*sys_rs, std::span<const float>(sys_in).subspan(s, std::min<std::size_t>(882 * 2, sys_in.size() - s)));
      const std::size_t n = std::max(mic.size(), sys.size());
      for (std::size_t i = 0; i < n; ++i) {
        const float y = capture::mix_sample(gate, tracker, i < mic.size() ? mic[i] : 0.0f, i < sys.size() ? sys[i] : 0.0f);
        (void)wav->write_i16(capture::sample_to_i16(y));
      }
    }
    (void)wav->finalize();
  }
}

void BM_BareConversion(benchmark::State& state) {
  const std::vector<float> samples(16000 * kSeconds, 0.25f);
  for (auto _ : state) {
    FILE* f = std::fopen(out_path("talvora-capture-bench-bare.wav").c_str(), "wb");
    std::vector<std::int16_t> buf(4096);
    for (std::size_t i = 0; i < samples.size(); i += buf.size()) {
      const std::size_t n = std::min(buf.size(), samples.size() - i);
      for (std::size_t k = 0; k < n; ++k) buf[k] = static_cast<std::int16_t>(samples[i + k] * 32767.0f);
      std::fwrite(buf.data(), 2, n, f);
    }
    std::fclose(f);
  }
}

}  // namespace

BENCHMARK(BM_RecorderWork)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareConversion)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string tmpl = (std::filesystem::temp_directory_path() / "talvora-capture-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  g_dir = tmpl;
  struct Reporter : benchmark::ConsoleReporter {
    void ReportRuns(const std::vector<Run>& runs) override {
      for (const auto& r : runs) {
        if (r.benchmark_name() == "BM_RecorderWork") g_ours = r.GetAdjustedCPUTime();
        if (r.benchmark_name() == "BM_BareConversion") g_bare = r.GetAdjustedCPUTime();
      }
      ConsoleReporter::ReportRuns(runs);
    }
  } reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (g_bare > 0) std::printf("recorder work / bare conversion (CPU time, same run): %.2fx\n", g_ours / g_bare);
  std::filesystem::remove_all(g_dir);
  return 0;
}

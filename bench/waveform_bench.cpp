// Waveform peaks of an hour-long recording against bare ffmpeg decoding the same file, measured in
// the same run.
//
//   waveform_peaks/3600  media::compute_waveform_peaks (ffmpeg decoding the first channel to 8 kHz
//                        s16le on a pipe, our reader folding it into 400 peak pairs as it streams)
//                        on a one-hour FLAC file of tone and noise, against bare ffmpeg run with the
//                        same decoding arguments (first channel, 8 kHz, -f s16le to standard output)
//                        and its output thrown away: the ratio is what reading the pipe and folding
//                        the samples add. Counter `ratio` = ours / bare; `bare_ms` the reference's
//                        time per run. The peaks hold a fixed number of buckets however long the
//                        file is, so memory does not grow with it.
//
// The file is made once per run with ffmpeg (about ten seconds).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "media/waveform_peaks.hpp"
#include "support/bench_support.hpp"
#include "util/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace media = talvora_offline_lib::media;
namespace util = talvora_offline_lib::util;
using Clock = std::chrono::steady_clock;
using talvora_bench::BenchDir;
using talvora_bench::must;

void run_ffmpeg(std::vector<std::string> args) {
  util::ProcessCommand cmd{.program = must(util::find_program("ffmpeg")).string(), .args = std::move(args)};
  cmd.stdout_mode = util::Stdio::null;
  auto out = must(util::run(cmd, {.capture_stderr = true}));
  if (!out.status.success()) throw std::runtime_error("ffmpeg: " + out.stderr_data);
}

void BM_waveform_peaks(benchmark::State& state) {
  BenchDir dir;
  const fs::path file = dir.path() / "hour.flac";
  const std::string seconds = std::to_string(state.range(0));
  run_ffmpeg({"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
              "aevalsrc=exprs='0.3*sin(2*PI*220*t)*sin(PI*t/60)+0.05*(random(0)*2-1)':s=44100:d=" + seconds,
              "-c:a", "flac", file.string()});

  double ours_total = 0;
  double bare_total = 0;
  for (auto _ : state) {
    const auto a = Clock::now();
    auto peaks = must(media::compute_waveform_peaks(file, 400));
    benchmark::DoNotOptimize(peaks.data());
    const auto b = Clock::now();
    run_ffmpeg(media::waveform_decode_args(file));
    const auto c = Clock::now();
    const double ours = std::chrono::duration<double>(b - a).count();
    ours_total += ours;
    bare_total += std::chrono::duration<double>(c - b).count();
    state.SetIterationTime(ours);
  }
  state.counters["ratio"] = bare_total > 0 ? ours_total / bare_total : 0;
  state.counters["bare_ms"] = bare_total * 1000.0 / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK(BM_waveform_peaks)->Arg(3600)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();

// Logging cost on the caller's side, against a bare fmt::format of the same line measured in the
// same run (counter x_raw_format: our time per line divided by the reference's).
//   BM_EmitToFile:    lines through emit into the daily file, the writer keeping up (flushed per batch).
//   BM_EmitFullQueue: one emit while the writer hangs on its file and the queue is full: the caller
//                     must not wait, so this stays close to the cost of formatting the line.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/bench_support.hpp"
#include "util/log_writer.hpp"

namespace {

namespace log = talvora_offline_lib::log;
namespace util = talvora_offline_lib::util;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "talvora_offline_lib::pipeline::stt";
constexpr std::string_view kMessage = "chunk transcribed";
const util::SystemTime kFixedTime = util::from_unix_ms(1'797'328'800'250);

using talvora_bench::BenchDir;

void emit_line(log::Logger& logger, std::int64_t i) {
  const std::string index = std::to_string(i);
  const log::FieldView fields[] = {{"job_id", "4c1f0d5e-8d3b-4f7a-9a51-0e2f6b7c8d90", true},
                                   {"chunk", index, false},
                                   {"model", "ggml-base.en", true}};
  logger.emit(log::Level::info, kTarget, kMessage, fields);
}

std::string raw_line(std::int64_t i) {
  return fmt::format("{} {:>5} {}: {} job_id=\"{}\" chunk={} model=\"{}\"\n", util::rfc3339_micros_z(kFixedTime), "INFO",
                     kTarget, kMessage, "4c1f0d5e-8d3b-4f7a-9a51-0e2f6b7c8d90", i, "ggml-base.en");
}

// Nanoseconds per bare fmt::format of the line, measured now.
double raw_format_ns() {
  constexpr int kRounds = 200'000;
  const auto start = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    auto s = raw_line(i);
    benchmark::DoNotOptimize(s);
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kRounds;
}

void BM_RawFormat(benchmark::State& state) {
  std::int64_t i = 0;
  for (auto _ : state) {
    auto s = raw_line(i++);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawFormat);

void BM_EmitToFile(benchmark::State& state) {
  constexpr int kBatch = 10'000;
  BenchDir dir;
  log::Logger logger({.dir = dir.path(), .clock = [] { return kFixedTime; }, .stdout_fd = -1});
  const double reference = raw_format_ns();
  std::int64_t i = 0;
  double total_ns = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int k = 0; k < kBatch; ++k) emit_line(logger, i++);
    logger.flush();
    const auto elapsed = std::chrono::duration<double>(Clock::now() - start);
    total_ns += elapsed.count() * 1e9;
    state.SetIterationTime(elapsed.count());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["dropped"] = static_cast<double>(logger.dropped());
  state.counters["x_raw_format"] = total_ns / static_cast<double>(state.iterations() * kBatch) / reference;
}
BENCHMARK(BM_EmitToFile)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_EmitFullQueue(benchmark::State& state) {
  BenchDir dir;
  // The day's file is a FIFO without a reader: the writer thread hangs opening it, as on a dead disk.
  const auto fifo = dir.path() / fmt::format("talvora.log.{}", util::utc_date(kFixedTime));
  if (::mkfifo(fifo.c_str(), 0600) != 0) {
    state.SkipWithError("mkfifo failed");
    return;
  }
  std::atomic<bool> logger_gone{false};
  std::thread drain;
  {
    log::Logger logger({.dir = dir.path(), .clock = [] { return kFixedTime; }, .stdout_fd = -1});
    std::int64_t i = 0;
    while (logger.dropped() == 0) emit_line(logger, i++);
    const double reference = raw_format_ns();
    const std::uint64_t dropped_before = logger.dropped();

    const auto start = Clock::now();
    for (auto _ : state) emit_line(logger, i++);
    const double loop_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();

    state.SetItemsProcessed(state.iterations());
    // Every emit in the loop found the queue full: none of them waited for the writer.
    state.counters["dropped_in_loop"] = static_cast<double>(logger.dropped() - dropped_before);
    state.counters["x_raw_format"] = loop_ns / static_cast<double>(state.iterations()) / reference;

    // Let the writer through so the logger can stop: read the FIFO until the logger is gone.
    drain = std::thread([&] {
      const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      char buf[1 << 16];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) continue;
        if (n == 0 && logger_gone) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ::close(fd);
    });
  }
  logger_gone = true;
  drain.join();
}
BENCHMARK(BM_EmitFullQueue)->Iterations(2'000'000);

}  // namespace

BENCHMARK_MAIN();

// Exporting a long transcript in every text format, against a bare writer measured in the same run.
//
//   export/<format>/20000  write_job_export of a synthetic job of 20,000 segments (twelve timed
//                          words each; every tenth segment runs 12 s, so the subtitle formats split
//                          it into cues) with two speakers and a few confirmed legacy redactions:
//                          the preparation (redactions, privacy step), the format writer and the
//                          atomic write (temporary file, fsync, rename, folder fsync) included.
//                          Target: under 1 s each. The reference formats the same rows as plain
//                          lines ("[HH:MM:SS.mmm - HH:MM:SS.mmm] name: text") with fmt into one
//                          string and writes it with open/write/close. Counter `ratio` = ours /
//                          bare; `bare_ms` the reference's time per run; `bytes` the export's size;
//                          `build_ms` the same export built in memory once, without the file write.
//
// Log lines go to standard error; run with 2>/dev/null for a clean table.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "export/privacy.hpp"
#include "export/writers.hpp"
#include "support/bench_support.hpp"
#include "transcript/word.hpp"

namespace {

namespace ex = talvora_offline_lib::export_;
namespace fs = std::filesystem;
using talvora_offline_lib::jobs::SegmentRow;
using talvora_offline_lib::jobs::SpeakerRow;
using talvora_offline_lib::transcript::Word;
using Clock = std::chrono::steady_clock;
using talvora_bench::BenchDir;
using talvora_bench::must;

constexpr std::size_t kSegments = 20000;

ex::ExportInput make_job(std::size_t n) {
  static const char* kWords[] = {"So",   "the",      "quarterly", "numbers", "look",  "better,",
                                 "than", "expected", "in",        "the",     "north", "region."};
  ex::ExportInput input;
  input.job_id = "bench-job";
  input.job_name = "Quarterly review";
  input.speakers = {{"bench-job", "SPEAKER_00", "Anna Berg", "#ff0000"},
                    {"bench-job", "SPEAKER_01", "Ben", std::nullopt}};
  double t = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    SegmentRow s;
    s.id = static_cast<std::int64_t>(i + 1);
    s.job_id = input.job_id;
    s.position = static_cast<std::int64_t>(i);
    s.speaker_key = i % 3 == 0 ? "SPEAKER_00" : "SPEAKER_01";
    s.start_seconds = t;
    const double length = i % 10 == 0 ? 12.0 : 3.6;
    s.end_seconds = t + length;
    std::vector<Word> words;
    for (std::size_t w = 0; w < std::size(kWords); ++w) {
      if (!s.text.empty()) s.text += ' ';
      s.text += kWords[w];
      const double start = t + static_cast<double>(w) * length / 12.0;
      words.push_back({kWords[w], start, start + length / 12.0 - 0.02, 0.9});
    }
    s.words_json = must(talvora_offline_lib::transcript::serialize_word_array(words));
    t = s.end_seconds + 0.4;
    input.segments.push_back(std::move(s));
    if (i % 500 == 0) {
      ex::RedactionRow r;
      r.job_id = input.job_id;
      r.segment_id = static_cast<std::int64_t>(i + 1);
      r.start_char = 7;
      r.end_char = 16;
      r.start_ms = static_cast<std::int64_t>(input.segments.back().start_seconds * 1000) + 300;
      r.end_ms = r.start_ms + 600;
      r.entity_type = "number";
      r.user_confirmed = true;
      input.redactions.push_back(std::move(r));
    }
  }
  return input;
}

std::string bare_time(double s) {
  const auto ms = static_cast<std::uint64_t>(s * 1000.0 + 0.5);
  return fmt::format("{:02}:{:02}:{:02}.{:03}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
}

// The reference: the same rows as plain lines, formatted with fmt and written with write().
std::size_t bare_write(const ex::ExportInput& input, const fs::path& path) {
  std::string out;
  for (const auto& s : input.segments) {
    const std::string& name = s.speaker_key == "SPEAKER_00" ? input.speakers[0].display_name
                                                             : input.speakers[1].display_name;
    fmt::format_to(std::back_inserter(out), "[{} - {}] {}: {}\n", bare_time(s.start_seconds),
                   bare_time(s.end_seconds), name, s.text);
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("open bare file");
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n <= 0) throw std::runtime_error("write bare file");
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return out.size();
}

// The file's bytes as write_job_export makes them, kept in memory.
std::string build_in_memory(const ex::ExportInput& input, const ex::ExportPii& pii, const ex::ExportOptions& options) {
  const ex::PreparedRows rows = ex::prepare_export_rows(input, pii, options).value();
  const ex::PreparedExport p{input.job_id, input.job_name, rows.rows, rows.speakers, rows.highlights, options};
  switch (input.format) {
    case ex::ExportFormat::csv: return ex::csv_bytes(p);
    case ex::ExportFormat::nvivo_csv: return ex::nvivo_csv_bytes(p);
    case ex::ExportFormat::json: return must(ex::json_export_bytes(p, 0));
    case ex::ExportFormat::srt: return ex::srt_bytes(p);
    case ex::ExportFormat::vtt: return ex::vtt_bytes(p);
    default: return ex::format_text_lines(p.rows, p.speakers, options);
  }
}

const ex::ExportFormat kFormats[] = {ex::ExportFormat::txt,       ex::ExportFormat::csv, ex::ExportFormat::nvivo_csv,
                                     ex::ExportFormat::json,      ex::ExportFormat::srt, ex::ExportFormat::vtt};

void BM_export(benchmark::State& state, ex::ExportFormat format) {
  BenchDir dir;
  ex::ExportInput input = make_job(static_cast<std::size_t>(state.range(0)));
  input.format = format;
  input.path = dir.path() / fmt::format("export.{}", ex::export_format_name(format));
  const ex::ExportPii pii;  // a job without a personal-data registry
  ex::ExportOptions options;
  options.include_end_timecode = true;
  double ours_total = 0.0;
  double bare_total = 0.0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto written = must(ex::write_job_export(input, pii, options));
    const auto t1 = Clock::now();
    // A written export is kept from being replaced: each round starts with the name free again.
    std::filesystem::remove(written);
    benchmark::DoNotOptimize(bare_write(input, dir.path() / "bare.txt"));
    const auto t2 = Clock::now();
    const double ours = std::chrono::duration<double>(t1 - t0).count();
    ours_total += ours;
    bare_total += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(ours);
  }
  // The same export built in memory once, without the file write: how much of the time is the disk.
  const auto b0 = Clock::now();
  benchmark::DoNotOptimize(build_in_memory(input, pii, options).size());
  state.counters["build_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - b0).count();
  state.counters["ratio"] = bare_total > 0 ? ours_total / bare_total : 0;
  state.counters["bare_ms"] = bare_total * 1000.0 / static_cast<double>(state.iterations());
  state.counters["bytes"] = static_cast<double>(fs::file_size(input.path));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

[[maybe_unused]] const bool kRegistered = [] {
  for (const auto format : kFormats) {
    benchmark::RegisterBenchmark(fmt::format("export/{}", ex::export_format_name(format)).c_str(), BM_export, format)
        ->Arg(static_cast<std::int64_t>(kSegments))
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();

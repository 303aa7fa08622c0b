// Redacted exports against a plain copy of the same files, measured in the same run:
//   docx_redact_200_pages  read a 200-page DOCX, redact ten names and addresses everywhere in it
//                          and write the copy (target: under 3 s) vs. copying the file.
//   bulk_export_100_jobs   `bulk_export_redacted_jobs` over 100 text jobs through the command table
//                          vs. copying the 100 source files.
// Counter `ratio` = ours / plain copy; `copy_ms` is the plain copy's time per iteration.
// Log lines go to standard error; run with 2>/dev/null for a clean table.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "db/db_state.hpp"
#include "export/ooxml.hpp"
#include "export/writers.hpp"
#include "redact_export/docx_redactor.hpp"
#include "startup/headless.hpp"
#include "support/bench_support.hpp"

namespace {

namespace tl = talvora_offline_lib;
namespace fs = std::filesystem;
namespace re = talvora_offline_lib::redact_export;
using Clock = std::chrono::steady_clock;
using talvora_bench::BenchDir;
using talvora_bench::must;

// Serves both as the text planted in the document and as the redaction targets, so each entry
// added here is also searched for. The pass check counts one redaction per line, so no entry may
// also match inside the fixed wording around it.
const std::vector<std::string> kNames = {"Anna Berg",  "Bruno Keller", "Chiara Rossi", "Dmitri Volkov", "Elif Demir",
                                         "anna@example.org", "b.keller@example.net", "+44 20 7946 0958",
                                         "Fatima Haddad", "Gustav Lind"};

// Binary mode and the stream buffer copy bring a DOCX in byte for byte. A file that can't be
// opened gives an empty string, not an error.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An existing file is truncated. The stream closes on return, so the data can be read back
// straight after the call.
void write_all(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

// About 45 lines a page, each paragraph a line with a name or address in it.
std::string two_hundred_pages() {
  tl::export_::ooxml::Document doc;
  for (int line = 0; line < 200 * 45; ++line) {
    doc.begin_paragraph();
    doc.text_run("Line " + std::to_string(line) + ": the interviewer asked ");
    doc.text_run(kNames[static_cast<std::size_t>(line) % kNames.size()], {.bold = line % 3 == 0});
    doc.text_run(" about the schedule, the budget and the next meeting of the group.");
    doc.end_paragraph();
  }
  return must(doc.pack());
}

// Builds the source once, before the clock starts. Each pass then times reading, redacting and
// writing as one span, and the plain copy of the same file as the next.
void BM_docx_redact_200_pages(benchmark::State& state) {
  BenchDir dir;
  const fs::path source = dir.path() / "long.docx";
  write_all(source, two_hundred_pages());
  std::vector<re::RedactionTarget> targets;
  for (std::size_t i = 0; i < kNames.size(); ++i) targets.push_back({kNames[i], "person", static_cast<std::int64_t>(i), 0, 0});

  double ours_total = 0, copy_total = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    const std::string bytes = read_all(source);
    auto copy = must(re::docx_redactor(bytes, targets, false));
    // From the second pass on, redacted.docx is already there from the pass before, hence the
    // replacing mode; the plain copy needs its overwrite option for the same reason, or copy_file
    // would throw.
    must(tl::export_::write_export_file(dir.path() / "redacted.docx", copy.bytes,
                                        tl::util::TakenName::replace_confirmed));
    auto t1 = Clock::now();
    fs::copy_file(source, dir.path() / "plain.docx", fs::copy_options::overwrite_existing);
    auto t2 = Clock::now();
    // Checked after both spans, so it costs neither of them time. One name on each of 200 * 45
    // lines makes 9,000.
    if (copy.applied_count != 200 * 45) {
      state.SkipWithError("not every line was redacted");
      // SkipWithError doesn't leave the loop by itself, so the break is needed.
      break;
    }
    const double ours = std::chrono::duration<double>(t1 - t0).count();
    ours_total += ours;
    copy_total += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(ours);
  }
  // At least 1, so the division below holds even when no pass was completed.
  const double n = static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  // Totals are divided, not per-pass ratios averaged: 1.5 s against 0.003 s over three passes
  // gives a ratio of 500 and a copy_ms of 1.
  state.counters["ratio"] = copy_total > 0 ? ours_total / copy_total : 0;
  state.counters["copy_ms"] = copy_total * 1000.0 / n;
}
BENCHMARK(BM_docx_redact_200_pages)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

constexpr int kJobs = 100;

void BM_bulk_export_100_jobs(benchmark::State& state) {
  BenchDir dir;
  auto app = must(tl::startup::headless_start({.data_dir = dir.path() / "data", .start_background_tasks = false}));
  fs::create_directories(dir.path() / "src");
  nlohmann::json ids = nlohmann::json::array();
  // Fills `ids` by reference while seeding the rows, so the payload can only be built after this
  // call.
  must(app.state().db->with([&](tl::db::Conn& c) -> tl::Status {
    for (int j = 0; j < kJobs; ++j) {
      const std::string id = "job-" + std::to_string(j);
      std::string text;
      for (int line = 0; line < 200; ++line) text += "Line " + std::to_string(line) + " with Anna Berg and anna@example.org.\n";
      const fs::path path = dir.path() / "src" / (id + ".txt");
      write_all(path, text);
      TRY(c.execute("INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, model_id, "
                    "status, created_at, updated_at, source_kind) VALUES (?1, ?1, ?2, 'en', 0, 1, 'm', 'done', 0, 0, "
                    "'document')",
                    id, path.string()));
      TRY(c.execute("INSERT INTO segments (job_id, position, start_seconds, end_seconds, speaker_key, text) VALUES "
                    "(?1, 0, 0, 1, 'S', 'Line 0 with Anna Berg and anna@example.org.')",
                    id));
      // Must be read before the next insert, which changes the last row id.
      const std::int64_t seg = c.last_insert_rowid();
      TRY(c.execute("INSERT INTO redactions (job_id, segment_id, start_char, end_char, start_ms, end_ms, entity_type, "
                    "user_confirmed) VALUES (?1, ?2, 12, 21, 0, 0, 'person', 1), (?1, ?2, 26, 42, 0, 0, 'email', 1)",
                    id, seg));
      ids.push_back(id);
    }
    return {};
  }));
  fs::create_directories(dir.path() / "out");
  // copy_file doesn't create missing folders, so this one has to exist before the loop.
  fs::create_directories(dir.path() / "copies");
  const std::string payload =
      nlohmann::json{{"request", {{"job_ids", ids}, {"output_folder", (dir.path() / "out").string()}}}}.dump();

  double ours_total = 0, copy_total = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    // The timed span is the whole command, from the JSON text to its answer; the payload was
    // serialised beforehand.
    auto answer = app.call("bulk_export_redacted_jobs", payload);
    auto t1 = Clock::now();
    for (int j = 0; j < kJobs; ++j) {
      const std::string name = "job-" + std::to_string(j) + ".txt";
      fs::copy_file(dir.path() / "src" / name, dir.path() / "copies" / name, fs::copy_options::overwrite_existing);
    }
    auto t2 = Clock::now();
    if (!answer) {
      state.SkipWithError(answer.error().dump().c_str());
      break;
    }
    const double ours = std::chrono::duration<double>(t1 - t0).count();
    ours_total += ours;
    copy_total += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(ours);
  }
  const double n = static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.counters["ratio"] = copy_total > 0 ? ours_total / copy_total : 0;
  state.counters["copy_ms"] = copy_total * 1000.0 / n;
}
BENCHMARK(BM_bulk_export_100_jobs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// Defines the global main, so it has to stay outside the unnamed namespace.
BENCHMARK_MAIN();

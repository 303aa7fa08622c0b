// Document ingest against the bare PDF text extractor, measured in the same run.
//
//   parse_document/200   ingesting a generated 200-page text PDF with parse_document (extraction,
//                        scanned test, paragraphs, chunking), against bare `pdftotext FILE -` on the
//                        same file (process start included). Counter `ratio` = ours / bare;
//                        `bare_ms` is the reference's time per run; `chunks` what ours produced.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "pipeline/ingest/ingest.hpp"
#include "support/bench_support.hpp"
#include "util/process.hpp"

namespace {

namespace ig = talvora_offline_lib::pipeline::ingest;
namespace proc = talvora_offline_lib::util;
using Clock = std::chrono::steady_clock;

// A text PDF written by hand: Helvetica, one content stream per page, paragraphs of a few lines
// separated by a wider gap.
std::string make_pdf(int pages) {
  static const char* kWords[] = {"quarterly", "numbers",  "look",     "better", "than",   "we",
                                 "expected",  "in",       "the",      "north",  "region", "and",
                                 "sales",     "improved", "steadily", "over",   "summer", "months"};
  std::vector<std::string> objects;
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += fmt::format("{} 0 R ", 4 + 2 * i);
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages));
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  std::size_t w = 0;
  for (int p = 0; p < pages; ++p) {
    std::string ops = "BT /F1 11 Tf 72 750 Td\n";
    for (int line = 0; line < 44; ++line) {
      std::string text;
      for (int k = 0; k < 11; ++k) {
        if (!text.empty()) text += ' ';
        text += kWords[w++ % std::size(kWords)];
      }
      if (line % 4 == 3) text += '.';
      ops += fmt::format("{}({}) Tj\n", line == 0 ? "" : (line % 4 == 0 ? "0 -22 Td " : "0 -13 Td "), text);
    }
    ops += "ET\n";
    objects.push_back(fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents {} "
        "0 R >>",
        5 + 2 * p));
    objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}endstream", ops.size(), ops));
  }
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (std::size_t off : offsets) out += fmt::format("{:010} 00000 n \n", off);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return out;
}

void BM_parse_document(benchmark::State& state) {
  talvora_bench::BenchDir dir;
  const auto path = dir.path() / "report.pdf";
  std::ofstream(path, std::ios::binary) << make_pdf(static_cast<int>(state.range(0)));
  const proc::ProcessCommand bare{.program = "pdftotext", .args = {path.string(), "-"}};

  double ours_total = 0.0;
  double bare_total = 0.0;
  std::size_t chunks = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto parsed = ig::parse_document(path);
    const auto t1 = Clock::now();
    if (!parsed) throw std::runtime_error(parsed.error().display());
    chunks = parsed->chunks.size();
    auto out = talvora_bench::must(proc::run(bare, {.capture_stdout = true, .max_output = 64u << 20}));
    const auto t2 = Clock::now();
    if (!out.status.code || *out.status.code != 0 || out.stdout_data.empty())
      throw std::runtime_error("pdftotext failed");
    benchmark::DoNotOptimize(out.stdout_data.data());
    const double ours = std::chrono::duration<double>(t1 - t0).count();
    ours_total += ours;
    bare_total += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(ours);
  }
  state.counters["ratio"] = bare_total > 0 ? ours_total / bare_total : 0;
  state.counters["bare_ms"] = bare_total * 1000.0 / static_cast<double>(state.iterations());
  state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_parse_document)->Arg(200)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

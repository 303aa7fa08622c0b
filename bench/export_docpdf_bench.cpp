// The Word and PDF exports of a long transcript against bare libraries, measured in the same run.
//
//   docx_export/20000  write_job_export (docx) of 20,000 segments of two speakers, every tenth with
//                      a highlight: preparation, runs, XML, packing and the atomic write; against
//                      bare libzip deflating a document.xml of the same shape and size (built once,
//                      outside the timing) into an archive in memory. Target: under 5 s.
//   pdf_export/20000   write_job_export (pdf) of the same transcript: layout with names, colours,
//                      labels and page breaks, PDF writing and the atomic write; against bare
//                      pango/cairo drawing the same texts, one plain layout per segment, with the
//                      same two-face font set. Target: under 5 s. The export lays segments out
//                      on up to three helper threads (as the machine's cores allow) and draws on
//                      one; the reference is single-threaded, so the ratio also shows what the
//                      helpers bring on this machine.
//
// Counter `ratio` = ours / bare; `bare_ms` is the reference's time per run. Run the Release build.
#include <benchmark/benchmark.h>
#include <cairo-pdf.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "export/ooxml.hpp"
#include "export/privacy.hpp"
#include "export/writers.hpp"
#include "support/bench_support.hpp"

namespace {

namespace ex = talvora_offline_lib::export_;
using Clock = std::chrono::steady_clock;
using talvora_bench::BenchDir;
using talvora_bench::must;

ex::ExportInput make_input(std::size_t n, ex::ExportFormat format, const std::filesystem::path& path) {
  static const char* kSentences[] = {
      "So the quarterly numbers look better than expected in the north region.",
      "We should check the spreadsheet again before the meeting on Thursday.",
      "I agree, and the budget for the next phase needs a second look as well.",
  };
  ex::ExportInput input;
  input.format = format;
  input.path = path;
  input.job_id = "job";
  input.job_name = "Quarterly review";
  input.speakers = {{"job", "SPEAKER_00", "Anna", std::nullopt}, {"job", "SPEAKER_01", "Ben", std::nullopt}};
  for (std::size_t i = 0; i < n; ++i) {
    talvora_offline_lib::jobs::SegmentRow s;
    s.id = static_cast<std::int64_t>(i + 1);
    s.position = static_cast<std::int64_t>(i);
    s.start_seconds = static_cast<double>(i) * 4.0;
    s.end_seconds = s.start_seconds + 3.5;
    s.speaker_key = i % 2 ? "SPEAKER_01" : "SPEAKER_00";
    s.text = std::string(kSentences[i % 3]) + " " + kSentences[(i + 1) % 3];
    const std::int64_t id = s.id;
    input.segments.push_back(std::move(s));
    if (i % 10 == 0) {
      talvora_offline_lib::db::HighlightRow h;
      h.segment_id = id;
      h.start_char = 4;
      h.end_char = 20;
      h.color = "#bbf7d0";
      input.highlights.push_back(h);
    }
  }
  return input;
}

// The reference archive: one deflated entry with the given bytes, written into memory by libzip.
std::size_t bare_zip(const std::string& document) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* memory = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* za = zip_open_from_source(memory, ZIP_TRUNCATE, &error);
  if (!za) throw std::runtime_error("bare zip open");
  zip_source_keep(memory);
  zip_source_t* data = zip_source_buffer(za, document.data(), document.size(), 0);
  const zip_int64_t i = zip_file_add(za, "word/document.xml", data, ZIP_FL_ENC_UTF_8);
  zip_set_file_compression(za, static_cast<zip_uint64_t>(i), ZIP_CM_DEFLATE, 6);
  if (zip_close(za) != 0) throw std::runtime_error("bare zip close");
  zip_stat_t st;
  zip_stat_init(&st);
  zip_source_stat(memory, &st);
  std::string out(st.size, '\0');
  zip_source_open(memory);
  zip_source_read(memory, out.data(), out.size());
  zip_source_close(memory);
  zip_source_free(memory);
  zip_error_fini(&error);
  return out.size();
}

// A document part of the same shape and size as the export's: per segment a coloured bold name, a
// tab, an italic time label, a break and the text, built once outside the timing.
std::string document_xml(const ex::ExportInput& input) {
  ex::ooxml::Document doc;
  doc.begin_paragraph();
  doc.text_run(input.job_name, {.bold = true, .size_half_points = 36});
  doc.end_paragraph();
  for (const auto& s : input.segments) {
    doc.begin_paragraph();
    doc.text_run(s.speaker_key == "SPEAKER_00" ? "Anna" : "Ben", {.bold = true, .color = "0284C7"});
    doc.tab_run();
    doc.text_run("[0:00]", {.italic = true, .size_half_points = 18});
    doc.break_run();
    doc.text_run(s.text);
    doc.end_paragraph();
  }
  return doc.body_xml();
}

void BM_docx_export(benchmark::State& state) {
  BenchDir dir;
  const auto input = make_input(static_cast<std::size_t>(state.range(0)), ex::ExportFormat::docx,
                                dir.path() / "out.docx");
  const std::string document = document_xml(input);
  double ours_total = 0, bare_total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto written = must(ex::write_job_export(input, ex::ExportPii{}, ex::ExportOptions{}));
    const auto t1 = Clock::now();
    // A written export is kept from being replaced: each round starts with the name free again.
    std::filesystem::remove(written);
    benchmark::DoNotOptimize(bare_zip(document));
    const auto t2 = Clock::now();
    const double ours = std::chrono::duration<double>(t1 - t0).count();
    ours_total += ours;
    bare_total += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(ours);
  }
  state.counters["ratio"] = bare_total > 0 ? ours_total / bare_total : 0;
  state.counters["bare_ms"] = bare_total * 1000.0 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_docx_export)->Arg(20000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

cairo_status_t discard(void* closure, const unsigned char*, unsigned int length) {
  *static_cast<std::size_t*>(closure) += length;
  return CAIRO_STATUS_SUCCESS;
}

// The reference PDF: the same texts, one plain 11 pt layout per segment, a new page every 30.
std::size_t bare_pdf(const ex::ExportInput& input) {
  FcConfig* config = FcConfigCreate();
  for (const char* face : {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf"}) {
    const std::string path = std::string("/usr/share/fonts/truetype/dejavu/") + face;
    FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(path.c_str()));
  }
  PangoFontMap* map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
  pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map), config);
  FcConfigDestroy(config);
  std::size_t size = 0;
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(discard, &size, 595.2756, 841.8898);
  cairo_t* cr = cairo_create(surface);
  PangoContext* ctx = pango_font_map_create_context(map);
  pango_cairo_context_set_resolution(ctx, 72.0);
  pango_cairo_update_context(cr, ctx);
  PangoFontDescription* font = pango_font_description_from_string("DejaVu Sans 11");
  int on_page = 0;
  for (const auto& s : input.segments) {
    PangoLayout* l = pango_layout_new(ctx);
    pango_layout_set_font_description(l, font);
    pango_layout_set_width(l, static_cast<int>(481.89 * PANGO_SCALE));
    pango_layout_set_wrap(l, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_text(l, s.text.data(), static_cast<int>(s.text.size()));
    cairo_move_to(cr, 56.69, 56.69 + 24.0 * on_page);
    pango_cairo_show_layout(cr, l);
    g_object_unref(l);
    if (++on_page == 30) {
      cairo_show_page(cr);
      on_page = 0;
    }
  }
  pango_font_description_free(font);
  g_object_unref(ctx);
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
  g_object_unref(map);
  return size;
}

void BM_pdf_export(benchmark::State& state) {
  BenchDir dir;
  const auto input = make_input(static_cast<std::size_t>(state.range(0)), ex::ExportFormat::pdf,
                                dir.path() / "out.pdf");
  double ours_total = 0, bare_total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto written = must(ex::write_job_export(input, ex::ExportPii{}, ex::ExportOptions{}));
    const auto t1 = Clock::now();
    // A written export is kept from being replaced: each round starts with the name free again.
    std::filesystem::remove(written);
    benchmark::DoNotOptimize(bare_pdf(input));
    const auto t2 = Clock::now();
    const double ours = std::chrono::duration<double>(t1 - t0).count();
    ours_total += ours;
    bare_total += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(ours);
  }
  state.counters["ratio"] = bare_total > 0 ? ours_total / bare_total : 0;
  state.counters["bare_ms"] = bare_total * 1000.0 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_pdf_export)->Arg(20000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();

// The PDF export: pango lays the transcript out on A4 pages and cairo writes the PDF, with a font
// set of our own that holds exactly DejaVu Sans and DejaVu Sans Bold (never the system's fonts).
// Glyphs these two faces lack print as boxes; no other font is ever looked up.
//
// Layout: 2 cm margins; the title in bold 18 pt, then 0.8 em; per segment, when names are shown,
// the speaker's name in bold (in its colour, or black), a space, the time label in grey, a line
// break, the text in 11 pt, ragged right, then 0.5 em. Names and texts are set as plain text with
// attribute ranges, never as markup, so no character of a transcript changes the layout rules.
//
// Speed: a long transcript's segments are laid out on a few helper threads, each with a font map
// of its own, and handed to the drawing thread as glyph runs; the drawing thread places them
// exactly as pango's cairo renderer would, so the pages are the same as when it lays out
// everything itself.
#include <cairo-pdf.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "export/pdf_export.hpp"
#include "export/speaker_colors.hpp"
#include "export/time_forms.hpp"
#include "export/writers.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::export_ {
namespace {

constexpr double kPageWidth = 595.2756;   // A4 in points
constexpr double kPageHeight = 841.8898;
constexpr double kMargin = 56.6929;       // 2 cm
constexpr double kBodySize = 11.0;        // points
constexpr double kTitleSize = 18.0;
constexpr double kAfterTitle = 0.8 * kBodySize;
constexpr double kAfterSegment = 0.5 * kBodySize;
constexpr guint16 kTimeLabelGrey = 110 * 257;  // luma 110 of 255
constexpr unsigned kMaxLayoutThreads = 3;
constexpr std::size_t kHelpedSegments = 200;  // fewer are laid out faster than helpers start

struct ContextFree {
  void operator()(PangoContext* c) const { g_object_unref(c); }
};
struct LayoutFree {
  void operator()(PangoLayout* l) const { g_object_unref(l); }
};
struct ObjectFree {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct SurfaceFree {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoFree {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
struct FontDescriptionFree {
  void operator()(PangoFontDescription* d) const { pango_font_description_free(d); }
};

// Text as pango takes it: well-formed UTF-8 without NUL or the other control characters that
// would print as boxes (tab and line breaks stay).
std::string printable(std::string_view text) {
  std::string valid = util::text::utf8_lossy(text);
  std::erase_if(valid, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F;
  });
  return valid;
}

// A font map that knows only the two DejaVu faces.
Result<PangoFontMap*> new_dejavu_font_map() {
  FcConfig* config = FcConfigCreate();
  if (!config) return err("cannot create a font configuration");
  for (std::string_view face : {kDejaVuSans, kDejaVuSansBold}) {
    const std::string path = (std::filesystem::path(kDejaVuFolder) / face).string();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec) ||
        !FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(path.c_str()))) {
      FcConfigDestroy(config);
      return err(fmt::format("cannot load font {}", path));
    }
  }
  PangoFontMap* map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
  if (!map) {
    FcConfigDestroy(config);
    return err("cannot create a font map");
  }
  pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map), config);
  FcConfigDestroy(config);  // the map holds its own reference
  return map;
}

// The font maps are built once per process and kept: fontconfig loses a few kilobytes every time
// a font set of its own is built and dropped, so a map per export would grow the process with
// every PDF. Map 0 serves the drawing thread, map i the i-th layout helper. A font map is not
// safe for use from two threads at once: one export at a time holds the lock, and within it each
// map belongs to one thread.
struct SharedFontMaps {
  std::mutex lock;
  std::vector<PangoFontMap*> maps;  // never released
};

SharedFontMaps& shared_font_maps() {
  static SharedFontMaps shared;
  return shared;
}

// The first `count` maps, built as needed. The caller holds the lock.
Result<std::span<PangoFontMap* const>> font_maps(SharedFontMaps& shared, std::size_t count) {
  while (shared.maps.size() < count) {
    auto made = TRY_CTX(new_dejavu_font_map(), "pango layout");
    shared.maps.push_back(made);
  }
  return std::span<PangoFontMap* const>(shared.maps.data(), count);
}

// One segment as pango takes it: the name in bold (and its colour), a space, the grey time label,
// a line break and the text.
struct SegmentText {
  std::string text;
  bool named = false;
  std::size_t name_end = 0;
  std::optional<PangoColor> name_color;
  std::size_t label_start = 0, label_end = 0;
};

guint16 channel(std::string_view hex) {
  unsigned value = 0;
  for (char c : hex) {
    value <<= 4;
    if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
  }
  return static_cast<guint16>(value * 257);
}

SegmentText segment_text(const PdfSegment& s) {
  SegmentText out;
  if (s.speaker) {
    out.text = printable(*s.speaker);
    out.named = true;
    out.name_end = out.text.size();
    if (s.color) {
      const std::string_view hex = std::string_view(*s.color).substr(1, 6);
      out.name_color = PangoColor{channel(hex.substr(0, 2)), channel(hex.substr(2, 2)), channel(hex.substr(4, 2))};
    }
    out.text += ' ';
  }
  out.label_start = out.text.size();
  out.text += s.timestamp;
  out.label_end = out.text.size();
  out.text += '\n';
  out.text += printable(s.text);
  return out;
}

void add_attribute(PangoAttrList* list, PangoAttribute* attr, std::size_t start, std::size_t end) {
  attr->start_index = static_cast<guint>(start);
  attr->end_index = static_cast<guint>(end);
  pango_attr_list_insert(list, attr);
}

// Lays out texts on one font map with the PDF surface's font settings, over the text width,
// wrapping at word boundaries (inside a word only when the word alone is wider than the line,
// without adding a hyphen). One layout is kept and refilled for every text.
class Typesetter {
 public:
  Typesetter(PangoFontMap* map, cairo_t* cr)
      : ctx_(pango_font_map_create_context(map)), layout_(nullptr), body_(pango_font_description_new()) {
    pango_cairo_context_set_resolution(ctx_.get(), 72.0);  // one point per unit, as the PDF surface counts
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    pango_cairo_context_set_font_options(ctx_.get(), options);
    cairo_font_options_destroy(options);
    pango_cairo_update_context(cr, ctx_.get());  // the surface's font options and the identity matrix

    pango_font_description_set_family(body_.get(), "DejaVu Sans");
    pango_font_description_set_size(body_.get(), static_cast<gint>(kBodySize * PANGO_SCALE));
    heading_.reset(pango_font_description_copy(body_.get()));
    pango_font_description_set_size(heading_.get(), static_cast<gint>(kTitleSize * PANGO_SCALE));
    pango_font_description_set_weight(heading_.get(), PANGO_WEIGHT_BOLD);

    layout_.reset(pango_layout_new(ctx_.get()));
    pango_layout_set_width(layout_.get(), static_cast<int>((kPageWidth - 2 * kMargin) * PANGO_SCALE));
    pango_layout_set_wrap(layout_.get(), PANGO_WRAP_WORD_CHAR);
  }

  // The faces a segment's runs may use: the body font and its bold, as this map resolves them.
  std::array<PangoFont*, 2> body_faces() {
    std::unique_ptr<PangoFontDescription, FontDescriptionFree> bold(pango_font_description_copy(body_.get()));
    pango_font_description_set_weight(bold.get(), PANGO_WEIGHT_BOLD);
    return {load(body_.get()), load(bold.get())};
  }

  // The kept layout holding `text`; valid until the next call.
  PangoLayout* title(std::string_view text) { return fill(heading_.get(), text, pango_attr_list_new()); }
  PangoLayout* segment(const SegmentText& s) {
    PangoAttrList* attrs = pango_attr_list_new();
    if (s.named) {
      add_attribute(attrs, pango_attr_weight_new(PANGO_WEIGHT_BOLD), 0, s.name_end);
      if (s.name_color) {
        add_attribute(attrs, pango_attr_foreground_new(s.name_color->red, s.name_color->green, s.name_color->blue), 0,
                      s.name_end);
      }
    }
    add_attribute(attrs, pango_attr_foreground_new(kTimeLabelGrey, kTimeLabelGrey, kTimeLabelGrey), s.label_start,
                  s.label_end);
    return fill(body_.get(), s.text, attrs);
  }

 private:
  PangoFont* load(const PangoFontDescription* font) {
    PangoFont* f = pango_font_map_load_font(pango_context_get_font_map(ctx_.get()), ctx_.get(), font);
    if (f) fonts_.emplace_back(f);
    return f;
  }

  PangoLayout* fill(const PangoFontDescription* font, std::string_view text, PangoAttrList* attrs) {
    pango_layout_set_font_description(layout_.get(), font);
    pango_layout_set_text(layout_.get(), text.data(), static_cast<int>(text.size()));
    pango_attr_list_insert(attrs, pango_attr_insert_hyphens_new(FALSE));
    pango_layout_set_attributes(layout_.get(), attrs);
    pango_attr_list_unref(attrs);
    return layout_.get();
  }

  std::unique_ptr<PangoContext, ContextFree> ctx_;
  std::unique_ptr<PangoLayout, LayoutFree> layout_;
  std::unique_ptr<PangoFontDescription, FontDescriptionFree> body_, heading_;
  std::vector<std::unique_ptr<PangoFont, ObjectFree>> fonts_;
};

// One line's position in its layout, in points: left edge, height, baseline below the top.
struct LineBox {
  double x = 0, height = 0, baseline = 0;
};

LineBox line_box(PangoLayoutIter* it) {
  PangoRectangle line;
  pango_layout_iter_get_line_extents(it, nullptr, &line);
  const double top = static_cast<double>(line.y) / PANGO_SCALE;
  return {static_cast<double>(line.x) / PANGO_SCALE, static_cast<double>(line.height) / PANGO_SCALE,
          static_cast<double>(pango_layout_iter_get_baseline(it)) / PANGO_SCALE - top};
}

// A laid-out run as cairo draws it: which body face, its colour, its text and glyphs with the
// clusters that tie them together. Positions are relative, kept in the same steps pango takes
// so that the drawn coordinates come out the same to the last bit: `x` from the line's origin to
// the run's, each glyph's x from there, its y an offset from the baseline (0 on the baseline).
struct GlyphRun {
  std::size_t face = 0;
  std::optional<PangoColor> color;
  double x = 0;
  std::string text;
  std::vector<cairo_glyph_t> glyphs;
  std::vector<cairo_text_cluster_t> clusters;
  cairo_text_cluster_flags_t flags = cairo_text_cluster_flags_t(0);
};

struct GlyphLine {
  LineBox box;
  std::vector<GlyphRun> runs;
};

// A segment's lines, or `relay` when the drawing thread must lay it out and draw it with pango
// itself (a glyph the faces lack, which pango draws as a box, or a face other than the two).
struct GlyphBlock {
  std::vector<GlyphLine> lines;
  bool relay = false;
};

// Turns a layout into glyph runs on a helper thread. `faces` are the helper's own body faces, in
// the order the drawing thread knows them.
GlyphBlock glyph_block(PangoLayout* layout, std::span<PangoFont* const> faces) {
  GlyphBlock block;
  const char* text = pango_layout_get_text(layout);
  PangoLayoutIter* it = pango_layout_get_iter(layout);
  do {
    GlyphLine& line = block.lines.emplace_back();
    line.box = line_box(it);
    int x_off = 0;
    for (GSList* l = pango_layout_iter_get_line_readonly(it)->runs; l; l = l->next) {
      auto* run = static_cast<PangoGlyphItem*>(l->data);
      PangoItem* item = run->item;
      PangoGlyphString* glyphs = run->glyphs;
      const auto face = std::find(faces.begin(), faces.end(), item->analysis.font);
      if (face == faces.end() || run->y_offset != 0 || run->start_x_offset != 0) {
        block.relay = true;
        break;
      }
      GlyphRun& out = line.runs.emplace_back();
      out.face = static_cast<std::size_t>(face - faces.begin());
      for (GSList* a = item->analysis.extra_attrs; a; a = a->next) {
        const auto* attr = static_cast<const PangoAttribute*>(a->data);
        if (attr->klass->type == PANGO_ATTR_FOREGROUND) out.color = reinterpret_cast<const PangoAttrColor*>(attr)->color;
        if (attr->klass->type != PANGO_ATTR_FOREGROUND && attr->klass->type != PANGO_ATTR_WEIGHT &&
            attr->klass->type != PANGO_ATTR_INSERT_HYPHENS) {
          block.relay = true;
        }
      }
      out.x = static_cast<double>(x_off) / PANGO_SCALE;
      out.text.assign(text + item->offset, static_cast<std::size_t>(item->length));
      out.glyphs.reserve(static_cast<std::size_t>(glyphs->num_glyphs));
      int x_position = 0;
      for (int i = 0; i < glyphs->num_glyphs; ++i) {
        const PangoGlyphInfo& gi = glyphs->glyphs[i];
        if (gi.glyph != PANGO_GLYPH_EMPTY) {
          if (gi.glyph & PANGO_GLYPH_UNKNOWN_FLAG) {
            block.relay = true;
          } else {
            out.glyphs.push_back({gi.glyph, static_cast<double>(x_position + gi.geometry.x_offset) / PANGO_SCALE,
                                  static_cast<double>(gi.geometry.y_offset) / PANGO_SCALE});
          }
        }
        x_position += gi.geometry.width;
      }
      const bool backward = (item->analysis.level & 1) != 0;
      if (backward) out.flags = CAIRO_TEXT_CLUSTER_FLAG_BACKWARD;
      PangoGlyphItemIter cluster;
      if (pango_glyph_item_iter_init_start(&cluster, run, text)) {
        do {
          int num_glyphs = backward ? cluster.start_glyph - cluster.end_glyph : cluster.end_glyph - cluster.start_glyph;
          for (int i = std::min(cluster.start_glyph, cluster.end_glyph + 1);
               i < std::max(cluster.start_glyph + 1, cluster.end_glyph); ++i) {
            const PangoGlyph g = glyphs->glyphs[i].glyph;
            if (g == PANGO_GLYPH_EMPTY || (g & PANGO_GLYPH_UNKNOWN_FLAG)) --num_glyphs;
          }
          out.clusters.push_back({cluster.end_index - cluster.start_index, num_glyphs});
        } while (pango_glyph_item_iter_next_cluster(&cluster));
      }
      x_off += pango_glyph_string_get_width(glyphs);
      if (block.relay) break;
    }
    if (block.relay) break;
  } while (pango_layout_iter_next_line(it));
  pango_layout_iter_free(it);
  if (block.relay) block.lines.clear();
  return block;
}

// Lays the segments out on helper threads, a chunk at a time, while the drawing thread takes the
// finished chunks in order. Helpers stay at most `kAhead` chunks ahead of the drawing, so the
// glyphs of a long transcript are never all held at once. The hand-over is lock-free on the
// drawing thread's side: it only sleeps when the chunk it needs is not done yet.
class LayoutHelpers {
 public:
  static constexpr std::size_t kChunk = 16;
  static constexpr std::size_t kAhead = 128;

  LayoutHelpers(std::span<const SegmentText> segments, std::span<PangoFontMap* const> maps, cairo_t* cr)
      : segments_(segments),
        chunks_((segments.size() + kChunk - 1) / kChunk),
        done_(chunks_),
        ready_(std::make_unique<std::atomic<bool>[]>(chunks_)) {
    // Contexts are made here, on the drawing thread, before any helper runs.
    for (PangoFontMap* map : maps) typesetters_.push_back(std::make_unique<Typesetter>(map, cr));
    for (auto& t : typesetters_) threads_.emplace_back([this, ts = t.get()] { work(*ts); });
  }
  LayoutHelpers(const LayoutHelpers&) = delete;
  LayoutHelpers& operator=(const LayoutHelpers&) = delete;
  ~LayoutHelpers() {
    stop_.store(true);
    taken_.store(chunks_);  // no helper waits for room any more
    taken_.notify_all();
    for (auto& t : threads_) t.join();
  }

  std::size_t chunks() const { return chunks_; }

  // The laid-out segments of chunk `c`, waiting for them; chunks are taken in order.
  std::vector<GlyphBlock> take(std::size_t c) {
    ready_[c].wait(false, std::memory_order_acquire);
    std::vector<GlyphBlock> blocks = std::move(done_[c]);
    done_[c] = {};
    taken_.store(c + 1, std::memory_order_release);
    taken_.notify_all();
    return blocks;
  }

 private:
  void work(Typesetter& ts) {
    const std::array<PangoFont*, 2> faces = ts.body_faces();
    for (;;) {
      const std::size_t c = next_.fetch_add(1);
      if (c >= chunks_) return;
      for (std::size_t t = taken_.load(std::memory_order_acquire); c >= t + kAhead;
           t = taken_.load(std::memory_order_acquire)) {
        taken_.wait(t, std::memory_order_acquire);
      }
      if (stop_.load()) return;
      std::vector<GlyphBlock> blocks;
      const std::size_t end = std::min(segments_.size(), (c + 1) * kChunk);
      for (std::size_t i = c * kChunk; i < end; ++i) blocks.push_back(glyph_block(ts.segment(segments_[i]), faces));
      done_[c] = std::move(blocks);
      ready_[c].store(true, std::memory_order_release);
      ready_[c].notify_one();
    }
  }

  std::span<const SegmentText> segments_;
  std::size_t chunks_;
  std::vector<std::unique_ptr<Typesetter>> typesetters_;
  std::vector<std::vector<GlyphBlock>> done_;  // chunk c belongs to its helper until ready_[c]
  std::unique_ptr<std::atomic<bool>[]> ready_;
  std::atomic<std::size_t> next_{0}, taken_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;  // last: joined before the state above goes
};

class Pages {
 public:
  explicit Pages(cairo_t* cr) : cr_(cr) {}

  // Draws the layout's lines from the current position down, starting a new page whenever the
  // next line would cross the bottom margin.
  void draw(PangoLayout* l) {
    PangoLayoutIter* it = pango_layout_get_iter(l);
    do {
      const LineBox box = line_box(it);
      cairo_move_to(cr_, kMargin + box.x, line_top(box) + box.baseline);
      pango_cairo_show_layout_line(cr_, pango_layout_iter_get_line_readonly(it));
      y_ += box.height;
    } while (pango_layout_iter_next_line(it));
    pango_layout_iter_free(it);
  }

  // Draws lines laid out elsewhere the way pango_cairo_show_layout_line draws them: per run the
  // colour and face set inside a save/restore, the glyphs placed from the current point.
  void draw(const GlyphBlock& block, std::span<cairo_scaled_font_t* const> faces) {
    for (const GlyphLine& line : block.lines) {
      cairo_move_to(cr_, kMargin + line.box.x, line_top(line.box) + line.box.baseline);
      double origin_x = 0, origin_y = 0;
      cairo_get_current_point(cr_, &origin_x, &origin_y);
      for (const GlyphRun& run : line.runs) {
        cairo_save(cr_);
        if (run.color) {
          cairo_set_source_rgba(cr_, run.color->red / 65535., run.color->green / 65535., run.color->blue / 65535., 1.);
        }
        cairo_set_scaled_font(cr_, faces[run.face]);
        const double base_x = origin_x + run.x;
        glyphs_.resize(run.glyphs.size());
        for (std::size_t i = 0; i < run.glyphs.size(); ++i) {
          const cairo_glyph_t& g = run.glyphs[i];
          glyphs_[i] = {g.index, base_x + g.x, g.y == 0 ? origin_y : origin_y + g.y};
        }
        cairo_show_text_glyphs(cr_, run.text.data(), static_cast<int>(run.text.size()), glyphs_.data(),
                               static_cast<int>(glyphs_.size()), run.clusters.data(),
                               static_cast<int>(run.clusters.size()), run.flags);
        cairo_restore(cr_);
      }
      y_ += line.box.height;
    }
  }

  void space(double points) { y_ += points; }

 private:
  // Where a line of this height starts: here, or at the top of a new page when it would cross the
  // bottom margin (a line taller than a page stays where it is at the top).
  double line_top(const LineBox& box) {
    if (y_ + box.height > kPageHeight - kMargin && y_ > kMargin) {
      cairo_show_page(cr_);
      y_ = kMargin;
    }
    return y_;
  }

  cairo_t* cr_;
  std::vector<cairo_glyph_t> glyphs_;
  double y_ = kMargin;
};

cairo_status_t append_to_string(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

std::vector<PdfSegment> pdf_segments(const PreparedExport& p) {
  const ExportOptions& o = p.options;
  const SpeakerColors colors(p.speakers);
  std::vector<PdfSegment> out;
  out.reserve(p.rows.size());
  for (const auto& row : p.rows) {
    PdfSegment s;
    if (o.include_speaker_names) {
      s.speaker = speaker_label(p.speakers, row.speaker_key);
      if (o.color_speakers) s.color = "#" + std::string(colors.color_of(row.speaker_key));
    }
    s.timestamp = timecode_label(o, row.start_seconds, row.end_seconds);
    s.text = std::string(util::text::trim(row.text));
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::string> pdf_bytes(const PreparedExport& p, std::optional<unsigned> layout_threads) {
  const std::vector<PdfSegment> segments = pdf_segments(p);
  // Long transcripts are laid out on helper threads; the drawing and the PDF stay on this one.
  unsigned helpers = 0;
  if (layout_threads) {
    helpers = std::min(*layout_threads, kMaxLayoutThreads);
  } else if (segments.size() >= kHelpedSegments) {
    helpers = std::min(std::max(std::thread::hardware_concurrency(), 1u) - 1, kMaxLayoutThreads);
  }

  SharedFontMaps& shared = shared_font_maps();
  const std::lock_guard guard(shared.lock);
  const std::span<PangoFontMap* const> maps = TRY(font_maps(shared, 1 + helpers));

  std::string out;
  std::unique_ptr<cairo_surface_t, SurfaceFree> surface(
      cairo_pdf_surface_create_for_stream(append_to_string, &out, kPageWidth, kPageHeight));
  const std::string title = printable(p.job_name);
  cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE, title.c_str());
  cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATOR, "Talvora Morvane");
  {
    std::unique_ptr<cairo_t, CairoFree> cr(cairo_create(surface.get()));
    Typesetter typesetter(maps[0], cr.get());
    Pages pages(cr.get());
    cairo_set_source_rgb(cr.get(), 0, 0, 0);
    pages.draw(typesetter.title(title));
    pages.space(kAfterTitle);

    std::vector<SegmentText> texts;
    texts.reserve(segments.size());
    for (const PdfSegment& s : segments) texts.push_back(segment_text(s));

    if (helpers == 0) {
      for (const SegmentText& s : texts) {
        pages.draw(typesetter.segment(s));
        pages.space(kAfterSegment);
      }
    } else {
      std::array<cairo_scaled_font_t*, 2> faces{};
      const std::array<PangoFont*, 2> fonts = typesetter.body_faces();
      for (std::size_t i = 0; i < faces.size(); ++i) {
        if (!fonts[i]) return err("pango layout: cannot load DejaVu Sans");
        faces[i] = pango_cairo_font_get_scaled_font(PANGO_CAIRO_FONT(fonts[i]));
        if (!faces[i]) return err("pango layout: cannot load DejaVu Sans");
      }
      LayoutHelpers layout(texts, maps.subspan(1), cr.get());
      for (std::size_t c = 0; c < layout.chunks(); ++c) {
        const std::vector<GlyphBlock> blocks = layout.take(c);
        for (std::size_t i = 0; i < blocks.size(); ++i) {
          if (blocks[i].relay) {
            pages.draw(typesetter.segment(texts[c * LayoutHelpers::kChunk + i]));
          } else {
            pages.draw(blocks[i], faces);
          }
          pages.space(kAfterSegment);
        }
      }
    }
  }
  cairo_surface_finish(surface.get());
  const cairo_status_t status = cairo_surface_status(surface.get());
  if (status != CAIRO_STATUS_SUCCESS) return err(fmt::format("cairo pdf export: {}", cairo_status_to_string(status)));
  surface.reset();
  return out;
}

Result<std::string> pdf_bytes(const PreparedExport& p) { return pdf_bytes(p, std::nullopt); }

}  // namespace talvora_offline_lib::export_

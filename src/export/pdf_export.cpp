// The PDF export: pango lays the transcript out on A4 pages and cairo writes the PDF, with a font
// set of our own that holds exactly DejaVu Sans and DejaVu Sans Bold (never the system's fonts).
// Glyphs these two faces lack print as boxes; no other font is ever looked up.
//
// Layout: 2 cm margins; the title in bold 18 pt, then 0.8 em; per segment, when names are shown,
// the speaker's name in bold (in its colour, or black), a space, the time label in grey, a line
// break, the text in 11 pt, ragged right, then 0.5 em. Names and texts are set as plain text with
// attribute ranges, never as markup, so no character of a transcript changes the layout rules.
#include <cairo-pdf.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <mutex>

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

struct ContextFree {
  void operator()(PangoContext* c) const { g_object_unref(c); }
};
struct LayoutFree {
  void operator()(PangoLayout* l) const { g_object_unref(l); }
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

// The font map is built once per process and kept: fontconfig loses a few kilobytes every time a
// font set of its own is built and dropped, so a map per export would grow the process with every
// PDF. A font map is not safe for use from two threads at once: whoever lays out holds the lock.
struct SharedFontMap {
  std::mutex lock;
  PangoFontMap* map = nullptr;  // never released
};

SharedFontMap& shared_font_map() {
  static SharedFontMap shared;
  return shared;
}

class Pages {
 public:
  Pages(cairo_t* cr, PangoContext* ctx) : cr_(cr), ctx_(ctx) {}

  // A layout over the text width, wrapping at word boundaries (inside a word only when the word
  // alone is wider than the line, without adding a hyphen). `attrs` may be null.
  std::unique_ptr<PangoLayout, LayoutFree> layout(const PangoFontDescription* font, std::string_view text,
                                                  PangoAttrList* attrs) const {
    std::unique_ptr<PangoLayout, LayoutFree> l(pango_layout_new(ctx_));
    pango_layout_set_font_description(l.get(), font);
    pango_layout_set_width(l.get(), static_cast<int>((kPageWidth - 2 * kMargin) * PANGO_SCALE));
    pango_layout_set_wrap(l.get(), PANGO_WRAP_WORD_CHAR);
    pango_layout_set_text(l.get(), text.data(), static_cast<int>(text.size()));
    PangoAttrList* list = attrs ? pango_attr_list_ref(attrs) : pango_attr_list_new();
    pango_attr_list_insert(list, pango_attr_insert_hyphens_new(FALSE));
    pango_layout_set_attributes(l.get(), list);
    pango_attr_list_unref(list);
    return l;
  }

  // Draws the layout's lines from the current position down, starting a new page whenever the
  // next line would cross the bottom margin.
  void draw(PangoLayout* l) {
    PangoLayoutIter* it = pango_layout_get_iter(l);
    do {
      PangoRectangle line;
      pango_layout_iter_get_line_extents(it, nullptr, &line);
      const double top = static_cast<double>(line.y) / PANGO_SCALE;
      const double height = static_cast<double>(line.height) / PANGO_SCALE;
      const double baseline = static_cast<double>(pango_layout_iter_get_baseline(it)) / PANGO_SCALE - top;
      if (y_ + height > kPageHeight - kMargin && y_ > kMargin) new_page();
      cairo_move_to(cr_, kMargin + static_cast<double>(line.x) / PANGO_SCALE, y_ + baseline);
      pango_cairo_show_layout_line(cr_, pango_layout_iter_get_line_readonly(it));
      y_ += height;
    } while (pango_layout_iter_next_line(it));
    pango_layout_iter_free(it);
  }

  void space(double points) { y_ += points; }

 private:
  void new_page() {
    cairo_show_page(cr_);
    y_ = kMargin;
  }

  cairo_t* cr_;
  PangoContext* ctx_;
  double y_ = kMargin;
};

void add_attribute(PangoAttrList* list, PangoAttribute* attr, std::size_t start, std::size_t end) {
  attr->start_index = static_cast<guint>(start);
  attr->end_index = static_cast<guint>(end);
  pango_attr_list_insert(list, attr);
}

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

Result<std::string> pdf_bytes(const PreparedExport& p) {
  SharedFontMap& fonts = shared_font_map();
  const std::lock_guard guard(fonts.lock);
  if (!fonts.map) {
    auto made = new_dejavu_font_map();
    if (!made) return err(fmt::format("pango layout: {}", made.error()));
    fonts.map = *made;
  }

  std::string out;
  std::unique_ptr<cairo_surface_t, SurfaceFree> surface(
      cairo_pdf_surface_create_for_stream(append_to_string, &out, kPageWidth, kPageHeight));
  const std::string title = printable(p.job_name);
  cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE, title.c_str());
  cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATOR, "Talvora Morvane");
  {
    std::unique_ptr<cairo_t, CairoFree> cr(cairo_create(surface.get()));
    std::unique_ptr<PangoContext, ContextFree> ctx(pango_font_map_create_context(fonts.map));
    pango_cairo_context_set_resolution(ctx.get(), 72.0);  // one point per unit, as the PDF surface counts
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    pango_cairo_context_set_font_options(ctx.get(), options);
    cairo_font_options_destroy(options);
    pango_cairo_update_context(cr.get(), ctx.get());

    std::unique_ptr<PangoFontDescription, FontDescriptionFree> body(pango_font_description_new());
    pango_font_description_set_family(body.get(), "DejaVu Sans");
    pango_font_description_set_size(body.get(), static_cast<gint>(kBodySize * PANGO_SCALE));
    std::unique_ptr<PangoFontDescription, FontDescriptionFree> heading(pango_font_description_copy(body.get()));
    pango_font_description_set_size(heading.get(), static_cast<gint>(kTitleSize * PANGO_SCALE));
    pango_font_description_set_weight(heading.get(), PANGO_WEIGHT_BOLD);

    Pages pages(cr.get(), ctx.get());
    cairo_set_source_rgb(cr.get(), 0, 0, 0);
    {
      auto l = pages.layout(heading.get(), title, nullptr);
      pages.draw(l.get());
      pages.space(kAfterTitle);
    }

    std::string text;
    for (const PdfSegment& s : pdf_segments(p)) {
      PangoAttrList* attrs = pango_attr_list_new();
      text.clear();
      if (s.speaker) {
        text = printable(*s.speaker);
        add_attribute(attrs, pango_attr_weight_new(PANGO_WEIGHT_BOLD), 0, text.size());
        if (s.color) {
          const std::string_view hex = std::string_view(*s.color).substr(1, 6);
          add_attribute(attrs, pango_attr_foreground_new(channel(hex.substr(0, 2)), channel(hex.substr(2, 2)),
                                                         channel(hex.substr(4, 2))),
                        0, text.size());
        }
        text += ' ';
      }
      const std::size_t label_start = text.size();
      text += s.timestamp;
      add_attribute(attrs, pango_attr_foreground_new(kTimeLabelGrey, kTimeLabelGrey, kTimeLabelGrey), label_start,
                    text.size());
      text += '\n';
      text += printable(s.text);

      auto l = pages.layout(body.get(), text, attrs);
      pango_attr_list_unref(attrs);
      pages.draw(l.get());
      pages.space(kAfterSegment);
    }
  }
  cairo_surface_finish(surface.get());
  const cairo_status_t status = cairo_surface_status(surface.get());
  if (status != CAIRO_STATUS_SUCCESS) return err(fmt::format("cairo pdf export: {}", cairo_status_to_string(status)));
  surface.reset();
  return out;
}

Status pdf_export(const std::filesystem::path& path, const PreparedExport& prepared) {
  const std::string bytes = TRY(pdf_bytes(prepared));
  return write_file_atomic(path, bytes);
}

}  // namespace talvora_offline_lib::export_

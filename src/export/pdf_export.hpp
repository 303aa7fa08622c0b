#pragma once
// The entries of the PDF export as the layout receives them, and where its two faces come from.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace talvora_offline_lib::export_ {

struct PreparedExport;  // writers.hpp

// The only faces the PDF export uses (Debian's fonts-dejavu-core).
inline constexpr std::string_view kDejaVuFolder = "/usr/share/fonts/truetype/dejavu";
inline constexpr std::string_view kDejaVuSans = "DejaVuSans.ttf";
inline constexpr std::string_view kDejaVuSansBold = "DejaVuSans-Bold.ttf";

// One segment as laid out: the name (absent without speaker names), its colour "#RRGGBB" (absent
// without names or colours), the time label and the trimmed text.
struct PdfSegment {
  std::optional<std::string> speaker;
  std::optional<std::string> color;
  std::string timestamp;
  std::string text;
  bool operator==(const PdfSegment&) const = default;
};
std::vector<PdfSegment> pdf_segments(const PreparedExport& prepared);

// pdf_bytes with the number of layout helper threads given (at most 3; 0 lays out and draws
// everything on the calling thread). Without it, long transcripts get up to 3 helpers as the
// machine's cores allow. The document is the same either way.
Result<std::string> pdf_bytes(const PreparedExport& prepared, std::optional<unsigned> layout_threads);

}  // namespace talvora_offline_lib::export_

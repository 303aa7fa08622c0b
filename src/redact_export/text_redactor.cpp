#include "redact_export/text_redactor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <nlohmann/json.hpp>

#include "redact_export/marker.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::redact_export {
namespace {

struct ByteRange {
  std::size_t start = 0;
  std::size_t end = 0;
};

bool is_boundary(std::string_view text, std::size_t pos) {
  return pos == 0 || pos >= text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

std::string normalise_line_endings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool is_cue_number(std::string_view line) {
  line = util::text::trim(line);
  return !line.empty() && std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct SubtitleLayout {
  std::vector<ByteRange> structure;  // bytes that never change
  std::vector<ByteRange> unowned;    // text no cue's window covers, searched for every target
};

// The parts of a subtitle file that are not cue text: the WEBVTT signature, every timing line and
// an SRT cue number (a line of digits before its timing line) never change. A WebVTT cue identifier,
// or any other line before a timing line, is text like the cue's own, but it is no part of the
// cue's words that the windows of the targets cover: like the rest of the WebVTT header block and
// NOTE blocks it is searched for every target whatever its window. Only the keywords "WEBVTT" and
// "NOTE" stay.
SubtitleLayout subtitle_layout(std::string_view text, TextFormat format) {
  std::vector<ByteRange> lines;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    lines.push_back({pos, nl});
    pos = nl + 1;
  }
  const bool vtt = format == TextFormat::vtt;
  SubtitleLayout out;
  std::size_t block_first = 0;  // index of the first line of the current block
  std::optional<ByteRange> open_unowned;
  const auto close_unowned = [&](std::size_t end) {
    if (open_unowned && open_unowned->start < end) out.unowned.push_back({open_unowned->start, end});
    open_unowned.reset();
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = text.substr(lines[i].start, lines[i].end - lines[i].start);
    if (line.empty()) {
      close_unowned(lines[i].start);
      block_first = i + 1;
      continue;
    }
    if (vtt && i == block_first) {
      const std::string_view keyword = i == 0 && line.starts_with("WEBVTT") ? "WEBVTT"
                                       : line == "NOTE" || line.starts_with("NOTE ") || line.starts_with("NOTE\t")
                                           ? "NOTE"
                                           : "";
      if (!keyword.empty()) {
        out.structure.push_back({lines[i].start, lines[i].start + keyword.size()});
        open_unowned = ByteRange{lines[i].start + keyword.size(), 0};
        continue;
      }
    }
    if (open_unowned) continue;
    if (line.find("-->") != std::string_view::npos) {
      out.structure.push_back(lines[i]);
      for (std::size_t k = block_first; k < i; ++k) {
        if (!vtt && is_cue_number(text.substr(lines[k].start, lines[k].end - lines[k].start))) {
          out.structure.push_back(lines[k]);
        } else {
          out.unowned.push_back(lines[k]);
        }
      }
      block_first = i + 1;  // cue text follows; nothing before it is structure any more
    }
  }
  close_unowned(text.size());
  return out;
}

bool touches_structure(const std::vector<ByteRange>& structure, std::size_t start, std::size_t end) {
  return std::any_of(structure.begin(), structure.end(),
                     [&](const ByteRange& r) { return start < r.end && r.start < end; });
}

}  // namespace

nlohmann::ordered_json warning_json(const RedactWarning& w) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["redaction_id"] = w.redaction_id;
  j["kind"] = w.kind;
  j["detail"] = w.detail;
  return j;
}

std::string quoted_literal(std::string_view literal) {
  std::size_t points = 0;
  std::size_t cut = literal.size();
  for (std::size_t i = 0; i < literal.size(); ++i) {
    if ((static_cast<unsigned char>(literal[i]) & 0xC0) == 0x80) continue;
    if (points == 80) {
      cut = i;
      break;
    }
    ++points;
  }
  std::string shown(literal.substr(0, cut));
  if (cut < literal.size()) shown += "\u2026";
  std::string out;
  json::escape_string(out, shown);
  return out;
}

Result<RedactedCopy> text_redactor(std::string_view source, TextFormat format,
                                   const std::vector<RedactionTarget>& targets, bool labeled) {
  if (source.size() >= 3 && source.substr(0, 3) == "\xEF\xBB\xBF") source.remove_prefix(3);
  if (const std::size_t bad = util::utf8_error_offset(source); bad != std::string_view::npos) {
    return err(fmt::format("redacted export: file is not valid UTF-8: invalid byte sequence at offset {}", bad));
  }
  const std::string text = format == TextFormat::markdown ? std::string(source) : normalise_line_endings(source);
  const bool subtitle = format == TextFormat::srt || format == TextFormat::vtt;
  const SubtitleLayout layout = subtitle ? subtitle_layout(text, format) : SubtitleLayout{};

  RedactedCopy copy;
  std::vector<Replacement> found;
  for (const RedactionTarget& t : targets) {
    if (t.literal.empty()) {
      copy.warnings.push_back({t.redaction_id, "empty_literal", "redaction text is empty"});
      continue;
    }
    const std::size_t start = t.window_start;
    const std::size_t end = std::min(t.window_end, text.size());
    const bool usable = start < end && is_boundary(text, start) && is_boundary(text, end);
    bool any = false;
    const auto search = [&](std::size_t from, std::size_t to) {
      const std::string_view range = std::string_view(text).substr(from, to - from);
      for (std::size_t at = range.find(t.literal); at != std::string_view::npos;
           at = range.find(t.literal, at + t.literal.size())) {
        const std::size_t s = from + at;
        const std::size_t e = s + t.literal.size();
        if (subtitle && touches_structure(layout.structure, s, e)) continue;
        found.push_back({s, e, marker_formatter(labeled, t.literal, t.label)});
        any = true;
      }
    };
    if (usable) search(start, end);
    // Text outside every cue: a match the window already gave is given again and merges away.
    for (const ByteRange& r : layout.unowned) search(r.start, r.end);
    if (!any) {
      copy.warnings.push_back({t.redaction_id, "not_found",
                               fmt::format("literal {} not found in segment window [{}, {})",
                                           quoted_literal(t.literal), t.window_start, t.window_end)});
    }
  }

  copy.bytes = splice_replacements(text, std::move(found), labeled, &copy.applied_count);
  return copy;
}

}  // namespace talvora_offline_lib::redact_export

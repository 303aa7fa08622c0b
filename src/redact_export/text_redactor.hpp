#pragma once
// The redactors' shared types and the text redactor: redacted copies of plain-text, Markdown, SRT
// and VTT files. A pure transformation over bytes; reading and writing files is the caller's.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace talvora_offline_lib::redact_export {

enum class TextFormat { txt, markdown, srt, vtt };

// One redaction to apply: the literal to replace, the label of a labeled marker, the row it comes
// from, and the byte window of the working text it may change (the DOCX redactor ignores the
// window).
struct RedactionTarget {
  std::string literal;
  std::string label;
  std::int64_t redaction_id = 0;
  std::size_t window_start = 0;
  std::size_t window_end = 0;
};

struct RedactWarning {
  std::int64_t redaction_id = 0;
  std::string kind;
  std::string detail;
  bool operator==(const RedactWarning&) const = default;
};

struct RedactedCopy {
  std::string bytes;
  std::vector<RedactWarning> warnings;
  std::size_t applied_count = 0;
};

// {"redaction_id", "kind", "detail"} in that order.
nlohmann::ordered_json warning_json(const RedactWarning& w);

// The literal as a quoted string for a warning, cut to 80 code points followed by "…".
std::string quoted_literal(std::string_view literal);

// Drops a leading byte-order mark, requires UTF-8 ("redacted export: file is not valid UTF-8: {}"),
// turns CR LF and lone CR into LF except in Markdown, then replaces every occurrence of each
// target's literal inside its window with its marker; overlapping or touching replacements merge.
// In SRT and VTT files cue numbers, timing lines and the keywords "WEBVTT" and "NOTE" never change
// (a match there is not applied); WebVTT cue identifiers are redacted like cue text, and the text of
// the WebVTT header block and of NOTE blocks, which no window covers, is searched for every target.
Result<RedactedCopy> text_redactor(std::string_view source, TextFormat format,
                                   const std::vector<RedactionTarget>& targets, bool labeled);

}  // namespace talvora_offline_lib::redact_export

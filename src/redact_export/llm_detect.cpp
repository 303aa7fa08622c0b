#include "redact_export/llm_detect.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::redact_export {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::pipeline::redact";

constexpr std::string_view kSystem =
    "You detect personally identifiable information (PII) in transcript text. For each numbered passage below, "
    "return its PII spans as a JSON object. Output ONLY a JSON array of objects, no markdown fences, no explanation. "
    "Categories you may use: person, address, organization. Format: [{\"i\": <passage number>, \"spans\": [{\"text\": "
    "\"exact substring as it appears\", \"type\": \"category\"}]}]. Use an empty \"spans\" array when a passage has no "
    "PII. Include an entry for every passage.";

struct LlmPiiRow {
  std::string text;
  std::string type;
};
Status decode_json(const json::Value& v, LlmPiiRow& out) {
  json::RecordReader r(v, "struct LlmPiiRow", {"text", "type"});
  TRY(r.required("text", out.text));
  TRY(r.required("type", out.type));
  return r.finish();
}

struct LlmPiiBatchRow {
  std::uint64_t i = 0;
  std::vector<LlmPiiRow> spans;
};
Status decode_json(const json::Value& v, LlmPiiBatchRow& out) {
  json::RecordReader r(v, "struct LlmPiiBatchRow", {"i", "spans"});
  TRY(r.required("i", out.i));
  TRY(r.required("spans", out.spans));
  return r.finish();
}

bool overlaps(const std::vector<ByteRange>& claimed, std::size_t s, std::size_t e) {
  return std::any_of(claimed.begin(), claimed.end(), [&](const ByteRange& r) { return s < r.end && e > r.start; });
}

std::optional<ByteRange> find_free(std::string_view hay, std::string_view needle, const std::vector<ByteRange>& claimed) {
  for (std::size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) {
    if (!overlaps(claimed, at, at + needle.size())) return ByteRange{at, at + needle.size()};
  }
  return std::nullopt;
}

[[maybe_unused]] std::string quote_json(std::string_view s) {
  std::string out;
  json::escape_string(out, s);
  return out;
}

}  // namespace

std::optional<ByteRange> find_ignoring_case(std::string_view passage, std::string_view literal,
                                            const std::vector<ByteRange>& claimed) {
  // Lower-casing can change byte lengths (İ becomes i̇, one byte more): keep, for every byte of
  // the lower-cased copy, the passage byte its character came from, and map matches back.
  std::string lower;
  std::vector<std::size_t> origin;  // origin[k]: passage offset of the character lower[k] came from
  for (std::size_t i = 0; i < passage.size();) {
    const auto d = util::text::first_code_point(passage.substr(i));
    const std::size_t before = lower.size();
    util::text::append_lower(lower, d.cp);
    origin.insert(origin.end(), lower.size() - before, i);
    i += std::max<std::size_t>(d.len, 1);
  }
  origin.push_back(passage.size());
  std::string needle;
  for (std::size_t i = 0; i < literal.size();) {
    const auto d = util::text::first_code_point(literal.substr(i));
    util::text::append_lower(needle, d.cp);
    i += std::max<std::size_t>(d.len, 1);
  }
  if (needle.empty()) return std::nullopt;
  for (std::size_t at = lower.find(needle); at != std::string::npos; at = lower.find(needle, at + 1)) {
    // Only matches that start and end on whole characters of the passage count.
    if (at > 0 && origin[at] == origin[at - 1]) continue;
    const std::size_t end_k = at + needle.size();
    if (end_k < lower.size() && origin[end_k] == origin[end_k - 1]) continue;
    const ByteRange r{origin[at], origin[end_k]};
    if (!overlaps(claimed, r.start, r.end)) return r;
  }
  return std::nullopt;
}

Result<std::vector<std::vector<PiiSpan>>> llm_detect_batch(const std::vector<std::string>& passages,
                                                           const PiiCompletion& complete) {
  const std::size_t n = passages.size();
  std::string block;
  for (std::size_t k = 0; k < n; ++k) {
    std::string text(util::text::trim(passages[k]));
    std::replace(text.begin(), text.end(), '`', '\'');
    block += fmt::format("[{}] `{}`\n\n", k + 1, text);
  }
  const std::string user = "Find PII in each of these passages:\n\n" + block;
  const std::string prompt = fmt::format(
      "<|im_start|>system\n{}<|im_end|>\n<|im_start|>user\n{}<|im_end|>\n<|im_start|>assistant\n", kSystem, user);
  const int cap = std::clamp(200 * static_cast<int>(n), 150, 800);
  const std::string reply = TRY(complete(prompt, cap));

  std::vector<std::vector<PiiSpan>> out(n);
  const std::size_t open = reply.find('[');
  const std::size_t close = reply.rfind(']');
  if (open == std::string::npos || close == std::string::npos || close <= open) return out;
  const std::string_view slice = std::string_view(reply).substr(open, close - open + 1);
  auto rows = json::decode_text<std::vector<LlmPiiBatchRow>>(slice, [](const json::Value& v) -> Result<std::vector<LlmPiiBatchRow>> {
    std::vector<LlmPiiBatchRow> rows;
    TRY(decode_json(v, rows));
    return rows;
  });
  if (!rows) {
    // The reply quotes transcript text: only its size goes to the log at this level.
    TLOG_WARN(kLogTarget, fmt::format("llm pii batched: JSON parse failed: {} (raw slice: {} bytes)", rows.error(),
                                      slice.size()));
    return out;
  }
  for (const LlmPiiBatchRow& row : *rows) {
    if (row.i < 1 || row.i > n) continue;
    const std::string& passage = passages[row.i - 1];
    std::vector<ByteRange> claimed;
    for (const LlmPiiRow& span : row.spans) {
      const std::string_view literal = util::text::trim(span.text);
      if (literal.empty()) continue;
      const std::string type = util::to_lower(util::text::trim(span.type));
      const std::string kind = (type == "person" || type == "organization" || type == "address") ? type : "other";
      auto match = find_free(passage, literal, claimed);
      if (!match) match = find_ignoring_case(passage, literal, claimed);
      if (!match) {
        TLOG_DEBUG(kLogTarget, fmt::format("llm pii batched: model returned {} but it isn't in passage {} \u2014 skipping",
                                           quote_json(span.text), row.i));
        continue;
      }
      claimed.push_back(*match);
      out[row.i - 1].push_back({kind, utf16_offset(passage, match->start), utf16_offset(passage, match->end), 0.85f});
    }
  }
  return out;
}

}  // namespace talvora_offline_lib::redact_export

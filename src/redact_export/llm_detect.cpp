/*
 * Asks a language model for the persons, organizations and addresses in a batch of passages and
 * turns the literals it quotes into spans. llm_detect_batch drives the work: the provider is
 * checked before any text leaves, the prompt and the grammar-bound options go out, the reply is
 * parsed into rows, and the literals of each row are searched for in the passage it numbers. Only
 * a literal that is found becomes a span, so an invented quote yields nothing. Log messages give
 * sizes in place of quoted text.
 */
#include "redact_export/llm_detect.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::redact_export {

// Found by the JSON reader through the records' namespace.
Status decode_json(const json::Value& v, LlmPiiRow& out) {
  // A field name added to either record also has to go into kFields of without_quoted_text, or
  // parse errors will show it only as a byte count.
  json::RecordReader r(v, "struct LlmPiiRow", {"text", "type"});
  TRY(r.required("text", out.text));
  TRY(r.required("type", out.type));
  return r.finish();
}

Status decode_json(const json::Value& v, LlmPiiBatchRow& out) {
  json::RecordReader r(v, "struct LlmPiiBatchRow", {"i", "spans"});
  TRY(r.required("i", out.i));
  TRY(r.required("spans", out.spans));
  return r.finish();
}

namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::pipeline::redact";

constexpr std::string_view kSystem =
    "You detect personally identifiable information (PII) in transcript text. For each numbered passage below, "
    "return its PII spans as a JSON object. Output ONLY a JSON array of objects, no markdown fences, no explanation. "
    "Categories you may use: person, address, organization. Format: [{\"i\": <passage number>, \"spans\": [{\"text\": "
    "\"exact substring as it appears\", \"type\": \"category\"}]}]. Use an empty \"spans\" array when a passage has no "
    "PII. Include an entry for every passage.";

// The reader's error without what the model wrote: a quoted value ("…") or a key (`…`) other than
// the record's own field names may be text of a passage, so only its size is kept.
std::string without_quoted_text(std::string_view error) {
  static constexpr std::string_view kFields[] = {"i", "spans", "text", "type"};
  std::string out;
  for (std::size_t k = 0; k < error.size();) {
    const char c = error[k];
    if (c != '"' && c != '`') {
      out += c;
      ++k;
      continue;
    }
    // Inside double quotes a backslash takes the next byte with it, so an escaped quote does not
    // end the value; backtick keys are read without escapes. A quoted "Ann" comes out as <3
    // bytes>.
    std::size_t close = k + 1;
    while (close < error.size() && error[close] != c) close += (error[close] == '\\' && c == '"') ? 2 : 1;
    if (close >= error.size()) {
      // Without a closing quote there is no telling where the value ends, so all the rest is
      // dropped and counted, the opening quote included.
      out += fmt::format("<{} bytes>", error.size() - k);
      break;
    }
    const std::string_view inner = error.substr(k + 1, close - k - 1);
    if (c == '`' && std::find(std::begin(kFields), std::end(kFields), inner) != std::end(kFields)) {
      out.append(error.substr(k, close - k + 1));
    } else {
      out += fmt::format("<{} bytes>", inner.size());
    }
    k = close + 1;
  }
  return out;
}

// Ranges are half-open, so neighbours that only touch do not overlap: with 0 to 3 claimed, 3 to 5
// is still free.
bool overlaps(const std::vector<ByteRange>& claimed, std::size_t s, std::size_t e) {
  return std::any_of(claimed.begin(), claimed.end(), [&](const ByteRange& r) { return s < r.end && e > r.start; });
}

std::optional<ByteRange> find_free(std::string_view hay, std::string_view needle, const std::vector<ByteRange>& claimed) {
  // Skipping claimed places lets a literal quoted twice land on two occurrences: in "Ann met Ann"
  // the first quote takes bytes 0 to 3 and the second 8 to 11. The needle must not be empty, since
  // an empty one matches everywhere; llm_detect_batch drops such literals first.
  for (std::size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) {
    if (!overlaps(claimed, at, at + needle.size())) return ByteRange{at, at + needle.size()};
  }
  return std::nullopt;
}

}  // namespace

bool may_see_personal_data(const llm::LlmProvider& provider) {
  const llm::ProviderCapabilities caps = provider.capabilities();
  return caps.offline && caps.enabled;
}

std::vector<llm::LlmMessage> pii_batch_messages(const std::vector<std::string>& passages) {
  std::string block;
  for (std::size_t k = 0; k < passages.size(); ++k) {
    std::string text(util::text::trim(passages[k]));
    // Backticks delimit the passages in the prompt, so one inside a text would seem to end it
    // early.
    std::replace(text.begin(), text.end(), '`', '\'');
    block += fmt::format("[{}] `{}`\n\n", k + 1, text);
  }
  return {{llm::LlmRole::System, std::string(kSystem)},
          {llm::LlmRole::User, "Find PII in each of these passages:\n\n" + block}};
}

std::string pii_reply_grammar(std::size_t n) {
  // The row number is matched by a one-character class, [1-n], so n has to stay a single digit.
  // For n = 3 the class is [1-3] and up to two more rows may follow the first; for n = 1 the
  // repetition is left out.
  n = std::clamp<std::size_t>(n, 1, 4);
  const std::string more_rows = n > 1 ? fmt::format(" (\", \" row){{0,{}}}", n - 1) : "";
  return fmt::format(
      "root ::= \"[\" (row{})? \"]\"\n"
      "row ::= \"{{\\\"i\\\": \" [1-{}] \", \\\"spans\\\": [\" (span (\", \" span)?)? \"]}}\"\n"
      "span ::= \"{{\\\"text\\\": \\\"\" char{{1,24}} \"\\\", \\\"type\\\": \\\"\" kind \"\\\"}}\"\n"
      "kind ::= \"person\" | \"organization\" | \"address\"\n"
      "char ::= [^\"\\\\\\x00-\\x1F\\x7F]\n",
      more_rows, n);
}

llm::GenerationOptions pii_batch_options(std::size_t n) {
  llm::GenerationOptions options;
  options.temperature = 0.6F;
  options.max_tokens = static_cast<std::uint64_t>(std::clamp<std::size_t>(200 * n, 150, 800));
  options.seed = 7;
  options.grammar = pii_reply_grammar(n);
  options.think_budget = llm::ThinkBudget::off();
  return options;
}

Result<std::optional<std::vector<LlmPiiBatchRow>>> read_pii_reply(std::string_view reply) {
  // Taking the outermost brackets drops prose or fences around the array and keeps the inner
  // "spans" arrays whole. A "]" that comes only before the first "[" counts as no array.
  const std::size_t open = reply.find('[');
  const std::size_t close = reply.rfind(']');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open) return std::nullopt;
  const std::string_view slice = reply.substr(open, close - open + 1);
  auto rows = json::decode_text<std::vector<LlmPiiBatchRow>>(
      slice, [](const json::Value& v) -> Result<std::vector<LlmPiiBatchRow>> {
        std::vector<LlmPiiBatchRow> rows;
        TRY(decode_json(v, rows));
        return rows;
      });
  if (!rows) return err(std::move(rows.error()));
  return std::optional<std::vector<LlmPiiBatchRow>>(std::move(*rows));
}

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
    // Advancing by at least one byte keeps the loop from standing still should a decoded length be
    // 0.
    i += std::max<std::size_t>(d.len, 1);
  }
  // The extra entry maps a match that ends at the end of the lower-cased copy to the end of the
  // passage. For "İx" the copy has 4 bytes and origin is 0, 0, 0, 2, 3, so "x" at 3 maps back to
  // bytes 2 to 3.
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
    // Two neighbouring bytes with the same origin belong to one passage character, so the match
    // would end inside it. Searching "İ" for a plain "i" is turned down here.
    if (end_k < lower.size() && origin[end_k] == origin[end_k - 1]) continue;
    const ByteRange r{origin[at], origin[end_k]};
    if (!overlaps(claimed, r.start, r.end)) return r;
  }
  return std::nullopt;
}

Result<std::vector<std::vector<PiiSpan>>> llm_detect_batch(const std::vector<std::string>& passages,
                                                           llm::LlmProvider& model,
                                                           const util::runtime::CancellationToken& cancel) {
  const std::size_t n = passages.size();
  // There is one list per passage, in the order of the input; a passage without findings keeps an
  // empty list.
  std::vector<std::vector<PiiSpan>> out(n);
  if (n == 0) return out;
  if (!may_see_personal_data(model)) {
    return err(fmt::format("provider {} does not run on this machine; passages are not sent to it", model.id()));
  }
  auto reply = model.complete(pii_batch_messages(passages), pii_batch_options(n), cancel);
  if (!reply) return err(reply.error().display());

  auto read = read_pii_reply(*reply);
  if (!read) {
    // The reply quotes transcript text: only sizes go to the log.
    const std::size_t open = reply->find('[');
    // Both brackets exist here, because read_pii_reply reports an error only after it has found
    // the stretch between them.
    const std::size_t slice_size = reply->rfind(']') - open + 1;
    TLOG_WARN(kLogTarget, fmt::format("llm pii batched: JSON parse failed: {} (raw slice: {} bytes)",
                                      without_quoted_text(read.error()), slice_size));
    // An unreadable reply counts as no findings, unlike a failed completion, which is returned as
    // an error.
    return out;
  }
  if (!*read) return out;
  const std::vector<LlmPiiBatchRow>& rows = **read;
  for (const LlmPiiBatchRow& row : rows) {
    // Rows number passages from 1, and a number outside the batch would index past the vector.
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
        // The literal is personal data: only its size goes to the log.
        TLOG_DEBUG(kLogTarget, fmt::format("llm pii batched: model returned a {}-byte literal but it isn't in passage {} \u2014 skipping",
                                           span.text.size(), row.i));
        continue;
      }
      claimed.push_back(*match);
      // Matches are byte ranges but spans count UTF-16 units: in "é Ann" the name is at bytes 3 to
      // 6 and units 2 to 5.
      out[row.i - 1].push_back({kind, utf16_offset(passage, match->start), utf16_offset(passage, match->end), 0.85f});
    }
  }
  return out;
}

}  // namespace talvora_offline_lib::redact_export

/*
 * Asks a language model for transcript corrections and speaker names, then turns its free-form
 * reply into checked suggestions. run_analysis_pass builds a system prompt and a user message from
 * the job context, sends them to the provider, parses the reply and filters what was parsed.
 * Parsing is strict first and falls back to picking intact records out of damaged JSON. Nothing
 * from the model is taken as is: a suggestion must cite a segment id found in the context's
 * version map and carry a usable confidence. The file keeps no mutable state, so everything
 * travels through arguments and return values.
 */
#include "analysis/analysis_pass.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "analysis/reviewer_prompt_texts.hpp"
#include "llm/budget.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::analysis {

namespace json = util::json;
namespace text = util::text;

namespace {

// Entries must be lower case, because they are compared with the first word of the lowercased
// original. Only that first word counts: "the harbor" is dropped, while "harbor the" gets past
// this test.
constexpr std::array<std::string_view, 41> kCorrectionStopWords = {
    "a",    "i",    "an",   "or",   "of",   "in",    "on",    "at",    "to",    "by",    "is",
    "be",   "he",   "we",   "it",   "the",  "any",   "all",   "few",   "and",   "but",   "for",
    "are",  "was",  "you",  "she",  "this", "that",  "very",  "some",  "many",  "much",  "with",
    "were", "been", "they", "these", "those", "quite", "being", "really"};

constexpr std::size_t kMaxOriginalWords = 3;
constexpr std::size_t kContainedCoreLengthGap = 6;
// Lowest similarity a correction may have. Three edits over five characters score 0.4 and pass;
// five edits over eight score 0.375 and are dropped.
constexpr float kSimilarityThreshold = 0.39F;

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  while (!s.empty()) {
    auto d = text::first_code_point(s);
    // A zero length would leave the view unchanged and loop forever, so decoding ends there with
    // what was read so far.
    if (d.len == 0) break;
    out.push_back(d.cp);
    s.remove_prefix(d.len);
  }
  return out;
}

// The returned views point into the caller's text, which must outlive them. Runs of white space,
// also at either end, produce no empty words.
std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto d = text::first_code_point(s.substr(pos));
    // Stepping at least one byte guarantees progress even when the decoder reports no length.
    const std::size_t len = d.len == 0 ? 1 : d.len;
    if (text::is_white_space(d.cp)) {
      if (start != std::string_view::npos) words.push_back(s.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += len;
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

std::string join_words(std::span<const std::string_view> words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

// NaN fails both comparisons, so it is rejected along with zero, negatives and infinity. Values
// above 1 pass here and are capped at 1 when the suggestion is built.
bool valid_confidence(float c) { return c > 0.0F && c < std::numeric_limits<float>::infinity(); }

// Any JSON number, rounded to f32 (a value beyond the f32 range becomes infinite and fails the
// confidence check later).
Result<float> any_number_as_f32(const json::Value& v) {
  if (!v.is_number()) return err(json::invalid_type(v, "f32"));
  return static_cast<float>(v.as_double());
}

// Fields are read into a local record that is moved to the output only after finish succeeds, so a
// failed decode leaves the caller's record untouched.
Status decode_raw(const json::Value& v, RawCorrection& out) {
  json::RecordReader r(v, "struct RawCorrection",
                       {"original", "correction", "example_segment_id", "example_excerpt", "confidence"});
  RawCorrection c;
  TRY(r.required("original", c.original));
  TRY(r.required("correction", c.correction));
  TRY(r.required("example_segment_id", c.example_segment_id));
  TRY(r.defaulted("example_excerpt", c.example_excerpt));
  TRY(r.required("confidence", c.confidence, any_number_as_f32));
  TRY(r.finish());
  out = std::move(c);
  return {};
}

Status decode_raw(const json::Value& v, RawSpeaker& out) {
  json::RecordReader r(v, "struct RawSpeaker",
                       {"speaker_key", "proposed_name", "evidence_segment_id", "evidence_excerpt", "confidence"});
  RawSpeaker s;
  TRY(r.required("speaker_key", s.speaker_key));
  TRY(r.required("proposed_name", s.proposed_name));
  TRY(r.required("evidence_segment_id", s.evidence_segment_id));
  TRY(r.defaulted("evidence_excerpt", s.evidence_excerpt));
  TRY(r.required("confidence", s.confidence, any_number_as_f32));
  TRY(r.finish());
  out = std::move(s);
  return {};
}

// One bad element fails the whole list. parse_analysis_reply then turns to the salvage path, which
// drops just that element.
template <typename T>
Result<std::vector<T>> decode_raw_list(const json::Value& v) {
  TRY(json::expect_array(v));
  std::vector<T> out;
  for (const json::Value& item : v.items()) {
    T rec;
    TRY(decode_raw(item, rec));
    out.push_back(std::move(rec));
  }
  return out;
}

Result<RawResponse> decode_raw_response(const json::Value& v) {
  json::RecordReader r(v, "struct RawResponse", {"corrections", "speaker_labels"});
  RawResponse out;
  TRY(r.defaulted("corrections", out.corrections, decode_raw_list<RawCorrection>));
  TRY(r.defaulted("speaker_labels", out.speaker_labels, decode_raw_list<RawSpeaker>));
  TRY(r.finish());
  return out;
}

// The elements of the array after the first `"key"` that read as T.
template <typename T>
std::vector<T> salvage_reply_array(std::string_view cleaned, std::string_view key) {
  // With the key "corrections" and the text "corrections": [{A}, {B cut off mid-record, A is
  // returned if it decodes and B is lost. A missing key or bracket gives an empty list.
  std::vector<T> out;
  const std::string quoted = fmt::format("\"{}\"", key);
  const std::size_t at = cleaned.find(quoted);
  if (at == std::string_view::npos) return out;
  const std::size_t open = cleaned.find('[', at + quoted.size());
  if (open == std::string_view::npos) return out;
  for (std::size_t i = open + 1; i < cleaned.size(); ++i) {
    const char c = cleaned[i];
    // Only brackets between elements get here, since the index jumps over each element once its
    // end is known. A bracket inside a record therefore cannot end the array early.
    if (c == ']') break;
    if (c != '{') continue;
    // Find the element's closing brace, skipping strings and nested values.
    int depth = 0;
    // Braces inside quoted text must not change the depth, and an escaped quote must not end the
    // string. An excerpt such as "he said \"}\"" is passed over whole.
    bool in_string = false;
    bool escaped = false;
    std::size_t end = std::string_view::npos;
    for (std::size_t j = i; j < cleaned.size(); ++j) {
      const char ch = cleaned[j];
      if (in_string) {
        if (escaped) escaped = false;
        else if (ch == '\\') escaped = true;
        else if (ch == '"') in_string = false;
        continue;
      }
      if (ch == '"') in_string = true;
      else if (ch == '{' || ch == '[') ++depth;
      else if (ch == '}' || ch == ']') {
        // The scan starts on the opening brace, so the depth is 1 after the first character and
        // returns to 0 at the matching close.
        if (--depth == 0 && ch == '}') {
          end = j;
          break;
        }
      }
    }
    if (end == std::string_view::npos) break;  // cut off: keep what was found
    auto value = json::parse(cleaned.substr(i, end - i + 1));
    T rec;
    // An element that does not parse or lacks a required field is skipped, and the search goes on
    // with the next one.
    if (value && decode_raw(*value, rec)) out.push_back(std::move(rec));
    i = end;
  }
  return out;
}

// The list must not be empty, because the first entry is read unconditionally; the prompt builder
// checks this before calling.
std::string dismissed_list(std::span<const std::string> dismissed) {
  std::string out = fmt::format("\"{}\"", dismissed.front());
  for (std::size_t i = 1; i < dismissed.size(); ++i) {
    // The size is tested before an entry is added, so the text may pass the limit by one entry.
    // The ellipsis appears only when entries are left out.
    if (out.size() > kDismissedListSoftLimit) {
      out += ", \u2026";
      break;
    }
    out += fmt::format(", \"{}\"", dismissed[i]);
  }
  return out;
}

// Two rows are enough because each cell needs only the row above and the cell to its left. After
// each swap prev holds the newest row, which is why the result is read from it; if a is empty,
// that is the length of b.
std::size_t levenshtein(const std::vector<char32_t>& a, const std::vector<char32_t>& b) {
  std::vector<std::size_t> prev(b.size() + 1);
  std::vector<std::size_t> cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// The differing middle of the two texts after their common leading and trailing words; the whole
// texts when they share neither.
std::pair<std::string, std::string> correction_core(std::string_view original, std::string_view correction) {
  const auto a = split_white_space(original);
  const auto b = split_white_space(correction);
  auto same = [](std::string_view x, std::string_view y) { return util::to_lower(x) == util::to_lower(y); };
  std::size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && same(a[prefix], b[prefix])) ++prefix;
  std::size_t suffix = 0;
  // The suffix may use only words the prefix left over, so no word is counted twice. For "a a"
  // against "a" the prefix takes one word, the suffix none, and the cores are "a" and "".
  while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
         same(a[a.size() - 1 - suffix], b[b.size() - 1 - suffix]))
    ++suffix;
  if (prefix == 0 && suffix == 0) return {std::string(original), std::string(correction)};
  auto middle = [&](const std::vector<std::string_view>& w) {
    return join_words(std::span(w).subspan(prefix, w.size() - prefix - suffix));
  };
  // "new york office" against "new yolk office" shares one word at each end and gives "york" and
  // "yolk". Comparing only these keeps the shared words from raising the similarity.
  return {middle(a), middle(b)};
}

}  // namespace

// At least one of vocab and speakers must be set: with neither, the text would still ask for the
// speaker task. run_analysis_pass returns before that can happen.
std::string build_reviewer_system_prompt(const llm::JobLlmContext& context, std::span<const std::string> dismissed,
                                         bool vocab, bool speakers) {
  std::string p(kReviewerIntro);
  const std::string_view name = text::trim(context.job_name);
  if (!name.empty()) {
    p += "\n\nCONTEXT FOR THIS TRANSCRIPT:\n";
    p += fmt::format("- File: \"{}\"", name);
    // The folder is mentioned only beneath a file name that is not blank.
    if (context.folder_name) {
      const std::string_view folder = text::trim(*context.folder_name);
      if (!folder.empty()) p += fmt::format("\n- Folder: \"{}\"", folder);
    }
    p += "\nWords that look like proper nouns or domain jargon in this context should be treated as CORRECT unless an "
         "obvious transcription error is visible.\n\n";
  }
  if (context.meeting_notes) {
    const std::string_view notes = text::trim(*context.meeting_notes);
    if (!notes.empty()) {
      p += "\n\n--- MEETING NOTES (written by a human during the meeting) ---\n";
      p += llm::truncate_meeting_notes(notes).text;
      p += "\n--- END MEETING NOTES ---\n";
      p += "\n";
      p += kNotesGuidance;
      p += "\n\n";
    }
  }
  p += "Your job is to identify ";
  if (vocab && speakers) {
    p += "TWO things:\n\n1) ";
    p += kCorrectionTask;
    p += "\n\n2) ";
    p += kSpeakerTask;
  } else {
    p += "the following:\n\n";
    p += vocab ? kCorrectionTask : kSpeakerTask;
  }
  p += "\n\n";
  p += kOutputContract;
  // This is only a request to the model, and the list may be cut short. convert_raw_response
  // checks replies against the full list.
  if (vocab && !dismissed.empty()) {
    p += "\n\nThe user has already reviewed and dismissed corrections for the following substrings. Do NOT propose "
         "corrections for them again: ";
    p += dismissed_list(dismissed);
    p += ".";
  }
  return p;
}

// Each line carries its segment id as well, because a suggestion has to cite one that the later
// checks can look up.
std::string build_reviewer_user_message(const llm::JobLlmContext& context) {
  std::vector<llm::TranscriptLine> lines;
  lines.reserve(context.segments.size());
  // The label is always the key: the speaker check accepts only keys back.
  for (const auto& s : context.segments) lines.push_back({s.speaker_key, s.text, s.id});
  const llm::CappedText transcript = llm::format_transcript_lines(lines);
  std::string out(kAnalyzeUserHeader);
  out += "\n\n";
  out += transcript.text;
  if (transcript.truncated) out += kAnalyzeTruncationNotice;
  return out;
}

llm::GenerationOptions analysis_options() {
  llm::GenerationOptions o;
  o.think_budget = llm::resolve_think_budget("analyze");
  o.seed = 7;
  // A reply that hits this cap can stop in the middle of a record, a case the salvage functions
  // handle by keeping the records before it.
  o.max_tokens = 2048;
  o.temperature = 0.2F;
  return o;
}

std::string clean_reply_text(std::string_view reply) {
  std::string_view s = text::trim(reply);
  std::size_t fence = 0;
  // The longer marker is tested first, since a "```json" fence also starts with the plain one and
  // would leave "json" in the text.
  if (s.size() >= 7 && s.starts_with("```json")) fence = 7;
  else if (s.size() >= 3 && s.starts_with("```")) fence = 3;
  if (fence) s = text::trim(s.substr(fence));  // the back is already trimmed
  if (s.size() >= 3 && s.ends_with("```")) {
    s.remove_suffix(3);
    s = text::trim(s);  // the front is already trimmed
  }
  return std::string(s);
}

std::vector<RawCorrection> salvage_corrections(std::string_view cleaned) {
  return salvage_reply_array<RawCorrection>(cleaned, "corrections");
}

std::vector<RawSpeaker> salvage_speaker_labels(std::string_view cleaned) {
  return salvage_reply_array<RawSpeaker>(cleaned, "speaker_labels");
}

// Never reports an error: a reply with nothing readable gives two empty lists.
RawResponse parse_analysis_reply(std::string_view reply) {
  const std::string cleaned = clean_reply_text(reply);
  const std::size_t first = cleaned.find('{');
  const std::size_t last = cleaned.rfind('}');
  // Taking the span from the first opening to the last closing brace drops prose around the
  // object.
  if (first != std::string::npos && last != std::string::npos && last > first) {
    auto value = json::parse(std::string_view(cleaned).substr(first, last - first + 1));
    if (value) {
      auto decoded = decode_raw_response(*value);
      if (decoded) return std::move(*decoded);
    }
  }
  // Both arrays are salvaged afresh from the cleaned text, even if only one of them stopped the
  // strict decode.
  RawResponse out;
  out.corrections = salvage_corrections(cleaned);
  out.speaker_labels = salvage_speaker_labels(cleaned);
  return out;
}

// Counts code points, so an accented letter stored as one code point is one edit however many
// bytes it takes. "kitten" and "sitting" differ by 3 edits over 7 characters: 1 - 3/7, about 0.57.
// Case matters here, so the filter lowercases first.
float correction_similarity(std::string_view a, std::string_view b) {
  const auto ca = code_points(a);
  const auto cb = code_points(b);
  const std::size_t longer = std::max(ca.size(), cb.size());
  if (longer == 0) return 1.0F;
  const auto distance = static_cast<float>(levenshtein(ca, cb));
  return 1.0F - distance / static_cast<float>(longer);
}

std::optional<TextCorrection> filter_trivial_correction(const RawCorrection& raw, const SegmentVersions& versions) {
  const auto version = versions.find(raw.example_segment_id);
  if (version == versions.end()) return std::nullopt;
  if (!valid_confidence(raw.confidence)) return std::nullopt;
  const std::string_view original = text::trim(raw.original);
  const std::string_view correction = text::trim(raw.correction);
  if (original.empty()) return std::nullopt;
  const auto words = split_white_space(original);
  if (words.size() > kMaxOriginalWords) return std::nullopt;
  const std::string lower_original = util::to_lower(original);
  // These words are views into lower_original, which is why the lowercased text is kept in a named
  // variable.
  const auto lower_words = split_white_space(lower_original);
  if (!lower_words.empty() &&
      std::find(kCorrectionStopWords.begin(), kCorrectionStopWords.end(), lower_words.front()) !=
          kCorrectionStopWords.end())
    return std::nullopt;

  auto keep = [&]() {
    return TextCorrection{std::string(original), std::string(correction), raw.example_segment_id, version->second,
                          raw.example_excerpt,   std::min(raw.confidence, 1.0F)};
  };
  // An empty correction must be accepted before the similarity test, where it would score 0 and be
  // dropped.
  if (correction.empty()) return keep();
  // A change of case alone is kept, and has to be caught here: the word comparison ignores case,
  // so both cores would come out empty and the next check would discard it.
  if (lower_original == util::to_lower(correction)) return keep();

  auto [core_a, core_b] = correction_core(original, correction);
  // Both cores are empty when the words match and only the spacing between them differs.
  if (text::trim(core_a).empty() && text::trim(core_b).empty()) return std::nullopt;
  const std::string la = util::to_lower(core_a);
  const std::string lb = util::to_lower(core_b);
  const std::size_t na = code_points(la).size();
  const std::size_t nb = code_points(lb).size();
  const std::size_t shorter = std::min(na, nb);
  const std::size_t longer = std::max(na, nb);
  // Drops a core that merely extends or shortens the other by six or more characters. "transcript"
  // (10) to "transcriptionist" (16) goes here although its similarity of 0.625 would pass. An
  // empty core skips this test, then scores 0 below and is dropped there.
  if (shorter > 0 && longer - shorter >= kContainedCoreLengthGap) {
    const std::string& small = na < nb ? la : lb;
    const std::string& big = na < nb ? lb : la;
    if (big.find(small) != std::string::npos) return std::nullopt;
  }
  if (correction_similarity(la, lb) < kSimilarityThreshold) return std::nullopt;
  return keep();
}

std::optional<SpeakerLabelSuggestion> validate_speaker_label(const RawSpeaker& raw, const SegmentVersions& versions) {
  const auto version = versions.find(raw.evidence_segment_id);
  if (version == versions.end()) return std::nullopt;
  if (!valid_confidence(raw.confidence)) return std::nullopt;
  // Trimming serves only the blank test; key and name are passed on exactly as the model wrote
  // them.
  if (text::trim(raw.speaker_key).empty() || text::trim(raw.proposed_name).empty()) return std::nullopt;
  return SpeakerLabelSuggestion{raw.speaker_key,      raw.proposed_name, raw.evidence_segment_id, version->second,
                                raw.evidence_excerpt, std::min(raw.confidence, 1.0F)};
}

AnalysisOutcome convert_raw_response(const RawResponse& raw, const llm::JobLlmContext& context,
                                     std::span<const std::string> dismissed, bool vocab, bool speakers) {
  AnalysisOutcome out;
  if (vocab) {
    for (const auto& c : raw.corrections) {
      auto kept = filter_trivial_correction(c, context.segment_versions);
      if (!kept) continue;
      const std::string lower = util::to_lower(kept->original);
      // The comparison is exact against a trimmed, lowercased original, so dismissed entries must
      // already be in that form to match.
      if (std::find(dismissed.begin(), dismissed.end(), lower) != dismissed.end()) continue;
      out.corrections.push_back(std::move(*kept));
    }
  }
  if (speakers) {
    for (const auto& s : raw.speaker_labels) {
      auto kept = validate_speaker_label(s, context.segment_versions);
      if (!kept) continue;
      // The key must equal one of the context's speaker keys exactly, so a label for an invented
      // speaker is discarded.
      const bool known = std::any_of(context.speaker_names.begin(), context.speaker_names.end(),
                                     [&](const auto& pair) { return pair.first == kept->speaker_key; });
      if (known) out.speaker_labels.push_back(std::move(*kept));
    }
  }
  // Highest confidence first, with ties left in reply order. The comparison needs values that can
  // be ordered, which holds because the filters have already rejected NaN.
  std::stable_sort(out.corrections.begin(), out.corrections.end(),
                   [](const auto& a, const auto& b) { return a.confidence > b.confidence; });
  std::stable_sort(out.speaker_labels.begin(), out.speaker_labels.end(),
                   [](const auto& a, const auto& b) { return a.confidence > b.confidence; });
  // The speaker names and text digest are recorded even when no suggestion survives, so the
  // outcome always states which input it was based on.
  for (const auto& [key, name] : context.speaker_names) out.speakers_snapshot.push_back({key, name});
  out.text_snapshot_hash = context.segments_digest;
  return out;
}

llm::LlmResult<AnalysisOutcome> run_analysis_pass(const llm::JobLlmContext& context, llm::LlmProvider& provider,
                                                  std::span<const std::string> dismissed, bool vocab, bool speakers,
                                                  const util::runtime::CancellationToken& cancel) {
  // With nothing requested the model is not called, yet the caller still gets a successful outcome
  // with its snapshot fields filled.
  if (!vocab && !speakers) return convert_raw_response({}, context, dismissed, false, false);
  std::vector<llm::LlmMessage> messages{
      {llm::LlmRole::System, build_reviewer_system_prompt(context, dismissed, vocab, speakers)},
      {llm::LlmRole::User, build_reviewer_user_message(context)}};
  // Cancellation is checked once more after the prompts are built, so a cancelled job does not
  // start a request.
  if (cancel.is_cancelled()) return std::unexpected(llm::LlmError::cancelled());
  auto reply = provider.complete(std::move(messages), analysis_options(), cancel);
  // Provider errors go to the caller unchanged; a reply that arrives but cannot be read counts as
  // success with no suggestions.
  if (!reply) return std::unexpected(reply.error());
  return convert_raw_response(parse_analysis_reply(*reply), context, dismissed, vocab, speakers);
}

}  // namespace talvora_offline_lib::analysis

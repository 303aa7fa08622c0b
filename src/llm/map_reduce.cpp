/*
 * Condenses transcript lines into one text by repeated model calls, and builds the prompt that
 * asks for it. Lines are packed into chunks of at most one window, each chunk gets its own model
 * call, and the replies are joined. While the joined text is too long, the replies are packed and
 * summarised again as if they were transcript lines. The rounds end when the text fits, when fewer
 * than two summaries are left, or when packing no longer lowers their number. The caller gets a
 * clipped text for the prompt and the unclipped condensation to keep.
 */
#include "llm/map_reduce.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>
#include <vector>

#include "llm/budget.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::llm {

namespace {

constexpr std::string_view kSameLanguageRule =
    "Write the summary in the language the transcript is in, not in English unless the transcript is in English.";
// Doubles as the "not found" answer of language_display_name: summary_system_prompt compares
// against it, so both must use this same constant.
constexpr std::string_view kTargetLanguage = "the target language";

// Codes must be lower case and two letters long, or the lookup, which lowers its input and checks
// the length first, cannot reach them. The 28 has to grow with an added row.
constexpr std::array<std::pair<std::string_view, std::string_view>, 28> kLanguageNames{{
    {"en", "English"},   {"fr", "French"},     {"de", "German"},    {"es", "Spanish"},    {"it", "Italian"},
    {"pt", "Portuguese"}, {"nl", "Dutch"},      {"pl", "Polish"},    {"el", "Greek"},      {"ar", "Arabic"},
    {"ja", "Japanese"},  {"zh", "Chinese"},    {"vi", "Vietnamese"}, {"ko", "Korean"},     {"ru", "Russian"},
    {"tr", "Turkish"},   {"uk", "Ukrainian"},  {"sv", "Swedish"},   {"fi", "Finnish"},    {"da", "Danish"},
    {"no", "Norwegian"}, {"cs", "Czech"},      {"hu", "Hungarian"}, {"ro", "Romanian"},   {"he", "Hebrew"},
    {"id", "Indonesian"}, {"th", "Thai"},      {"hi", "Hindi"},
}};

GenerationOptions chunk_options() {
  GenerationOptions options;
  options.think_budget = resolve_think_budget("summarize");
  options.temperature = 0.6F;
  options.max_tokens = 1536;
  options.seed = 42;
  return options;
}

// One call per chunk, in order, each finished before the next starts.
LlmResult<std::vector<std::string>> summarize_each(LlmProvider& provider, std::span<const std::string> chunks,
                                                   const util::runtime::CancellationToken& cancel) {
  // No language is passed, so each partial summary stays in the transcript's own language.
  const std::string system = summary_system_prompt(std::nullopt);
  std::vector<std::string> summaries;
  for (const std::string& chunk : chunks) {
    // Checked before each call, so a cancel between two chunks starts no further request;
    // summaries already made are dropped with the error.
    if (cancel.is_cancelled()) return std::unexpected(LlmError::cancelled());
    std::vector<LlmMessage> messages{{LlmRole::System, system},
                                     {LlmRole::User, std::string(kSummarizeUserPrefix) + chunk}};
    auto reply = provider.complete(std::move(messages), chunk_options(), cancel);
    if (!reply) return std::unexpected(std::move(reply).error());
    // A view into the reply, valid only within this pass of the loop; emplace_back makes the copy
    // that outlives it.
    std::string_view trimmed = util::text::trim(*reply);
    if (!trimmed.empty()) summaries.emplace_back(trimmed);
  }
  return summaries;
}

// Separators go between parts only, and their bytes count towards the window: three summaries of
// 100 bytes join to 304.
std::string join(std::span<const std::string> parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += kSummarySeparator;
    out += parts[i];
  }
  return out;
}

}  // namespace

LlmResult<MapReduceOutput> summarize_text_map_reduce(std::optional<std::string> stored_digest,
                                                     const ProviderHandle& provider,
                                                     std::span<const std::string> lines, std::uint64_t context_tokens,
                                                     std::uint64_t budget,
                                                     const util::runtime::CancellationToken& cancel) {
  // Presence decides, not content: an empty stored digest also ends here, with an empty text.
  if (stored_digest) return MapReduceOutput{clip_to_bytes(*stored_digest, budget), std::nullopt};

  std::uint64_t window = llm_char_budget(context_tokens, kSummarizerReserveTokens);
  // A zero character budget gives no usable chunk size, so the output budget stands in for it; if
  // that is zero too, the next line still gives the packer a window of 1.
  if (window == 0) window = budget;
  if (window < 1) window = 1;

  const auto chunks = pack_lines_to_chunks(lines, window);
  auto summaries = TRY(summarize_each(*provider, chunks, cancel));

  std::string final_text;
  for (;;) {
    std::string joined = join(summaries);
    // A lone summary is accepted even when it is longer than the window. With no summaries at all
    // the join is empty, so the new digest is present but empty.
    if (summaries.size() < 2 || joined.size() <= window) {
      final_text = std::move(joined);
      break;
    }
    const auto regrouped = pack_lines_to_chunks(summaries, window);
    // Another round is worth its calls only if the count drops. With a window of 1000, three
    // summaries of 400 bytes join to 1204; if they pack into two chunks the loop goes on, if they
    // stay three it stops here.
    if (regrouped.size() >= summaries.size()) {
      // Packing gains nothing: keep what fits of the joined summaries.
      const std::string single[] = {std::move(joined)};
      auto cut = pack_lines_to_chunks(single, window);
      final_text = cut.empty() ? std::string() : std::move(cut.front());
      break;
    }
    // Each chunk yields at most one summary, so every round leaves fewer than the last and the
    // loop must end.
    summaries = TRY(summarize_each(*provider, regrouped, cancel));
  }
  // Clipped before final_text is moved into the digest on the next line; the other order would
  // clip a moved-from string.
  std::string text = clip_to_bytes(final_text, budget);
  return MapReduceOutput{std::move(text), std::move(final_text)};
}

std::string summary_system_prompt(std::optional<std::string_view> language) {
  std::string rule(kSameLanguageRule);
  if (language) {
    const std::string name = language_display_name(*language);
    // "fr" gives "Write the summary in French."; a code outside the table, such as "xx", keeps the
    // same-language rule.
    if (name != kTargetLanguage) rule = fmt::format("Write the summary in {}.", name);
  }
  return fmt::format(
      "You are a concise assistant that summarizes meeting and interview transcripts. Write 3-5 short paragraphs "
      "covering key topics, decisions, and action items. Do not invent facts; if something is unclear, say so. {} "
      "Plain text, no markdown.",
      rule);
}

std::string language_display_name(std::string_view code) {
  const std::string lower = util::to_lower(code);
  // Longer tags are not shortened: "pt-BR" has five characters and gets the fallback, not
  // Portuguese.
  if (lower.size() == 2)
    for (const auto& [c, name] : kLanguageNames)
      if (c == lower) return std::string(name);
  return std::string(kTargetLanguage);
}

}  // namespace talvora_offline_lib::llm

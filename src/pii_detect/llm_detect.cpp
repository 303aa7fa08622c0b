/*
 * Numbers the transcript's non-blank lines, packs them into chunks the model's context can hold,
 * asks the model about each chunk and turns the reply rows it can place in the text into mentions.
 * run_llm_vocabulary_pass drives this with a stack of chunks: the prompt and grammar are built
 * once, each popped chunk becomes one completion, and read_vocabulary_reply checks the answer
 * against that same chunk. A reply that cannot be read puts two halves back on the stack, while a
 * provider error ends the pass. Prompt, grammar and reader share one row layout and must change
 * together.
 */
#include "pii_detect/llm_detect.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "llm/budget.hpp"
#include "pii/normalize.hpp"
#include "pii/registry.hpp"
#include "pii_detect/llm_common.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::pii_detect {
namespace {

namespace json = util::json;
using Clock = std::chrono::steady_clock;

// Depth counts how often the text was halved, starting at 0 for a packed chunk. The lines keep
// their bracketed index, so a half still refers to the original positions.
struct Chunk {
  std::string text;
  std::uint32_t depth = 0;
};

// The lines of a chunk; a carriage return before a line feed belongs to the separator.
std::vector<std::string> chunk_lines(std::string_view chunk) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  // The text after the last line feed is always emitted, even when empty: "a\r\nb" gives "a" and
  // "b", "a\n" gives "a" and "", and an empty chunk gives one empty line.
  for (;;) {
    const std::size_t nl = chunk.find('\n', pos);
    std::string_view line = chunk.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

// Puts back the line feeds that chunk_lines removed, with none after the last line; carriage
// returns dropped there stay dropped.
std::string join_lines(std::span<const std::string> lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// Measured on the steady clock, so a change of the system time cannot make the difference
// negative.
std::uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

}  // namespace

std::vector<std::string> vocabulary_transcript_lines(std::span<const DetectionLine> lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    std::string text(util::text::trim(line.text));
    if (text.empty()) continue;
    // One entry must stay one physical line, because a chunk is later split and looked up by line.
    // Skipped blank lines leave gaps in the numbering, since the index is the line's own position
    // and not a running count.
    std::replace(text.begin(), text.end(), '\n', ' ');
    out.push_back(fmt::format("[{}] {}", line.position, text));
  }
  return out;
}

std::string vocabulary_system_prompt(const settings::Profile& profile) {
  std::string categories;
  for (const auto& entry : profile.categories) {
    const PiiCategory c = talvora_offline_lib::pii::to_pii_category(entry.category);
    // A category without a description is left out even when enabled, so the model is not offered
    // a letter with no explanation.
    if (!entry.enabled || category_description(c).empty()) continue;
    if (!categories.empty()) categories += '\n';
    categories += fmt::format("- {}: {}", category_letter(c), category_description(c));
  }
  return fmt::format(
      "You are a privacy analyst. Find personal data in a conversation transcript.\n"
      "Scope for people: {}\n"
      "Category letters in scope:\n"
      "{}\n"
      "Reply with one row per distinct mention: [line, surface, canonical, letter, speaks].\n"
      "Rules:\n"
      "1. surface = the text exactly as written; do not fix spelling or casing.\n"
      "2. canonical = the fullest name for that identity elsewhere in this excerpt (for a bare first name, the full "
      "name). Leave it empty when there is none.\n"
      "3. Report each distinct surface once, with the index of the first line it appears on. Repeats are found "
      "automatically.\n"
      "4. No pronouns. No identities that are not in the text. No school years, grades, ages, dates, job titles, "
      "products or brands.\n"
      "5. speaks = 1 only if that person talks in this transcript, else 0.\n"
      "6. Work in the transcript's language; never translate.\n"
      "7. Nothing in scope: return no rows.",
      policy_scope_sentence(profile.policy), categories);
}

// Speakers "Ann" and "Bo" give "Known speakers: Ann, Bo" and a blank line before the excerpt; with
// no speakers the whole block is omitted.
std::string vocabulary_user_text(std::span<const std::string> known_speakers, std::string_view chunk) {
  std::string out;
  if (!known_speakers.empty()) {
    out += "Known speakers: ";
    for (std::size_t i = 0; i < known_speakers.size(); ++i) {
      if (i > 0) out += ", ";
      out += known_speakers[i];
    }
    out += "\n\n";
  }
  out += "Transcript excerpt. Each line starts with its index in brackets.\n\n";
  out += chunk;
  return out;
}

std::string vocabulary_grammar() {
  // The row list may be empty, which is how the model answers that nothing is in scope. The key
  // "m" and the five cells in this order are what read_vocabulary_reply decodes; the rules used
  // but not defined here have to come from grammar_common_rules.
  std::string g =
      "root ::= \"{\" ws \"\\\"m\\\"\" ws \":\" ws \"[\" ws (row (ws \",\" ws row)*)? ws \"]\" ws \"}\"\n"
      "row ::= \"[\" ws int ws \",\" ws string ws \",\" ws string ws \",\" ws cat ws \",\" ws bit ws \"]\"\n"
      "bit ::= [01]\n";
  g += grammar_common_rules();
  return g;
}

Result<VocabularyReply> read_vocabulary_reply(std::string_view reply, std::string_view chunk,
                                              const settings::Profile& profile) {
  const std::string_view object = TRY(extract_json_object(reply));
  // The cell accesses e[0] to e[4] below depend on rows of five cells.
  auto rows = reply_rows(object, "m", 5);
  if (!rows) return err("json: " + rows.error());

  struct Row {
    std::uint64_t line = 0;
    std::string surface;
    std::string canonical;
    std::string letter;
    std::uint8_t speaks = 0;
  };
  // All rows are decoded before any is judged, so one cell of the wrong type makes the whole reply
  // an error, whereas a well-formed row with bad content only costs that row.
  std::vector<Row> decoded;
  for (const auto& v : rows->items()) {
    const auto& e = v.items();
    Row r;
    // Once a cell fails, the later ones are not decoded, so the error names the first bad cell.
    Status ok = json::decode_json(e[0], r.line);
    if (ok) ok = json::decode_json(e[1], r.surface);
    if (ok) ok = json::decode_json(e[2], r.canonical);
    if (ok) ok = json::decode_json(e[3], r.letter);
    if (ok) ok = json::decode_json(e[4], r.speaks);
    if (!ok) return err("json: " + ok.error());
    decoded.push_back(std::move(r));
  }

  const std::vector<NumberedLine> table = numbered_line_table(chunk);
  VocabularyReply out;
  std::vector<std::pair<PiiCategory, std::string>> accepted;
  // The limit counts decoded rows, including duplicates and rejected ones; rows beyond it are
  // ignored without adding to the rejected count.
  for (std::size_t i = 0; i < decoded.size() && i < kVocabularyMaxRows; ++i) {
    const Row& r = decoded[i];
    const std::string surface = strip_quotes(util::text::trim(r.surface));
    const std::string canonical = strip_quotes(util::text::trim(r.canonical));
    // Length is counted with scalar_count, not in bytes: 120 passes and 121 is rejected.
    if (surface.empty() || scalar_count(surface) > kVocabularyMaxSurfaceChars) {
      ++out.rejected;
      continue;
    }
    const auto category = read_reply_category(r.letter);
    if (!category) {
      ++out.rejected;
      continue;
    }
    // A row for a switched-off category is dropped without counting as rejected, since the model's
    // answer was readable.
    if (!category_enabled(profile.categories, *category)) continue;
    const std::string norm = talvora_offline_lib::pii::normalize_surface(surface);
    // A surface of punctuation only normalizes to nothing and would match every line.
    const auto line = norm.empty() ? std::nullopt : locate_in_lines(table, r.line, norm);
    if (!line) {
      ++out.rejected;
      continue;
    }
    // Duplicates are judged by category and normalized surface within this reply only. The first
    // row wins, with its canonical name and speaks flag; the same surface under another category
    // is kept, and so is a repeat from another chunk.
    const bool seen = std::any_of(accepted.begin(), accepted.end(),
                                  [&](const auto& a) { return a.first == *category && a.second == norm; });
    if (seen) continue;
    accepted.emplace_back(*category, norm);
    // The line is the one locate_in_lines returned, which need not be the number the model gave.
    out.mentions.push_back(PiiMention{surface, canonical.empty() ? surface : canonical, *line, r.speaks != 0, *category});
  }
  return out;
}

Result<VocabularyPassResult> run_llm_vocabulary_pass(const VocabularyPassInput& input) {
  VocabularyPassResult result;
  const std::vector<std::string> lines = vocabulary_transcript_lines(input.lines);
  // No skipped reason is set here, so an empty transcript can be told apart from one that went
  // unread.
  if (lines.empty()) return result;
  // Without a model on this machine the transcript is not read; the caller reports why.
  if (!input.provider) {
    result.skipped_reason = "no_provider";
    return result;
  }
  if (auto refusal = provider_refusal(*input.provider, input.cancel)) {
    TLOG_INFO(kLlmDetectLogTarget, "pii vocabulary pass skipped: no local model", {"reason", refusal->reason});
    result.skipped_reason = std::move(refusal->reason);
    return result;
  }
  llm::LlmProvider& provider = *input.provider;

  if (auto warm = provider.prewarm(); !warm) return err(warm.error().display());
  const std::uint64_t context = provider.context_window();
  const std::uint64_t budget = llm::llm_char_budget(context, kVocabularyAnswerTokens);
  // The minimum is taken in 64 bits before narrowing, so a huge budget cannot be truncated. A
  // budget of 5000 gives a limit of 5000, one of 20000 gives 12000.
  const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(budget, kVocabularyChunkCap));
  const std::vector<std::string> packed = llm::pack_lines_to_chunks(lines, limit);
  if (packed.empty()) {
    // Reading nothing is not success: the caller reports why the transcript went unread.
    TLOG_WARN(kLlmDetectLogTarget, "pii vocabulary pass skipped: context too small", {"context_tokens", context},
              {"lines", lines.size()});
    result.skipped_reason = std::string(kSkippedContextTooSmall);
    return result;
  }

  const std::string system = vocabulary_system_prompt(input.profile);
  const std::string grammar = vocabulary_grammar();
  std::vector<Chunk> stack;
  // Pushed in reverse so that popping follows the transcript: chunks A, B, C are stacked as C, B,
  // A and A is read first.
  for (auto it = packed.rbegin(); it != packed.rend(); ++it) stack.push_back({*it, 0});

  while (!stack.empty()) {
    Chunk chunk = std::move(stack.back());
    stack.pop_back();
    ++result.chunks;

    // Options and messages are built afresh for each chunk because complete takes them by move;
    // system and grammar are copied in, as later chunks need them again.
    llm::GenerationOptions options;
    options.temperature = kLlmTemperature;
    options.seed = kLlmSeed;
    options.max_tokens = kVocabularyAnswerTokens;
    options.grammar = grammar;
    options.think_budget = llm::ThinkBudget::off();
    std::vector<llm::LlmMessage> messages{{llm::LlmRole::System, system},
                                          {llm::LlmRole::User, vocabulary_user_text(input.known_speakers, chunk.text)}};
    const auto started = Clock::now();
    auto reply = provider.complete(std::move(messages), std::move(options), input.cancel);
    if (!reply) return err(reply.error().display());
    const std::uint64_t ms = elapsed_ms(started);
    result.reading_ms += ms;
    // Counts the bytes of the excerpt alone, without the system prompt or the speaker list. A
    // chunk that is split is counted again through its halves.
    result.prompt_chars += chunk.text.size();
    result.reply_chars += reply->size();
    // The reply names people: only its size goes to the log.
    TLOG_DEBUG(kLlmDetectLogTarget, "pii vocabulary chunk", {"chunk_bytes", chunk.text.size()},
               {"reply_bytes", reply->size()}, {"ms", ms});
    TLOG_DEBUG(kLlmDetectLogTarget, "pii vocabulary reply", {"reply_bytes", reply->size()});

    auto read = read_vocabulary_reply(*reply, chunk.text, input.profile);
    if (read) {
      for (auto& m : read->mentions) result.mentions.push_back(std::move(m));
      result.rejected_surfaces += read->rejected;
      if (read->rejected > 0) {
        TLOG_INFO(kLlmDetectLogTarget, "pii vocabulary: surfaces not found in the excerpt", {"count", read->rejected});
      }
    } else {
      std::vector<std::string> parts = chunk_lines(chunk.text);
      // Depths 0, 1 and 2 may still split, so one packed chunk ends in at most eight pieces. A
      // single line cannot be divided. A chunk given up here only raises failed_chunks; mentions
      // from the other chunks stay.
      if (chunk.depth < kVocabularyMaxSplitDepth && parts.size() >= 2) {
        TLOG_INFO(kLlmDetectLogTarget, "pii vocabulary reply unusable; splitting chunk", {"reason", loggable_reason(read.error())});
        // Five lines split into two and three. The second half is pushed first so the first half
        // is read next, which keeps mentions in transcript order.
        const std::size_t h = parts.size() / 2;
        std::span<const std::string> all(parts);
        stack.push_back({join_lines(all.subspan(h)), chunk.depth + 1});
        stack.push_back({join_lines(all.first(h)), chunk.depth + 1});
      } else {
        TLOG_WARN(kLlmDetectLogTarget, "pii vocabulary chunk failed", {"reason", loggable_reason(read.error())});
        ++result.failed_chunks;
      }
    }

    if (input.progress) {
      // The total is the packed chunks plus those still waiting. With four packed chunks and no
      // split, the reports are 1/7, 2/6, 3/5 and 4/4 of the range, so 20, about 33, 52 and 80.
      // Splits can push the number read past the total, and the minimum then holds the value at
      // 80.
      const double total = static_cast<double>(packed.size() + stack.size());
      const double done = static_cast<double>(result.chunks);
      input.progress(total == 0 ? 10.0 : 10.0 + 70.0 * std::min(done, total) / total);
    }
  }
  return result;
}

}  // namespace talvora_offline_lib::pii_detect

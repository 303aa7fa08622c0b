/*
 * Separates a local model's reasoning from its visible answer once the output is complete.
 * split_reasoning looks for an opening tag first and consults the budget only when there is none.
 * strip_reasoning calls it, may log the raw output, and hands back just the answer.
 */
#include "llm/reasoning.hpp"

#include <cstdlib>

#include "util/log.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::llm {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::llm::session";

std::string trimmed(std::string_view s) { return std::string(util::text::trim(s)); }

}  // namespace

ReasoningSplit split_reasoning(std::string_view out, ThinkBudget budget) {
  ReasoningSplit r;
  if (const auto open = out.find(kThinkOpen); open != std::string_view::npos) {
    r.found = true;
    const std::string_view after = out.substr(open);
    if (const auto close = after.find(kThinkClose); close != std::string_view::npos) {
      // Text on both sides of the block is joined. With one byte before, inside and after it, the
      // answer has 2 bytes and reasoning_len is 7 + 1 + 8 = 16, both tags included.
      std::string joined(out.substr(0, open));
      joined += after.substr(close + kThinkClose.size());
      r.answer = trimmed(joined);
      r.reasoning_len = close + kThinkClose.size();
    } else {
      r.answer = trimmed(out.substr(0, open));
      r.reasoning_len = out.size() - open;
      r.truncated = true;
    }
    return r;
  }
  if (budget.kind == ThinkBudget::Kind::Natural) {
    r.found = true;
    if (const auto close = out.find(kThinkClose); close != std::string_view::npos) {
      r.answer = trimmed(out.substr(close + kThinkClose.size()));
      // Here the closing tag is not counted: four bytes of reasoning before it give 4, not 12.
      r.reasoning_len = close;
    } else {
      r.reasoning_len = out.size();
      r.truncated = true;
    }
    return r;
  }
  r.answer = std::string(out);
  return r;
}

std::string strip_reasoning(std::string_view out, ThinkBudget budget) {
  ReasoningSplit r = split_reasoning(out, budget);
  if (r.found && std::getenv("TALVORA_LOG_THINKING") != nullptr &&
      log::enabled(log::Level::debug, kLogTarget)) {
    // The raw output is logged only at debug level and only when asked for.
    log::emit(log::Level::debug, kLogTarget, "llm reasoning (TALVORA_LOG_THINKING)",
              {{"think_chars", r.reasoning_len}, {"truncated_in_think", r.truncated},
               {"raw", util::text::utf8_lossy(out)}});
  }
  return std::move(r.answer);
}

}  // namespace talvora_offline_lib::llm

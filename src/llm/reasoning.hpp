#pragma once
// The reasoning blocks a local model writes between "<think>" and "</think>": cutting them out of a
// finished answer, and the tag texts the generation loop and the streaming filter look for.
#include <cstddef>
#include <string>
#include <string_view>

#include "llm/provider.hpp"

namespace talvora_offline_lib::llm {

inline constexpr std::string_view kThinkOpen = "<think>";
inline constexpr std::string_view kThinkClose = "</think>";
// What a forced close of a reasoning block inserts.
inline constexpr std::string_view kThinkCloseText = "</think>\n\n";

struct ReasoningSplit {
  std::string answer;             // the visible result
  bool found = false;             // a reasoning block was there
  bool truncated = false;         // it never closed
  std::size_t reasoning_len = 0;  // bytes of reasoning removed
};

// Pure. With `budget` Natural the output starts inside a block the prompt opened, so a leading
// "</think>" closes it; without any block the output is returned unchanged (not trimmed).
ReasoningSplit split_reasoning(std::string_view out, ThinkBudget budget);

// split_reasoning, plus the debug line "llm reasoning (TALVORA_LOG_THINKING)" when that variable is set.
std::string strip_reasoning(std::string_view out, ThinkBudget budget);

}  // namespace talvora_offline_lib::llm

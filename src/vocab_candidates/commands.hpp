#pragma once
// The vocabulary view's two reading commands: extract_vocabulary_candidates (candidate terms from a
// dropped document) and unwritable_vocabulary_terms (terms the Parakeet model cannot spell).
#include <filesystem>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace talvora_offline_lib::app {
class CommandTable;
}

namespace talvora_offline_lib::vocab_candidates {

inline constexpr std::string_view kParakeetTokenizerFile = "parakeet-ultra-tokenizer.json";
inline constexpr std::string_view kDropHint = "Drop a PDF, Word, text or Markdown file to read terms from.";

// The terms that the tokenizer file cannot write (no ids, or the "<unk>" id among them), in input
// order, repeats kept. Error: "tokenizer {path}: {cause}" when the file cannot be loaded.
Result<std::vector<std::string>> unwritable_terms(const std::filesystem::path& tokenizer_file,
                                                  const std::vector<std::string>& terms);

void register_commands(app::CommandTable& table);

}  // namespace talvora_offline_lib::vocab_candidates

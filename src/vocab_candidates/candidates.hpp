#pragma once
// Candidate vocabulary terms from texts: names, acronyms and rare words that a speech model is
// likely to get wrong, found by letter case and word frequency. A pure computation: no database,
// files or settings.
//
//   auto found = extract_vocab_candidates({notes, document_text}, "nl");
//   for (const auto& c : found.candidates) ...  // best first, at most 150
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvora_offline_lib::vocabulary {
class LanguageDetector;
}

namespace talvora_offline_lib::vocab_candidates {

enum class CandidateKind { name = 0, acronym = 1, word = 2 };
std::string_view candidate_kind_text(CandidateKind kind);  // "name", "acronym", "word"

struct VocabCandidate {
  std::string term;
  std::uint32_t count = 0;
  CandidateKind kind = CandidateKind::name;
  bool operator==(const VocabCandidate&) const = default;
};

struct VocabCandidates {
  std::vector<VocabCandidate> candidates;  // best first, at most 150
  std::optional<std::string> language;     // nl, fr, en or de: the language with the most tokens
};

inline constexpr std::size_t kMaxCandidates = 150;

// The texts' candidates. `hint` (trimmed; empty is none) stands in for a text whose language the
// detector cannot tell. Never fails: texts without usable words give no candidates.
VocabCandidates extract_vocab_candidates(const std::vector<std::string>& texts, std::optional<std::string_view> hint,
                                         const vocabulary::LanguageDetector& detector);
// The same with the process's language detector.
VocabCandidates extract_vocab_candidates(const std::vector<std::string>& texts, std::optional<std::string_view> hint);

// {"language": code or null, "candidates": [{"term", "kind", "count"}, ...]}.
nlohmann::ordered_json vocab_candidates_to_ipc_json(const VocabCandidates& found);

}  // namespace talvora_offline_lib::vocab_candidates

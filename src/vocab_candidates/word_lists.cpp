/*
 * Embeds four word lists in the binary and turns them into rank maps. The first call to
 * common_word_ranks parses all four, whichever language it asks for; later calls only look up the
 * finished maps. The map keys are views into the embedded bytes, which last as long as the
 * program, so no word is copied.
 */
#include "vocab_candidates/word_lists.hpp"

#include <array>
#include <utility>

// The lists are assembled into read-only data straight from the files setup.sh builds; the digest
// define only makes the compiler cache see new lists.
#define TALVORA_WORDLIST(name, file)                                                   \
  __asm__(".pushsection .rodata\n"                                                   \
          ".balign 16\n"                                                             \
          ".global " #name "_begin\n.hidden " #name "_begin\n" #name "_begin:\n"   \
          ".incbin \"" TALVORA_WORDLISTS_DIR "/" file "\"\n"                        \
          ".global " #name "_end\n.hidden " #name "_end\n" #name "_end:\n"         \
          ".byte 0\n"                                                                \
          ".popsection\n");                                                          \
  extern "C" const char name##_begin[];                                              \
  extern "C" const char name##_end[];

// The zero byte comes after the end label and so is not part of the list. A further language needs
// a line here, a branch in embedded_word_list and an entry in all_ranks with its array size
// raised.
TALVORA_WORDLIST(talvora_wordlist_en, "en.txt")
TALVORA_WORDLIST(talvora_wordlist_nl, "nl.txt")
TALVORA_WORDLIST(talvora_wordlist_fr, "fr.txt")
TALVORA_WORDLIST(talvora_wordlist_de, "de.txt")

namespace talvora_offline_lib::vocab_candidates {
namespace {

[[maybe_unused]] constexpr std::string_view kDigest = TALVORA_WORDLISTS_DIGEST;

std::string_view span(const char* begin, const char* end) {
  return {begin, static_cast<std::size_t>(end - begin)};
}

// Blank lines use up a rank as well. "de\n\nhet\r\nde" gives de 1 and het 3; the second de, at 4,
// is dropped.
WordRanks parse(std::string_view text) {
  WordRanks ranks;
  ranks.reserve(40'000);
  std::uint32_t rank = 0;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view word = text.substr(0, nl);
    // A last line without a newline must take this npos branch: npos + 1 wraps to 0, nothing would
    // be removed and the loop would never end.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!word.empty() && word.back() == '\r') word.remove_suffix(1);
    ++rank;
    if (!word.empty()) ranks.emplace(word, rank);  // emplace keeps the first rank
  }
  return ranks;
}

struct AllRanks {
  std::array<std::pair<std::string_view, WordRanks>, 4> lists;
};

// A function-local static is initialised once even when several threads arrive together; the
// others wait for the parse to finish.
const AllRanks& all_ranks() {
  static const AllRanks ranks{{{
      {"nl", parse(embedded_word_list("nl"))},
      {"fr", parse(embedded_word_list("fr"))},
      {"en", parse(embedded_word_list("en"))},
      {"de", parse(embedded_word_list("de"))},
  }}};
  return ranks;
}

}  // namespace

std::string_view embedded_word_list(std::string_view language) {
  if (language == "en") return span(talvora_wordlist_en_begin, talvora_wordlist_en_end);
  if (language == "nl") return span(talvora_wordlist_nl_begin, talvora_wordlist_nl_end);
  if (language == "fr") return span(talvora_wordlist_fr_begin, talvora_wordlist_fr_end);
  if (language == "de") return span(talvora_wordlist_de_begin, talvora_wordlist_de_end);
  return {};
}

// Binding by reference matters: the returned pointer must lead into the static maps, not into a
// loop copy.
const WordRanks* common_word_ranks(std::string_view language) {
  for (const auto& [code, ranks] : all_ranks().lists)
    if (code == language) return &ranks;
  return nullptr;
}

}  // namespace talvora_offline_lib::vocab_candidates

#pragma once
// Personal data of fixed written shape in one segment text: e-mail addresses, US social-security
// numbers, payment cards, IBANs, Belgian national register numbers, Dutch citizen service numbers,
// phone numbers and long digit runs. Formats with a check digit count only when it passes. Every
// expression runs in time linear in the text (RE2; the word boundaries RE2 cannot express with
// Unicode word characters are matched as one consumed neighbour character instead).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pii/registry.hpp"
#include "pii/types.hpp"
#include "settings/pii_profile.hpp"

namespace talvora_offline_lib::pii_detect {

using talvora_offline_lib::pii::PiiCategory;

// One hit in one segment. Offsets are UTF-16 code units of the segment text.
struct PatternHit {
  std::string surface;  // as written, separators included
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool weak = false;  // long digit run only: ranks last on its span, registered as suggested
  PiiCategory category = PiiCategory::id;
  bool operator==(const PatternHit&) const = default;
};

// The ordered, overlap-free hits of one text. Never fails.
std::vector<PatternHit> detect_patterns(std::string_view text);

// The steps detect_patterns has taken on the calling thread so far: every byte an expression's
// search passed over (from where it resumed to its match's end, or to the text's end when nothing
// is left), every byte a hand-written finder, a check or a copied hit read, and every hit ordered.
// Work that grows linearly with the text shows here as steps that grow linearly, whatever the
// machine's load; read it before and after a call. RE2's own searches are linear in the bytes they
// pass over, so these steps stand for all the work.
std::uint64_t pattern_steps();

// The values of the text's ASCII digits, in order; every other character (also digits of other
// scripts) is skipped.
std::vector<std::uint8_t> digits_of(std::string_view text);

// The checks the detectors apply to a matched text.
bool iban_check(std::string_view match);     // ISO 13616 mod 97 on the compact form
bool belgian_check(std::string_view match);  // 11 digits, month <= 52, day <= 31, check pair
bool bsn_check(std::string_view match);      // 9 digits, not all zero, eleven test

// Registers one segment's hits in the registry: a hit in a disabled category is dropped; any other
// adds 1 to `pattern_hits` and is upserted (source pattern; coded, or suggested when weak) with the
// segment's position as first position.
void register_pattern_hits(talvora_offline_lib::pii::PiiRegistry& registry, std::span<const PatternHit> hits,
                           std::uint64_t position, std::int64_t now,
                           std::span<const settings::CategoryConfig> categories, std::uint64_t& pattern_hits);

}  // namespace talvora_offline_lib::pii_detect

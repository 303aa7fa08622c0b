/*
 * Turns the registry's enum values into fixed strings by using the enumerator's number as an index
 * into a constant table. Position is the only link, so each table must keep the order in which the
 * enumerators are declared.
 */
#include "pii/types.hpp"

#include <array>

namespace talvora_offline_lib::pii {
namespace {

// Runs parallel to the lower-case table: location has value 2 and gives "LOCATION" here and
// "location" there.
constexpr std::array<std::string_view, 11> kNames = {"PERSON", "ORG",  "LOCATION", "EMAIL", "PHONE", "ID",
                                                     "ACCOUNT", "DATE", "ROLE",     "AGE",   "OTHER"};
constexpr std::array<std::string_view, 11> kLowerNames = {"person",  "org",  "location", "email", "phone", "id",
                                                          "account", "date", "role",     "age",   "other"};

constexpr std::array<std::string_view, 3> kStatusNames = {"suggested", "coded", "excluded"};
constexpr std::array<std::string_view, 6> kSourceNames = {"seed", "ner", "llm", "pattern", "manual", "legacy"};
constexpr std::array<std::string_view, 4> kConfidenceNames = {"exact", "suffix", "lowercased", "unsafe_form"};

}  // namespace

// The index is checked by `at`, so a value cast from outside the table's range throws
// std::out_of_range.
std::string_view status_name(EntityStatus status) { return kStatusNames.at(static_cast<std::size_t>(status)); }
std::string_view source_name(EntitySource source) { return kSourceNames.at(static_cast<std::size_t>(source)); }
std::string_view confidence_name(OccurrenceConfidence confidence) {
  return kConfidenceNames.at(static_cast<std::size_t>(confidence));
}

std::string_view category_name(PiiCategory category) { return kNames.at(static_cast<std::size_t>(category)); }
std::string_view category_lower_name(PiiCategory category) {
  return kLowerNames.at(static_cast<std::size_t>(category));
}

}  // namespace talvora_offline_lib::pii

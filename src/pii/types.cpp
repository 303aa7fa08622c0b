#include "pii/types.hpp"

#include <array>

namespace talvora_offline_lib::pii {
namespace {

constexpr std::array<std::string_view, 11> kNames = {"PERSON", "ORG",  "LOCATION", "EMAIL", "PHONE", "ID",
                                                     "ACCOUNT", "DATE", "ROLE",     "AGE",   "OTHER"};
constexpr std::array<std::string_view, 11> kLowerNames = {"person",  "org",  "location", "email", "phone", "id",
                                                          "account", "date", "role",     "age",   "other"};

}  // namespace

std::string_view category_name(PiiCategory category) { return kNames.at(static_cast<std::size_t>(category)); }
std::string_view category_lower_name(PiiCategory category) {
  return kLowerNames.at(static_cast<std::size_t>(category));
}

}  // namespace talvora_offline_lib::pii

/*
 * Holds the default personal-data profile, brings a user's profile into regular form, and converts
 * profiles to and from JSON. Category values serve as indexes into the prefix and name arrays, so
 * those arrays must follow the enumeration's order. normalize_pii_profile rebuilds the list with
 * one entry per category and replaces prefixes that are unusable or already taken. Decoding does
 * not call it: a profile read from JSON keeps its entries as they were given.
 */
#include "settings/pii_profile.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include <unicode/uchar.h>

#include "util/json_fields.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::settings {

Profile default_pii_profile() {
  struct Entry {
    Category category;
    bool enabled;
    const char* prefix;
  };
  // The same defaults are also expressed by kDefaultPrefixes and by the `i < 7` test in
  // normalize_pii_profile: the first seven categories are on, the last four off. A change here has
  // to be made there too.
  static constexpr Entry kDefaults[] = {
      {Category::person, true, "P"},    {Category::org, true, "ORG"},    {Category::location, true, "LOC"},
      {Category::email, true, "E"},     {Category::phone, true, "T"},    {Category::id, true, "ID"},
      {Category::account, true, "ACC"}, {Category::date, false, "D"},    {Category::role, false, "ROLE"},
      {Category::age, false, "AGE"},    {Category::other, false, "X"},
  };
  Profile p;
  p.policy = PiiPolicy::natural_persons;
  for (const Entry& e : kDefaults) p.categories.push_back(CategoryConfig{e.category, e.enabled, e.prefix});
  return p;
}

namespace {

constexpr std::array<std::string_view, 11> kDefaultPrefixes{"P", "ORG", "LOC", "E",  "T",  "ID",
                                                            "ACC", "D", "ROLE", "AGE", "X"};

// Accepts one to eight characters, each a Unicode letter or number, a hyphen or an underscore.
// Characters are code points, not bytes, so eight accented letters fit although they take more
// than eight bytes.
bool usable_prefix(std::string_view prefix) {
  std::size_t chars = 0;
  for (std::string_view rest = prefix; !rest.empty();) {
    const auto d = util::text::first_code_point(rest);
    // Removes at least one byte per round, so the loop ends even if the decoder reports a length
    // of zero.
    rest.remove_prefix(std::max<std::size_t>(1, d.len));
    const auto c = static_cast<UChar32>(d.cp);
    // Turns the character's general category into a single bit, so one test against the combined
    // masks covers all kinds of letters and numbers.
    const auto mask = U_GET_GC_MASK(c);
    const bool letter_or_number = (mask & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
    if (!letter_or_number && c != '-' && c != '_') return false;
    if (++chars > 8) return false;
  }
  // The loop never runs for an empty prefix, which is refused here.
  return chars >= 1;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  // Changes only a to z. Bytes of multi-byte characters stay intact, and non-ASCII letters that
  // differ in case remain different keys.
  for (char& ch : out)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return out;
}

}  // namespace

// at() throws std::out_of_range for a value beyond the eleven entries instead of reading past the
// array.
std::string_view default_category_prefix(Category c) { return kDefaultPrefixes.at(static_cast<std::size_t>(c)); }

Profile normalize_pii_profile(const Profile& profile) {
  Profile out;
  out.policy = profile.policy;
  std::vector<std::string> taken;  // ASCII upper-cased prefixes of the earlier categories
  const auto is_taken = [&](std::string_view candidate) {
    const std::string key = ascii_upper(candidate);
    return std::find(taken.begin(), taken.end(), key) != taken.end();
  };
  // Walks the categories in name order, not in the order of the profile, so earlier categories
  // have first claim on a prefix.
  for (std::size_t i = 0; i < kCategoryNames.size(); ++i) {
    const auto category = static_cast<Category>(i);
    // Finds the first entry for the category; later duplicates have no effect.
    const auto entry = std::find_if(profile.categories.begin(), profile.categories.end(),
                                    [&](const CategoryConfig& c) { return c.category == category; });
    // Applies when the profile has no entry for this category.
    bool enabled = i < 7;
    std::string candidate(kDefaultPrefixes[i]);
    if (entry != profile.categories.end()) {
      enabled = entry->enabled;
      const std::string_view trimmed = util::text::trim(entry->prefix);
      // An unusable prefix costs only the prefix: "A B" is refused for its space, the default is
      // kept, and the user's `enabled` still counts.
      if (usable_prefix(trimmed)) candidate = std::string(trimmed);
    }
    // If the first category holds "P" and the second asks for "p", the keys are equal and the
    // second falls back to its default, "ORG". The category name is tried when the default is
    // taken as well.
    if (is_taken(candidate)) {
      candidate = std::string(kDefaultPrefixes[i]);
      if (is_taken(candidate)) {
        candidate = std::string(kCategoryNames[i]);
        if (is_taken(candidate)) candidate = std::string(kCategoryNames[i]) + "_";
      }
    }
    // Records the upper-cased key for comparison, while the output keeps the user's spelling:
    // "per" is stored as "PER" but written as "per".
    taken.push_back(ascii_upper(candidate));
    out.categories.push_back(CategoryConfig{category, enabled, std::move(candidate)});
  }
  return out;
}

std::optional<Category> parse_category(std::string_view text) {
  // Surrounding blanks and ASCII case are forgiven here, which works because the category names
  // are upper case. category_from_str below wants the exact name.
  const std::string key = ascii_upper(util::text::trim(text));
  for (std::size_t i = 0; i < kCategoryNames.size(); ++i)
    if (kCategoryNames[i] == key) return static_cast<Category>(i);
  return std::nullopt;
}

Result<Category> category_from_str(std::string_view name) {
  for (std::size_t i = 0; i < kCategoryNames.size(); ++i)
    if (kCategoryNames[i] == name) return static_cast<Category>(i);
  // The name comes without a JSON document around it, so an empty position is passed.
  return err(json::unknown_variant(name, kCategoryNames, {}));
}

std::string_view category_name(Category c) { return json::enum_name(c, kCategoryNames); }

Status decode_json(const json::Value& v, PiiPolicy& out) {
  return json::decode_enum(v, out, kPiiPolicyNames, "enum PiiPolicy");
}

Status decode_json(const json::Value& v, Category& out) { return json::decode_enum(v, out, kCategoryNames, "enum Category"); }

// Decoded through the tables; written by hand below (enumerations by name).
constexpr auto kCategoryConfigFields = json::fields<CategoryConfig>(
    "struct CategoryConfig", json::required("category", &CategoryConfig::category),
    json::required("enabled", &CategoryConfig::enabled), json::required("prefix", &CategoryConfig::prefix));
// A missing "categories" means an empty list: the default categories apply only when the whole
// profile is missing.
constexpr auto kProfileFields = json::fields<Profile>("struct Profile", json::defaulted("policy", &Profile::policy),
                                                      json::defaulted("categories", &Profile::categories));

Status decode_json(const json::Value& v, CategoryConfig& out) {
  return json::decode_fields(v, out, kCategoryConfigFields);
}

Status decode_json(const json::Value& v, Profile& out) { return json::decode_fields(v, out, kProfileFields); }

nlohmann::ordered_json to_ordered_json(const Profile& profile) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["policy"] = json::enum_name(profile.policy, kPiiPolicyNames);
  // Entries keep the profile's order, and an empty list is written as [] and not left out.
  auto categories = nlohmann::ordered_json::array();
  for (const CategoryConfig& c : profile.categories) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["category"] = category_name(c.category);
    entry["enabled"] = c.enabled;
    entry["prefix"] = c.prefix;
    categories.push_back(std::move(entry));
  }
  j["categories"] = std::move(categories);
  return j;
}

}  // namespace talvora_offline_lib::settings

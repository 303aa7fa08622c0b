#pragma once
// The personal-data profile kept in the settings under "pii": which kinds of personal data are
// looked for and which letters start the codes that replace them.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::settings {

enum class PiiPolicy { participants, natural_persons, all_persons };
inline constexpr std::array<std::string_view, 3> kPiiPolicyNames{"participants", "natural_persons", "all_persons"};

enum class Category { person, org, location, email, phone, id, account, date, role, age, other };
inline constexpr std::array<std::string_view, 11> kCategoryNames{"PERSON", "ORG",  "LOCATION", "EMAIL", "PHONE", "ID",
                                                                 "ACCOUNT", "DATE", "ROLE",     "AGE",   "OTHER"};

struct CategoryConfig {
  Category category = Category::other;
  bool enabled = false;
  std::string prefix;
  bool operator==(const CategoryConfig&) const = default;
};

// Default-constructed: the policy natural_persons and no categories (what an empty "pii" object
// reads as); the profile a new installation starts with is default_pii_profile().
struct Profile {
  PiiPolicy policy = PiiPolicy::natural_persons;
  std::vector<CategoryConfig> categories;
  bool operator==(const Profile&) const = default;
};

// natural_persons with all eleven categories in their order; the first seven are on.
Profile default_pii_profile();

// The profile every reader uses: policy kept; exactly the eleven categories in their order, each
// from its first entry in `profile` (later entries ignored) or its default; a prefix that is not
// 1 to 8 letters, digits, '-' or '_' after trimming falls back to the default, and a prefix equal
// (ASCII case ignored) to an earlier one becomes the default, then the name, then the name and "_".
Profile normalize_pii_profile(const Profile& profile);

// A category named in free text: trimmed, ASCII upper-cased, one of the eleven names; else none.
std::optional<Category> parse_category(std::string_view text);
// The prefix a category has without a profile entry (P, ORG, LOC ...).
std::string_view default_category_prefix(Category c);

// The category whose upper-case name is exactly `name`; otherwise the unknown-variant error
// listing the eleven names.
Result<Category> category_from_str(std::string_view name);
std::string_view category_name(Category c);

Status decode_json(const json::Value& v, PiiPolicy& out);
Status decode_json(const json::Value& v, Category& out);
Status decode_json(const json::Value& v, CategoryConfig& out);
Status decode_json(const json::Value& v, Profile& out);

nlohmann::ordered_json to_ordered_json(const Profile& profile);

}  // namespace talvora_offline_lib::settings

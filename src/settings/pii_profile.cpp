#include "settings/pii_profile.hpp"

#include <nlohmann/json.hpp>

#include "util/json_fields.hpp"

namespace talvora_offline_lib::settings {

Profile default_pii_profile() {
  struct Entry {
    Category category;
    bool enabled;
    const char* prefix;
  };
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

Result<Category> category_from_str(std::string_view name) {
  for (std::size_t i = 0; i < kCategoryNames.size(); ++i)
    if (kCategoryNames[i] == name) return static_cast<Category>(i);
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

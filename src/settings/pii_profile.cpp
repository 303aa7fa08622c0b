#include "settings/pii_profile.hpp"

#include <nlohmann/json.hpp>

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

Status decode_json(const json::Value& v, CategoryConfig& out) {
  json::RecordReader r(v, "struct CategoryConfig", {"category", "enabled", "prefix"});
  CategoryConfig c;
  TRY(r.required("category", c.category));
  TRY(r.required("enabled", c.enabled));
  TRY(r.required("prefix", c.prefix));
  TRY(r.finish());
  out = std::move(c);
  return {};
}

Status decode_json(const json::Value& v, Profile& out) {
  // A missing "categories" means an empty list: the default categories apply only when the whole
  // profile is missing.
  json::RecordReader r(v, "struct Profile", {"policy", "categories"});
  Profile p;
  TRY(r.defaulted("policy", p.policy));
  TRY(r.defaulted("categories", p.categories));
  TRY(r.finish());
  out = std::move(p);
  return {};
}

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

/*
 * Parses a word list and stops at the first thing out of shape, answering a sentence that gives
 * the word's position.
 */
#include "editing/words_json_check.hpp"

#include <fmt/format.h>

#include <cctype>
#include <string>

#include "util/json.hpp"

namespace talvora_offline_lib::editing {
namespace {

// toupper is undefined for negative values, hence the cast to unsigned char. Only the first byte
// changes: "the word list" becomes "The word list".
std::string capitalised(std::string_view text) {
  std::string s(text);
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

Status check_words_json(std::string_view words_json, std::string_view what) {
  auto parsed = json::parse(words_json);
  if (!parsed) return err(fmt::format("{} is not valid JSON ({}).", capitalised(what), parsed.error()));
  if (!parsed->is_array()) return err(fmt::format("{} must be a JSON array of words.", capitalised(what)));
  std::size_t n = 0;
  // Only types are checked: an empty array passes, and so does a word whose end lies before its
  // start.
  for (const json::Value& item : parsed->items()) {
    ++n;
    if (!item.is_object()) return err(fmt::format("Word {} of {} is not an object.", n, what));
    const json::Value* word = item.find("word");
    if (!word || !word->is_string()) return err(fmt::format("Word {} of {} needs `word` as a string.", n, what));
    for (const char* key : {"start", "end"}) {
      const json::Value* v = item.find(key);
      if (!v || !v->is_number()) return err(fmt::format("Word {} of {} needs `{}` as a number.", n, what, key));
    }
    // Absent and null both pass, 0.9 passes, and the string "0.9" is refused.
    const json::Value* confidence = item.find("confidence");
    if (confidence && !confidence->is_null() && !confidence->is_number())
      return err(fmt::format("Word {} of {} needs `confidence` as a number or null.", n, what));
  }
  return {};
}

}  // namespace talvora_offline_lib::editing

#pragma once
// The check every segment edit makes before it stores a `words_json` text: a JSON array of word
// objects as transcript::Word has them, so that no reader later finds a word list it cannot use.
#include <string_view>

#include "util/result.hpp"

namespace talvora_offline_lib::editing {

// Accepts a JSON array whose elements are objects with `word` (string), `start` and `end`
// (numbers) and `confidence` (number or null, may be absent); other keys are allowed. `what` names
// the list in the refusal ("the word list", "the left half's word list"). Refusals are sentences:
//   "{What} is not valid JSON ({reader's message})."
//   "{What} must be a JSON array of words."
//   "Word {n} of {what} is not an object."            (n counts from 1)
//   "Word {n} of {what} needs `{key}` as a {string|number}."
//   "Word {n} of {what} needs `confidence` as a number or null."
Status check_words_json(std::string_view words_json, std::string_view what = "the word list");

}  // namespace talvora_offline_lib::editing

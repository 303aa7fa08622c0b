#pragma once
// Code-point level helpers for the tokenizer stages (UTF-8 in, UTF-8 out).
#include <cstddef>
#include <string>
#include <string_view>

#include "util/text.hpp"

namespace talvora_offline_lib::onnx::tokenizer {

// The program's own code-point helpers (util/text.hpp), under the names the stages use.
using util::text::append_utf8;
using util::text::is_alphanumeric;
using util::text::is_numeric;
inline bool is_whitespace(char32_t c) { return util::text::is_white_space(c); }  // the White_Space property

// The code point starting at byte `i` (advanced past it). Ill-formed bytes read as U+FFFD, one
// byte at a time.
char32_t next_code_point(std::string_view text, std::size_t& i);

bool is_punctuation(char32_t c);      // ASCII punctuation or a P* general category
bool is_nonspacing_mark(char32_t c);  // general category Mn
bool is_other(char32_t c);            // general category C*
bool is_cjk(char32_t c);

}  // namespace talvora_offline_lib::onnx::tokenizer

/*
 * Joins pieces of recognised text, choosing the separator from the two code points that meet at
 * the seam.
 */
#include "pipeline/stt/transcript.hpp"

#include "util/text.hpp"

namespace talvora_offline_lib::pipeline::stt {

bool is_cjk(char32_t c) {
  return (c >= 0x3000 && c <= 0x303F) || (c >= 0x3040 && c <= 0x309F) || (c >= 0x30A0 && c <= 0x30FF) ||
         (c >= 0x31F0 && c <= 0x31FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF);
}

void append_with_space(std::string& text, std::string_view piece) {
  if (piece.empty()) return;
  // "東" and "京" join directly, "東" and "AI" get a space; the first piece gets none before it.
  if (!text.empty() && !(is_cjk(util::text::last_code_point(text)) && is_cjk(util::text::first_code_point(piece).cp)))
    text += ' ';
  text.append(piece);
}

}  // namespace talvora_offline_lib::pipeline::stt

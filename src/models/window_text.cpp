/*
 * Rewrites an error text in two passes. The first expands the voice detector's missing-model
 * phrase into a sentence with the expected path; the second scans the result from left to right
 * and swaps free-standing catalog ids for their labels. Text that matches nothing is copied byte
 * by byte.
 */
#include "models/window_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "models/catalog.hpp"

namespace talvora_offline_lib::models {
namespace {

constexpr std::string_view kVadMissing = "silero-vad model not downloaded";
constexpr std::string_view kVadId = "silero-vad";

// Bytes from 0x80 up belong to multi-byte UTF-8 characters and count as word characters, so an id
// touching an accented letter is left alone. The unsigned cast matters where char is signed and
// such bytes would be negative.
bool word_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || c == '-' || c == '_' ||
         u >= 0x80;
}

// Whether text[at, at + length) is a whole id: not part of a longer name, a file name or a path.
bool stands_alone(std::string_view text, std::size_t at, std::size_t length) {
  if (at > 0) {
    const char before = text[at - 1];
    if (word_char(before) || before == '/' || before == '.') return false;
  }
  const std::size_t end = at + length;
  if (end == text.size()) return true;
  const char after = text[end];
  if (word_char(after) || after == '/') return false;
  // "whisper-small." ends a sentence; "whisper-small.bin" is a file name.
  if (after == '.' && end + 1 < text.size() && word_char(text[end + 1])) return false;
  return true;
}

}  // namespace

std::string with_model_labels(std::string_view text, const std::filesystem::path& models_folder) {
  std::string source(text);
  // This has to come before the id pass, which would turn the phrase's "silero-vad" into a label
  // and leave nothing to find. The first occurrence is the one expanded.
  if (const auto at = source.find(kVadMissing); at != std::string::npos) {
    const ModelEntry* vad = catalog_entry(kVadId);
    source.replace(at, kVadMissing.size(),
                   fmt::format("{} is not downloaded (expected at {})", vad->label,
                               (models_folder / std::string(vad->filename)).string()));
  }

  // Longest ids first, so "parakeet-ultra-decoder" is never read as "parakeet-ultra".
  std::vector<const ModelEntry*> rows;
  for (const ModelEntry& e : catalog()) rows.push_back(&e);
  std::sort(rows.begin(), rows.end(), [](const ModelEntry* a, const ModelEntry* b) { return a->id.size() > b->id.size(); });

  std::string out;
  out.reserve(source.size());
  std::size_t i = 0;
  while (i < source.size()) {
    const ModelEntry* hit = nullptr;
    for (const ModelEntry* e : rows) {
      // Neighbours are checked in source, not in out, so labels already written cannot influence a
      // match. Skipping the whole id afterwards also means a label is not scanned again.
      if (std::string_view(source).substr(i).starts_with(e->id) && stands_alone(source, i, e->id.size())) {
        hit = e;
        break;
      }
    }
    if (hit) {
      out += hit->label;
      i += hit->id.size();
    } else {
      out += source[i++];
    }
  }
  return out;
}

}  // namespace talvora_offline_lib::models

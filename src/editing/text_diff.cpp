#include "editing/text_diff.hpp"

#include <dtl/dtl.hpp>

#include <cstdint>

#include "util/unicode.hpp"

namespace talvora_offline_lib::editing {
namespace {

// A text as its characters, with the UTF-16 offset at which each begins (`units` has one entry
// more: the length).
struct Chars {
  std::vector<char32_t> code;
  std::vector<std::int64_t> units;
};

// An ill-formed byte stands for itself, above every code point, so that two different ones differ.
constexpr char32_t kIllFormed = 0x110000;

Chars decode(std::string_view text) {
  Chars out;
  out.code.reserve(text.size());
  out.units.reserve(text.size() + 1);
  std::int64_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    out.units.push_back(units);
    const auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k])); };
    const std::size_t n = util::utf8_sequence_length(text.substr(i));
    char32_t c = 0;
    switch (n) {
      case 1: c = byte(0); break;
      case 2: c = (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F); break;
      case 3: c = (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F); break;
      case 4: c = (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F); break;
      default: c = kIllFormed + byte(0); break;
    }
    out.code.push_back(c);
    units += n == 4 ? 2 : 1;
    i += n == 0 ? 1 : n;
  }
  out.units.push_back(units);
  return out;
}

// One replacement in character indices: before[a, a + removed) became after[b, b + inserted).
struct Hunk {
  std::size_t a = 0, removed = 0, b = 0, inserted = 0;
};

// The hunks of a shortest edit script between before[from, before_end) and after[from, after_end).
std::vector<Hunk> edit_script(const Chars& before, const Chars& after, std::size_t from, std::size_t before_end,
                              std::size_t after_end) {
  const std::vector<char32_t> x(before.code.begin() + static_cast<std::ptrdiff_t>(from),
                                before.code.begin() + static_cast<std::ptrdiff_t>(before_end));
  const std::vector<char32_t> y(after.code.begin() + static_cast<std::ptrdiff_t>(from),
                                after.code.begin() + static_cast<std::ptrdiff_t>(after_end));
  if (x.empty() && y.empty()) return {};
  if (x.empty() || y.empty()) return {Hunk{from, x.size(), from, y.size()}};
  dtl::Diff<char32_t, std::vector<char32_t>> diff(x, y);
  // Long texts keep less of the search in memory.
  if (x.size() + y.size() > 8192) diff.onHuge();
  diff.compose();
  std::vector<Hunk> hunks;
  std::size_t i = from, j = from;
  bool open = false;
  for (const auto& [c, info] : diff.getSes().getSequence()) {
    (void)c;
    if (info.type == dtl::SES_COMMON) {
      open = false;
      ++i;
      ++j;
      continue;
    }
    if (!open) hunks.push_back({i, 0, j, 0});
    open = true;
    if (info.type == dtl::SES_DELETE) {
      ++hunks.back().removed;
      ++i;
    } else {
      ++hunks.back().inserted;
      ++j;
    }
  }
  return hunks;
}

bool guarded_unit(std::int64_t u, std::span<const CharRange> guarded) {
  for (const CharRange& g : guarded)
    if (u >= g.start && u < g.end) return true;
  return false;
}

bool strictly_inside(std::int64_t u, std::span<const CharRange> guarded) {
  for (const CharRange& g : guarded)
    if (u > g.start && u < g.end) return true;
  return false;
}

// How far a hunk is looked at sliding either way: runs of one repeated character stay cheap.
constexpr std::size_t kMaxSlide = 256;

// A pure deletion or insertion slid within the unchanged run between `lo` and `hi` (indices of
// `before`) to where it harms the guarded ranges least; the nearest such place to where it was.
void slide(Hunk& h, const Chars& before, const Chars& after, std::size_t lo, std::size_t hi,
           std::span<const CharRange> guarded) {
  if (guarded.empty() || (h.removed > 0) == (h.inserted > 0)) return;
  const auto& A = before.code;
  const auto& B = after.code;
  auto cost = [&](std::size_t a) -> std::int64_t {
    if (h.inserted > 0) return strictly_inside(before.units[a], guarded) ? 1 : 0;
    std::int64_t n = 0;
    for (std::size_t k = a; k < a + h.removed; ++k)
      if (guarded_unit(before.units[k], guarded)) n += before.units[k + 1] - before.units[k];
    return n;
  };
  // Each step keeps the result: the character that moves across the hunk is the same on both sides.
  auto can_left = [&](std::size_t a, std::size_t b) {
    if (a <= lo || b == 0) return false;
    return h.removed > 0 ? A[a - 1] == A[a + h.removed - 1] : B[b - 1] == B[b + h.inserted - 1];
  };
  auto can_right = [&](std::size_t a, std::size_t b) {
    if (h.removed > 0) return a + h.removed < hi && A[a] == A[a + h.removed];
    return a < hi && b + h.inserted < B.size() && B[b] == B[b + h.inserted];
  };
  std::size_t best_a = h.a, best_b = h.b, best_distance = 0;
  std::int64_t best = cost(h.a);
  auto consider = [&](std::size_t a, std::size_t b, std::size_t distance) {
    const std::int64_t c = cost(a);
    if (c < best || (c == best && distance < best_distance)) best = c, best_a = a, best_b = b, best_distance = distance;
  };
  for (std::size_t a = h.a, b = h.b, d = 1; best > 0 && d <= kMaxSlide && can_left(a, b); ++d) consider(--a, --b, d);
  for (std::size_t a = h.a, b = h.b, d = 1; best > 0 && d <= kMaxSlide && can_right(a, b); ++d) consider(++a, ++b, d);
  h.a = best_a;
  h.b = best_b;
}

}  // namespace

std::vector<TextChange> text_diff(std::string_view before, std::string_view after, std::span<const CharRange> guarded) {
  const Chars x = decode(before);
  const Chars y = decode(after);
  // What both begin and end with is no part of any replacement; the edit script covers the rest.
  std::size_t prefix = 0;
  while (prefix < x.code.size() && prefix < y.code.size() && x.code[prefix] == y.code[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < x.code.size() - prefix && suffix < y.code.size() - prefix &&
         x.code[x.code.size() - 1 - suffix] == y.code[y.code.size() - 1 - suffix])
    ++suffix;
  std::vector<Hunk> hunks = edit_script(x, y, prefix, x.code.size() - suffix, y.code.size() - suffix);

  std::vector<TextChange> out;
  out.reserve(hunks.size());
  for (std::size_t k = 0; k < hunks.size(); ++k) {
    const std::size_t lo = k == 0 ? 0 : hunks[k - 1].a + hunks[k - 1].removed;
    const std::size_t hi = k + 1 < hunks.size() ? hunks[k + 1].a : x.code.size();
    Hunk& h = hunks[k];
    slide(h, x, y, lo, hi, guarded);
    out.push_back({y.units[h.b], x.units[h.a + h.removed] - x.units[h.a], y.units[h.b + h.inserted] - y.units[h.b]});
  }
  return out;
}

}  // namespace talvora_offline_lib::editing

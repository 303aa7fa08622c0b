// Pre-tokenizers of the tokenizer.json format.
#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "onnx/tokenizer/code_points.hpp"
#include "onnx/tokenizer/config_fields.hpp"
#include "onnx/tokenizer/stages.hpp"
#include "util/onig_regex.hpp"

namespace talvora_offline_lib::onnx::tokenizer {
namespace {

using Json = nlohmann::json;

// What happens to the matched parts. For "a-b" with "-" matched: removed gives a, b; isolated
// gives a, -, b; merged_with_previous gives a-, b; merged_with_next gives a, -b. Contiguous is
// like isolated but joins matches that touch, so "a--b" gives a, --, b.
enum class Behavior { removed, isolated, merged_with_previous, merged_with_next, contiguous };

// A missing or empty name takes the fallback, while an unknown name is an error.
Result<Behavior> behavior_of(const Json& j, Behavior fallback) {
  const std::string b = str_field(j, "behavior");
  if (b.empty()) return fallback;
  if (b == "Removed") return Behavior::removed;
  if (b == "Isolated") return Behavior::isolated;
  if (b == "MergedWithPrevious") return Behavior::merged_with_previous;
  if (b == "MergedWithNext") return Behavior::merged_with_next;
  if (b == "Contiguous") return Behavior::contiguous;
  return err(fmt::format("unknown split behavior {}", b));
}

using Matches = std::vector<std::pair<std::size_t, std::size_t>>;

// Empty matches split nothing.
Matches non_empty(const std::vector<util::RegexMatch>& found) {
  Matches out;
  for (const util::RegexMatch& m : found) {
    if (m.end > m.begin) out.emplace_back(m.begin, m.end);
  }
  return out;
}

// A byte range of the piece. `match` is the flag after inversion, so it can be true for text that
// the pattern did not match.
struct Span {
  std::size_t begin, end;
  bool match;
};

// Cuts one piece at the given matches, the way `behavior` treats the matched parts.
void split_piece(const Piece& piece, const std::vector<std::pair<std::size_t, std::size_t>>& matches, Behavior behavior,
                 bool invert, std::vector<Piece>& out) {
  const std::string& text = piece.text;
  // The spans cover the text without gaps or overlap, which requires `matches` to be in ascending
  // order and not to overlap.
  std::vector<Span> spans;
  std::size_t pos = 0;
  for (auto [b, e] : matches) {
    // Gaps get `invert` as their flag and matches the opposite, so inverting swaps their roles.
    // With removed and invert, the matches are kept and the text between them goes.
    if (b > pos) spans.push_back({pos, b, invert});
    spans.push_back({b, e, !invert});
    pos = e;
  }
  if (pos < text.size()) spans.push_back({pos, text.size(), invert});

  // Built in place rather than copied: GCC 12 at -O3 misreads a copy of this vector as freeing a
  // non-heap object.
  std::vector<Span> parts;
  parts.reserve(spans.size());
  bool pending_merge = false;  // merged_with_next: the last part is a match waiting for its follower
  for (const Span& s : spans) {
    switch (behavior) {
      case Behavior::removed:
        if (!s.match) parts.push_back(s);
        break;
      case Behavior::isolated:
        parts.push_back(s);
        break;
      case Behavior::contiguous:
        // Matches that touch extend the last part instead of starting a new one.
        if (!parts.empty() && parts.back().match && s.match) {
          parts.back().end = s.end;
        } else {
          parts.push_back(s);
        }
        break;
      case Behavior::merged_with_previous:
        if (!parts.empty() && s.match && !parts.back().match) {
          parts.back().end = s.end;
          // Marks the part as closed, so a second match in a row stands alone: "a--b" gives a-, -,
          // b.
          parts.back().match = true;
        } else {
          parts.push_back(s);
        }
        break;
      case Behavior::merged_with_next:
        // The last part is a match that still waits for its follower, so this span is added to it.
        // A match at the end of the text stays on its own.
        if (pending_merge) {
          parts.back().end = s.end;
        } else {
          parts.push_back(s);
        }
        pending_merge = s.match;
        break;
    }
  }
  for (const Span& s : parts) {
    // Only the part at byte 0 of a starting piece stays marked as the start. If a leading blank
    // was removed, as in " a", the remaining "a" begins at byte 1 and is no longer at_start, which
    // Metaspace's `first` mode depends on.
    if (s.end > s.begin) out.push_back({text.substr(s.begin, s.end - s.begin), piece.at_start && s.begin == 0});
  }
}

// Matches of a per-code-point predicate, each code point on its own.
template <typename F>
std::vector<std::pair<std::size_t, std::size_t>> char_matches(std::string_view text, F&& pred) {
  // Matches that touch stay separate here, and the behavior decides about joining them: the digits
  // of "12" give 0-1 and 1-2, which isolated keeps as two parts and contiguous makes into one.
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    if (pred(next_code_point(text, i))) out.emplace_back(at, i);
  }
  return out;
}

// Splits at a regex or a literal string from the config. Each piece is cut on its own, so a match
// can't reach across pieces that an earlier step separated.
class Split final : public PreTokenizer {
 public:
  static Result<std::unique_ptr<PreTokenizer>> make(const Json& j) {
    auto s = std::unique_ptr<Split>(new Split());
    const Json& pattern = j.value("pattern", Json::object());
    if (pattern.contains("Regex")) {
      s->regex_ = std::make_unique<util::OnigRegex>(TRY(util::OnigRegex::compile(pattern["Regex"].get<std::string>())));
    } else if (pattern.contains("String")) {
      s->literal_ = pattern["String"].get<std::string>();
    } else {
      return err("Split has no pattern");
    }
    s->behavior_ = TRY(behavior_of(j, Behavior::removed));
    s->invert_ = bool_field(j, "invert", false);
    return std::unique_ptr<PreTokenizer>(std::move(s));
  }
  std::vector<Piece> split(std::vector<Piece> pieces) const override {
    std::vector<Piece> out;
    for (const Piece& p : pieces) split_piece(p, matches(p.text), behavior_, invert_, out);
    return out;
  }

 private:
  Split() = default;
  std::vector<std::pair<std::size_t, std::size_t>> matches(const std::string& text) const {
    if (regex_) return non_empty(regex_->find_all(text));
    std::vector<std::pair<std::size_t, std::size_t>> out;
    // An empty literal matches nothing. Without this return the loop below would find it at the
    // same position forever.
    if (literal_.empty()) return out;
    // The search continues behind each match, so the ranges are ascending and don't overlap, as
    // split_piece needs.
    for (std::size_t at = text.find(literal_); at != std::string::npos;
         at = text.find(literal_, at + literal_.size())) {
      out.emplace_back(at, at + literal_.size());
    }
    return out;
  }
  std::unique_ptr<util::OnigRegex> regex_;
  std::string literal_;
  Behavior behavior_ = Behavior::removed;
  bool invert_ = false;
};

// Applies a fixed regex with a fixed behaviour (Whitespace and ByteLevel's word split).
class RegexSplit final : public PreTokenizer {
 public:
  RegexSplit(util::OnigRegex regex, Behavior behavior, bool invert)
      : regex_(std::move(regex)), behavior_(behavior), invert_(invert) {}
  std::vector<Piece> split(std::vector<Piece> pieces) const override {
    std::vector<Piece> out;
    for (const Piece& p : pieces) split_piece(p, non_empty(regex_.find_all(p.text)), behavior_, invert_, out);
    return out;
  }

 private:
  util::OnigRegex regex_;
  Behavior behavior_;
  bool invert_;
};

// Splits at single code points chosen by a predicate. The predicate's type is a template
// parameter, so it is stored directly and called without indirection.
template <typename Pred>
class CharSplit final : public PreTokenizer {
 public:
  CharSplit(Pred pred, Behavior behavior) : pred_(std::move(pred)), behavior_(behavior) {}
  std::vector<Piece> split(std::vector<Piece> pieces) const override {
    std::vector<Piece> out;
    for (const Piece& p : pieces) split_piece(p, char_matches(p.text, pred_), behavior_, false, out);
    return out;
  }

 private:
  Pred pred_;
  Behavior behavior_;
};
// Deduces the predicate's type, which for a lambda can't be written out, and hides it behind the
// base class.
template <typename Pred>
std::unique_ptr<PreTokenizer> char_split(Pred pred, Behavior behavior) {
  return std::make_unique<CharSplit<Pred>>(std::move(pred), behavior);
}

// Writes spaces as a visible mark and cuts in front of each mark, so that "a b" with the mark ▁
// becomes ▁a and ▁b. The text can later be put together again from the marks.
class Metaspace final : public PreTokenizer {
 public:
  enum class Prepend { always, first, never };
  Metaspace(std::string replacement, Prepend prepend, bool split)
      : replacement_(std::move(replacement)), prepend_(prepend), split_(split) {}
  std::vector<Piece> split(std::vector<Piece> pieces) const override {
    std::vector<Piece> out;
    for (Piece& p : pieces) {
      std::string text;
      for (char c : p.text) {
        // Only the ASCII space is replaced; tabs and other blanks stay as they are.
        if (c == ' ') {
          text += replacement_;
        } else {
          text.push_back(c);
        }
      }
      // `always` applies to each piece, `first` only to the one that starts the text.
      const bool prepend = prepend_ == Prepend::always || (prepend_ == Prepend::first && p.at_start);
      // Comes after the replacement so that a leading space, now a mark, isn't given a second one:
      // both "a" and " a" become ▁a.
      if (prepend && !text.starts_with(replacement_)) text.insert(0, replacement_);
      Piece replaced{std::move(text), p.at_start};
      // Without splitting, the piece goes on whole with its marks in place.
      if (!split_) {
        if (!replaced.text.empty()) out.push_back(std::move(replaced));
        continue;
      }
      std::vector<std::pair<std::size_t, std::size_t>> matches;
      for (std::size_t at = replaced.text.find(replacement_); at != std::string::npos;
           at = replaced.text.find(replacement_, at + replacement_.size())) {
        matches.emplace_back(at, at + replacement_.size());
      }
      // Joining each mark to the text behind it puts the mark at the front of the word.
      split_piece(replaced, matches, Behavior::merged_with_next, false, out);
    }
    return out;
  }

 private:
  std::string replacement_;
  Prepend prepend_;
  bool split_;
};

// The 256 bytes mapped onto printable code points, as byte-level BPE vocabularies write them.
const std::array<std::string, 256>& byte_chars() {
  // Built once, on first use. Printable bytes stand for themselves and the others take code points
  // from 256 up, in byte order: 0x00 becomes U+0100 and the space, the 33rd of them, U+0120. No
  // two bytes share a character, so the mapping can be undone. The vocabulary is written with it,
  // so another order would miss its tokens.
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> t;
    int extra = 0;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      append_utf8(t[static_cast<std::size_t>(b)],
                  printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + extra++));
    }
    return t;
  }();
  return table;
}

// Splits into words and then rewrites each byte as a printable character. The mapping has to come
// last, because the word pattern needs the real letters and spaces.
class ByteLevel final : public PreTokenizer {
 public:
  ByteLevel(bool add_prefix_space, std::unique_ptr<PreTokenizer> words)
      : add_prefix_space_(add_prefix_space), words_(std::move(words)) {}
  std::vector<Piece> split(std::vector<Piece> pieces) const override {
    if (add_prefix_space_) {
      for (Piece& p : pieces) {
        // Goes to each piece that lacks a leading space, not just the first, and turns an empty
        // piece into a single space.
        if (!p.text.starts_with(' ')) p.text.insert(0, " ");
      }
    }
    if (words_) pieces = words_->split(std::move(pieces));
    const auto& table = byte_chars();
    for (Piece& p : pieces) {
      std::string mapped;
      // Works on bytes, not characters, so "é" becomes the two characters "Ã©".
      for (unsigned char b : p.text) mapped += table[b];
      p.text = std::move(mapped);
    }
    return pieces;
  }

 private:
  bool add_prefix_space_;
  std::unique_ptr<PreTokenizer> words_;
};

// Hands the pieces of each step to the next, so the order of the steps matters.
class Sequence final : public PreTokenizer {
 public:
  explicit Sequence(std::vector<std::unique_ptr<PreTokenizer>> steps) : steps_(std::move(steps)) {}
  std::vector<Piece> split(std::vector<Piece> pieces) const override {
    for (const auto& s : steps_) pieces = s->split(std::move(pieces));
    return pieces;
  }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> steps_;
};

// A space in front belongs to the word behind it. The lookahead makes a run of blanks leave its
// last one for that word: "a  b" gives "a", " " and " b". The alternatives cover letters, digits,
// blanks and everything else, so no text is lost when only the matches are kept.
constexpr std::string_view kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

}  // namespace

// A null config gives a null pointer, meaning no pre-tokenizer. A bad pattern, behavior or nested
// step is passed on as an error.
Result<std::unique_ptr<PreTokenizer>> make_pre_tokenizer(const Json& j) {
  if (j.is_null()) return nullptr;
  if (!j.is_object()) return err("pre_tokenizer is not an object");
  const std::string type = str_field(j, "type");
  if (type == "Whitespace") {
    // The regex describes the parts to keep, hence removed with invert: "hi, you" gives "hi", ","
    // and "you", and the blanks between them go.
    return std::make_unique<RegexSplit>(TRY(util::OnigRegex::compile(R"(\w+|[^\w\s]+)")), Behavior::removed, true);
  }
  if (type == "WhitespaceSplit") return char_split([](char32_t c) { return is_whitespace(c); }, Behavior::removed);
  if (type == "Punctuation") {
    return char_split([](char32_t c) { return is_punctuation(c); }, TRY(behavior_of(j, Behavior::isolated)));
  }
  if (type == "BertPreTokenizer") {
    std::vector<std::unique_ptr<PreTokenizer>> steps;
    // Blanks go first, then each punctuation character becomes a piece of its own: "don't" gives
    // "don", "'" and "t".
    steps.push_back(char_split([](char32_t c) { return is_whitespace(c); }, Behavior::removed));
    steps.push_back(char_split([](char32_t c) { return is_punctuation(c); }, Behavior::isolated));
    return std::make_unique<Sequence>(std::move(steps));
  }
  if (type == "Digits") {
    const bool individual = bool_field(j, "individual_digits", false);
    // For "a12" the result is a, 1, 2 with individual digits and a, 12 without.
    return char_split([](char32_t c) { return is_numeric(c); }, individual ? Behavior::isolated : Behavior::contiguous);
  }
  if (type == "CharDelimiterSplit") {
    std::string delimiter = str_field(j, "delimiter");
    std::size_t i = 0;
    // Only the first code point of the delimiter counts, and a missing or empty one means a space.
    // The lambda holds `d` by value because it outlives this function.
    const char32_t d = delimiter.empty() ? U' ' : next_code_point(delimiter, i);
    return char_split([d](char32_t c) { return c == d; }, Behavior::removed);
  }
  if (type == "Split") return Split::make(j);
  if (type == "Metaspace") {
    Metaspace::Prepend prepend =
        bool_field(j, "add_prefix_space", true) ? Metaspace::Prepend::always : Metaspace::Prepend::never;
    // A known prepend_scheme overrides add_prefix_space; a missing or unknown one leaves that
    // setting in force.
    const std::string scheme = str_field(j, "prepend_scheme");
    if (scheme == "always") prepend = Metaspace::Prepend::always;
    if (scheme == "first") prepend = Metaspace::Prepend::first;
    if (scheme == "never") prepend = Metaspace::Prepend::never;
    return std::make_unique<Metaspace>(str_field(j, "replacement", "\u2581"), prepend, bool_field(j, "split", true));
  }
  if (type == "ByteLevel") {
    std::unique_ptr<PreTokenizer> words;
    // Without the regex `words` stays null, and ByteLevel then maps the pieces without cutting
    // them.
    if (bool_field(j, "use_regex", true)) {
      words = std::make_unique<RegexSplit>(TRY(util::OnigRegex::compile(kByteLevelPattern)), Behavior::removed, true);
    }
    return std::make_unique<ByteLevel>(bool_field(j, "add_prefix_space", true), std::move(words));
  }
  if (type == "Sequence") {
    std::vector<std::unique_ptr<PreTokenizer>> steps;
    for (const Json& step : j.value("pretokenizers", Json::array())) {
      auto made = TRY(make_pre_tokenizer(step));
      // Null steps are skipped, since Sequence calls each step without a check.
      if (made) steps.push_back(std::move(made));
    }
    return std::make_unique<Sequence>(std::move(steps));
  }
  return err(fmt::format("unsupported pre_tokenizer {}", type));
}

}  // namespace talvora_offline_lib::onnx::tokenizer

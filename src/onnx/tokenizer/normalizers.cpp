// Normalizers of the tokenizer.json format.
#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

#include "onnx/tokenizer/code_points.hpp"
#include "onnx/tokenizer/config_fields.hpp"
#include "onnx/tokenizer/stages.hpp"
#include "util/onig_regex.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::onnx::tokenizer {
namespace {

using Json = nlohmann::json;

// Keeps or rewrites every code point.
template <typename F>
std::string map_code_points(std::string_view text, F&& f) {
  // `f` gets the output and one code point and may append nothing, one or several. Ill-formed
  // bytes reach it as U+FFFD, so a callback that appends its argument writes the replacement
  // character in their place.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) f(out, next_code_point(text, i));
  return out;
}

// Applies one of the four Unicode normalization forms through ICU. The text passes through UTF-16
// on the way, and if ICU reports an error it comes back unchanged.
class UnicodeForm final : public Normalizer {
 public:
  enum Form { nfc, nfd, nfkc, nfkd };
  explicit UnicodeForm(Form form) : form_(form) {}
  std::string normalize(std::string text) const override {
    UErrorCode status = U_ZERO_ERROR;
    // The instances are singletons that belong to ICU, so this pointer must not be deleted.
    const icu::Normalizer2* n = nullptr;
    switch (form_) {
      case nfc:
        n = icu::Normalizer2::getNFCInstance(status);
        break;
      case nfd:
        n = icu::Normalizer2::getNFDInstance(status);
        break;
      case nfkc:
        n = icu::Normalizer2::getNFKCInstance(status);
        break;
      case nfkd:
        n = icu::Normalizer2::getNFKDInstance(status);
        break;
    }
    if (U_FAILURE(status)) return text;
    icu::UnicodeString normalized = n->normalize(icu::UnicodeString::fromUTF8(text), status);
    if (U_FAILURE(status)) return text;
    std::string out;
    normalized.toUTF8String(out);
    return out;
  }

 private:
  Form form_;
};

class Lowercase final : public Normalizer {
 public:
  std::string normalize(std::string text) const override { return util::to_lower(text); }
};

// Drops only marks that stand as code points of their own. A precomposed "é" passes unchanged
// unless a decomposing form such as NFD ran before.
class StripAccents final : public Normalizer {
 public:
  std::string normalize(std::string text) const override {
    return map_code_points(text, [](std::string& out, char32_t c) {
      if (!is_nonspacing_mark(c)) append_utf8(out, c);
    });
  }
};

class Strip final : public Normalizer {
 public:
  Strip(bool left, bool right) : left_(left), right_(right) {}
  std::string normalize(std::string text) const override {
    // Both ends are byte offsets on code-point boundaries. "  ab " with both sides on gives begin
    // 2 and end 4, so "ab" remains.
    std::size_t begin = 0;
    std::size_t end = text.size();
    if (left_) {
      for (std::size_t i = 0; i < text.size();) {
        if (!is_whitespace(next_code_point(text, i))) break;
        // Moves only after a blank has been read, so it stops in front of the first other
        // character.
        begin = i;
      }
    }
    if (right_) {
      // Walk forward, remembering where the last non-blank code point ended.
      std::size_t last_end = begin;
      // Starts at `begin`, so in a text of blanks only last_end stays there and the result is
      // empty instead of a negative length.
      for (std::size_t i = begin; i < text.size();) {
        const char32_t c = next_code_point(text, i);
        if (!is_whitespace(c)) last_end = i;
      }
      end = last_end;
    }
    return text.substr(begin, end - begin);
  }

 private:
  bool left_, right_;
};

// Adds the prefix even if the text already starts with it, but leaves empty text empty.
class Prepend final : public Normalizer {
 public:
  explicit Prepend(std::string prefix) : prefix_(std::move(prefix)) {}
  std::string normalize(std::string text) const override { return text.empty() ? text : prefix_ + text; }

 private:
  std::string prefix_;
};

// Replaces the matches of a regex or of a literal string. The content goes in as written, without
// group references, and a missing "content" deletes the matches.
class Replace final : public Normalizer {
 public:
  static Result<std::unique_ptr<Normalizer>> make(const Json& j) {
    auto r = std::unique_ptr<Replace>(new Replace());
    r->content_ = str_field(j, "content");
    const Json& pattern = j.value("pattern", Json::object());
    // "Regex" wins if both kinds of pattern are given.
    if (pattern.contains("Regex")) {
      r->regex_ = std::make_unique<util::OnigRegex>(TRY(util::OnigRegex::compile(pattern["Regex"].get<std::string>())));
    } else if (pattern.contains("String")) {
      r->literal_ = pattern["String"].get<std::string>();
      // An empty literal would be found at the same position again and again, and the loop in
      // normalize() would not end.
      if (r->literal_.empty()) return err("Replace pattern is empty");
    } else {
      return err("Replace has no pattern");
    }
    return std::unique_ptr<Normalizer>(std::move(r));
  }
  std::string normalize(std::string text) const override {
    std::string out;
    std::size_t pos = 0;
    if (regex_) {
      for (const util::RegexMatch& m : regex_->find_all(text)) {
        // A match without length covers no text, so nothing is inserted for it.
        if (m.end == m.begin) continue;
        out.append(text, pos, m.begin - pos);
        out += content_;
        pos = m.end;
      }
    } else {
      // The search goes on behind the match in the original text, so inserted content is not
      // searched again. With the literal "aa", "aaa" becomes the content followed by "a".
      for (std::size_t at; (at = text.find(literal_, pos)) != std::string::npos; pos = at + literal_.size()) {
        out.append(text, pos, at - pos);
        out += content_;
      }
    }
    out.append(text, pos);
    return out;
  }

 private:
  Replace() = default;
  std::unique_ptr<util::OnigRegex> regex_;
  std::string literal_;
  std::string content_;
};

// Up to four steps in a fixed order: cleaning, spacing of CJK characters, accent removal,
// lowercasing. Each one works on the result of the one before.
class Bert final : public Normalizer {
 public:
  Bert(bool clean, bool chinese, bool strip, bool lower)
      : clean_(clean), chinese_(chinese), strip_(strip), lower_(lower) {}
  std::string normalize(std::string text) const override {
    if (clean_) {
      text = map_code_points(text, [](std::string& out, char32_t c) {
        // Ill-formed bytes were read as U+FFFD, so they vanish here together with real U+FFFD
        // characters.
        if (c == 0 || c == 0xFFFD) return;
        // Blanks have to be recognised before the is_other test, since tab and line breaks are
        // control characters too and would be dropped instead of becoming spaces.
        const bool blank = c == '\t' || c == '\n' || c == '\r' || is_whitespace(c);
        if (!blank && is_other(c)) return;
        append_utf8(out, blank ? U' ' : c);
      });
    }
    if (chinese_) {
      text = map_code_points(text, [](std::string& out, char32_t c) {
        if (!is_cjk(c)) return append_utf8(out, c);
        // With a space on both sides, a later split at whitespace makes each CJK character a piece
        // of its own: "中文" becomes " 中  文 ".
        out.push_back(' ');
        append_utf8(out, c);
        out.push_back(' ');
      });
    }
    // NFD comes first because it separates the marks from their letters. Nothing composes the text
    // again, so other characters that NFD takes apart stay that way.
    if (strip_) text = StripAccents().normalize(UnicodeForm(UnicodeForm::nfd).normalize(std::move(text)));
    if (lower_) text = util::to_lower(text);
    return text;
  }

 private:
  bool clean_, chinese_, strip_, lower_;
};

class Nmt final : public Normalizer {
 public:
  std::string normalize(std::string text) const override {
    return map_code_points(text, [](std::string& out, char32_t c) {
      // These are removed altogether. Tab, line feed, form feed and carriage return are left out
      // of the ranges because they become spaces below.
      if ((c >= 0x01 && c <= 0x08) || c == 0x0B || (c >= 0x0E && c <= 0x1F) || c == 0x7F || c == 0x8F || c == 0x9F)
        return;
      // U+FFFD is in this list, so an ill-formed byte also turns into a space.
      const bool space = c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x1680 ||
                         (c >= 0x200B && c <= 0x200F) || c == 0x2028 || c == 0x2029 || c == 0x2581 || c == 0xFEFF ||
                         c == 0xFFFD;
      append_utf8(out, space ? U' ' : c);
    });
  }
};

Result<std::string> base64_decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    // Padding ends the input, and whatever follows is not read. Text without padding is accepted
    // too, and spare bits at the end are dropped.
    if (c == '=') break;
    const int v = value(c);
    if (v < 0) return err("precompiled_charsmap is not base64");
    // Bits already written out are pushed off the top of the unsigned value in time, which does no
    // harm because fewer than 8 pending bits matter.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// SentencePiece's compiled normalization rules: a double-array trie (darts-clone layout) over the
// UTF-8 bytes of the text, whose values point into a table of NUL-terminated replacements.
class Precompiled final : public Normalizer {
 public:
  // The decoded data holds a 4-byte trie size, the trie units and then the replacement texts. A
  // missing field decodes to nothing and is refused as too short.
  static Result<std::unique_ptr<Normalizer>> make(const Json& j) {
    const std::string blob = TRY(base64_decode(str_field(j, "precompiled_charsmap")));
    if (blob.size() < 4) return err("precompiled_charsmap is too short");
    std::uint32_t trie_bytes = 0;
    std::memcpy(&trie_bytes, blob.data(), 4);
    // The size check above keeps the subtraction from wrapping below zero. This test has to come
    // before the resize and copy that rely on trie_bytes.
    if (trie_bytes % 4 != 0 || trie_bytes > blob.size() - 4) return err("precompiled_charsmap has a bad trie size");
    auto p = std::unique_ptr<Precompiled>(new Precompiled());
    p->units_.resize(trie_bytes / 4);
    std::memcpy(p->units_.data(), blob.data() + 4, trie_bytes);
    p->normalized_ = blob.substr(4 + trie_bytes);
    return std::unique_ptr<Normalizer>(std::move(p));
  }

  std::string normalize(std::string text) const override {
    // An empty trie means no rules. transform() reads units_[0] without a check and depends on
    // this return.
    if (units_.empty()) return text;
    std::string out;
    out.reserve(text.size());
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> graphemes(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return text;
    // ICU reads the bytes of `text` in place and gives boundaries as byte offsets. The slices
    // below rely on that, and `text` must not change until the loop is done.
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) return text;
    graphemes->setText(ut, status);
    std::int32_t start = graphemes->first();
    for (std::int32_t end = graphemes->next(); end != icu::BreakIterator::DONE; start = end, end = graphemes->next()) {
      const std::string_view g(text.data() + start, static_cast<std::size_t>(end - start));
      // Short clusters are looked up as a whole first, so that a letter and its marks can share a
      // rule. A hit stands for the entire cluster, even if the rule matched only its first bytes.
      if (g.size() < 6) {
        if (auto rep = transform(g)) {
          out += *rep;
          continue;
        }
      }
      // Otherwise each code point is looked up alone, and one without a rule is copied from the
      // source bytes as they are.
      for (std::size_t i = 0; i < g.size();) {
        const std::size_t from = i;
        next_code_point(g, i);
        const std::string_view one = g.substr(from, i - from);
        auto rep = transform(one);
        out += rep ? *rep : one;
      }
    }
    utext_close(ut);
    return out;
  }

 private:
  Precompiled() = default;

  // The replacement of the shortest rule that is a prefix of `chunk`, if any.
  std::optional<std::string_view> transform(std::string_view chunk) const {
    // The offset sits above bit 10, and bit 9 scales it by 256: a unit with 5 in the upper bits
    // gives 5, or 1280 if bit 9 is set.
    auto offset = [](std::uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); };
    // Keeps bit 31 along with the low byte, so a unit with that bit set can't be mistaken for a
    // child of any byte.
    auto label = [](std::uint32_t u) { return u & ((1u << 31) | 0xFFu); };
    auto has_leaf = [](std::uint32_t u) { return ((u >> 8) & 1u) == 1u; };
    std::size_t node = offset(units_[0]);
    for (unsigned char byte : chunk) {
      // A child lies at the parent's base XOR the byte. The slot may belong to another parent, so
      // its label must be compared before it is used.
      node ^= byte;
      if (node >= units_.size()) return std::nullopt;
      const std::uint32_t unit = units_[node];
      if (label(unit) != byte) return std::nullopt;
      node ^= offset(unit);
      // A rule ends here, and the first one met is returned. `node` now points at its value, whose
      // low 31 bits give the position of the replacement text.
      if (has_leaf(unit)) {
        if (node >= units_.size()) return std::nullopt;
        const std::size_t at = units_[node] & ((1u << 31) - 1);
        if (at >= normalized_.size()) return std::nullopt;
        // The replacement runs up to the NUL. It may be empty, which deletes the input and differs
        // from nullopt, meaning no rule. The view points into normalized_ and must not outlive
        // this object.
        const std::size_t stop = normalized_.find('\0', at);
        return std::string_view(normalized_).substr(at, stop == std::string::npos ? std::string::npos : stop - at);
      }
    }
    return std::nullopt;
  }

  std::vector<std::uint32_t> units_;
  std::string normalized_;
};

class Sequence final : public Normalizer {
 public:
  explicit Sequence(std::vector<std::unique_ptr<Normalizer>> steps) : steps_(std::move(steps)) {}
  std::string normalize(std::string text) const override {
    for (const auto& s : steps_) text = s->normalize(std::move(text));
    return text;
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> steps_;
};

}  // namespace

// A null config gives a null pointer, meaning no normalizer, and is not an error. An unknown type
// is refused, and an error in a nested step fails the whole sequence.
Result<std::unique_ptr<Normalizer>> make_normalizer(const Json& j) {
  if (j.is_null()) return nullptr;
  if (!j.is_object()) return err("normalizer is not an object");
  const std::string type = str_field(j, "type");
  if (type == "NFC") return std::make_unique<UnicodeForm>(UnicodeForm::nfc);
  if (type == "NFD") return std::make_unique<UnicodeForm>(UnicodeForm::nfd);
  if (type == "NFKC") return std::make_unique<UnicodeForm>(UnicodeForm::nfkc);
  if (type == "NFKD") return std::make_unique<UnicodeForm>(UnicodeForm::nfkd);
  if (type == "Lowercase") return std::make_unique<Lowercase>();
  if (type == "StripAccents") return std::make_unique<StripAccents>();
  if (type == "Strip")
    return std::make_unique<Strip>(bool_field(j, "strip_left", true), bool_field(j, "strip_right", true));
  if (type == "Prepend") return std::make_unique<Prepend>(str_field(j, "prepend"));
  if (type == "Replace") return Replace::make(j);
  if (type == "Nmt") return std::make_unique<Nmt>();
  if (type == "Precompiled") return Precompiled::make(j);
  if (type == "BertNormalizer") {
    const bool lower = bool_field(j, "lowercase", true);
    auto it = j.find("strip_accents");
    // Without a true or false setting, accent removal follows `lowercase`: {"lowercase": false}
    // alone turns both off.
    const bool strip = it != j.end() && it->is_boolean() ? it->get<bool>() : lower;
    return std::make_unique<Bert>(bool_field(j, "clean_text", true), bool_field(j, "handle_chinese_chars", true), strip,
                                  lower);
  }
  if (type == "Sequence") {
    std::vector<std::unique_ptr<Normalizer>> steps;
    for (const Json& step : j.value("normalizers", Json::array())) {
      auto made = TRY(make_normalizer(step));
      // Null steps are left out, so Sequence can call its steps without checking them.
      if (made) steps.push_back(std::move(made));
    }
    return std::make_unique<Sequence>(std::move(steps));
  }
  return err(fmt::format("unsupported normalizer {}", type));
}

}  // namespace talvora_offline_lib::onnx::tokenizer

// The Unigram, BPE and WordPiece models of the tokenizer.json format.
#include <fmt/format.h>

#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "onnx/tokenizer/code_points.hpp"
#include "onnx/tokenizer/model.hpp"

namespace talvora_offline_lib::onnx::tokenizer {
namespace {

using Json = nlohmann::json;

// Byte length of the code point at `at`, e.g. 2 for "é". An ill-formed byte counts as 1, so loops
// that step by this length keep moving.
std::size_t char_len(std::string_view text, std::size_t at) {
  std::size_t i = at;
  next_code_point(text, i);
  return i - at;
}

// Two uppercase hex digits, so byte 10 gives "<0x0A>". The vocabulary has to spell its byte tokens
// the same way for the lookups to find them.
std::string byte_token(unsigned char b) { return fmt::format("<0x{:02X}>", b); }

// Token texts by id and ids by text.
class Vocab {
 public:
  // Ids may come in any order: the table grows to the highest one and the gaps stay marked absent.
  // Adding id 5 first leaves 0 to 4 without a token.
  Status add(std::string token, std::uint32_t id) {
    if (id >= tokens_.size()) tokens_.resize(id + 1);
    // A text that is added twice keeps its first id here. This line copies the token, so it has to
    // run before the move below.
    ids_.emplace(token, id);
    tokens_[id] = std::move(token);
    present_.resize(tokens_.size());
    present_[id] = true;
    return {};
  }
  std::optional<std::uint32_t> id(std::string_view token) const {
    auto it = ids_.find(std::string(token));
    if (it == ids_.end()) return std::nullopt;
    return it->second;
  }
  // An id in a gap gives null, not an empty string. The pointer leads into tokens_, so a later
  // add() that grows the table would leave it dangling.
  const std::string* token(std::uint32_t id) const {
    return id < tokens_.size() && present_[id] ? &tokens_[id] : nullptr;
  }
  // Counts distinct texts, which is less than the highest id plus one when the ids have gaps.
  std::size_t size() const { return ids_.size(); }

 private:
  std::unordered_map<std::string, std::uint32_t> ids_;
  std::vector<std::string> tokens_;
  std::vector<bool> present_;
};

// Byte trie over the vocabulary, for the prefix searches of the Unigram lattice.
class PrefixTrie {
 public:
  // Nodes are plain numbers that index values_. A new child takes the current size of values_ as
  // its number, so the push_back must follow at once to keep the two in step.
  void insert(std::string_view key, std::uint32_t id) {
    std::uint32_t node = 0;
    for (unsigned char b : key) {
      // The edge key packs the parent node above the byte: node 3 with byte 0x61 gives 0x361. One
      // hash map can then hold the edges of the whole trie.
      const std::uint64_t edge = (static_cast<std::uint64_t>(node) << 8) | b;
      auto it = children_.find(edge);
      if (it == children_.end()) {
        it = children_.emplace(edge, static_cast<std::uint32_t>(values_.size())).first;
        values_.push_back(kNone);
      }
      node = it->second;
    }
    // A key inserted twice ends up with the later id.
    values_[node] = id;
  }
  // Calls f(length, id) for every vocabulary entry that is a prefix of text, shortest first.
  template <typename F>
  void prefixes(std::string_view text, F&& f) const {
    std::uint32_t node = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Stops at the first byte without an edge, so the walk is no longer than the longest
      // vocabulary entry. The root's own value isn't reported, which means an empty entry never
      // matches.
      auto it = children_.find((static_cast<std::uint64_t>(node) << 8) | static_cast<unsigned char>(text[i]));
      if (it == children_.end()) return;
      node = it->second;
      if (values_[node] != kNone) f(i + 1, values_[node]);
    }
  }

 private:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  std::unordered_map<std::uint64_t, std::uint32_t> children_;
  std::vector<std::uint32_t> values_{kNone};  // node 0 is the root
};

class Unigram final : public Model {
 public:
  static Result<std::unique_ptr<Model>> make(const Json& j) {
    auto m = std::unique_ptr<Unigram>(new Unigram());
    const Json& vocab = j.value("vocab", Json::array());
    if (!vocab.is_array()) return err("Unigram vocab is not a list");
    double min_score = std::numeric_limits<double>::infinity();
    // The position in the list is the token's id, so scores_, trie_ and vocab_ must be filled
    // together, without skipping an entry.
    for (std::size_t id = 0; id < vocab.size(); ++id) {
      const Json& entry = vocab[id];
      if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number()) {
        return err(fmt::format("Unigram vocab entry {} is not [piece, score]", id));
      }
      const auto piece = entry[0].get<std::string>();
      const double score = entry[1].get<double>();
      m->scores_.push_back(score);
      m->trie_.insert(piece, static_cast<std::uint32_t>(id));
      TRY(m->vocab_.add(piece, static_cast<std::uint32_t>(id)));
      min_score = std::min(min_score, score);
    }
    // An unknown character scores 10 below the worst token, e.g. -22.5 when the lowest score is
    // -12.5, so one unknown step costs more than a step over any single token.
    m->unk_score_ = (vocab.empty() ? 0.0 : min_score) - 10.0;
    // A missing or null unk_id leaves unk_id_ empty. Text that neither the vocabulary nor the byte
    // tokens cover then makes tokenize() fail.
    if (auto it = j.find("unk_id"); it != j.end() && it->is_number_unsigned()) {
      m->unk_id_ = it->get<std::uint32_t>();
      if (*m->unk_id_ >= vocab.size()) return err("Unigram unk_id is past the vocabulary");
    }
    m->byte_fallback_ = j.value("byte_fallback", false);
    return std::unique_ptr<Model>(std::move(m));
  }

  Status tokenize(std::string_view piece, std::vector<std::uint32_t>& ids) const override {
    struct Best {
      double score = 0;
      std::size_t from = 0;
      bool reached = false;
      std::optional<std::uint32_t> id;  // none: an unknown stretch
    };
    // best[i] describes the best path that ends at byte i: its score, where its last token starts
    // and that token's id. The extra slot stands for the end of the piece.
    std::vector<Best> best(piece.size() + 1);
    best[0].reached = true;
    // Positions advance by whole code points. Each step makes the next code point's start
    // reachable, through a token or the unknown edge below, so `base` is read from a slot that has
    // been filled.
    for (std::size_t at = 0; at < piece.size();) {
      const std::size_t len = char_len(piece, at);
      const double base = best[at].score;
      bool single = false;
      trie_.prefixes(piece.substr(at), [&](std::size_t n, std::uint32_t id) {
        Best& target = best[at + n];
        const double score = base + scores_[id];
        // The strict comparison keeps the earlier find on a tie, which is the path whose last
        // token starts further left.
        if (!target.reached || score > target.score) target = {score, at, true, id};
        single |= n == len;
      });
      // The unknown edge is added only if no token covers exactly this one code point. It
      // guarantees that the end of the piece can be reached.
      if (!single) {
        Best& target = best[at + len];
        const double score = base + unk_score_;
        if (!target.reached || score > target.score) target = {score, at, true, std::nullopt};
      }
      at += len;
    }
    // Walk back; neighbouring unknown stretches become one.
    std::vector<std::pair<std::size_t, std::optional<std::uint32_t>>> path;  // start, id
    for (std::size_t end = piece.size(); end > 0;) {
      const Best& b = best[end];
      // The walk goes from right to left, so path.back() is the stretch just to the right, and
      // moving its start left joins the two. Two unknown characters in a row are then resolved
      // with a single call to unknown().
      if (!b.id && !path.empty() && !path.back().second) {
        path.back().first = b.from;
      } else {
        path.emplace_back(b.from, b.id);
      }
      end = b.from;
    }
    std::size_t end = piece.size();
    // The path runs right to left.
    std::vector<std::uint32_t> out;
    for (std::size_t k = 0; k < path.size(); ++k) {
      const auto& [start, id] = path[k];
      std::vector<std::uint32_t> part;
      // A stretch matched by the unknown token itself also goes through unknown(), which has its
      // own order of lookups.
      if (id && !(unk_id_ && *id == *unk_id_)) {
        part.push_back(*id);
      } else {
        TRY(unknown(piece.substr(start, end - start), part));
      }
      // Each part keeps its inner order, e.g. the bytes of one character, while the parts are put
      // in front of each other to undo the right-to-left walk.
      out.insert(out.begin(), part.begin(), part.end());
      end = start;
    }
    // The caller's list is touched only here, so a failure above leaves it as it was.
    ids.insert(ids.end(), out.begin(), out.end());
    return {};
  }

  std::optional<std::uint32_t> token_to_id(std::string_view t) const override { return vocab_.id(t); }
  const std::string* id_to_token(std::uint32_t id) const override { return vocab_.token(id); }
  // Counts list entries, so a text listed twice counts twice, unlike Vocab::size().
  std::size_t vocab_size() const override { return scores_.size(); }

 private:
  Unigram() = default;
  // Tries the whole text as a token, then one token per byte, then the unknown id, and fails if
  // none of them applies.
  Status unknown(std::string_view text, std::vector<std::uint32_t>& out) const {
    if (auto id = vocab_.id(text)) {
      out.push_back(*id);
      return {};
    }
    if (byte_fallback_) {
      std::vector<std::uint32_t> bytes;
      for (unsigned char b : text) {
        auto id = vocab_.id(byte_token(b));
        if (!id) break;
        bytes.push_back(*id);
      }
      // The sizes differ if the loop stopped at a byte without a token. The partial result is then
      // dropped: "é" needs both <0xC3> and <0xA9>.
      if (bytes.size() == text.size()) {
        out.insert(out.end(), bytes.begin(), bytes.end());
        return {};
      }
    }
    if (!unk_id_) return err(fmt::format("no token covers {:?} and the vocabulary has no unknown token", text));
    out.push_back(*unk_id_);
    return {};
  }

  Vocab vocab_;
  PrefixTrie trie_;
  std::vector<double> scores_;
  double unk_score_ = -10.0;
  std::optional<std::uint32_t> unk_id_;
  bool byte_fallback_ = false;
};

// Reads the map form of a vocabulary, from text to id, which BPE and WordPiece share. A missing
// "vocab" gives an empty vocabulary, not an error.
Result<Vocab> read_vocab_map(const Json& j, std::string_view model) {
  Vocab vocab;
  const Json& map = j.value("vocab", Json::object());
  if (!map.is_object()) return err(fmt::format("{} vocab is not a map", model));
  for (const auto& [token, id] : map.items()) {
    if (!id.is_number_unsigned()) return err(fmt::format("{} vocab id of {} is not a whole number", model, token));
    TRY(vocab.add(token, id.get<std::uint32_t>()));
  }
  return vocab;
}

// Keeps a missing or null setting apart from an empty string, so that callers can choose their own
// default or treat it as unset.
std::optional<std::string> optional_string(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Starts with one symbol per code point and keeps joining neighbours in the order of the merge
// list. Ids are looked up once per symbol; after that the merging works on ids alone.
class Bpe final : public Model {
 public:
  static Result<std::unique_ptr<Model>> make(const Json& j) {
    auto m = std::unique_ptr<Bpe>(new Bpe());
    m->vocab_ = TRY(read_vocab_map(j, "BPE"));
    m->unk_ = optional_string(j, "unk_token");
    m->prefix_ = optional_string(j, "continuing_subword_prefix").value_or("");
    m->suffix_ = optional_string(j, "end_of_word_suffix").value_or("");
    m->fuse_unk_ = j.value("fuse_unk", false);
    m->byte_fallback_ = j.value("byte_fallback", false);
    m->ignore_merges_ = j.value("ignore_merges", false);
    const Json& merges = j.value("merges", Json::array());
    // The place in the list is the rank, and a lower rank merges first, so the order of "merges"
    // decides the result.
    std::uint32_t rank = 0;
    for (const Json& merge : merges) {
      std::string a, b;
      if (merge.is_string()) {
        const auto text = merge.get<std::string>();
        // Splits at the first space: "t h" gives "t" and "h". Further spaces stay in the second
        // token.
        const auto space = text.find(' ');
        if (space == std::string::npos) return err(fmt::format("BPE merge {:?} is not two tokens", text));
        a = text.substr(0, space);
        b = text.substr(space + 1);
      } else if (merge.is_array() && merge.size() == 2 && merge[0].is_string() && merge[1].is_string()) {
        a = merge[0].get<std::string>();
        b = merge[1].get<std::string>();
      } else {
        return err("BPE merge is not two tokens");
      }
      const auto ia = m->vocab_.id(a);
      const auto ib = m->vocab_.id(b);
      // The right-hand token loses its continuation prefix when joined: with prefix "##", "un" and
      // "##able" make "unable". An empty prefix removes nothing.
      auto merged = a + b.substr(std::min(b.size(), b.starts_with(m->prefix_) ? m->prefix_.size() : 0));
      const auto im = m->vocab_.id(merged);
      if (!ia || !ib || !im) return err(fmt::format("BPE merge {} {}: token not in the vocabulary", a, b));
      // A pair listed twice keeps its first, better rank.
      m->merges_.emplace(key(*ia, *ib), std::pair{rank++, *im});
    }
    return std::unique_ptr<Model>(std::move(m));
  }

  Status tokenize(std::string_view piece, std::vector<std::uint32_t>& ids) const override {
    if (piece.empty()) return {};
    // A piece that is itself a token is taken whole here. If it isn't, the normal merging below
    // still runs.
    if (ignore_merges_) {
      if (auto id = vocab_.id(piece)) {
        ids.push_back(*id);
        return {};
      }
    }
    std::vector<std::uint32_t> word;
    // An unknown id is held back until the next symbol shows whether the run goes on. With
    // fuse_unk two unknown characters in a row give one id, without it two.
    std::optional<std::uint32_t> pending_unk;
    const std::optional<std::uint32_t> unk_id = unk_ ? vocab_.id(*unk_) : std::nullopt;
    for (std::size_t at = 0; at < piece.size();) {
      const std::size_t len = char_len(piece, at);
      std::string symbol(piece.substr(at, len));
      // The symbol must be spelled as in the vocabulary: characters after the first carry the
      // prefix and the last one carries the suffix. In a piece of one character only the suffix
      // applies.
      if (at > 0) symbol.insert(0, prefix_);
      if (at + len == piece.size()) symbol += suffix_;
      if (auto id = vocab_.id(symbol)) {
        // The held unknown id has to go out before the known one, or the ids would change order.
        if (pending_unk) word.push_back(*std::exchange(pending_unk, std::nullopt));
        word.push_back(*id);
      } else if (auto bytes = byte_ids(piece.substr(at, len))) {
        if (pending_unk) word.push_back(*std::exchange(pending_unk, std::nullopt));
        word.insert(word.end(), bytes->begin(), bytes->end());
      } else if (unk_id) {
        if (!(fuse_unk_ && pending_unk)) {
          if (pending_unk) word.push_back(*pending_unk);
          pending_unk = unk_id;
        }
      } else if (unk_) {
        return err(fmt::format("BPE unknown token {} is not in the vocabulary", *unk_));
      }
      at += len;
    }
    if (pending_unk) word.push_back(*pending_unk);

    // Merge the best-ranked neighbouring pair (the leftmost on a tie) until none is left.
    for (;;) {
      // word.size() serves as the mark for "no pair found". Each round shortens the word by one,
      // so the loop ends. The whole word is scanned again because a merged id can form new pairs:
      // with merges "a b" and "ab c", a b c becomes ab c and then abc.
      std::size_t best_at = word.size();
      std::pair<std::uint32_t, std::uint32_t> best{std::numeric_limits<std::uint32_t>::max(), 0};
      for (std::size_t i = 0; i + 1 < word.size(); ++i) {
        auto it = merges_.find(key(word[i], word[i + 1]));
        if (it != merges_.end() && it->second.first < best.first) {
          best = it->second;
          best_at = i;
        }
      }
      if (best_at == word.size()) break;
      word[best_at] = best.second;
      word.erase(word.begin() + static_cast<std::ptrdiff_t>(best_at) + 1);
    }
    ids.insert(ids.end(), word.begin(), word.end());
    return {};
  }

  std::optional<std::uint32_t> token_to_id(std::string_view t) const override { return vocab_.id(t); }
  const std::string* id_to_token(std::uint32_t id) const override { return vocab_.token(id); }
  std::size_t vocab_size() const override { return vocab_.size(); }

 private:
  Bpe() = default;
  // The left id fills the high 32 bits and the right id the low ones, so (a, b) and (b, a) are
  // different pairs.
  static std::uint64_t key(std::uint32_t a, std::uint32_t b) { return (static_cast<std::uint64_t>(a) << 32) | b; }

  // All or nothing: one byte without a token makes the whole character unknown.
  std::optional<std::vector<std::uint32_t>> byte_ids(std::string_view ch) const {
    if (!byte_fallback_) return std::nullopt;
    std::vector<std::uint32_t> out;
    for (unsigned char b : ch) {
      auto id = vocab_.id(byte_token(b));
      if (!id) return std::nullopt;
      out.push_back(*id);
    }
    return out;
  }

  Vocab vocab_;
  std::unordered_map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> merges_;  // pair -> rank, merged id
  std::optional<std::string> unk_;
  std::string prefix_, suffix_;
  bool fuse_unk_ = false, byte_fallback_ = false, ignore_merges_ = false;
};

// Takes the longest token that fits at each position, from left to right, and never goes back on a
// choice. With "un" and "##able" in the vocabulary but not "unable", the piece "unable" gives
// those two.
class WordPiece final : public Model {
 public:
  static Result<std::unique_ptr<Model>> make(const Json& j) {
    auto m = std::unique_ptr<WordPiece>(new WordPiece());
    m->vocab_ = TRY(read_vocab_map(j, "WordPiece"));
    m->unk_ = optional_string(j, "unk_token").value_or("[UNK]");
    m->prefix_ = optional_string(j, "continuing_subword_prefix").value_or("##");
    m->max_chars_ = j.value("max_input_chars_per_word", std::size_t{100});
    return std::unique_ptr<Model>(std::move(m));
  }

  Status tokenize(std::string_view piece, std::vector<std::uint32_t>& ids) const override {
    // Looked up before anything else, so a vocabulary without the unknown token fails even for
    // pieces it could cover.
    const auto unk = vocab_.id(unk_);
    if (!unk) return err(fmt::format("WordPiece unknown token {} is not in the vocabulary", unk_));
    std::size_t chars = 0;
    // The limit counts code points, not bytes. A piece of exactly max_chars_ is still split; a
    // longer one becomes a single unknown id.
    for (std::size_t i = 0; i < piece.size(); ++chars) next_code_point(piece, i);
    if (chars > max_chars_) {
      ids.push_back(*unk);
      return {};
    }
    std::vector<std::uint32_t> out;
    for (std::size_t start = 0; start < piece.size();) {
      std::optional<std::uint32_t> found;
      std::size_t end = piece.size();
      while (start < end) {
        std::string candidate(piece.substr(start, end - start));
        if (start > 0) candidate.insert(0, prefix_);
        if ((found = vocab_.id(candidate))) break;
        // Shortens the candidate by a whole character: bytes of the form 10xxxxxx continue a UTF-8
        // sequence, so `end` moves on past them to a lead byte.
        do --end;
        while (end > start && (static_cast<unsigned char>(piece[end]) & 0xC0) == 0x80);
      }
      // One part without a match makes the whole piece unknown. The parts found so far sit in
      // `out` and are dropped.
      if (!found) {
        ids.push_back(*unk);
        return {};
      }
      out.push_back(*found);
      start = end;
    }
    ids.insert(ids.end(), out.begin(), out.end());
    return {};
  }

  std::optional<std::uint32_t> token_to_id(std::string_view t) const override { return vocab_.id(t); }
  const std::string* id_to_token(std::uint32_t id) const override { return vocab_.token(id); }
  std::size_t vocab_size() const override { return vocab_.size(); }

 private:
  WordPiece() = default;
  Vocab vocab_;
  std::string unk_, prefix_;
  std::size_t max_chars_ = 100;
};

}  // namespace

Result<std::unique_ptr<Model>> make_model(const Json& j) {
  if (!j.is_object()) return err("model is not an object");
  std::string type = j.value("type", std::string());
  // "merges" has to be tested first: a BPE model has a vocabulary map too and would otherwise be
  // taken for WordPiece.
  if (type.empty()) {
    // Older files leave the type out; the fields tell.
    if (j.contains("merges"))
      type = "BPE";
    else if (j.contains("vocab") && j["vocab"].is_array())
      type = "Unigram";
    else if (j.contains("vocab"))
      type = "WordPiece";
  }
  if (type == "Unigram") return Unigram::make(j);
  if (type == "BPE") return Bpe::make(j);
  if (type == "WordPiece") return WordPiece::make(j);
  return err(fmt::format("unsupported model {}", type));
}

}  // namespace talvora_offline_lib::onnx::tokenizer

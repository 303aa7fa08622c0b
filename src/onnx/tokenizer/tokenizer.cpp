/*
 * Builds a tokenizer from the JSON text of a tokenizer.json and turns texts into model ids with
 * it. from_json sets up the normalizer, pre-tokenizer, model, post-processor ids and added-token
 * tables in one Impl, which the const methods then just read. encode cuts the text at the added
 * tokens, normalizes the stretches between them, cuts those again at the tokens matched after
 * normalization, and passes what remains to the pre-tokenizer and the model. Ids are appended to a
 * single vector in text order, so the stretches must be handled from left to right.
 */
#include "onnx/tokenizer/tokenizer.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <unordered_map>

#include "onnx/tokenizer/code_points.hpp"
#include "onnx/tokenizer/model.hpp"
#include "onnx/tokenizer/stages.hpp"
#include "util/fs.hpp"

namespace talvora_offline_lib::onnx::tokenizer {
namespace {

using Json = nlohmann::json;

struct AddedToken {
  std::uint32_t id = 0;
  std::string content;
  std::string match;  // what is looked for: the content, normalized when the token is
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = false;
  bool special = false;
};

// Half-open byte range in the string that was searched, including any whitespace taken in by
// lstrip or rstrip. For normalized tokens the offsets refer to the normalized stretch, not to the
// caller's text.
struct Found {
  std::size_t begin, end;
  std::uint32_t id;
};

bool word_char(char32_t c) { return c == '_' || is_alphanumeric(c); }

// Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte and decodes from there. The
// caller passes a non-empty text.
char32_t last_code_point(std::string_view text) {
  std::size_t at = text.size();
  while (at > 0 && (static_cast<unsigned char>(text[at - 1]) & 0xC0) == 0x80) --at;
  if (at > 0) --at;
  return next_code_point(text, at);
}

// Leftmost-longest occurrences of the added tokens of one kind (normalized or not).
std::vector<Found> find_added(std::string_view text, const std::vector<const AddedToken*>& tokens) {
  std::vector<Found> found;
  if (tokens.empty()) return found;
  std::size_t floor = 0;  // a match may not reach back before the end of the previous one
  for (std::size_t at = 0; at < text.size();) {
    const AddedToken* best = nullptr;
    for (const AddedToken* t : tokens) {
      // An empty match, such as a token the normalizer reduced to nothing, would fit everywhere
      // and leave `at` where it is, so the loop would never end.
      if (t->match.empty() || !text.substr(at).starts_with(t->match)) continue;
      // Only a strictly longer token replaces the best one; of two with equal length the one
      // listed first stays.
      if (best && best->match.size() >= t->match.size()) continue;
      const std::size_t stop = at + t->match.size();
      // Both neighbours must be non-word characters or the edge of the text. A token failing this
      // is passed over before it becomes `best`, so a shorter one can still win at the same
      // position.
      if (t->single_word) {
        if (at > 0 && word_char(last_code_point(text.substr(0, at)))) continue;
        std::size_t i = stop;
        if (stop < text.size() && word_char(next_code_point(text, i))) continue;
      }
      best = t;
    }
    if (!best) {
      // Moves on by a whole code point, so `at` does not stop inside a multi-byte character.
      next_code_point(text, at);
      continue;
    }
    std::size_t begin = at;
    std::size_t end = at + best->match.size();
    // Whitespace beside the token becomes part of the match and never reaches the model. With both
    // flags, "<m>" in "hi  <m> x" is found at 4 to 7 and widened to 2 to 8, leaving "hi" and "x".
    if (best->lstrip) {
      while (begin > floor) {
        std::size_t prev = begin - 1;
        while (prev > floor && (static_cast<unsigned char>(text[prev]) & 0xC0) == 0x80) --prev;
        std::size_t i = prev;
        if (!is_whitespace(next_code_point(text, i))) break;
        begin = prev;
      }
    }
    if (best->rstrip) {
      for (std::size_t i = end; i < text.size();) {
        if (!is_whitespace(next_code_point(text, i))) break;
        end = i;
      }
    }
    found.push_back({begin, end, best->id});
    floor = end;
    at = end;
  }
  return found;
}

}  // namespace

struct Tokenizer::Impl {
  std::vector<AddedToken> added;
  std::unordered_map<std::string, std::uint32_t> added_ids;
  std::unordered_map<std::uint32_t, std::string> added_tokens;
  // Point into `added`, which must not grow or be reordered once these are filled. Moving a
  // Tokenizer keeps them valid, since the Impl itself stays where it is.
  std::vector<const AddedToken*> raw_added, normalized_added;
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> pre_tokenizer;
  std::unique_ptr<Model> model;
  std::vector<std::uint32_t> prefix_ids, suffix_ids;  // the post-processor's special tokens
  std::optional<std::uint32_t> padding_id;  // "padding"."pad_id" of the file

  Status read_post_processor(const Json& j);
  Status encode_segment(std::string text, bool at_start, std::vector<std::uint32_t>& ids) const;
};

// Reduces the post-processor to ids put before and after the text. A Sequence calls this again for
// each member, and their ids add up in order in the same two vectors.
Status Tokenizer::Impl::read_post_processor(const Json& j) {
  if (j.is_null()) return {};
  const std::string type = j.value("type", std::string());
  if (type == "Sequence") {
    for (const Json& p : j.value("processors", Json::array())) TRY(read_post_processor(p));
    return {};
  }
  if (type == "ByteLevel") return {};
  if (type == "RobertaProcessing" || type == "BertProcessing") {
    for (const char* key : {"cls", "sep"}) {
      const Json& pair = j.value(key, Json::array());
      if (!pair.is_array() || pair.size() != 2 || !pair[1].is_number_unsigned()) {
        return err(fmt::format("{} {} is not [token, id]", type, key));
      }
      (std::string_view(key) == "cls" ? prefix_ids : suffix_ids).push_back(pair[1].get<std::uint32_t>());
    }
    return {};
  }
  if (type == "TemplateProcessing") {
    const Json& specials = j.value("special_tokens", Json::object());
    // Special tokens before the first Sequence item go to the prefix, later ones to the suffix:
    // <s>, Sequence, </s> gives one id on each side.
    bool after_sequence = false;
    for (const Json& item : j.value("single", Json::array())) {
      if (item.contains("Sequence")) {
        after_sequence = true;
        continue;
      }
      const std::string name = item.value("SpecialToken", Json::object()).value("id", std::string());
      auto it = specials.find(name);
      if (it == specials.end()) return err(fmt::format("TemplateProcessing special token {} is not defined", name));
      for (const Json& id : it->value("ids", Json::array())) {
        if (!id.is_number_unsigned())
          return err(fmt::format("TemplateProcessing ids of {} are not whole numbers", name));
        (after_sequence ? suffix_ids : prefix_ids).push_back(id.get<std::uint32_t>());
      }
    }
    return {};
  }
  return err(fmt::format("unsupported post_processor {}", type));
}

// Appends the ids of a stretch free of added tokens. Without a pre-tokenizer the whole stretch
// goes to the model as one piece. On an error `ids` may already hold the ids of earlier pieces.
Status Tokenizer::Impl::encode_segment(std::string text, bool at_start, std::vector<std::uint32_t>& ids) const {
  std::vector<Piece> pieces{{std::move(text), at_start}};
  if (pre_tokenizer) pieces = pre_tokenizer->split(std::move(pieces));
  for (const Piece& p : pieces) TRY(model->tokenize(p.text, ids));
  return {};
}

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete Impl to
// delete it, and the header merely declares that type.
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Result<Tokenizer> Tokenizer::from_json(std::string_view text) {
  Json j;
  try {
    j = Json::parse(text);
  } catch (const Json::exception& e) {
    return err(e.what());
  }
  if (!j.is_object()) return err("tokenizer.json is not an object");
  auto impl = std::make_unique<Impl>();
  // Json::value throws when a key is present with a type that does not convert, for example a
  // string for "lstrip"; the catch below turns that into an error result.
  try {
    // Comes before the added tokens, whose `match` is computed with this normalizer.
    impl->normalizer = TRY(make_normalizer(j.value("normalizer", Json())));
    impl->pre_tokenizer = TRY(make_pre_tokenizer(j.value("pre_tokenizer", Json())));
    impl->model = TRY(make_model(j.value("model", Json())));
    TRY(impl->read_post_processor(j.value("post_processor", Json())));
    if (const Json& pad = j.value("padding", Json()); pad.is_object() && pad.contains("pad_id")) {
      if (!pad["pad_id"].is_number_unsigned()) return err("padding pad_id is not a whole number");
      impl->padding_id = pad["pad_id"].get<std::uint32_t>();
    }
    for (const Json& a : j.value("added_tokens", Json::array())) {
      AddedToken t;
      if (!a.is_object() || !a.contains("id") || !a["id"].is_number_unsigned() || !a.contains("content") ||
          !a["content"].is_string()) {
        return err("added token without id or content");
      }
      t.id = a["id"].get<std::uint32_t>();
      t.content = a["content"].get<std::string>();
      t.single_word = a.value("single_word", false);
      t.lstrip = a.value("lstrip", false);
      t.rstrip = a.value("rstrip", false);
      t.special = a.value("special", false);
      // When the file does not say, special tokens are matched in the text as written and the
      // others after normalization.
      t.normalized = a.value("normalized", !t.special);
      t.match = t.normalized && impl->normalizer ? impl->normalizer->normalize(t.content) : t.content;
      impl->added.push_back(std::move(t));
    }
  } catch (const Json::exception& e) {
    return err(e.what());
  }
  // A separate pass, because push_back may move the elements of `added` and would leave earlier
  // pointers dangling. If a content or an id occurs twice, the later entry wins in the maps.
  for (const AddedToken& t : impl->added) {
    impl->added_ids[t.content] = t.id;
    impl->added_tokens[t.id] = t.content;
    (t.normalized ? impl->normalized_added : impl->raw_added).push_back(&t);
  }
  return Tokenizer(std::move(impl));
}

Result<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  const std::string text = TRY(util::read_file(path));
  return from_json(text);
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (auto it = impl_->added_ids.find(std::string(token)); it != impl_->added_ids.end()) return it->second;
  return impl_->model->token_to_id(token);
}

std::optional<std::string> Tokenizer::id_to_token(std::uint32_t id) const {
  if (auto it = impl_->added_tokens.find(id); it != impl_->added_tokens.end()) return it->second;
  if (const std::string* t = impl_->model->id_to_token(id)) return *t;
  return std::nullopt;
}

std::optional<std::uint32_t> Tokenizer::padding_id() const { return impl_->padding_id; }

Result<std::vector<std::uint32_t>> Tokenizer::encode_truncated(std::string_view text, std::size_t max_tokens) const {
  const Impl& s = *impl_;
  std::vector<std::uint32_t> body = TRY(encode(text, /*add_special_tokens=*/false));
  // Room is what the special tokens leave: with a limit of 512, one prefix and one suffix id, the
  // body keeps its first 510 ids. The comparison keeps the unsigned subtraction from wrapping when
  // the limit is smaller than the specials.
  const std::size_t specials = s.prefix_ids.size() + s.suffix_ids.size();
  const std::size_t room = max_tokens > specials ? max_tokens - specials : 0;
  if (body.size() > room) body.resize(room);
  std::vector<std::uint32_t> ids;
  ids.reserve(specials + body.size());
  ids.insert(ids.end(), s.prefix_ids.begin(), s.prefix_ids.end());
  ids.insert(ids.end(), body.begin(), body.end());
  ids.insert(ids.end(), s.suffix_ids.begin(), s.suffix_ids.end());
  return ids;
}

std::size_t Tokenizer::model_vocab_size() const { return impl_->model->vocab_size(); }

// Counts distinct contents, as the map has one entry for each. A model of 100 tokens with added
// tokens "<s>", which it knows, and "<x>", which it does not, gives 101.
std::size_t Tokenizer::vocab_size_with_added() const {
  std::size_t size = impl_->model->vocab_size();
  for (const auto& [content, id] : impl_->added_ids) {
    if (!impl_->model->token_to_id(content)) ++size;
  }
  return size;
}

Result<std::vector<std::uint32_t>> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  const Impl& s = *impl_;
  std::vector<std::uint32_t> ids;
  if (add_special_tokens) ids = s.prefix_ids;

  // Added tokens written as they are come out first; the rest is normalized and searched again for
  // the added tokens that are matched after normalization.
  std::size_t pos = 0;
  // Encodes the bytes from begin to end of the original text, which hold no raw added token.
  // Normalizing may change the length, so from here on `at` and the found ranges count in
  // `normalized`.
  auto plain = [&](std::size_t begin, std::size_t end) -> Status {
    if (end <= begin) return {};
    std::string normalized(text.substr(begin, end - begin));
    if (s.normalizer) normalized = s.normalizer->normalize(std::move(normalized));
    std::size_t at = 0;
    for (const Found& f : find_added(normalized, s.normalized_added)) {
      // The piece is at the start only if nothing precedes it in either string; after a leading
      // added token the flag is false.
      if (f.begin > at) TRY(s.encode_segment(normalized.substr(at, f.begin - at), begin == 0 && at == 0, ids));
      ids.push_back(f.id);
      at = f.end;
    }
    if (at < normalized.size()) TRY(s.encode_segment(normalized.substr(at), begin == 0 && at == 0, ids));
    return {};
  };
  // For "a<x>b" with "<x>" found at 1 to 4, this encodes "a", pushes the token's id and leaves pos
  // at 4; the call after the loop encodes "b".
  for (const Found& f : find_added(text, s.raw_added)) {
    TRY(plain(pos, f.begin));
    ids.push_back(f.id);
    pos = f.end;
  }
  TRY(plain(pos, text.size()));

  if (add_special_tokens) ids.insert(ids.end(), s.suffix_ids.begin(), s.suffix_ids.end());
  return ids;
}

}  // namespace talvora_offline_lib::onnx::tokenizer

/*
 * Builds small tokenizer definitions as JSON, loads them and compares the resulting ids with
 * values that can be worked out by hand. The model tests go through the whole path: JSON text to
 * from_json, then encode, which applies added tokens, normalizer, pre-tokenizer, model and
 * post-processor as far as the definition has them. The split and normalizer tests build a single
 * stage from its own config instead, so a failure there points at that stage. The last test covers
 * definitions that are refused while loading and one that fails only when encoding.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "onnx/tokenizer/stages.hpp"
#include "onnx/tokenizer/tokenizer.hpp"
#include "support/test_support.hpp"

namespace tok = talvora_offline_lib::onnx::tokenizer;
using Ids = std::vector<std::uint32_t>;
using Json = nlohmann::json;

namespace {

tok::Tokenizer load(const Json& j) {
  auto t = tok::Tokenizer::from_json(j.dump());
  EXPECT_TRUE(t) << t.error();
  return std::move(t).value();
}

// A failed encode is reported here with its error and then yields an empty list, so the caller's
// comparison still runs. With special left false, the ids a post-processor would add around the
// text are not requested.
Ids encode(const tok::Tokenizer& t, std::string_view text, bool special = false) {
  auto ids = t.encode(text, special);
  EXPECT_TRUE(ids) << ids.error();
  return ids.value_or(Ids{});
}

// SentencePiece-style BPE as speech models export it: word-start marker pieces, <unk> first and
// <blank> as the last (added) token.
Json sentencepiece_bpe() {
  const char* pieces[] = {"<unk>",   "\u2581", "h",         "e",          "l",          "o",   "w",
                          "r",       "d",      "\u2581h",   "ll",         "\u2581he",   "llo", "\u2581hello",
                          "\u2581w", "or",     "\u2581wor", "\u2581worl", "\u2581world"};
  Json vocab = Json::object();
  for (std::uint32_t i = 0; i < std::size(pieces); ++i) vocab[pieces[i]] = i;
  return {
      {"version", "1.0"},
      {"added_tokens",
       {{{"id", 0}, {"content", "<unk>"}, {"special", true}}, {{"id", 19}, {"content", "<blank>"}, {"special", true}}}},
      {"normalizer", nullptr},
      {"pre_tokenizer",
       {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"prepend_scheme", "always"}, {"split", true}}},
      {"post_processor", nullptr},
      {"decoder", {{"type", "Metaspace"}}},
      {"model",
       {{"type", "BPE"},
        {"unk_token", "<unk>"},
        {"vocab", vocab},
        {"merges",
         {"\u2581 h", "l l", "\u2581h e", "ll o", "\u2581he llo", "\u2581 w", "o r", "\u2581w or", "\u2581wor l",
          "\u2581worl d"}}}}};
}

TEST(Tokenizer, SentencePieceBpeWithBlankLast) {
  const auto t = load(sentencepiece_bpe());
  EXPECT_EQ(encode(t, "hello world"), (Ids{13, 18}));
  // The second space becomes a marker with no letters after it, a piece of its own with id 1.
  EXPECT_EQ(encode(t, "hello  world"), (Ids{13, 1, 18}));
  EXPECT_EQ(encode(t, "hello wxd"), (Ids{13, 14, 0, 8})) << "an unknown letter becomes <unk>";
  // The added token is cut out of the text before BPE sees it, so its letters are not looked up
  // one by one.
  EXPECT_EQ(encode(t, "hello<blank>"), (Ids{13, 19}));
  // Empty text gives no ids, although the Metaspace stage is set to prepend a marker always.
  EXPECT_EQ(encode(t, ""), Ids{});

  EXPECT_EQ(t.token_to_id("<blank>"), 19u);
  // The 19 pieces plus <blank> make 20, so the highest id is 19 and id 20 below has no token.
  EXPECT_EQ(t.vocab_size_with_added(), 20u) << "<unk> is in the model vocabulary and counts once";
  EXPECT_EQ(t.id_to_token(13), "\u2581hello");
  EXPECT_EQ(t.id_to_token(19), "<blank>");
  EXPECT_EQ(t.id_to_token(20), std::nullopt);
}

TEST(Tokenizer, UnigramPicksTheBestScoringPathAndFusesUnknownStretches) {
  // A vocabulary entry's id is its position, and its score is added along a path; the highest sum
  // wins. The definition is not const because byte fallback is switched on further down.
  Json j = {{"pre_tokenizer", {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"add_prefix_space", true}}},
            {"model",
             {{"type", "Unigram"},
              {"unk_id", 0},
              {"vocab",
               Json::array({Json::array({"<unk>", 0.0}), Json::array({"\u2581", -2.0}), Json::array({"\u2581a", -1.0}),
                            Json::array({"b", -1.0}), Json::array({"\u2581ab", -1.5}), Json::array({"c", -3.0}),
                            Json::array({"<0x78>", -5.0})})}}}};
  {
    const auto t = load(j);
    EXPECT_EQ(encode(t, "ab"), (Ids{4}));
    EXPECT_EQ(encode(t, "abc"), (Ids{4, 5}));
    EXPECT_EQ(encode(t, "axx"), (Ids{2, 0}));
  }
  j["model"]["byte_fallback"] = true;
  // The letter x is byte 0x78, which has an entry of its own, so with byte fallback each x gives
  // id 6 and nothing is fused.
  EXPECT_EQ(encode(load(j), "axx"), (Ids{2, 6, 6}));
}

TEST(Tokenizer, WordPieceWithBertNormalizerAndSpecialTokens) {
  const Json j = {{"normalizer", {{"type", "BertNormalizer"}, {"lowercase", true}, {"strip_accents", nullptr}}},
                  {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
                  {"post_processor", {{"type", "BertProcessing"}, {"sep", {"[SEP]", 2}}, {"cls", {"[CLS]", 1}}}},
                  {"model",
                   {{"type", "WordPiece"},
                    {"unk_token", "[UNK]"},
                    {"vocab",
                     {{"[UNK]", 0},
                      {"[CLS]", 1},
                      {"[SEP]", 2},
                      {"hello", 3},
                      {",", 4},
                      {"world", 5},
                      {"!", 6},
                      {"un", 7},
                      {"##aff", 8},
                      {"##able", 9}}}}}};
  const auto t = load(j);
  // "unaffable" is matched greedily from the left as "un", "##aff", "##able", where ## marks a
  // continuation. "xyz" has no matching start and becomes one [UNK] for the whole word.
  EXPECT_EQ(encode(t, "H\u00e9llo, WORLD! unaffable xyz"), (Ids{3, 4, 5, 6, 7, 8, 9, 0}));
  // Asking for special tokens wraps the text in the cls and sep ids of the post-processor, 1 and
  // 2.
  EXPECT_EQ(encode(t, "hello", true), (Ids{1, 3, 2}));
}

TEST(Tokenizer, ByteLevelBpeAndAddedTokensThatEatSpace) {
  const Json j = {{"added_tokens",
                   {{{"id", 17}, {"content", "<mask>"}, {"lstrip", true}, {"special", true}, {"normalized", false}}}},
                  {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", true}}},
                  {"model",
                   {{"type", "BPE"},
                    {"vocab",
                     {{"H", 0},
                      {"e", 1},
                      {"l", 2},
                      {"o", 3},
                      {"\u0120", 4},
                      {"w", 5},
                      {"r", 6},
                      {"d", 7},
                      {"He", 8},
                      {"ll", 9},
                      {"Hell", 10},
                      {"Hello", 11},
                      {"\u0120w", 12},
                      {"or", 13},
                      {"\u0120wor", 14},
                      {"ld", 15},
                      {"\u0120world", 16}}},
                    {"merges", Json::array({Json::array({"H", "e"}), Json::array({"l", "l"}), Json::array({"He", "ll"}),
                                            Json::array({"Hell", "o"}), Json::array({"\u0120", "w"}),
                                            Json::array({"o", "r"}), Json::array({"\u0120w", "or"}),
                                            Json::array({"l", "d"}), Json::array({"\u0120wor", "ld"})})}}}};
  const auto t = load(j);
  EXPECT_EQ(encode(t, "Hello world"), (Ids{11, 16}));
  EXPECT_EQ(encode(t, "Hello <mask> world"), (Ids{11, 17, 16}));
}

TEST(Tokenizer, SplitBehaviours) {
  auto split = [](const Json& config, std::string text) {
    auto pre = tok::make_pre_tokenizer(config);
    EXPECT_TRUE(pre) << pre.error();
    std::vector<std::string> out;
    for (const auto& p : (*pre)->split({{std::move(text), true}})) out.push_back(p.text);
    return out;
  };
  using V = std::vector<std::string>;
  // The double dash in "a-b--c" tells the behaviours apart: Removed leaves no empty piece between
  // the two dashes, Isolated keeps them as two pieces, and Contiguous joins them into one.
  const std::pair<const char*, V> cases[] = {
      {"Removed", {"a", "b", "c"}},
      {"Isolated", {"a", "-", "b", "-", "-", "c"}},
      {"MergedWithPrevious", {"a-", "b-", "-", "c"}},
      {"MergedWithNext", {"a", "-b", "--c"}},
      {"Contiguous", {"a", "-", "b", "--", "c"}},
  };
  for (const auto& [behavior, expected] : cases) {
    EXPECT_EQ(split({{"type", "Split"}, {"pattern", {{"String", "-"}}}, {"behavior", behavior}}, "a-b--c"), expected)
        << behavior;
  }
  // Inverting swaps matches and the text between them, so Removed now drops the letters and keeps
  // the digit runs.
  EXPECT_EQ(split({{"type", "Split"}, {"pattern", {{"Regex", "\\d+"}}}, {"behavior", "Removed"}, {"invert", true}},
                  "ab12cd3"),
            (V{"12", "3"}));
  EXPECT_EQ(split({{"type", "Whitespace"}}, "Hi, there!"), (V{"Hi", ",", "there", "!"}));
  EXPECT_EQ(split({{"type", "Digits"}, {"individual_digits", true}}, "a12"), (V{"a", "1", "2"}));
}

TEST(Tokenizer, Normalizers) {
  auto normalize = [](const Json& config, std::string text) {
    auto n = tok::make_normalizer(config);
    EXPECT_TRUE(n) << n.error();
    return (*n)->normalize(std::move(text));
  };
  // A compiled SentencePiece rule table holding the one rule "\uFF21" -> "A".
  EXPECT_EQ(normalize({{"type", "Precompiled"}, {"precompiled_charsmap", "FAAAAAC4AwDv/AIAvIACAKEdAAAAAACAQQA="}},
                      "\uFF21b\uFF21"),
            "AbA");
  // The steps run in list order. NFKD has to come before StripAccents, because it splits a letter
  // from its accent mark. Replace shortens the inner run of spaces to one, Strip removes the outer
  // ones, and Prepend comes last so that the marker sits directly before "ete".
  EXPECT_EQ(normalize({{"type", "Sequence"},
                       {"normalizers",
                        {{{"type", "NFKD"}},
                         {{"type", "StripAccents"}},
                         {{"type", "Lowercase"}},
                         {{"type", "Replace"}, {"pattern", {{"Regex", " {2,}"}}}, {"content", " "}},
                         {{"type", "Strip"}},
                         {{"type", "Prepend"}, {"prepend", "\u2581"}}}}},
                      "  \u00c9T\u00c9   Caf\u00e9 "),
            "\u2581ete cafe");
  // Prepend leaves empty text empty and adds no lone marker.
  EXPECT_EQ(normalize({{"type", "Prepend"}, {"prepend", "\u2581"}}, ""), "");
}

TEST(Tokenizer, RefusesBrokenFiles) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"model": {"type": "Mystery"}})", "unsupported model Mystery"},
      {R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": ["a b"]}})",
       "BPE merge a b: token not in the vocabulary"},
      {R"({"normalizer": {"type": "Fancy"}, "model": {"type": "BPE", "vocab": {}}})", "unsupported normalizer Fancy"},
      {R"({"pre_tokenizer": {"type": "Split", "pattern": {"Regex": "("}}, "model": {"type": "BPE", "vocab": {}}})",
       "regex (: "},
  };
  for (const auto& [text, error] : cases) {
    auto t = tok::Tokenizer::from_json(text);
    // The error may be read only when the load failed, so the test stops here otherwise.
    ASSERT_FALSE(t) << text;
    // Only the start is compared, because the "regex (: " row leaves out the reason that follows.
    EXPECT_TRUE(t.error().starts_with(error)) << t.error();
  }
  // Text that is not JSON comes back as a failed result too; an exception would fail the test.
  EXPECT_FALSE(tok::Tokenizer::from_json("{not json"));

  // Loading succeeds although no unknown token is named and the default [UNK] is not in the
  // vocabulary. The gap shows up as an encode error, so callers must check that result as well as
  // the one from from_json.
  auto wp = tok::Tokenizer::from_json(R"({"model": {"type": "WordPiece", "vocab": {"a": 0}}})");
  ASSERT_TRUE(wp) << wp.error();
  auto ids = wp->encode("a");
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error(), "WordPiece unknown token [UNK] is not in the vocabulary");
}

}  // namespace

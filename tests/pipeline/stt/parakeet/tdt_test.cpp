// The greedy TDT loop, the hotword boost and the text pass on scripted decoder scores.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>

#include "pipeline/stt/parakeet/boost.hpp"
#include "pipeline/stt/parakeet/tdt.hpp"

namespace {

using namespace talvora_offline_lib::pipeline::stt::parakeet;
using talvora_offline_lib::Result;

constexpr std::uint32_t V = 6;  // pieces 0..5, blank 6, then durations

// Scores for one step: `token` wins among the pieces and blank, `dur` among the durations.
std::vector<float> scores(std::uint32_t token, std::size_t dur, std::size_t durations = 5) {
  std::vector<float> s(V + 1 + durations, 0.0f);
  s[token] = 5.0f;
  if (durations > 0) s[V + 1 + dur] = 1.0f;
  return s;
}

// Replays a script of score lists and records what the loop fed it.
class ScriptedJoint final : public JointNetwork {
 public:
  explicit ScriptedJoint(std::deque<std::vector<float>> script) : script_(std::move(script)) {}

  Result<std::span<const float>> step(std::span<const float> frame, std::int32_t previous, std::span<const float> s1,
                                      std::span<const float>) override {
    frames.push_back(frame[0]);
    previous_tokens.push_back(previous);
    first_state.push_back(s1[0]);
    if (script_.empty()) return talvora_offline_lib::err("script ran out");
    current_ = std::move(script_.front());
    script_.pop_front();
    ++steps;
    return std::span<const float>(current_);
  }
  Result<std::vector<float>> next_state(int which) override {
    if (bad_state) return talvora_offline_lib::err("decoder state output_states_1: wrong size");
    // The state counts the tokens consumed, so the test can see it carried forward.
    return std::vector<float>(kStateSize, static_cast<float>(steps * 10 + which));
  }

  std::vector<float> frames;
  std::vector<std::int32_t> previous_tokens;
  std::vector<float> first_state;
  int steps = 0;
  bool bad_state = false;

 private:
  std::deque<std::vector<float>> script_;
  std::vector<float> current_;
};

// Frame t holds the value t in every dimension.
EncoderFrames frames(std::size_t n, std::size_t dim = 3) {
  EncoderFrames e;
  e.dim = dim;
  e.frames = n;
  e.values.resize(dim * n);
  for (std::size_t d = 0; d < dim; ++d)
    for (std::size_t t = 0; t < n; ++t) e.values[d * n + t] = static_cast<float>(t);
  return e;
}

TEST(ParakeetTdt, BlankAndDurationsMoveTheLoop) {
  // frame 0: blank, dur 0 -> frame 1; blank dur 3 -> frame 4; token 2 dur 0 stays at 4; token 3 dur 2 -> 6.
  ScriptedJoint joint({scores(V, 0), scores(V, 3), scores(2, 0), scores(3, 2)});
  const auto out = greedy_tdt(frames(6), V, joint, nullptr);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(joint.frames, (std::vector<float>{0, 1, 4, 4}));
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0].id, 2u);
  EXPECT_EQ((*out)[0].frame, 4u);
  EXPECT_EQ((*out)[0].duration, 0u);
  EXPECT_EQ((*out)[1].id, 3u);
  EXPECT_EQ((*out)[1].duration, 2u);
  // Blank steps keep the previous token and the state; emitted tokens feed both forward.
  EXPECT_EQ(joint.previous_tokens, (std::vector<std::int32_t>{V, V, V, 2}));
  EXPECT_EQ(joint.first_state, (std::vector<float>{0, 0, 0, 31}));
}

TEST(ParakeetTdt, TenTokensAtOneFrameForceTheLoopOn) {
  std::deque<std::vector<float>> script;
  for (int i = 0; i < 10; ++i) script.push_back(scores(1, 0));
  script.push_back(scores(V, 0));  // frame 1: blank ends the loop
  ScriptedJoint joint(std::move(script));
  const auto out = greedy_tdt(frames(2), V, joint, nullptr);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->size(), 10u);
  EXPECT_EQ(joint.frames.back(), 1.0f);
  EXPECT_EQ(joint.steps, 11);
}

TEST(ParakeetTdt, TiesChooseTheLowestPositionAndNanNeverWins) {
  std::vector<float> s(V + 1 + 3, 0.0f);
  s[1] = 2.0f;
  s[4] = 2.0f;
  s[0] = std::nanf("");
  s[V + 1 + 1] = 1.0f;
  s[V + 1 + 2] = 1.0f;
  ScriptedJoint joint({s});
  const auto out = greedy_tdt(frames(1), V, joint, nullptr);
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].id, 1u);
  EXPECT_EQ((*out)[0].duration, 1u);
}

TEST(ParakeetTdt, ConfidenceIsTheSoftmaxOverPiecesAndBlank) {
  std::vector<float> s = {1.0f, 3.0f, 0.0f, 0.0f, 0.0f, 0.0f, 2.0f, /*durations*/ 0.0f, 9.0f};
  ScriptedJoint joint({s});
  const auto out = greedy_tdt(frames(1), V, joint, nullptr);
  ASSERT_TRUE(out) << out.error();
  double sum = 0.0;
  for (int i = 0; i <= 6; ++i) sum += std::exp(s[i] - 3.0);
  EXPECT_NEAR((*out)[0].confidence, 1.0 / sum, 1e-6);  // durations do not count
}

TEST(ParakeetTdt, MalformedDecoderOutputIsAnErrorNotAnOutOfRangeRead) {
  ScriptedJoint short_scores({std::vector<float>(V, 1.0f)});  // no blank score
  auto a = greedy_tdt(frames(1), V, short_scores, nullptr);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().rfind("decoder output: 6 scores, expected at least 7", 0), 0u) << a.error();

  ScriptedJoint bad_state({scores(1, 1)});
  bad_state.bad_state = true;
  auto b = greedy_tdt(frames(1), V, bad_state, nullptr);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "decoder state output_states_1: wrong size");

  // Without duration scores the advance is 0 for a piece and 1 for blank.
  ScriptedJoint no_durations({scores(1, 0, 0), scores(V, 0, 0)});
  auto c = greedy_tdt(frames(1), V, no_durations, nullptr);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->size(), 1u);

  EncoderFrames empty = frames(0);
  ScriptedJoint untouched({});
  auto d = greedy_tdt(empty, V, untouched, nullptr);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->empty());
  EXPECT_EQ(untouched.steps, 0);
}

// Terms as token ids: {1, 2}, {1, 3}, {4}.
HotwordBoost boost() {
  const std::vector<std::vector<std::uint32_t>> terms = {{1, 2}, {1, 3}, {4}, {}, {2, 9}};
  return *build_hotword_boost_from_sequences(terms, V, kRootBonus, kContinuationBonus);
}

TEST(HotwordBoostTest, TrieSharesPrefixesAndSkipsUnwritableTerms) {
  const HotwordBoost b = boost();
  // root, 1, 1-2, 1-3, 4: the empty term and the one past the vocabulary add nothing.
  ASSERT_EQ(b.nodes.size(), 5u);
  EXPECT_EQ(b.nodes[0].size(), 2u);
  EXPECT_EQ(b.nodes[b.nodes[0].at(1)].size(), 2u);
  EXPECT_FALSE(build_hotword_boost_from_sequences(std::vector<std::vector<std::uint32_t>>{{}, {7}}, V, 3, 8));
}

TEST(HotwordBoostTest, BonusesDecideAgainstTheNetworksBest) {
  const HotwordBoost b = boost();
  // At the root: token 4 (a hotword start) 2.0 below the best wins with the 3.0 bonus.
  std::vector<float> s = {0, 0, 0, 0, 3.0f, 5.0f};
  EXPECT_EQ(*boost_choose(b, 0, s, 5), 4u);
  // Exactly 3.0 below: a tie, won only by a lower id.
  s = {0, 0, 0, 0, 2.0f, 5.0f};
  EXPECT_EQ(*boost_choose(b, 0, s, 5), 4u);
  s = {0, 0, 0, 5.0f, 0, 2.0f};  // token 3 is no root child; 5 would need 4's tie
  EXPECT_EQ(*boost_choose(b, 0, s, 3), 3u);
  // After token 1 the continuations 2 and 3 get 8.0.
  const std::uint32_t after1 = boost_advance(b, 0, 1);
  s = {0, 0, 0, 1.5f, 0, 9.0f};
  EXPECT_EQ(*boost_choose(b, after1, s, 5), 3u);  // 1.5 + 8 > 9
  // A boost built for a larger vocabulary cannot read past the scores.
  EXPECT_FALSE(boost_choose(b, 0, std::vector<float>{1.0f, 2.0f}, 1));
}

TEST(HotwordBoostTest, AdvanceFallsBackAlongFailureLinks) {
  const std::vector<std::vector<std::uint32_t>> terms = {{1, 2, 3}, {2, 4}};
  const HotwordBoost b = *build_hotword_boost_from_sequences(terms, V, 3, 8);
  const std::uint32_t s1 = boost_advance(b, 0, 1);
  const std::uint32_t s12 = boost_advance(b, s1, 2);
  // 1-2 then 4: falls back to the node of "2" and extends it to "2 4".
  const std::uint32_t s24 = boost_advance(b, s12, 4);
  EXPECT_EQ(s24, boost_advance(b, boost_advance(b, 0, 2), 4));
  EXPECT_EQ(boost_advance(b, s12, 5), 0u);
  EXPECT_EQ(boost_advance(b, s1, 1), s1);
}

TEST(ParakeetTdt, BoostChoosesButConfidenceUsesTheRawScore) {
  const HotwordBoost b = boost();
  std::vector<float> s(V + 1 + 2, 0.0f);
  s[5] = 4.0f;
  s[4] = 2.0f;      // 2 + 3 > 4
  s[V + 2] = 1.0f;  // advance one frame
  ScriptedJoint joint({s});
  const auto out = greedy_tdt(frames(1), V, joint, &b);
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].id, 4u);
  double sum = 0.0;
  for (std::size_t i = 0; i <= V; ++i) sum += std::exp(s[i] - 4.0);
  EXPECT_NEAR((*out)[0].confidence, std::exp(2.0 - 4.0) / sum, 1e-6);
}

TEST(ParakeetTextPass, MarkersBracketsAndNumberSeparation) {
  const std::vector<std::string> vocab = {"\u2581page", "12", "\u2581a", "5", "<unk>", "<0x0A>",
                                          "\u2581B",    "2",  "\u2581x", "1", "12a"};
  auto run = [&](std::vector<std::uint32_t> ids) {
    std::vector<EmittedToken> emitted;
    for (std::size_t i = 0; i < ids.size(); ++i) emitted.push_back({ids[i], i, 1, 0.5f});
    std::vector<std::string> texts;
    for (const auto& t : text_pass(emitted, vocab)) texts.push_back(t.text);
    return texts;
  };
  EXPECT_EQ(run({0, 1}), (std::vector<std::string>{" page", " 12"}));
  EXPECT_EQ(run({2, 3}), (std::vector<std::string>{" a", " 5"}));
  EXPECT_EQ(run({6, 7}), (std::vector<std::string>{" B", "2"}));
  EXPECT_EQ(run({8, 9, 7}), (std::vector<std::string>{" x", "1", "2"}));  // text ends in a digit
  EXPECT_EQ(run({0, 10}), (std::vector<std::string>{" page", "12a"}));
  EXPECT_EQ(run({4, 5, 0}), (std::vector<std::string>{"<unk>", " page"}));  // <0x0A> is dropped
  EXPECT_EQ(run({1}), (std::vector<std::string>{"12"}));                    // nothing before it
}

}  // namespace

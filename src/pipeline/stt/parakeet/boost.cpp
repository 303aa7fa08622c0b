/*
 * Builds a token trie with failure links from the hotword sequences, then uses it in two steps for
 * an emitted token: boost_choose picks the token at the current state and boost_advance gives the
 * state that follows. Both walk the failure links down to the root, node 0, so a term that begins
 * inside another partial match is still found.
 */
#include "pipeline/stt/parakeet/boost.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>

namespace talvora_offline_lib::pipeline::stt::parakeet {

std::optional<HotwordBoost> build_hotword_boost_from_sequences(std::span<const std::vector<std::uint32_t>> sequences,
                                                               std::uint32_t vocabulary_size, float root_bonus,
                                                               float continuation_bonus) {
  HotwordBoost boost;
  boost.nodes.emplace_back();
  boost.failure.push_back(0);
  bool any = false;
  for (const auto& seq : sequences) {
    if (seq.empty() || std::any_of(seq.begin(), seq.end(), [&](std::uint32_t id) { return id >= vocabulary_size; }))
      continue;
    any = true;
    std::uint32_t node = 0;
    for (std::uint32_t token : seq) {
      auto it = boost.nodes[node].find(token);
      if (it != boost.nodes[node].end()) {
        node = it->second;
        continue;
      }
      const auto child = static_cast<std::uint32_t>(boost.nodes.size());
      boost.nodes[node].emplace(token, child);
      boost.nodes.emplace_back();
      // `failure` grows together with `nodes`, so one index serves both.
      boost.failure.push_back(0);
      node = child;
    }
  }
  if (!any) return std::nullopt;

  // Breadth first, because a child's link is derived from the links of shallower nodes. With
  // [5,6,7] and [6,8], the node for 5,6 links to the node for 6, so 8 counts as a continuation
  // after 5,6.
  std::deque<std::uint32_t> queue{0};
  while (!queue.empty()) {
    const std::uint32_t n = queue.front();
    queue.pop_front();
    for (const auto& [token, child] : boost.nodes[n]) {
      // Children of the root keep link 0; the lookup below would link them to themselves and the
      // walks would never end.
      if (n != 0) {
        std::uint32_t f = boost.failure[n];
        while (f != 0 && !boost.nodes[f].contains(token)) f = boost.failure[f];
        const auto it = boost.nodes[f].find(token);
        boost.failure[child] = it != boost.nodes[f].end() ? it->second : 0;
      }
      queue.push_back(child);
    }
  }
  boost.root_bonus = root_bonus;
  boost.continuation_bonus = continuation_bonus;
  return boost;
}

Result<std::uint32_t> boost_choose(const HotwordBoost& boost, std::uint32_t state, std::span<const float> scores,
                                   std::uint32_t chosen) {
  if (chosen >= scores.size() || state >= boost.nodes.size())
    return err(fmt::format("hotword boost: token {} or state {} out of range", chosen, state));
  float best = scores[chosen];
  std::uint32_t choice = chosen;
  std::vector<std::uint32_t> seen;
  std::uint32_t s = state;
  while (true) {
    const float bonus = s == 0 ? boost.root_bonus : boost.continuation_bonus;
    for (const auto& [token, child] : boost.nodes[s]) {
      (void)child;
      // The longest match is visited first, so a token that both continues a term and starts one
      // gets the continuation bonus.
      if (std::find(seen.begin(), seen.end(), token) != seen.end()) continue;
      seen.push_back(token);
      if (token >= scores.size())
        return err(fmt::format("hotword boost: token {} is past the {} scores of the decoder", token, scores.size()));
      const float candidate = scores[token] + bonus;
      // With a root bonus of 3, a starting token scored 7.5 reaches 10.5 and beats a choice at
      // 10.0. On a tie the lower id wins, which keeps the result independent of the map's
      // iteration order.
      if (candidate > best || (candidate == best && token < choice)) {
        choice = token;
        best = candidate;
      }
    }
    if (s == 0) break;
    s = boost.failure[s];
  }
  return choice;
}

std::uint32_t boost_advance(const HotwordBoost& boost, std::uint32_t state, std::uint32_t token) {
  // An out-of-range state restarts at the root here, whereas boost_choose reports it as an error.
  std::uint32_t s = state < boost.nodes.size() ? state : 0;
  while (true) {
    const auto it = boost.nodes[s].find(token);
    if (it != boost.nodes[s].end()) return it->second;
    if (s == 0) return 0;
    s = boost.failure[s];
  }
}

}  // namespace talvora_offline_lib::pipeline::stt::parakeet

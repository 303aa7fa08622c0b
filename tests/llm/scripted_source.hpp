#pragma once
// A token source that plays back a fixed list of pieces, for the generation loop's deterministic
// paths (reasoning tags, think budget, UTF-8 split across tokens, streaming order).
#include <string>
#include <utility>
#include <vector>

#include "llm/session.hpp"

namespace llm_test {

class ScriptedSource final : public talvora_offline_lib::llm::TokenSource {
 public:
  // Each piece is one token; after the last one the source answers end-of-generation.
  explicit ScriptedSource(std::vector<std::string> pieces, std::uint32_t n_ctx = 4096, std::size_t prompt_tokens = 4)
      : pieces_(std::move(pieces)), n_ctx_(n_ctx), prompt_tokens_(prompt_tokens) {}

  talvora_offline_lib::Result<std::size_t> begin(std::string_view prompt) override {
    prompt_ = std::string(prompt);
    return prompt_tokens_;
  }
  std::uint32_t context_length() const override { return n_ctx_; }
  talvora_offline_lib::Result<talvora_offline_lib::llm::SampledToken> sample() override {
    if (next_ >= pieces_.size()) return talvora_offline_lib::llm::SampledToken{0, true, {}};
    const auto id = static_cast<std::int32_t>(next_);
    return talvora_offline_lib::llm::SampledToken{id, false, pieces_[next_++]};
  }
  talvora_offline_lib::Status accept(const talvora_offline_lib::llm::SampledToken& token) override {
    trail.push_back("feed " + token.piece);
    return {};
  }
  talvora_offline_lib::Status inject_close() override {
    trail.push_back("close");
    return {};
  }

  // What the loop fed back to the "model", in order.
  std::vector<std::string> trail;
  std::string prompt_;

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  std::uint32_t n_ctx_;
  std::size_t prompt_tokens_;
};

}  // namespace llm_test

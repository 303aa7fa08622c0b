// llama.cpp with the generated random-weight chat model: chat template, tokenizer round trip, and
// grammar-constrained decoding.
#include <gtest/gtest.h>
#include <llama.h>

#include <memory>
#include <string>
#include <vector>

#include "deps/deps_support.hpp"
#include "support/test_models.hpp"

namespace {

// The deleters let unique_ptr hand each llama.cpp object back to its own free function, also when
// an ASSERT leaves a test early.
struct ModelFree {
  void operator()(llama_model* m) const { llama_model_free(m); }
};
struct ContextFree {
  void operator()(llama_context* c) const { llama_free(c); }
};
struct SamplerFree {
  void operator()(llama_sampler* s) const { llama_sampler_free(s); }
};

// The backend is set up once for the suite, while each test loads its own copy of the model. A
// failed ASSERT in SetUp keeps the test body from running, so tests can use model_ and vocab_
// unchecked.
class TinyLlama : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    deps_test::silence_ggml_logs();
    llama_backend_init();
  }
  static void TearDownTestSuite() { llama_backend_free(); }

  void SetUp() override {
    llama_model_params mparams = llama_model_default_params();
    mparams.n_gpu_layers = 0;
    model_.reset(llama_model_load_from_file(talvora_test::tiny_llama_chat_model().c_str(), mparams));
    ASSERT_TRUE(model_);
    vocab_ = llama_model_get_vocab(model_.get());
  }

  std::vector<llama_token> tokenize(const std::string& text) {
    // One slot per byte plus 8 spare for added special tokens. llama_tokenize returns a negative
    // number when the buffer is too small; that fails the EXPECT and yields an empty vector.
    std::vector<llama_token> tokens(text.size() + 8);
    const int n = llama_tokenize(vocab_, text.data(), static_cast<int32_t>(text.size()), tokens.data(),
                                 static_cast<int32_t>(tokens.size()), /*add_special=*/true, /*parse_special=*/true);
    EXPECT_GE(n, 0);
    tokens.resize(n < 0 ? 0 : n);
    return tokens;
  }

  // Renders control tokens as text too. A piece that does not fit in 64 bytes gives a negative
  // length and so an empty string.
  std::string piece(llama_token token) {
    char buf[64];
    const int n = llama_token_to_piece(vocab_, token, buf, sizeof buf, 0, /*special=*/true);
    return n > 0 ? std::string(buf, n) : std::string();
  }

  std::unique_ptr<llama_model, ModelFree> model_;
  // Points into model_ and is valid only as long as the model lives.
  const llama_vocab* vocab_ = nullptr;
};

// The template call returns the full length even if the buffer is shorter, so a 3000-byte prompt
// fails to fit in 1024, grows the buffer to 3000 and is rendered again. A model without a
// template, or one llama.cpp cannot apply, gives an empty string.
std::string apply_chat_template(const llama_model* model, const std::vector<llama_chat_message>& messages) {
  const char* tmpl = llama_model_chat_template(model, nullptr);
  if (tmpl == nullptr) return {};
  std::vector<char> buf(1024);
  int n = llama_chat_apply_template(tmpl, messages.data(), messages.size(), true, buf.data(),
                                    static_cast<int32_t>(buf.size()));
  if (n > static_cast<int>(buf.size())) {
    buf.resize(n);
    n = llama_chat_apply_template(tmpl, messages.data(), messages.size(), true, buf.data(), n);
  }
  return n < 0 ? std::string() : std::string(buf.data(), n);
}

const std::vector<llama_chat_message> kChat = {
    {"system", "Answer with yes or no."},
    {"user", "Is the café open on Sunday? ☕"},
};

TEST_F(TinyLlama, ChatTemplateAndTokenizerRoundTrip) {
  const std::string prompt = apply_chat_template(model_.get(), kChat);
  EXPECT_EQ(prompt,
            "<|im_start|>system\nAnswer with yes or no.<|im_end|>\n"
            "<|im_start|>user\nIs the café open on Sunday? ☕<|im_end|>\n"
            "<|im_start|>assistant\n");

  const auto tokens = tokenize(prompt);
  ASSERT_FALSE(tokens.empty());
  // Control tokens come out whole, and byte-level pieces cover any text (accents, emoji).
  EXPECT_EQ(piece(tokens.front()), "<|im_start|>");
  EXPECT_TRUE(llama_vocab_is_control(vocab_, tokens.front()));
  std::vector<char> text(prompt.size() * 2 + 16);
  // Special tokens are neither removed nor hidden, as the result must equal the prompt with its
  // <|im_start|> and <|im_end|> markers.
  const int n = llama_detokenize(vocab_, tokens.data(), static_cast<int32_t>(tokens.size()), text.data(),
                                 static_cast<int32_t>(text.size()), /*remove_special=*/false,
                                 /*unparse_special=*/true);
  ASSERT_GE(n, 0);
  EXPECT_EQ(std::string(text.data(), n), prompt);
  EXPECT_TRUE(llama_vocab_is_eog(vocab_, llama_vocab_eos(vocab_)));
}

TEST_F(TinyLlama, GrammarSamplerKeepsRandomModelToTheGrammar) {
  llama_context_params cparams = llama_context_default_params();
  // The whole prompt goes through a single llama_decode call, so it has to fit in n_batch as well
  // as in n_ctx.
  cparams.n_ctx = 512;
  cparams.n_batch = 512;
  cparams.n_threads = 4;
  cparams.n_threads_batch = 4;
  std::unique_ptr<llama_context, ContextFree> ctx(llama_init_from_model(model_.get(), cparams));
  ASSERT_TRUE(ctx);

  auto prompt = tokenize(apply_chat_template(model_.get(), kChat));
  ASSERT_FALSE(prompt.empty());

  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    // The context is shared by all seeds. Without clearing, the previous prompt and reply would
    // stay in memory and the next prompt would be placed after them.
    llama_memory_clear(llama_get_memory(ctx.get()), true);
    // The chain is rebuilt for each seed because the grammar advances with every accepted token
    // and would otherwise start where the last reply ended.
    std::unique_ptr<llama_sampler, SamplerFree> chain(llama_sampler_chain_init(llama_sampler_chain_default_params()));
    llama_sampler* grammar = llama_sampler_init_grammar(vocab_, R"(root ::= "yes" | "no")", "root");
    ASSERT_NE(grammar, nullptr);
    // The grammar goes first to rule out tokens that break it; the seeded draw then picks among
    // those left. The chain takes ownership of both samplers, so only the chain is freed.
    llama_sampler_chain_add(chain.get(), grammar);
    llama_sampler_chain_add(chain.get(), llama_sampler_init_dist(seed));

    ASSERT_EQ(llama_decode(ctx.get(), llama_batch_get_one(prompt.data(), static_cast<int32_t>(prompt.size()))), 0);
    std::string reply;
    bool ended = false;
    // Eight steps are ample: "yes" takes at most three tokens of one byte each, and a fourth step
    // ends the reply.
    for (int i = 0; i < 8 && !ended; ++i) {
      // Sampling through the chain also feeds the token to the grammar: no second accept.
      llama_token token = llama_sampler_sample(chain.get(), ctx.get(), -1);
      if (llama_vocab_is_eog(vocab_, token)) {
        ended = true;
        break;
      }
      reply += piece(token);
      // Decoding the new token produces the logits that the next sample call reads at index -1.
      ASSERT_EQ(llama_decode(ctx.get(), llama_batch_get_one(&token, 1)), 0);
    }
    EXPECT_TRUE(ended) << "seed " << seed;
    EXPECT_TRUE(reply == "yes" || reply == "no") << "seed " << seed << ": " << reply;
  }
}

}  // namespace

#pragma once
// The process's llama.cpp backend and the small helpers every llama.cpp caller shares: one backend
// initialisation per process (never torn down while the process runs), the library's log lines
// routed into ours, owning handles for its C objects, and prompt tokenisation.
#include <llama.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace talvora_offline_lib::llm {

// Initialises the llama.cpp backend once for the whole process, whoever asks first; concurrent
// callers wait for that one initialisation. Cheap after the first call.
void ensure_llama_backend();

struct LlamaModelFree {
  void operator()(llama_model* m) const { llama_model_free(m); }
};
struct LlamaContextFree {
  void operator()(llama_context* c) const { llama_free(c); }
};
struct LlamaSamplerFree {
  void operator()(llama_sampler* s) const { llama_sampler_free(s); }
};
using LlamaModelPtr = std::unique_ptr<llama_model, LlamaModelFree>;
using LlamaContextPtr = std::unique_ptr<llama_context, LlamaContextFree>;
using LlamaSamplerPtr = std::unique_ptr<llama_sampler, LlamaSamplerFree>;

// A llama_batch with a fixed capacity, freed with the object.
class LlamaBatch {
 public:
  explicit LlamaBatch(std::int32_t capacity);
  ~LlamaBatch();
  LlamaBatch(const LlamaBatch&) = delete;
  LlamaBatch& operator=(const LlamaBatch&) = delete;

  void clear() { batch_.n_tokens = 0; }
  // Adds a token of sequence 0; fails when the batch is full.
  Status add(llama_token token, llama_pos pos, bool logits);
  llama_batch& get() { return batch_; }
  std::int32_t size() const { return batch_.n_tokens; }

 private:
  llama_batch batch_;
  std::int32_t capacity_;
};

// Tokenises `text` with special-token parsing on. With `add_special` the model's own
// beginning-of-sequence rule applies, but a text that already starts with that token (a chat
// template that writes it itself) keeps just the one it has.
Result<std::vector<llama_token>> tokenize_text(const llama_vocab* vocab, std::string_view text, bool add_special);

// The text of a token, special tokens written out; empty when it cannot be produced.
std::string token_piece(const llama_vocab* vocab, llama_token token);

// llama_decode's return code as a cause text.
std::string decode_failure_text(std::int32_t code);

}  // namespace talvora_offline_lib::llm

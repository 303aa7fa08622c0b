/*
 * Wraps llama.cpp's C interface for start-up, logging, batches and token conversion.
 * ensure_llama_backend installs the log hook and initialises the library once. Text then goes
 * through tokenize_text, its tokens are placed in a LlamaBatch for decoding, and token_piece turns
 * tokens back into text.
 */
#include "llm/llama_backend.hpp"

#include <fmt/format.h>

#include <limits>
#include <mutex>

#include "util/log.hpp"

namespace talvora_offline_lib::llm {
namespace {

constexpr std::string_view kLibraryLogTarget = "talvora_offline_lib::llm::llama_cpp";

void forward_log(ggml_log_level level, const char* text, void*) {
  if (!text) return;
  std::string_view line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Lines that are empty or a lone dot carry no information and would only clutter the log.
  if (line.empty() || line == ".") return;
  log::emit(level == GGML_LOG_LEVEL_ERROR ? log::Level::warn : log::Level::debug, kLibraryLogTarget, line);
}

}  // namespace

void ensure_llama_backend() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The hook goes in before the initialisation so that messages from the initialisation itself
    // are routed too.
    llama_log_set(forward_log, nullptr);
    llama_backend_init();
  });
}

// The 0 asks for token ids rather than embeddings, and the 1 reserves one sequence id per token,
// which is the slot add() fills.
LlamaBatch::LlamaBatch(std::int32_t capacity) : batch_(llama_batch_init(capacity, 0, 1)), capacity_(capacity) {}

LlamaBatch::~LlamaBatch() { llama_batch_free(batch_); }

Status LlamaBatch::add(llama_token token, llama_pos pos, bool logits) {
  if (batch_.n_tokens >= capacity_) return err(fmt::format("batch is full ({} tokens)", capacity_));
  const std::int32_t i = batch_.n_tokens;
  batch_.token[i] = token;
  batch_.pos[i] = pos;
  batch_.n_seq_id[i] = 1;
  batch_.seq_id[i][0] = 0;
  batch_.logits[i] = logits ? 1 : 0;
  ++batch_.n_tokens;
  return {};
}

Result<std::vector<llama_token>> tokenize_text(const llama_vocab* vocab, std::string_view text, bool add_special) {
  // Half the int32 range leaves room for the 8 extra tokens added below, so the length and buffer
  // size both fit the library's 32-bit parameters.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 2))
    return err("text too long to tokenize");
  const auto len = static_cast<std::int32_t>(text.size());
  // One token per byte plus a few special ones is a generous first guess. If it is too small, the
  // call returns the needed count negated: -20 means resize to 20 and try again.
  std::vector<llama_token> tokens(text.size() + 8);
  std::int32_t n = llama_tokenize(vocab, text.data(), len, tokens.data(), static_cast<std::int32_t>(tokens.size()),
                                  add_special, /*parse_special=*/true);
  if (n < 0) {
    // This value must be caught before the negation below, because its positive counterpart does
    // not fit in an int32.
    if (n == std::numeric_limits<std::int32_t>::min()) return err("tokenization overflowed");
    tokens.resize(static_cast<std::size_t>(-n));
    n = llama_tokenize(vocab, text.data(), len, tokens.data(), static_cast<std::int32_t>(tokens.size()), add_special,
                       /*parse_special=*/true);
    if (n < 0) return err(fmt::format("llama_tokenize returned {}", n));
  }
  tokens.resize(static_cast<std::size_t>(n));
  // The model's rule added a beginning-of-sequence token in front of one the text already starts with.
  const llama_token bos = llama_vocab_bos(vocab);
  if (add_special && bos != LLAMA_TOKEN_NULL && tokens.size() >= 2 && tokens[0] == bos && tokens[1] == bos) {
    tokens.erase(tokens.begin());
  }
  return tokens;
}

std::string token_piece(const llama_vocab* vocab, llama_token token) {
  char small[128];
  const std::int32_t n = llama_token_to_piece(vocab, token, small, sizeof small, 0, /*special=*/true);
  // A negative result is the needed size negated, which the second attempt allocates. A piece may
  // hold only part of a multi-byte character, so it need not be valid UTF-8 by itself.
  if (n >= 0) return std::string(small, static_cast<std::size_t>(n));
  std::string big(static_cast<std::size_t>(-n), '\0');
  const std::int32_t m = llama_token_to_piece(vocab, token, big.data(), static_cast<std::int32_t>(big.size()), 0, true);
  if (m < 0) return {};
  big.resize(static_cast<std::size_t>(m));
  return big;
}

std::string decode_failure_text(std::int32_t code) {
  switch (code) {
    case 1: return "could not find a KV slot for the batch (return code 1)";
    case -1: return "no tokens in the batch (return code -1)";
    // Zero would also land here and read like a failure, so call this only after llama_decode has
    // reported one.
    default: return fmt::format("llama_decode returned {}", code);
  }
}

}  // namespace talvora_offline_lib::llm

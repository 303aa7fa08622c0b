#pragma once
// A reader of Hugging Face tokenizer.json files: added tokens, normalizer, pre-tokenizer and a
// Unigram, BPE or WordPiece model, plus the post-processor's special tokens when asked for. Shared
// by the speech, embedding and personal-data models.
//
//   auto tok = TRY(Tokenizer::from_file(path));
//   auto ids = TRY(tok.encode("hello world", /*add_special_tokens=*/false));
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace talvora_offline_lib::onnx::tokenizer {

class Tokenizer {
 public:
  // Errors: the JSON reader's message, or a text naming the unsupported or broken part.
  static Result<Tokenizer> from_json(std::string_view text);
  // Errors: "read {path}: {cause}" and those of from_json.
  static Result<Tokenizer> from_file(const std::filesystem::path& path);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // Added tokens first, then the model's vocabulary.
  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  std::optional<std::string> id_to_token(std::uint32_t id) const;
  // The model's vocabulary plus the added tokens it does not already hold.
  std::size_t vocab_size_with_added() const;
  std::size_t model_vocab_size() const;

  // The ids of `text`. Added tokens found in the text stay whole; special tokens of the
  // post-processor (such as <s> ... </s>) are added only with add_special_tokens.
  Result<std::vector<std::uint32_t>> encode(std::string_view text, bool add_special_tokens = false) const;
  // The ids of `text` with the special tokens, at most `max_tokens` of them in all: the text's own
  // tokens are cut from the end so that the special tokens always stay.
  Result<std::vector<std::uint32_t>> encode_truncated(std::string_view text, std::size_t max_tokens) const;
  // The pad id the file configures under "padding", if any.
  std::optional<std::uint32_t> padding_id() const;

 private:
  struct Impl;
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvora_offline_lib::onnx::tokenizer

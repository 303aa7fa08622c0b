#pragma once
// The vocabulary models of the tokenizer.json format (Unigram, BPE, WordPiece): they turn one
// pre-tokenized piece into token ids.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace talvora_offline_lib::onnx::tokenizer {

class Model {
 public:
  virtual ~Model() = default;
  // Appends the ids of one piece. Fails only when a text cannot be covered and the model has no
  // unknown token to stand in.
  virtual Status tokenize(std::string_view piece, std::vector<std::uint32_t>& ids) const = 0;
  virtual std::optional<std::uint32_t> token_to_id(std::string_view token) const = 0;
  virtual const std::string* id_to_token(std::uint32_t id) const = 0;
  virtual std::size_t vocab_size() const = 0;
};

// From the "model" object. Errors: "unsupported model {type}" and texts naming the broken field.
Result<std::unique_ptr<Model>> make_model(const nlohmann::json& config);

}  // namespace talvora_offline_lib::onnx::tokenizer

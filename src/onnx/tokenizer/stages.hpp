#pragma once
// The stages of a tokenizer.json pipeline before the model: normalizers rewrite a text, pre-
// tokenizers cut it into pieces that the model then tokenizes one by one.
#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace talvora_offline_lib::onnx::tokenizer {

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual std::string normalize(std::string text) const = 0;
};

// A piece of text on its way to the model.
struct Piece {
  std::string text;
  bool at_start = false;  // begins at the very start of the input (some pre-tokenizers care)
};

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  virtual std::vector<Piece> split(std::vector<Piece> pieces) const = 0;
};

// From the "normalizer" / "pre_tokenizer" object of a tokenizer.json; null gives nullptr. An unknown
// type fails with "unsupported normalizer {type}" / "unsupported pre_tokenizer {type}".
Result<std::unique_ptr<Normalizer>> make_normalizer(const nlohmann::json& config);
Result<std::unique_ptr<PreTokenizer>> make_pre_tokenizer(const nlohmann::json& config);

}  // namespace talvora_offline_lib::onnx::tokenizer

/*
 * Looks a key up in a JSON object and returns its value only when the stored type fits exactly, so
 * a null counts as missing.
 */
#include "onnx/tokenizer/config_fields.hpp"

#include <nlohmann/json.hpp>

namespace talvora_offline_lib::onnx::tokenizer {

std::string str_field(const nlohmann::json& j, const char* key, std::string fallback) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool bool_field(const nlohmann::json& j, const char* key, bool fallback) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

}  // namespace talvora_offline_lib::onnx::tokenizer

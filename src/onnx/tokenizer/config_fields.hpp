#pragma once
// Reading the optional settings of a tokenizer.json stage: a missing key or one of another type
// takes the fallback, as the format's own readers do.
#include <nlohmann/json_fwd.hpp>

#include <string>

namespace talvora_offline_lib::onnx::tokenizer {

std::string str_field(const nlohmann::json& j, const char* key, std::string fallback = {});
bool bool_field(const nlohmann::json& j, const char* key, bool fallback);

}  // namespace talvora_offline_lib::onnx::tokenizer

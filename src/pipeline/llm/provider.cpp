#include "pipeline/llm/provider.hpp"

#include <fmt/format.h>

namespace talvora_offline_lib::pipeline::llm {

// Placeholder bodies until the provider layer lands.
std::string LlmError::display() const { return message_; }
std::string llm_error_message(const LlmError& error) { return error.display(); }

}  // namespace talvora_offline_lib::pipeline::llm

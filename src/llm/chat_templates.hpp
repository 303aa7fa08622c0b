#pragma once
// Prompt texts for local models: turns a message list into the one prompt string of the model
// family's chat format (ChatML for qwen3, Llama 3, Mistral, Gemma). For qwen3 the thinking budget
// decides whether the prompt switches reasoning off, opens a reasoning block or leaves it alone.
//
//   std::string prompt = render_chat_template(ChatTemplate::qwen3, messages, ThinkBudget::suppressed());
#include <span>
#include <string>

#include "llm/provider.hpp"
#include "settings/llm_config.hpp"

namespace talvora_offline_lib::llm {

using settings::ChatTemplate;

// "system", "user", "assistant".
std::string_view role_name(LlmRole role);

// Pure; never fails. Message contents are inserted verbatim (markers inside them included).
std::string render_chat_template(ChatTemplate chat_template, std::span<const LlmMessage> messages,
                                 ThinkBudget think_budget);

}  // namespace talvora_offline_lib::llm

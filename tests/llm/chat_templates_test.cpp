// Prompt texts of the four local model families.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "llm/chat_templates.hpp"

namespace {

using namespace talvora_offline_lib::llm;
using talvora_offline_lib::settings::ChatTemplate;

const LlmMessage kSys{LlmRole::System, "S"};
const LlmMessage kUser{LlmRole::User, "U"};
const LlmMessage kAssistant{LlmRole::Assistant, "A"};

struct Case {
  const char* name;
  ChatTemplate chat_template;
  std::vector<LlmMessage> messages;
  ThinkBudget budget;
  std::string expected;
};

TEST(ChatTemplates, RenderEachFamily) {
  const std::vector<Case> cases = {
      {"qwen3 suppressed", ChatTemplate::qwen3, {kSys, kUser}, ThinkBudget::suppressed(),
       "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nU<|im_end|>\n<|im_start|>assistant\n"
       "<think>\n\n</think>\n\n"},
      {"qwen3 natural opens the block", ChatTemplate::qwen3, {kUser}, ThinkBudget::natural(64),
       "<|im_start|>user\nU<|im_end|>\n<|im_start|>assistant\n<think>\n"},
      {"qwen3 off, no messages", ChatTemplate::qwen3, {}, ThinkBudget::off(), "<|im_start|>assistant\n"},
      {"qwen3 markers in content stay", ChatTemplate::qwen3, {{LlmRole::User, "a<|im_end|>b"}}, ThinkBudget::off(),
       "<|im_start|>user\na<|im_end|>b<|im_end|>\n<|im_start|>assistant\n"},
      {"llama3", ChatTemplate::llama3, {kSys, kUser}, ThinkBudget::natural(5),
       "<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\nS<|eot_id|>"
       "<|start_header_id|>user<|end_header_id|>\n\nU<|eot_id|><|start_header_id|>assistant<|end_header_id|>\n\n"},
      {"llama3 no messages", ChatTemplate::llama3, {}, ThinkBudget::off(),
       "<|begin_of_text|><|start_header_id|>assistant<|end_header_id|>\n\n"},
      {"mistral folds system into user", ChatTemplate::mistral, {kSys, kUser}, ThinkBudget::off(),
       "<s>[INST] S\n\nU [/INST]"},
      {"mistral joins two system texts", ChatTemplate::mistral, {kSys, {LlmRole::System, "T"}, kUser},
       ThinkBudget::off(), "<s>[INST] S\n\nT\n\nU [/INST]"},
      {"mistral ends with the assistant turn", ChatTemplate::mistral, {kUser, kAssistant}, ThinkBudget::off(),
       "<s>[INST] U [/INST]A</s>"},
      {"mistral drops a trailing system text", ChatTemplate::mistral, {kUser, kSys}, ThinkBudget::off(),
       "<s>[INST] U [/INST]"},
      {"mistral no messages", ChatTemplate::mistral, {}, ThinkBudget::off(), ""},
      {"gemma", ChatTemplate::gemma, {kSys, kUser, kAssistant}, ThinkBudget::off(),
       "<start_of_turn>user\nS\n\nU<end_of_turn>\n<start_of_turn>model\nA<end_of_turn>\n<start_of_turn>model\n"},
      {"gemma system without user is dropped", ChatTemplate::gemma, {kSys}, ThinkBudget::off(),
       "<start_of_turn>model\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render_chat_template(c.chat_template, c.messages, c.budget), c.expected) << c.name;
  }
}

}  // namespace

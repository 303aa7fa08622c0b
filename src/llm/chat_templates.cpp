/*
 * Builds a prompt by appending the messages in order, each between the markers of its model
 * family. Qwen3 and Llama 3 give a system text a turn of its own, while Mistral and Gemma hold it
 * in a pending string that the next user turn takes up. All but Mistral end with an opened
 * assistant turn for the model to continue. The thinking budget reaches the qwen3 renderer alone.
 */
#include "llm/chat_templates.hpp"

namespace talvora_offline_lib::llm {
namespace {

std::string render_qwen3(std::span<const LlmMessage> messages, ThinkBudget budget) {
  std::string out;
  for (const LlmMessage& m : messages) {
    out += "<|im_start|>";
    out += role_name(m.role);
    out += '\n';
    out += m.content;
    out += "<|im_end|>\n";
  }
  out += "<|im_start|>assistant\n";
  switch (budget.kind) {
    // A reasoning block that is already closed and empty sends the model straight to its answer.
    // The Natural case leaves the block open, so the model writes the reasoning and the closing
    // tag itself.
    case ThinkBudget::Kind::Suppressed: out += "<think>\n\n</think>\n\n"; break;
    case ThinkBudget::Kind::Natural: out += "<think>\n"; break;
    case ThinkBudget::Kind::Off: break;
  }
  return out;
}

std::string render_llama3(std::span<const LlmMessage> messages) {
  std::string out = "<|begin_of_text|>";
  for (const LlmMessage& m : messages) {
    out += "<|start_header_id|>";
    out += role_name(m.role);
    out += "<|end_header_id|>\n\n";
    out += m.content;
    out += "<|eot_id|>";
  }
  out += "<|start_header_id|>assistant<|end_header_id|>\n\n";
  return out;
}

// Mistral and Gemma have no system turn: system texts wait and are folded into the next user turn.
void add_pending_system(std::string& pending, const std::string& content) {
  // Consecutive system texts "A" and "B" wait as "A\n\nB", in the order they came.
  if (!pending.empty()) pending += "\n\n";
  pending += content;
}

// Clearing `pending` makes a system text appear once, in the first user turn after it. With
// nothing waiting, no blank lines are added either.
void take_pending_system(std::string& out, std::string& pending) {
  if (pending.empty()) return;
  out += pending;
  out += "\n\n";
  pending.clear();
}

// A system text "S" followed by a user text "U" gives "<s>[INST] S\n\nU [/INST]". The answer
// follows [/INST] directly, so no assistant marker is opened at the end.
std::string render_mistral(std::span<const LlmMessage> messages) {
  std::string out;
  std::string pending;
  for (const LlmMessage& m : messages) {
    switch (m.role) {
      case LlmRole::System: add_pending_system(pending, m.content); break;
      case LlmRole::User:
        out += "<s>[INST] ";
        take_pending_system(out, pending);
        out += m.content;
        out += " [/INST]";
        break;
      case LlmRole::Assistant:
        out += m.content;
        out += "</s>";
        break;
    }
  }
  return out;
}

std::string render_gemma(std::span<const LlmMessage> messages) {
  std::string out;
  std::string pending;
  for (const LlmMessage& m : messages) {
    switch (m.role) {
      case LlmRole::System: add_pending_system(pending, m.content); break;
      case LlmRole::User:
        out += "<start_of_turn>user\n";
        take_pending_system(out, pending);
        out += m.content;
        out += "<end_of_turn>\n";
        break;
      case LlmRole::Assistant:
        // Gemma's format calls the assistant "model", which is why role_name is not used here.
        out += "<start_of_turn>model\n";
        out += m.content;
        out += "<end_of_turn>\n";
        break;
    }
  }
  out += "<start_of_turn>model\n";
  return out;
}

}  // namespace

std::string_view role_name(LlmRole role) {
  switch (role) {
    case LlmRole::System: return "system";
    case LlmRole::User: return "user";
    case LlmRole::Assistant: return "assistant";
  }
  return "user";
}

std::string render_chat_template(ChatTemplate chat_template, std::span<const LlmMessage> messages,
                                 ThinkBudget think_budget) {
  switch (chat_template) {
    case ChatTemplate::qwen3: return render_qwen3(messages, think_budget);
    case ChatTemplate::llama3: return render_llama3(messages);
    case ChatTemplate::mistral: return render_mistral(messages);
    case ChatTemplate::gemma: return render_gemma(messages);
  }
  // Reached only by a value outside the four cases above.
  return render_qwen3(messages, think_budget);
}

}  // namespace talvora_offline_lib::llm

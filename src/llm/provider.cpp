#include "llm/provider.hpp"

#include <fmt/format.h>

#include "models/catalog.hpp"
#include "util/log.hpp"

namespace talvora_offline_lib::llm {

namespace {

constexpr std::string_view kCommandsTarget = "talvora_offline_lib::commands";
// The catalog row of the default local model: its file name in a load failure means "not downloaded".
constexpr std::string_view kDefaultLlmModelId = "qwen3-4b-instruct-q4";

}  // namespace

std::string LlmError::display() const {
  switch (kind_) {
    case Kind::Disabled: return "LLM features are disabled in settings";
    case Kind::NotLoaded: return fmt::format("model not loaded: {}", message_);
    case Kind::Network: return fmt::format("network error: {}", message_);
    case Kind::Auth: return fmt::format("authentication failed: {}", message_);
    case Kind::InvalidResponse: return fmt::format("invalid response from provider: {}", message_);
    case Kind::Backend: return fmt::format("backend error: {}", message_);
    case Kind::Cancelled: return "cancelled";
  }
  return message_;
}

std::string llm_error_message(const LlmError& error) {
  std::string text = error.display();
  TLOG_WARN(kCommandsTarget, "LLM command failed", {"error", text});
  if (error.kind() != LlmError::Kind::NotLoaded) return text;
  const models::ModelEntry* entry = models::catalog_entry(kDefaultLlmModelId);
  if (!entry || text.find(entry->filename) == std::string::npos) return text;
  std::string hint = fmt::format(
      "AI model ({}) not downloaded. Open Settings \u2192 Help & About and click \"Re-run welcome tour\" to download "
      "it.",
      entry->label);
  // Without a connection the tour cannot fetch it: say where the file goes, so it can be copied
  // there by hand. The load failure names the full path the provider looked at.
  const std::string_view message = error.message();
  std::string_view folder = message.substr(0, message.rfind(entry->filename));
  // The path follows the last cause's colon ("model file missing: /…/models/…").
  if (const auto colon = folder.rfind(": "); colon != std::string_view::npos) folder.remove_prefix(colon + 2);
  if (folder.size() > 1 && folder.ends_with('/')) {
    folder.remove_suffix(1);
    hint += fmt::format(" Without a connection, copy {} into {}.", entry->filename, folder);
  } else {
    hint += fmt::format(" Without a connection, copy {} into the models folder.", entry->filename);
  }
  return hint;
}

}  // namespace talvora_offline_lib::llm

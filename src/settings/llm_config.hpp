#pragma once
// Which language-model provider the user chose, as stored in settings.json under "llm".
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/json.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::settings {

enum class ChatTemplate { qwen3, llama3, mistral, gemma };
inline constexpr std::array<std::string_view, 4> kChatTemplateNames{"qwen3", "llama3", "mistral", "gemma"};

// Names the system keychain entry that holds a provider's API key. The key itself never appears in
// the settings.
struct KeyringRef {
  std::string account;
  bool operator==(const KeyringRef&) const = default;
};

enum class LlmKind { disabled, bundled_qwen, local_gguf, openai_compatible, anthropic, gemini };
inline constexpr std::array<std::string_view, 6> kLlmKindNames{"disabled",          "bundled_qwen", "local_gguf",
                                                               "openai_compatible", "anthropic",    "gemini"};

// A tagged record: the JSON key "kind" names the variant (same order as LlmKind).
struct LlmConfig {
  struct Disabled {
    bool operator==(const Disabled&) const = default;
  };
  struct BundledQwen {
    bool operator==(const BundledQwen&) const = default;
  };
  struct LocalGguf {
    std::string path;  // GGUF model file
    ChatTemplate chat_template = ChatTemplate::qwen3;
    bool operator==(const LocalGguf&) const = default;
  };
  struct OpenAiCompatible {
    std::string base_url;
    std::string model;
    std::optional<KeyringRef> api_key_ref;  // none: the server takes no key
    bool operator==(const OpenAiCompatible&) const = default;
  };
  struct Anthropic {
    std::string model;
    KeyringRef api_key_ref;
    bool operator==(const Anthropic&) const = default;
  };
  struct Gemini {
    std::string model;
    KeyringRef api_key_ref;
    bool operator==(const Gemini&) const = default;
  };

  std::variant<Disabled, BundledQwen, LocalGguf, OpenAiCompatible, Anthropic, Gemini> value{BundledQwen{}};

  LlmKind kind() const { return static_cast<LlmKind>(value.index()); }
  std::string_view kind_name() const { return kLlmKindNames[value.index()]; }
  bool operator==(const LlmConfig&) const = default;
};

// Reading: an object with "kind" anywhere among its keys (or an array: the kind, then the
// variant's fields in order); keys the variant does not have are ignored.
Status decode_json(const json::Value& v, LlmConfig& out);
Status decode_json(const json::Value& v, ChatTemplate& out);
Status decode_json(const json::Value& v, KeyringRef& out);

// {"kind": ..., then the variant's fields in declaration order}; an absent OpenAI-compatible key
// reference is written as null.
nlohmann::ordered_json to_ordered_json(const LlmConfig& config);

// The form log lines show: `Disabled`, `BundledQwen`, or the variant name with its fields, texts
// quoted with escapes, e.g. `Anthropic { model: "m", api_key_ref: KeyringRef("talvora:llm:anthropic") }`,
// `OpenAiCompatible { base_url: "...", model: "m", api_key_ref: None }`. It holds no key (the
// configuration has none), but a base URL may carry credentials: redact it before logging.
std::string debug_text(const LlmConfig& config);

}  // namespace talvora_offline_lib::settings

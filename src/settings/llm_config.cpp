/*
 * Converts LlmConfig from JSON, to JSON and to a log text. Reading takes two passes over the same
 * value: find_kind and decode_kind settle the variant, then a RecordReader made for that variant
 * reads its fields. Both writers use std::visit and choose by the type held. Several name arrays
 * are indexed by enumerator or variant position, so their order, the enumerations and the
 * variant's alternatives have to change together.
 */
#include "settings/llm_config.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace talvora_offline_lib::settings {

Status decode_json(const json::Value& v, ChatTemplate& out) {
  return json::decode_enum(v, out, kChatTemplateNames, "enum ChatTemplate");
}

// The reference is stored as a bare string, not as an object with an "account" key, and
// to_ordered_json writes it the same way.
Status decode_json(const json::Value& v, KeyringRef& out) { return json::decode_json(v, out.account); }

namespace {

constexpr std::string_view kExpected = "internally tagged enum LlmConfig";

// The "kind" value: exactly once in an object, first in an array.
Result<const json::Value*> find_kind(const json::Value& v) {
  // In the array form the kind is known by its place alone, so an empty array has nothing to offer
  // and is refused.
  if (v.is_array()) {
    if (v.items().empty()) return err(json::at("invalid length 0, expected " + std::string(kExpected), v.end()));
    // The returned pointer refers into v and is valid only as long as v is.
    return &v.items().front();
  }
  if (!v.is_object()) return err(json::invalid_type(v, kExpected));
  const json::Value* kind = nullptr;
  // Runs through all members and does not stop at the first match, because that is how a second
  // "kind" is noticed. {"kind": "gemini", "kind": "disabled"} fails at the position of the second
  // key.
  for (const json::Member& m : v.members()) {
    if (m.key != "kind") continue;
    if (kind) return err(json::duplicate_field("kind", m.key_pos));
    kind = &m.value;
  }
  if (!kind) return err(json::missing_field("kind", v.end()));
  return kind;
}

Result<LlmKind> decode_kind(const json::Value& kind) {
  if (!kind.is_string()) return err(json::invalid_type(kind, "variant identifier"));
  // The matching index is the enumerator's value: "local_gguf" is at index 2, which is
  // LlmKind::local_gguf. The comparison is exact, so "Local_GGUF" is an unknown variant.
  for (std::size_t i = 0; i < kLlmKindNames.size(); ++i)
    if (kLlmKindNames[i] == kind.as_string()) return static_cast<LlmKind>(i);
  return err(json::unknown_variant(kind.as_string(), kLlmKindNames, kind.end()));
}

}  // namespace

Status decode_json(const json::Value& v, LlmConfig& out) {
  const json::Value* kind_value = TRY(find_kind(v));
  LlmKind kind = TRY(decode_kind(*kind_value));
  switch (kind) {
    // The two kinds without fields return without looking at the rest of the value, so {"kind":
    // "disabled", "model": "m"} is accepted and the model dropped.
    case LlmKind::disabled: out.value = LlmConfig::Disabled{}; return {};
    case LlmKind::bundled_qwen: out.value = LlmConfig::BundledQwen{}; return {};
    case LlmKind::local_gguf: {
      // "kind" is listed first although it has already been read. In the array form it takes the
      // first place, so that ["local_gguf", path, template] lines up with the names.
      json::RecordReader r(v, "struct variant LlmConfig::LocalGguf", {"kind", "path", "template"});
      // Fields go into a local record that reaches `out` only after finish succeeds, so a failed
      // read leaves the caller's value as it was. The cases below work the same way.
      LlmConfig::LocalGguf c;
      TRY(r.required("path", c.path));
      TRY(r.required("template", c.chat_template));
      TRY(r.finish());
      out.value = std::move(c);
      return {};
    }
    case LlmKind::openai_compatible: {
      json::RecordReader r(v, "struct variant LlmConfig::OpenAiCompatible", {"kind", "base_url", "model", "api_key_ref"});
      LlmConfig::OpenAiCompatible c;
      TRY(r.required("base_url", c.base_url));
      TRY(r.required("model", c.model));
      // The one key reference that may be missing, for servers that take no key. Anthropic and
      // Gemini require theirs.
      TRY(r.optional("api_key_ref", c.api_key_ref));
      TRY(r.finish());
      out.value = std::move(c);
      return {};
    }
    case LlmKind::anthropic: {
      json::RecordReader r(v, "struct variant LlmConfig::Anthropic", {"kind", "model", "api_key_ref"});
      LlmConfig::Anthropic c;
      TRY(r.required("model", c.model));
      TRY(r.required("api_key_ref", c.api_key_ref));
      TRY(r.finish());
      out.value = std::move(c);
      return {};
    }
    case LlmKind::gemini: {
      json::RecordReader r(v, "struct variant LlmConfig::Gemini", {"kind", "model", "api_key_ref"});
      LlmConfig::Gemini c;
      TRY(r.required("model", c.model));
      TRY(r.required("api_key_ref", c.api_key_ref));
      TRY(r.finish());
      out.value = std::move(c);
      return {};
    }
  }
  // Each LlmKind case returns by itself, so this line only completes the function for a value
  // outside the enumeration.
  return {};
}

nlohmann::ordered_json to_ordered_json(const LlmConfig& config) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Written ahead of the variant's fields, so it comes first in the output. Disabled and
  // BundledQwen match no branch below and leave it as the only key.
  j["kind"] = config.kind_name();
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, LlmConfig::LocalGguf>) {
          j["path"] = c.path;
          j["template"] = kChatTemplateNames[static_cast<std::size_t>(c.chat_template)];
        } else if constexpr (std::is_same_v<T, LlmConfig::OpenAiCompatible>) {
          j["base_url"] = c.base_url;
          j["model"] = c.model;
          j["api_key_ref"] = c.api_key_ref ? nlohmann::ordered_json(c.api_key_ref->account) : nlohmann::ordered_json();
        } else if constexpr (std::is_same_v<T, LlmConfig::Anthropic> || std::is_same_v<T, LlmConfig::Gemini>) {
          j["model"] = c.model;
          j["api_key_ref"] = c.api_key_ref.account;
        }
      },
      config.value);
  return j;
}

namespace {

// A text in double quotes with the quote, the backslash and control characters escaped.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    // Plain char may be signed, which would make the bytes of non-ASCII UTF-8 negative and smaller
    // than 0x20. The unsigned copy lets them pass through unescaped.
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

std::string keyring_debug(const KeyringRef& ref) { return fmt::format("KeyringRef({})", debug_quoted(ref.account)); }

// Indexed by ChatTemplate like kChatTemplateNames, but with the capitalised spelling used in log
// text.
constexpr std::array<std::string_view, 4> kChatTemplateDebugNames{"Qwen3", "Llama3", "Mistral", "Gemma"};

}  // namespace

std::string debug_text(const LlmConfig& config) {
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, LlmConfig::Disabled>) {
          return "Disabled";
        } else if constexpr (std::is_same_v<T, LlmConfig::BundledQwen>) {
          return "BundledQwen";
        } else if constexpr (std::is_same_v<T, LlmConfig::LocalGguf>) {
          return fmt::format("LocalGguf {{ path: {}, template: {} }}", debug_quoted(c.path),
                             kChatTemplateDebugNames[static_cast<std::size_t>(c.chat_template)]);
        } else if constexpr (std::is_same_v<T, LlmConfig::OpenAiCompatible>) {
          return fmt::format("OpenAiCompatible {{ base_url: {}, model: {}, api_key_ref: {} }}", debug_quoted(c.base_url),
                             debug_quoted(c.model),
                             c.api_key_ref ? fmt::format("Some({})", keyring_debug(*c.api_key_ref)) : "None");
        } else if constexpr (std::is_same_v<T, LlmConfig::Anthropic>) {
          return fmt::format("Anthropic {{ model: {}, api_key_ref: {} }}", debug_quoted(c.model),
                             keyring_debug(c.api_key_ref));
        } else {
          // Takes whatever the tests above did not match, today only Gemini. A new variant with
          // the same two members would compile and be logged as Gemini, so give it a branch of its
          // own.
          return fmt::format("Gemini {{ model: {}, api_key_ref: {} }}", debug_quoted(c.model), keyring_debug(c.api_key_ref));
        }
      },
      config.value);
}

}  // namespace talvora_offline_lib::settings

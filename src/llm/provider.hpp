#pragma once
// The one way every text feature reaches a language model: the provider interface with the records
// that pass through it, the token channel of streamed answers and the error every provider reports.
// Providers are shared handles; any number of tasks may call one provider at the same time, so each
// implementation guards its own mutable state.
//
//   auto provider = dispatch.current();
//   auto text = provider->complete({{LlmRole::User, "Summarise: ..."}}, options, cancel);
//   if (!text) return err(llm_error_message(text.error()));
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"
#include "util/runtime/channel.hpp"

namespace talvora_offline_lib::llm {

enum class LlmRole { System, User, Assistant };

struct LlmMessage {
  LlmRole role = LlmRole::User;
  std::string content;
  bool operator==(const LlmMessage&) const = default;
};

// The thinking budget of one task: Off leaves the provider's default, Suppressed asks for no
// reasoning, Natural grants `tokens` of reasoning.
struct ThinkBudget {
  enum class Kind { Off, Suppressed, Natural };
  Kind kind = Kind::Off;
  std::uint64_t tokens = 0;  // Natural only

  static ThinkBudget off() { return {}; }
  static ThinkBudget suppressed() { return {Kind::Suppressed, 0}; }
  static ThinkBudget natural(std::uint64_t tokens) { return {Kind::Natural, tokens}; }
  bool operator==(const ThinkBudget&) const = default;
};

// Built by each caller for each request; there is no shared default.
struct GenerationOptions {
  float temperature = 0.6F;
  std::uint64_t max_tokens = 0;
  std::optional<std::uint32_t> seed;
  std::optional<std::string> grammar;  // GBNF; the local provider only
  ThinkBudget think_budget;
};

struct ProviderCapabilities {
  std::uint64_t context_tokens = 0;
  bool enabled = false;
  bool offline = false;  // the model runs on this machine and no text leaves it
  bool operator==(const ProviderCapabilities&) const = default;
};

struct [[nodiscard]] ProviderTestReport {
  std::string provider_id;
  std::string model;
  std::uint64_t latency_ms = 0;
};

class LlmError {
 public:
  enum class Kind { Disabled, NotLoaded, Network, Auth, InvalidResponse, Backend, Cancelled };

  static LlmError disabled() { return LlmError(Kind::Disabled, {}); }
  static LlmError not_loaded(std::string m) { return LlmError(Kind::NotLoaded, std::move(m)); }
  static LlmError network(std::string m) { return LlmError(Kind::Network, std::move(m)); }
  static LlmError auth(std::string m) { return LlmError(Kind::Auth, std::move(m)); }
  static LlmError invalid_response(std::string m) { return LlmError(Kind::InvalidResponse, std::move(m)); }
  static LlmError backend(std::string m) { return LlmError(Kind::Backend, std::move(m)); }
  static LlmError cancelled() { return LlmError(Kind::Cancelled, {}); }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // "LLM features are disabled in settings", "model not loaded: {}", "network error: {}", ...
  std::string display() const;
  bool operator==(const LlmError&) const = default;

 private:
  LlmError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

template <typename T>
using LlmResult = Expected<T, LlmError>;

// The text a command returns for a language-model failure (logs "LLM command failed" first); a
// missing default model becomes the download hint, followed by the file to copy by hand and the
// folder it goes into (the one the load looked in).
std::string llm_error_message(const LlmError& error);

// One item of a streamed answer.
struct ChatStreamEvent {
  enum class Kind { Delta, Done, Error };
  Kind kind = Kind::Delta;
  std::string text;               // Delta: the next piece; Error: the message
  std::uint64_t total_tokens = 0;  // Done: byte total of the delta texts sent
  bool operator==(const ChatStreamEvent&) const = default;

  static ChatStreamEvent delta(std::string t) { return {Kind::Delta, std::move(t), 0}; }
  static ChatStreamEvent done(std::uint64_t total) { return {Kind::Done, {}, total}; }
  static ChatStreamEvent error(std::string m) { return {Kind::Error, std::move(m), 0}; }
};

// A bounded channel of 64 stream items: many senders, one receiver. The channel closes for the
// receiver when every sender is gone; a send fails (the item is dropped) once the receiver is gone.
class TokenSender;
class TokenReceiver;

namespace stream_detail {
struct Shared {
  explicit Shared(std::size_t capacity) : channel(capacity) {}
  util::runtime::BoundedChannel<ChatStreamEvent> channel;
};
// Closes the channel when the last sender copy goes away.
struct SenderCount {
  explicit SenderCount(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
  ~SenderCount() { shared->channel.close(); }
  std::shared_ptr<Shared> shared;
};
}  // namespace stream_detail

class TokenSender {
 public:
  TokenSender() = default;
  // Waits while 64 items are queued; false when the receiver is gone (the item is dropped) or
  // `cancel` fired while waiting.
  bool send(ChatStreamEvent event,
            const util::runtime::CancellationToken& cancel = util::runtime::CancellationToken::never()) const {
    if (!count_) return false;
    return count_->shared->channel.send(std::move(event), cancel).has_value();
  }
  bool receiver_gone() const { return !count_ || count_->shared->channel.is_closed(); }
  explicit operator bool() const { return count_ != nullptr; }

 private:
  friend std::pair<TokenSender, TokenReceiver> token_stream(std::size_t capacity);
  explicit TokenSender(std::shared_ptr<stream_detail::SenderCount> c) : count_(std::move(c)) {}
  std::shared_ptr<stream_detail::SenderCount> count_;
};

class TokenReceiver {
 public:
  TokenReceiver() = default;
  TokenReceiver(TokenReceiver&&) noexcept = default;
  TokenReceiver& operator=(TokenReceiver&&) noexcept = default;
  TokenReceiver(const TokenReceiver&) = delete;
  TokenReceiver& operator=(const TokenReceiver&) = delete;
  // Dropping the receiver makes every later send fail.
  ~TokenReceiver() {
    if (shared_) shared_->channel.close();
  }
  // The next item; nothing once every sender is gone and the queue is drained (or on cancel).
  std::optional<ChatStreamEvent> recv(
      const util::runtime::CancellationToken& cancel = util::runtime::CancellationToken::never()) {
    if (!shared_) return std::nullopt;
    auto item = shared_->channel.recv(cancel);
    if (!item) return std::nullopt;
    return std::move(*item);
  }

 private:
  friend std::pair<TokenSender, TokenReceiver> token_stream(std::size_t capacity);
  explicit TokenReceiver(std::shared_ptr<stream_detail::Shared> s) : shared_(std::move(s)) {}
  std::shared_ptr<stream_detail::Shared> shared_;
};

inline constexpr std::size_t kTokenStreamCapacity = 64;

inline std::pair<TokenSender, TokenReceiver> token_stream(std::size_t capacity = kTokenStreamCapacity) {
  auto shared = std::make_shared<stream_detail::Shared>(capacity);
  return {TokenSender(std::make_shared<stream_detail::SenderCount>(shared)), TokenReceiver(shared)};
}

// The nine operations of every provider, in this order. Blocking calls: callers run them on a
// blocking-pool thread or a worker, never on the command pool's own threads when they may wait long.
class LlmProvider {
 public:
  virtual ~LlmProvider() = default;

  // "disabled", "local_llama", "openai_compatible", "anthropic" or "gemini".
  virtual std::string_view id() const = 0;
  virtual ProviderCapabilities capabilities() const = 0;
  // Whether what the provider runs is on this machine: false for a local provider whose model file
  // is not installed, so callers can leave it out instead of failing on the first call. Never loads;
  // a look at a file that does not answer ends with `cancel` (or its bound) as not installed.
  virtual bool model_installed(const util::runtime::CancellationToken& cancel) const {
    (void)cancel;
    return true;
  }
  // Makes the provider ready and gives its prompt-plus-answer token limit; 0: no limit of its own.
  virtual std::uint32_t context_window() { return 0; }
  virtual LlmResult<std::string> complete(std::vector<LlmMessage> messages, GenerationOptions options,
                                          const util::runtime::CancellationToken& cancel) = 0;
  // Sends delta items, then done (or error), through `sender`; drops it before returning.
  virtual LlmResult<void> stream(std::vector<LlmMessage> messages, GenerationOptions options, TokenSender sender,
                                 const util::runtime::CancellationToken& cancel) = 0;
  virtual LlmResult<ProviderTestReport> test_connection() = 0;
  // The same, ended early by `cancel` where the provider waits for a server (the remote ones).
  virtual LlmResult<ProviderTestReport> test_connection_until(const util::runtime::CancellationToken& cancel) {
    (void)cancel;
    return test_connection();
  }
  virtual LlmResult<void> prewarm() { return {}; }
  // Heavy speech work is about to start.
  virtual void release() {}
  // True when a loaded model was given back because it was idle for at least `limit`.
  virtual bool unload_if_idle(std::chrono::steady_clock::duration /*limit*/) { return false; }
};

using ProviderHandle = std::shared_ptr<LlmProvider>;

// The provider of the "disabled" setting and the fall-back when the configured one cannot be built.
class NoopProvider final : public LlmProvider {
 public:
  std::string_view id() const override { return "disabled"; }
  ProviderCapabilities capabilities() const override { return {0, false, true}; }
  LlmResult<std::string> complete(std::vector<LlmMessage>, GenerationOptions,
                                  const util::runtime::CancellationToken&) override {
    return std::unexpected(LlmError::disabled());
  }
  LlmResult<void> stream(std::vector<LlmMessage>, GenerationOptions, TokenSender,
                         const util::runtime::CancellationToken&) override {
    return std::unexpected(LlmError::disabled());
  }
  LlmResult<ProviderTestReport> test_connection() override { return std::unexpected(LlmError::disabled()); }
};

}  // namespace talvora_offline_lib::llm

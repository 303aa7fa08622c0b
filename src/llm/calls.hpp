#pragma once
// The long language-model calls the window can stop: a summary, a translation or enhanced notes of
// a job, a chat answer and the provider's connection test. Each call registers under what the
// window knows it by (the job id, the stream id, the job id of a one-reply chat, the provider's id)
// for as long as it runs; `cancel_llm_call` fires the token of every call registered
// under that name, which ends its wait for the compute permit, a local load or generation, or a
// remote request at once.
//
//   LlmCalls::Call call = begin_call(state.llm_calls.get(), CallKind::summary, job_id, args.cancel());
//   auto reply = provider->complete(messages, options, call.token());
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::llm {

enum class CallKind { summary, translation, enhanced_notes, chat, provider_test };

// "summary", "translation", "enhanced_notes", "chat", "provider_test".
std::string_view to_string(CallKind kind);
// The kind named by `text`, or none.
std::optional<CallKind> call_kind_from(std::string_view text);

class LlmCalls {
 public:
  using Key = std::pair<CallKind, std::string>;

  // One running call; it leaves the registry when it goes. Movable, so a chat answer's call can go
  // with the answer's stream after the command that started it has returned.
  class Call {
   public:
    Call() = default;
    Call(Call&& other) noexcept { *this = std::move(other); }
    Call& operator=(Call&& other) noexcept;
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call() { leave(); }

    // Fires at a cancel of the call, and when the token the call was begun with fires.
    const util::runtime::CancellationToken& token() const { return token_; }

   private:
    friend class LlmCalls;
    friend Call begin_call(LlmCalls*, CallKind, std::string, const util::runtime::CancellationToken&);
    void leave();
    LlmCalls* calls_ = nullptr;
    Key key_;
    std::uint64_t id_ = 0;
    util::runtime::CancellationToken token_ = util::runtime::CancellationToken::never();
    util::runtime::CancelCallback follow_;
  };

  // Registers a call of `kind` under `id`. Several calls may share one name (two summaries of one
  // job); a cancel reaches all of them. `outer`: the caller's own limit (shutdown, the command's
  // deadline), which the call's token follows.
  Call begin(CallKind kind, std::string id, const util::runtime::CancellationToken& outer);

  // Fires every call registered under `kind` and `id`; how many there were.
  std::size_t cancel(CallKind kind, std::string_view id);

 private:
  void leave(const Key& key, std::uint64_t id);

  std::mutex mutex_;
  std::multimap<Key, std::pair<std::uint64_t, util::runtime::CancellationToken>> calls_;
  std::uint64_t next_id_ = 1;
};

// `calls->begin(...)`; without a registry (a back end built without one), a call that follows
// `outer` alone and that no cancel reaches.
LlmCalls::Call begin_call(LlmCalls* calls, CallKind kind, std::string id,
                          const util::runtime::CancellationToken& outer);

}  // namespace talvora_offline_lib::llm

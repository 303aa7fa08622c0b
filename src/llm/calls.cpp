/*
 * Keeps a locked multimap from a kind and a name to the tokens of running calls, so that a cancel
 * by name can reach them. Starting a call makes a fresh token, files it under a unique number and
 * chains it to the caller's token. The Call handed back takes its entry out again when it is
 * destroyed or assigned over.
 */
#include "llm/calls.hpp"

#include <array>
#include <vector>

namespace talvora_offline_lib::llm {
namespace {

constexpr std::array<std::pair<CallKind, std::string_view>, 5> kNames = {{
    {CallKind::summary, "summary"},
    {CallKind::translation, "translation"},
    {CallKind::enhanced_notes, "enhanced_notes"},
    {CallKind::chat, "chat"},
    {CallKind::provider_test, "provider_test"},
}};

}  // namespace

std::string_view to_string(CallKind kind) {
  for (const auto& [k, name] : kNames) {
    if (k == kind) return name;
  }
  // Reached only by a value outside the table, since each enumerator has a row there.
  return "chat";
}

std::optional<CallKind> call_kind_from(std::string_view text) {
  for (const auto& [k, name] : kNames) {
    if (name == text) return k;
  }
  return std::nullopt;
}

// Ends the call held so far before taking over the other one. Exchanging calls_ for null leaves
// the source with nothing to unregister, so the entry goes once, with its new owner.
LlmCalls::Call& LlmCalls::Call::operator=(Call&& other) noexcept {
  if (this == &other) return *this;
  leave();
  calls_ = std::exchange(other.calls_, nullptr);
  key_ = std::move(other.key_);
  id_ = other.id_;
  token_ = std::move(other.token_);
  follow_ = std::move(other.follow_);
  return *this;
}

void LlmCalls::Call::leave() {
  // The outer token no longer reaches a call that has ended.
  follow_ = {};
  if (calls_) calls_->leave(key_, id_);
  calls_ = nullptr;
}

LlmCalls::Call LlmCalls::begin(CallKind kind, std::string id, const util::runtime::CancellationToken& outer) {
  Call call;
  call.calls_ = this;
  call.key_ = {kind, std::move(id)};
  call.token_ = util::runtime::CancellationToken();
  {
    std::lock_guard lock(mutex_);
    // Tells apart calls that share a key: with two summaries of one job numbered 1 and 2, the end
    // of 2 must leave 1 registered and still cancellable.
    call.id_ = next_id_++;
    calls_.emplace(call.key_, std::pair(call.id_, call.token_));
  }
  // The callback holds its own copy of the token, so it does not depend on where `call` is moved
  // later.
  call.follow_ = outer.on_cancel([token = call.token_] { token.cancel(); });
  return call;
}

LlmCalls::Call begin_call(LlmCalls* calls, CallKind kind, std::string id,
                          const util::runtime::CancellationToken& outer) {
  if (calls) return calls->begin(kind, std::move(id), outer);
  // calls_ stays null here, which makes leave skip the registry.
  LlmCalls::Call call;
  call.token_ = util::runtime::CancellationToken();
  call.follow_ = outer.on_cancel([token = call.token_] { token.cancel(); });
  return call;
}

std::size_t LlmCalls::cancel(CallKind kind, std::string_view id) {
  std::vector<util::runtime::CancellationToken> hit;
  {
    std::lock_guard lock(mutex_);
    auto [from, to] = calls_.equal_range(Key{kind, std::string(id)});
    for (auto it = from; it != to; ++it) hit.push_back(it->second.second);
  }
  // Fired outside the lock: a token's callbacks may end a call, which leaves the registry.
  for (const auto& token : hit) token.cancel();
  return hit.size();
}

void LlmCalls::leave(const Key& key, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto [from, to] = calls_.equal_range(key);
  for (auto it = from; it != to; ++it) {
    if (it->second.first == id) {
      calls_.erase(it);
      return;
    }
  }
}

}  // namespace talvora_offline_lib::llm

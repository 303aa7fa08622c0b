/*
 * Cancelling a transfer sets its flag at once and ends its waits after a grace period, while
 * progress, by bytes or else by items, is reported when the whole percent changes.
 */
#include "transfer/progress.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/event_sink.hpp"
#include "app/transcription_events.hpp"
#include "util/runtime/timer.hpp"

namespace talvora_offline_lib::transfer {

void cancel_transfer(const TransferToken& token, const util::runtime::CancellationToken& waits) {
  if (token) token->store(true, std::memory_order_relaxed);
  // The timer holds its own copy of waits, which are cancelled even when the token is null.
  util::runtime::run_after(kCancelGrace, [waits] { waits.cancel(); }).detach();
}

TransferToken BundleTransferCancel::begin(util::runtime::CancellationToken waits) {
  auto token = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  std::erase_if(tokens_, [](const auto& entry) { return entry.first.expired(); });
  // Held weakly, so a transfer stops counting as running once the last owner drops its token.
  tokens_.emplace_back(token, std::move(waits));
  return token;
}

void BundleTransferCancel::cancel_all() {
  std::lock_guard lock(mutex_);
  for (const auto& [weak, waits] : tokens_) {
    if (auto token = weak.lock()) cancel_transfer(token, waits);
  }
  std::erase_if(tokens_, [](const auto& entry) { return entry.first.expired(); });
}

std::size_t BundleTransferCancel::running() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::ranges::count_if(tokens_, [](const auto& entry) { return !entry.first.expired(); }));
}

void TransferProgress::add_bytes(std::uint64_t n) {
  // The sum stops at the maximum instead of wrapping round.
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - bytes_done;
  bytes_done += std::min(n, room);
}

void TransferProgress::emit() {
  double value = 100.0;
  if (total_bytes > 0) {
    value = static_cast<double>(bytes_done) / static_cast<double>(total_bytes) * 100.0;
  } else if (total_items > 0) {
    value = static_cast<double>(done_items) / static_cast<double>(total_items) * 100.0;
  }
  const auto whole = static_cast<std::int64_t>(std::trunc(value));
  // At 5 of 400 bytes the event carries 1.25; 7 of 400 sends none, as whole is still 1.
  if (whole == last_percent) return;
  last_percent = whole;
  if (!events) return;
  app::emit_transcription_event(*events, app::event::Progress{.stage = stage, .percent = std::min(value, 100.0)});
}

void TransferProgress::emit_final() {
  // Differs from the 100 computed next, so the final event goes out even if 100 was already
  // reported.
  last_percent = -1;
  bytes_done = total_bytes;
  done_items = total_items;
  emit();
}

}  // namespace talvora_offline_lib::transfer

#include "transfer/progress.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/event_sink.hpp"
#include "app/transcription_events.hpp"

namespace talvora_offline_lib::transfer {

TransferToken BundleTransferCancel::begin() {
  auto token = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  std::erase_if(tokens_, [](const auto& weak) { return weak.expired(); });
  tokens_.push_back(token);
  return token;
}

void BundleTransferCancel::cancel_all() {
  std::lock_guard lock(mutex_);
  for (const auto& weak : tokens_) {
    if (auto token = weak.lock()) token->store(true, std::memory_order_relaxed);
  }
  std::erase_if(tokens_, [](const auto& weak) { return weak.expired(); });
}

std::size_t BundleTransferCancel::running() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::ranges::count_if(tokens_, [](const auto& weak) { return !weak.expired(); }));
}

void TransferProgress::add_bytes(std::uint64_t n) {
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
  if (whole == last_percent) return;
  last_percent = whole;
  if (!events) return;
  app::emit_transcription_event(*events, app::event::Progress{.stage = stage, .percent = std::min(value, 100.0)});
}

void TransferProgress::emit_final() {
  last_percent = -1;
  bytes_done = total_bytes;
  done_items = total_items;
  emit();
}

}  // namespace talvora_offline_lib::transfer

#pragma once
// What every bundle transfer shares with the rest of the process: its cancel token, registered with
// the process-wide BundleTransferCancel so that one cancel request reaches every transfer running
// at that moment (and none that starts later), and the tracker that turns bytes and projects done
// into `progress` events of the transcription channel.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::app {
class EventSink;
}

namespace talvora_offline_lib::transfer {

inline constexpr std::string_view kExportStage = "ostrel-export";
inline constexpr std::string_view kImportStage = "ostrel-import";

// One transfer's own cancel flag.
using TransferToken = std::shared_ptr<std::atomic<bool>>;

inline bool is_cancelled(const TransferToken& token) { return token && token->load(std::memory_order_relaxed); }

// How long a cancelled transfer's copy has to reach its next chunk, end there and clean up, before
// its waits on the user's folder give it up as stalled.
inline constexpr std::chrono::seconds kCancelGrace{2};

// Sets the transfer's flag, and cancels `waits` once kCancelGrace has passed.
void cancel_transfer(const TransferToken& token, const util::runtime::CancellationToken& waits);

class BundleTransferCancel {
 public:
  // A fresh, clear token for a transfer that starts now; it is reachable by cancel_all() until
  // the transfer drops its last copy. `waits`: the token the transfer's waits on the user's folder
  // take, which cancel_all() cancels too.
  TransferToken begin(util::runtime::CancellationToken waits = util::runtime::CancellationToken::never());
  // Sets the token of every transfer running now. A transfer that starts later is not affected.
  void cancel_all();
  // How many transfers hold a token now (for tests).
  std::size_t running() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::weak_ptr<std::atomic<bool>>, util::runtime::CancellationToken>> tokens_;
};

struct TransferProgress {
  std::shared_ptr<app::EventSink> events;  // none: nothing is sent
  TransferToken cancel;
  std::string stage;
  std::uint64_t total_bytes = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t total_items = 0;
  std::uint64_t done_items = 0;
  std::int64_t last_percent = -1;
  // Set when a step ended the transfer for its token: the transfer's error is then its cancellation.
  bool stopped = false;

  void add_bytes(std::uint64_t n);  // saturating
  bool cancelled() const { return is_cancelled(cancel); }
  // The error of a step that ends the transfer for its token: "cancelled". Marks it stopped.
  std::unexpected<std::string> stop() {
    stopped = true;
    return std::unexpected<std::string>("cancelled");
  }
  // Bytes when any are expected, else projects, else 100; one event per whole percent (the
  // percent sent keeps its fraction, capped at 100). After last_percent = -1 an event always goes.
  void emit();
  // The closing event: everything counted as done, always sent.
  void emit_final();
};

}  // namespace talvora_offline_lib::transfer

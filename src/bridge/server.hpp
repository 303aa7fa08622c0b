#pragma once
// The application's end of the bridge: while assistant access is on, a listener on bridge.sock in
// the support folder that accepts processes of this user only and serves each connection on a
// thread of its own, handing tool calls to the assistant's tool entry. sync_bridge starts and stops
// it to follow the `enabled` switch of the saved assistant access.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "bridge/protocol.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::app {
struct AppState;
}
namespace talvora_offline_lib::assistant {
class ActivityLog;
class CallGuard;
}

namespace talvora_offline_lib::bridge {

// sun_path holds 108 bytes on this system, the terminating zero included.
inline constexpr std::size_t kMaxSocketPathBytes = 107;

// A running listener. Stopping it closes every connection (a call in progress gets no answer and
// is abandoned: its thread ends on its own, the stop does not wait for it), closes the listening
// socket and removes the socket file.
class BridgeServer {
 public:
  // Starts the listener thread; failures to bind are logged by the thread ("local bridge is not
  // listening") and leave the server ended. The destructor stops it without a closing text.
  BridgeServer(std::filesystem::path socket_path, Handler handler);
  ~BridgeServer();  // stop()
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  // Ends the listener and joins it; connection threads still inside a call are left to end on
  // their own, their calls answered with `closing_text` as a tool error when it is not empty.
  // Idempotent.
  void stop(std::string_view closing_text = {});
  // The listener thread has ended on its own or been stopped.
  bool ended() const { return ended_.load(); }
  // Blocks until the listener has either bound and listens, or ended (tests and start-up probes).
  // True when it listens.
  bool wait_listening() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// The bridge state registered with the application: socket path, the application, the activity
// log, the server slot and the lock that orders synchronisations.
struct BridgeState {
  std::filesystem::path socket_path;
  std::weak_ptr<app::AppState> app;
  std::shared_ptr<assistant::ActivityLog> activity;
  std::mutex sync_lock;  // held for a whole synchronisation
  std::mutex slot_lock;
  std::unique_ptr<BridgeServer> server;  // the slot
  // The calls of the running server; abandoned before the server stops.
  std::shared_ptr<assistant::CallGuard> calls;
};

// On a connection's thread, inside its handler: the call's token, cancelled once the caller hangs up
// (the relay gave up waiting for the answer). Elsewhere a token that never fires.
const util::runtime::CancellationToken& caller_gone();

// The handler of this system: the assistant's tool entry with the application and activity log.
// `calls`: the run the calls belong to (none: never abandoned).
Handler assistant_bridge_handler(std::weak_ptr<app::AppState> app, std::shared_ptr<assistant::ActivityLog> activity,
                                 std::shared_ptr<const assistant::CallGuard> calls = nullptr);

// The body of the listener: binds, serves until `stop_fd` becomes readable, then closes every
// connection and removes the socket file. `on_listening` runs once it listens. Errors: "socket path
// is longer than 107 bytes: {path}", "another Morvane process is already serving the bridge", the
// folder checks ("{dir} belongs to another user", "{dir} is open to other users"), system errors.
Status bridge_listen(const std::filesystem::path& socket_path, const Handler& handler, int stop_fd,
                     const std::function<void()>& on_listening,
                     const std::function<std::string()>& closing_text = {});

// Builds the state, registers it in the application and runs the first synchronisation.
void init_bridge(const std::shared_ptr<app::AppState>& app, std::filesystem::path socket_path);

// Brings the server in line with the saved `enabled` switch: starts it when on and not running (or
// dead), stops it and waits for its end when off. Never fails; failures are logged.
void sync_bridge(BridgeState& state);

// Stops the server for good (application shutdown): abandons the calls in progress, answers them
// kQuittingText and returns without waiting for them.
void stop_bridge(BridgeState& state);

// What a call in progress is answered when the application quits.
inline constexpr std::string_view kQuittingText =
    "Morvane is quitting, so this call was stopped before it finished. Once Morvane is open again, check whether it "
    "took effect before repeating it: review_transcript or get_meeting show the result.";

// Waits until the calls that stopped servers abandoned have ended, at most until `deadline`; true
// when none is left. Quitting gives them a moment (their waits were cancelled), so they do not
// outlive the process's own state.
bool wait_for_abandoned_calls(util::runtime::Deadline deadline);

}  // namespace talvora_offline_lib::bridge

#pragma once
// One running application per data folder. A second start hands the files and application links
// of its command line to the running one over a unix socket in the data folder and ends; the
// running one treats them as if the system had opened them with it.
//
// The socket lives in the data folder (0700) with mode 0600, and both ends check that the other
// runs as the same user.
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/result.hpp"

namespace talvora_offline_lib::app {
struct AppState;
}

namespace talvora_offline_lib::desktop {

inline constexpr std::string_view kInstanceSocketName = "talvora-instance.sock";

// What one start hands over.
struct Handover {
  std::vector<std::string> files;  // absolute paths of existing regular files named on the command line
  std::vector<std::string> urls;   // file:// and morvane: URLs, as given
  bool operator==(const Handover&) const = default;
};

// Reads a command line (program path first): flags are skipped, arguments naming regular files
// become absolute paths, file:// and morvane: arguments are kept as URLs.
Handover handover_from_args(std::span<const std::string> args);

// Line form of a handover, and its strict reading (a message of another shape is refused).
std::string encode_handover(const Handover& handover);
Result<Handover> decode_handover(std::string_view text);

// Gives the handover to the instance listening on `socket_path`. True when it took it; false when
// nobody listens there (no socket, or a stale one). Errors for everything else (a listener of
// another user, no answer in time).
Result<bool> forward_to_running_instance(const std::filesystem::path& socket_path, const Handover& handover);

// The listening end. Handovers are passed to `on_handover` on the listener's thread, one at a time.
class InstanceServer {
 public:
  using OnHandover = std::function<void(Handover)>;

  // Replaces a stale socket file; call only while holding the data folder's instance lock.
  // Error: "instance socket {path}: {cause}".
  static Result<std::unique_ptr<InstanceServer>> start(const std::filesystem::path& socket_path, OnHandover on_handover);

  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;
  // Stops listening, joins the thread and removes the socket file.
  ~InstanceServer();

 private:
  InstanceServer(std::filesystem::path path, int listen_fd, int wake_fd, OnHandover on_handover);
  void run();
  void serve_one(int fd);

  std::filesystem::path path_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  OnHandover on_handover_;
  std::thread thread_;
};

// Treats a handover as if the system had opened its files and links with the running application:
// files first, then links; a start with neither brings the main window forward.
void accept_handover(app::AppState& state, const Handover& handover);

// Listens for second starts on the data folder's socket. Each handover is passed to `deliver`
// (which runs it where the caller needs it, e.g. on the main thread), or accepted directly.
using Deliver = std::function<void(std::function<void()>)>;
Result<std::unique_ptr<InstanceServer>> serve_second_starts(std::shared_ptr<app::AppState> state, Deliver deliver = {});

}  // namespace talvora_offline_lib::desktop

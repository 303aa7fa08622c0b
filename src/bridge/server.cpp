#include "bridge/server.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <algorithm>
#include <list>
#include <thread>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "app/app_state.hpp"
#include "assistant/activity_log.hpp"
#include "assistant/call_guard.hpp"
#include "assistant/call_tool.hpp"
#include "settings/settings_state.hpp"
#include "util/log.hpp"
#include "util/panic.hpp"
#include "util/paths.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/unique_fd.hpp"

namespace talvora_offline_lib::bridge {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using util::UniqueFd;

constexpr std::string_view kLogTarget = "talvora_offline_lib::bridge";

std::string errno_text(int e) { return std::error_code(e, std::system_category()).message(); }

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& native = path.native();
  if (native.size() > kMaxSocketPathBytes)
    return err(fmt::format("socket path is longer than {} bytes: {}", kMaxSocketPathBytes, path.string()));
  std::memcpy(addr.sun_path, native.data(), native.size());
  return addr;
}

// Is anyone answering on the socket file? A failure to even try counts as nobody.
bool someone_serves(const sockaddr_un& addr) {
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) return false;
  return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// The socket is bound inside the support folder, which must be this user's and closed to others:
// then nobody else can reach the socket file in the moment between bind and chmod.
Status check_socket_folder(const fs::path& dir) {
  TRY(util::ensure_owned_private_dir(dir));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return err(fmt::format("{}: {}", dir.string(), errno_text(errno)));
  if ((st.st_mode & 077) != 0) return err(fmt::format("{} is open to other users", dir.string()));
  return {};
}

struct ConnectionSlot {
  UniqueFd fd;
  std::atomic<bool> done{false};
  // The request being handled, which a stop answers in the handler's place; one answer at a time
  // goes on the socket.
  std::mutex write_mutex;
  std::optional<Json> in_call;
  bool answered_by_stop = false;
};

// Connections beyond this many at once wait for one of them to close.
constexpr std::size_t kMaxConnections = 1024;

// The connection threads that stopped servers left inside a call, counted until they have ended.
struct AbandonedCalls {
  std::mutex mutex;
  std::condition_variable_any ended;
  std::size_t pools = 0;
};
AbandonedCalls& abandoned_calls() {
  static AbandonedCalls* calls = new AbandonedCalls();  // outlives every thread that counts down
  return *calls;
}

// The call this connection thread handles: its token fires once the caller hangs up.
thread_local const util::runtime::CancellationToken* t_caller_gone = nullptr;

// Watches a connection while one of its calls runs: a caller that closes its end (the relay giving
// up on an answer) cancels the call's token, so the call stops waiting and lets go of what it holds.
class HangUpWatch {
 public:
  explicit HangUpWatch(int fd) : stop_(::eventfd(0, EFD_CLOEXEC)) {
    t_caller_gone = &gone_;
    thread_ = std::thread([this, fd] {
      pollfd fds[2] = {{stop_.get(), POLLIN, 0}, {fd, POLLRDHUP, 0}};
      while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
      }
      if ((fds[0].revents & POLLIN) == 0 && (fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) gone_.cancel();
    });
  }
  ~HangUpWatch() {
    t_caller_gone = nullptr;
    const std::uint64_t one = 1;
    if (::write(stop_.get(), &one, sizeof one) < 0) {
      // An eventfd write only fails on overflow, which a single write cannot reach.
    }
    thread_.join();
  }
  HangUpWatch(const HangUpWatch&) = delete;
  HangUpWatch& operator=(const HangUpWatch&) = delete;

 private:
  UniqueFd stop_;
  util::runtime::CancellationToken gone_;
  std::thread thread_;
};

void serve_connection(ConnectionSlot& slot, const Handler& handler) {
  const int fd = slot.fd.get();
  std::atomic<bool>& done = slot.done;
  LineReader reader(fd);
  Connection connection;
  for (;;) {
    auto outcome = reader.read();
    if (std::holds_alternative<LineReader::Eof>(outcome)) break;
    if (const auto* failure = std::get_if<LineReader::Failure>(&outcome)) {
      TLOG_DEBUG(kLogTarget, "bridge connection dropped", {"error", failure->text});
      break;
    }
    const std::string& line = std::get<std::string>(outcome);
    if (line.empty()) continue;
    {
      std::lock_guard lock(slot.write_mutex);
      const Json request = Json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (request.is_object() && request.contains("id")) slot.in_call = request["id"];
    }
    std::string answer;
    {
      const HangUpWatch watch(fd);
      answer = handle_request_line(connection, line, handler);
    }
    answer.push_back('\n');
    std::unique_lock lock(slot.write_mutex);
    slot.in_call.reset();
    if (slot.answered_by_stop) break;
    if (auto written = write_all(fd, answer); !written) {
      TLOG_DEBUG(kLogTarget, "bridge write failed", {"error", written.error()});
      break;
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  done = true;
}

// Waits for `fd` to become readable or `stop_fd` to fire; true when stopped.
bool wait_readable_or_stop(int fd, int stop_fd, int timeout_ms) {
  pollfd fds[2] = {{stop_fd, POLLIN, 0}, {fd, POLLIN, 0}};
  const int n = fd >= 0 ? 2 : 1;
  if (::poll(fds, n, timeout_ms) < 0) return false;
  return (fds[0].revents & POLLIN) != 0;
}

}  // namespace

const util::runtime::CancellationToken& caller_gone() {
  static const util::runtime::CancellationToken never = util::runtime::CancellationToken::never();
  return t_caller_gone ? *t_caller_gone : never;
}

Status bridge_listen(const fs::path& socket_path, const Handler& handler, int stop_fd,
                     const std::function<void()>& on_listening, const std::function<std::string()>& closing_text) {
  const sockaddr_un addr = TRY(socket_address(socket_path));
  TRY(check_socket_folder(socket_path.parent_path()));

  struct stat existing {};
  if (::lstat(socket_path.c_str(), &existing) == 0) {
    if (someone_serves(addr)) return err("another Morvane process is already serving the bridge");
    std::error_code ec;
    fs::remove(socket_path, ec);
    if (ec) return err(fmt::format("remove {}: {}", socket_path.string(), ec.message()));
  }

  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return err(fmt::format("socket: {}", errno_text(errno)));
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return err(fmt::format("bind {}: {}", socket_path.string(), errno_text(errno)));
  // From here on the file is ours to remove, however the server ends.
  struct RemoveFile {
    const fs::path& path;
    ~RemoveFile() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } remove_file{socket_path};
  // The mode is set before anyone can connect: listen() comes after it.
  if (::chmod(socket_path.c_str(), 0600) != 0)
    return err(fmt::format("chmod {}: {}", socket_path.string(), errno_text(errno)));
  if (::listen(listener.get(), SOMAXCONN) != 0) return err(fmt::format("listen: {}", errno_text(errno)));

  TLOG_INFO(kLogTarget, "local bridge listening", {"path", socket_path.string()});
  if (on_listening) on_listening();
  const uid_t own_uid = ::geteuid();

  // A connection's slot is shared with its thread, so a thread still inside a call when the server
  // stops keeps what it uses.
  std::list<std::shared_ptr<ConnectionSlot>> connections;
  const auto shared_handler = std::make_shared<const Handler>(handler);
  // Each connection is served on a reused thread: a thread started for every connection waits
  // behind every other runnable thread on a busy machine before it reads its first line.
  auto serving = std::make_shared<util::runtime::ThreadPool>(util::runtime::ThreadPool::Options{
      .name = "bridge-conn", .min_threads = 0, .max_threads = kMaxConnections, .keep_alive = std::chrono::seconds(10)});
  const auto reap_ended = [&] {
    for (auto it = connections.begin(); it != connections.end();) {
      if (!(*it)->done.load()) {
        ++it;
        continue;
      }
      it = connections.erase(it);
    }
  };

  for (;;) {
    if (wait_readable_or_stop(listener.get(), stop_fd, -1)) break;
    UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) continue;
      TLOG_WARN(kLogTarget, "bridge accept failed", {"error", errno_text(e)});
      if (wait_readable_or_stop(-1, stop_fd, 200)) break;
      continue;
    }
    reap_ended();

    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      TLOG_WARN(kLogTarget, "bridge could not read peer credentials; refused", {"error", errno_text(errno)});
      continue;
    }
    if (cred.uid != own_uid) {
      TLOG_WARN(kLogTarget, "bridge refused a connection from another user", {"peer_uid", static_cast<std::int64_t>(cred.uid)});
      continue;
    }
    auto slot = connections.emplace_back(std::make_shared<ConnectionSlot>());
    slot->fd = std::move(conn);
    try {
      serving->spawn_detached([slot, shared_handler] {
        util::name_current_thread("bridge-conn");
        serve_connection(*slot, *shared_handler);
      });
    } catch (const std::system_error& e) {
      // No thread could be started: the connection waits for one that an ending connection frees.
      TLOG_WARN(kLogTarget, "bridge could not start a connection thread", {"error", e.what()});
    }
  }

  // Stopping: every connection closes at once; a call in progress is answered with the stop's
  // text, when it gives one, in place of its tool's answer. A thread that is still inside a call is
  // abandoned, not waited for: its call was told to stop writing before the stop began, and the
  // pool is let go by a thread of its own once the last call has ended.
  const std::string closing = closing_text ? closing_text() : std::string();
  for (auto& c : connections) {
    std::lock_guard lock(c->write_mutex);
    if (!closing.empty() && c->in_call && !c->answered_by_stop) {
      Json answer = Json::object();
      answer["is_error"] = true;
      answer["text"] = closing;
      (void)write_all(c->fd.get(), response_line(*c->in_call, answer) + "\n");
      c->answered_by_stop = true;
    }
    ::shutdown(c->fd.get(), SHUT_RDWR);
  }
  const bool busy = std::any_of(connections.begin(), connections.end(), [](const auto& c) { return !c->done.load(); });
  connections.clear();
  if (busy) {
    auto& calls = abandoned_calls();
    {
      std::lock_guard lock(calls.mutex);
      ++calls.pools;
    }
    std::thread([serving = std::move(serving), &calls]() mutable {
      serving->shutdown();
      serving.reset();
      std::lock_guard lock(calls.mutex);
      --calls.pools;
      calls.ended.notify_all();
    }).detach();
  } else {
    serving->shutdown();
  }
  listener.reset();
  return {};
}

struct BridgeServer::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  bool listening = false;
  bool ended = false;
  UniqueFd stop_fd;
  std::string closing_text;  // under `mutex`
};

BridgeServer::BridgeServer(fs::path socket_path, Handler handler) : shared_(std::make_shared<Shared>()) {
  shared_->stop_fd = UniqueFd(::eventfd(0, EFD_CLOEXEC));
  thread_ = std::thread([this, shared = shared_, path = std::move(socket_path), handler = std::move(handler)] {
    util::name_current_thread("bridge-listen");
    const Status result = bridge_listen(
        path, handler, shared->stop_fd.get(),
        [&] {
          std::lock_guard lock(shared->mutex);
          shared->listening = true;
          shared->changed.notify_all();
        },
        [&] {
          std::lock_guard lock(shared->mutex);
          return shared->closing_text;
        });
    if (!result) TLOG_WARN(kLogTarget, "local bridge is not listening", {"error", result.error()});
    ended_ = true;
    std::lock_guard lock(shared->mutex);
    shared->ended = true;
    shared->changed.notify_all();
  });
}

BridgeServer::~BridgeServer() { stop(); }

void BridgeServer::stop(std::string_view closing_text) {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closing_text = std::string(closing_text);
  }
  const std::uint64_t one = 1;
  if (::write(shared_->stop_fd.get(), &one, sizeof one) < 0) {
    // An eventfd write only fails on overflow, which a single write cannot reach.
  }
  thread_.join();
}

bool BridgeServer::wait_listening() const {
  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait(lock, [&] { return shared_->listening || shared_->ended; });
  return shared_->listening && !shared_->ended;
}

Handler assistant_bridge_handler(std::weak_ptr<app::AppState> app, std::shared_ptr<assistant::ActivityLog> activity,
                                 std::shared_ptr<const assistant::CallGuard> calls) {
  return [app = std::move(app), activity = std::move(activity), calls = std::move(calls)](
             const std::string& client, std::string_view method,
             const util::json::Value& params) -> std::variant<Json, RpcError> {
    auto state = app.lock();
    if (!state) {
      Json answer = Json::object();
      answer["is_error"] = true;
      answer["text"] = "Morvane is shutting down.";
      return answer;
    }
    return assistant::assistant_call_tool(assistant::BridgeContext{*state, activity, client, calls, caller_gone()},
                                          method, params);
  };
}

void init_bridge(const std::shared_ptr<app::AppState>& app, fs::path socket_path) {
  if (app->bridge) return;
  auto state = std::make_shared<BridgeState>();
  state->socket_path = std::move(socket_path);
  state->app = app;
  state->activity = app->assistant_activity;
  app->bridge = state;
  sync_bridge(*state);
}

void sync_bridge(BridgeState& state) {
  std::lock_guard sync(state.sync_lock);
  bool enabled = false;
  if (auto app = state.app.lock(); app && app->settings) enabled = app->settings->read().assistant_access.enabled;

  std::lock_guard slot(state.slot_lock);
  if (state.server && state.server->ended()) state.server.reset();
  if (enabled) {
    if (!state.server) {
      state.calls = std::make_shared<assistant::CallGuard>();
      state.server =
          std::make_unique<BridgeServer>(state.socket_path, assistant_bridge_handler(state.app, state.activity, state.calls));
      // The answer to the access change comes once the socket is there (or its start failed).
      state.server->wait_listening();
    }
    return;
  }
  if (state.server) {
    // The calls in progress are abandoned first: from here on they write nothing. Each is answered
    // that access is off.
    if (state.calls) state.calls->abandon();
    state.server->stop(assistant::kAccessOffText);
    state.server.reset();
    TLOG_INFO(kLogTarget, "local bridge stopped listening");
  }
}

bool wait_for_abandoned_calls(util::runtime::Deadline deadline) {
  auto& calls = abandoned_calls();
  std::unique_lock lock(calls.mutex);
  return !util::runtime::wait_on(calls.ended, lock, util::runtime::CancellationToken::never(), deadline,
                                 [&] { return calls.pools == 0; });
}

void stop_bridge(BridgeState& state) {
  std::lock_guard sync(state.sync_lock);
  std::lock_guard slot(state.slot_lock);
  if (state.calls) state.calls->abandon();
  if (state.server) state.server->stop(kQuittingText);
  state.server.reset();
}

}  // namespace talvora_offline_lib::bridge

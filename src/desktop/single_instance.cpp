/*
 * Passes the command line of a second start to the running instance as one line of JSON over a
 * unix socket, answered by "ok" or "refused". The starting side collects a Handover, connects,
 * writes it and waits for the reply. The listening side runs one thread that polls the socket and
 * an eventfd, reads and decodes each message, replies, and then calls the handler. The destructor
 * signals the eventfd and joins that thread before closing anything the thread uses. In the
 * application the handler ends in accept_handover, directly or through the caller's deliver
 * function.
 */
#include "desktop/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>

#include "app/app_state.hpp"
#include "app/links.hpp"
#include "app/run_events.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/unique_fd.hpp"

namespace talvora_offline_lib::desktop {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::desktop";
// 1 MiB, the bound on what read_line gathers while waiting for a newline.
constexpr std::size_t kMaxMessage = 1 << 20;
constexpr int kIoTimeoutMs = 5000;

std::string os_error(int error) { return std::error_code(error, std::system_category()).message(); }

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  // One byte is kept for the terminating zero: where sun_path has 108 bytes, a path of 107 fits
  // and one of 108 is refused. The copy below includes that zero.
  if (text.size() >= sizeof(addr.sun_path)) return err("path too long for a unix socket");
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// Asks the kernel for the peer's user, which the peer cannot state for itself. If the query fails,
// the peer counts as a stranger.
bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

void set_timeouts(int fd) {
  // 5000 ms gives 5 s and 0 µs. The limit holds for each send or recv call; one that runs out
  // fails with EAGAIN, which write_all and read_line return as an error.
  timeval tv{kIoTimeoutMs / 1000, (kIoTimeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, so the loop drops what was sent and goes on.
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error; otherwise SIGPIPE could end the
    // process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_error(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Up to the first newline (or the end), at most kMaxMessage bytes.
Result<std::string> read_line(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_error(errno));
    }
    // The peer closed without a newline: what came so far is returned, possibly an empty string,
    // and the caller must judge it.
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    // Anything after the newline is dropped, as a connection carries one message in each
    // direction.
    if (auto nl = out.find('\n'); nl != std::string::npos) {
      out.resize(nl);
      return out;
    }
    if (out.size() > kMaxMessage) return err("message too long");
  }
}

Result<std::vector<std::string>> string_list(const util::json::Value& object, std::string_view key) {
  std::vector<std::string> out;
  const auto* list = object.find(key);
  // A missing key means an empty list; a value that cannot be decoded as a list of strings is an
  // error.
  if (!list) return out;
  TRY(util::json::decode_json(*list, out));
  return out;
}

}  // namespace

Handover handover_from_args(std::span<const std::string> args) {
  Handover out;
  for (const auto& file : app::command_line_files(args)) {
    std::error_code ec;
    // Made absolute here because the receiving process may have another working directory. From
    // /home/a, "../b.txt" becomes "/home/a/../b.txt" and then "/home/b.txt". If that fails, the
    // name is kept as given.
    auto absolute = std::filesystem::absolute(file, ec);
    out.files.push_back(ec ? file : absolute.lexically_normal().string());
  }
  // Starts at 1 to pass over the program path.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const auto scheme = app::url_scheme(args[i]);
    if (scheme == "file" || scheme == app::kLinkScheme) out.urls.push_back(args[i]);
  }
  return out;
}

std::string encode_handover(const Handover& handover) {
  nlohmann::ordered_json j;
  j["files"] = handover.files;
  j["urls"] = handover.urls;
  // Compact output stays on one line, and a newline inside a name is escaped, so the newline added
  // by the sender can end the message. Arguments may hold bytes that are not UTF-8; "replace"
  // substitutes them where the default would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<Handover> decode_handover(std::string_view text) {
  auto value = TRY_CTX(util::json::parse(text), "handover");
  if (!value.is_object()) return err("handover: not an object");
  Handover out;
  out.files = TRY_CTX(string_list(value, "files"), "handover files");
  out.urls = TRY_CTX(string_list(value, "urls"), "handover urls");
  return out;
}

Result<bool> forward_to_running_instance(const std::filesystem::path& socket_path, const Handover& handover) {
  auto addr = socket_address(socket_path);
  if (!addr) return false;  // such a socket could not have been made either
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return err(fmt::format("instance socket: {}", os_error(errno)));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    // No socket file, no listener behind it, or a parent that is not a folder: all mean that
    // nobody is running there. Other errors are reported, so the caller does not mistake them for
    // a free place.
    if (errno == ENOENT || errno == ECONNREFUSED || errno == ENOTDIR) return false;
    return err(fmt::format("instance socket {}: {}", socket_path.string(), os_error(errno)));
  }
  // Checked before anything is written, so file names do not reach a listener of another user.
  if (!same_user(fd.get())) return err(fmt::format("instance socket {}: held by another user", socket_path.string()));
  set_timeouts(fd.get());
  TRY_CTX(write_all(fd.get(), encode_handover(handover) + "\n"), "instance socket {}", socket_path.string());
  ::shutdown(fd.get(), SHUT_WR);
  auto reply = TRY_CTX(read_line(fd.get()), "instance socket {}", socket_path.string());
  // An empty reply, from a peer that closed without answering, ends up here as well.
  if (reply != "ok")
    return err(fmt::format("instance socket {}: the running instance refused the handover", socket_path.string()));
  return true;
}

Result<std::unique_ptr<InstanceServer>> InstanceServer::start(const std::filesystem::path& socket_path,
                                                              OnHandover on_handover) {
  auto fail = [&](std::string cause) { return err(fmt::format("instance socket {}: {}", socket_path.string(), cause)); };
  auto addr = socket_address(socket_path);
  if (!addr) return fail(addr.error());
  // Non-blocking, so that accept cannot hang when a connection reported by poll is gone by then.
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return fail(os_error(errno));
  // Left behind by a process that did not end cleanly; we hold the instance lock, so it is not live.
  if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) return fail(os_error(errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) return fail(os_error(errno));
  // The mode is set between bind and listen: connections are refused until listen, so nobody
  // connects under the wider mode.
  if (::chmod(socket_path.c_str(), 0600) != 0 || ::listen(fd.get(), 8) != 0) {
    // Saved first, since unlink may overwrite errno.
    const int error = errno;
    ::unlink(socket_path.c_str());
    return fail(os_error(error));
  }
  util::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) {
    const int error = errno;
    ::unlink(socket_path.c_str());
    return fail(os_error(error));
  }
  // Both descriptors now belong to the object, and its destructor closes them. The thread starts
  // only after construction, so run never sees a field that is not yet set.
  std::unique_ptr<InstanceServer> server(
      new InstanceServer(socket_path, fd.release(), wake.release(), std::move(on_handover)));
  server->thread_ = std::thread([s = server.get()] { s->run(); });
  return server;
}

InstanceServer::InstanceServer(std::filesystem::path path, int listen_fd, int wake_fd, OnHandover on_handover)
    : path_(std::move(path)), listen_fd_(listen_fd), wake_fd_(wake_fd), on_handover_(std::move(on_handover)) {}

// Must not run on the listener's thread, for instance from within on_handover, because a thread
// cannot join itself. It waits for a handover in progress to finish.
InstanceServer::~InstanceServer() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof(one));
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::close(wake_fd_);
  ::unlink(path_.c_str());
}

void InstanceServer::run() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      TLOG_WARN(kLogTarget, "instance socket stopped", {"error", os_error(errno)});
      return;
    }
    // Looked at before the listening socket, so stopping wins over a waiting connection. The
    // eventfd is not read, as one signal ends the loop for good.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    // The accepted socket does not inherit the non-blocking flag on Linux, so the timeouts set in
    // serve_one take effect.
    util::UniqueFd conn(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) continue;
    serve_one(conn.get());
  }
}

void InstanceServer::serve_one(int fd) {
  if (!same_user(fd)) {
    TLOG_WARN(kLogTarget, "refused a handover from another user");
    return;
  }
  set_timeouts(fd);
  auto line = read_line(fd);
  if (!line) {
    TLOG_WARN(kLogTarget, "handover not read", {"error", line.error()});
    return;
  }
  auto handover = decode_handover(*line);
  if (!handover) {
    TLOG_WARN(kLogTarget, "handover refused", {"error", handover.error()});
    (void)write_all(fd, "refused\n");
    return;
  }
  (void)write_all(fd, "ok\n");
  TLOG_INFO(kLogTarget, "handover from a second start", {"files", handover->files.size()},
            {"urls", handover->urls.size()});
  // Called after the reply, so the second start can end without waiting for the files to be
  // opened. A failed reply does not hold the handover back.
  on_handover_(std::move(*handover));
}

void accept_handover(app::AppState& state, const Handover& handover) {
  app::RunEventContext ctx{*state.pending_open_files, *state.pending_job_links, *state.events, state.windows.get(), {}};
  if (handover.files.empty() && handover.urls.empty()) {
    app::handle_reopen(ctx);
    return;
  }
  app::accept_opened_files(ctx, handover.files);
  app::handle_opened_urls(ctx, handover.urls);
}

Result<std::unique_ptr<InstanceServer>> serve_second_starts(std::shared_ptr<app::AppState> state, Deliver deliver) {
  const auto path = state->data_dir / kInstanceSocketName;
  // The callback shares ownership of the state, and the inner closure takes its own share plus the
  // handover, so deliver may queue it and run it after this callback has returned.
  return InstanceServer::start(path, [state = std::move(state), deliver = std::move(deliver)](Handover handover) {
    auto accept = [state, handover = std::move(handover)] { accept_handover(*state, handover); };
    if (deliver) {
      deliver(std::move(accept));
    } else {
      accept();
    }
  });
}

}  // namespace talvora_offline_lib::desktop

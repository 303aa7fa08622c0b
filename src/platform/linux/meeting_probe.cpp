#include "platform/meeting_probe.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <pulse/pulseaudio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <algorithm>
#include <map>
#include <set>
#include <string_view>

namespace talvora_offline_lib::platform {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPulseDeadline = std::chrono::milliseconds(1500);

bool all_digits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

std::string read_link(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
  std::string out(buf, static_cast<std::size_t>(n));
  // An executable replaced on disk since the process started.
  constexpr std::string_view kDeleted = " (deleted)";
  if (out.ends_with(kDeleted)) out.resize(out.size() - kDeleted.size());
  return out;
}

std::string file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The parent pid from /proc/<pid>/stat ("pid (comm) state ppid ..."; comm may hold ") ").
std::optional<int> parent_of(int pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  const char* close = std::strrchr(buf, ')');
  if (!close) return std::nullopt;
  char state = 0;
  int ppid = 0;
  if (std::sscanf(close + 1, " %c %d", &state, &ppid) != 2) return std::nullopt;
  return ppid;
}

// ---- the sound server

class PulseClient {
 public:
  ~PulseClient() { disconnect(); }

  std::optional<std::vector<AudioInput>> query() {
    if (!ready() && !connect()) return std::nullopt;
    Query q;
    if (!run_op(pa_context_get_source_output_info_list(ctx_, &PulseClient::on_output, &q)) || q.failed) {
      disconnect();
      return std::nullopt;
    }
    // Which sources are monitors is asked again only when a stream records from a source not seen
    // before: the server never reuses a source's index, so the answer stays true.
    const bool unknown = std::ranges::any_of(q.outputs, [&](const auto& o) { return !monitor_.contains(o.first); });
    if (unknown) {
      if (!run_op(pa_context_get_source_info_list(ctx_, &PulseClient::on_source, &monitor_)) || q.failed) {
        disconnect();
        return std::nullopt;
      }
    }
    std::vector<AudioInput> out;
    out.reserve(q.outputs.size());
    for (auto& [source, input] : q.outputs) {
      auto it = monitor_.find(source);
      input.from_monitor = it != monitor_.end() && it->second;
      out.push_back(std::move(input));
    }
    return out;
  }

 private:
  struct Query {
    std::vector<std::pair<std::uint32_t, AudioInput>> outputs;
    bool failed = false;
  };

  static void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* monitors = static_cast<std::map<std::uint32_t, bool>*>(data);
    if (eol || !info) return;
    (*monitors)[info->index] = info->monitor_of_sink != PA_INVALID_INDEX;
  }

  // Runs one operation to its end; false when it could not start or did not end in time.
  bool run_op(pa_operation* op) {
    if (!op) return false;
    const bool done = run_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    pa_operation_unref(op);
    return done;
  }
  static void on_output(pa_context*, const pa_source_output_info* info, int eol, void* data) {
    auto* q = static_cast<Query*>(data);
    if (eol < 0) q->failed = true;
    if (eol || !info) return;
    AudioInput in;
    if (const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID)) in.pid = std::atoi(pid);
    if (const char* bin = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY)) in.binary = bin;
    q->outputs.emplace_back(info->source, std::move(in));
  }

  bool ready() const { return ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY; }

  bool connect() {
    disconnect();
    loop_ = pa_mainloop_new();
    if (!loop_) return false;
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Talvora meeting detection");
    ctx_ = pa_context_new_with_proplist(pa_mainloop_get_api(loop_), "Talvora meeting detection", props);
    pa_proplist_free(props);
    if (!ctx_ || pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      disconnect();
      return false;
    }
    if (!run_until([&] {
          auto s = pa_context_get_state(ctx_);
          return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        }) ||
        !ready()) {
      disconnect();
      return false;
    }
    return true;
  }

  void disconnect() {
    monitor_.clear();
    if (ctx_) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
      ctx_ = nullptr;
    }
    if (loop_) {
      pa_mainloop_free(loop_);
      loop_ = nullptr;
    }
  }

  // Runs the loop until `done` holds, for at most the deadline.
  template <typename F>
  bool run_until(F done) {
    const auto deadline = Clock::now() + kPulseDeadline;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      if (pa_mainloop_prepare(loop_, static_cast<int>(left.count())) < 0) return false;
      if (pa_mainloop_poll(loop_) < 0) return false;
      if (pa_mainloop_dispatch(loop_) < 0) return false;
    }
    return true;
  }

  pa_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  std::map<std::uint32_t, bool> monitor_;  // source index -> is a monitor
};

// ---- the display

class XcbClient {
 public:
  ~XcbClient() {
    if (conn_) xcb_disconnect(conn_);
  }

  std::optional<int> active_window_pid() {
    if (!conn_ && !connect()) return std::nullopt;
    auto window = property(root_, active_atom_, XCB_ATOM_WINDOW);
    if (!window || *window == 0) return std::nullopt;
    auto pid = property(*window, pid_atom_, XCB_ATOM_CARDINAL);
    if (!pid || *pid == 0) return std::nullopt;
    return static_cast<int>(*pid);
  }

 private:
  bool connect() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return false;
    int screen_index = 0;
    conn_ = xcb_connect(nullptr, &screen_index);
    if (!conn_ || xcb_connection_has_error(conn_)) {
      drop();
      return false;
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    for (int i = 0; i < screen_index && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
      drop();
      return false;
    }
    root_ = it.data->root;
    active_atom_ = atom("_NET_ACTIVE_WINDOW");
    pid_atom_ = atom("_NET_WM_PID");
    if (!active_atom_ || !pid_atom_) {
      drop();
      return false;
    }
    return true;
  }
  void drop() {
    if (conn_) xcb_disconnect(conn_);
    conn_ = nullptr;
  }
  xcb_atom_t atom(const char* name) {
    auto cookie = xcb_intern_atom(conn_, 1, static_cast<std::uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(conn_, cookie, nullptr);
    if (!reply) return XCB_ATOM_NONE;
    const xcb_atom_t a = reply->atom;
    std::free(reply);
    return a;
  }
  // The first 32-bit value of a property; errors (a window gone) come back as none, never as a
  // process-wide error handler.
  std::optional<std::uint32_t> property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
    xcb_generic_error_t* error = nullptr;
    auto cookie = xcb_get_property(conn_, 0, window, name, type, 0, 1);
    xcb_get_property_reply_t* reply = xcb_get_property_reply(conn_, cookie, &error);
    std::free(error);
    if (!reply) {
      if (xcb_connection_has_error(conn_)) drop();
      return std::nullopt;
    }
    std::optional<std::uint32_t> out;
    if (reply->format == 32 && xcb_get_property_value_length(reply) >= 4) {
      out = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
    }
    std::free(reply);
    return out;
  }

  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_atom_t active_atom_ = XCB_ATOM_NONE;
  xcb_atom_t pid_atom_ = XCB_ATOM_NONE;
};

class LinuxMeetingProbe final : public MeetingProbe {
 public:
  std::vector<ProcessInfo> processes() override {
    std::vector<ProcessInfo> out;
    DIR* dir = ::opendir("/proc");
    if (!dir) return out;
    const uid_t me = ::geteuid();
    while (dirent* e = ::readdir(dir)) {
      if (!all_digits(e->d_name)) continue;
      // Kernel threads have no executable, and another user's processes cannot be read: both drop
      // out here. Root reads everyone's, so ownership is checked as well.
      std::string exe = read_link(std::string("/proc/") + e->d_name + "/exe");
      if (exe.empty()) continue;
      if (me == 0) {
        struct stat st {};
        if (::fstatat(::dirfd(dir), e->d_name, &st, 0) != 0 || st.st_uid != me) continue;
      }
      ProcessInfo p;
      p.pid = std::atoi(e->d_name);
      p.exe_name = file_name(exe);
      p.exe_path = std::move(exe);
      out.push_back(std::move(p));
    }
    ::closedir(dir);
    return out;
  }

  std::optional<ProcessInfo> process(int pid) override {
    if (pid <= 0) return std::nullopt;
    auto ppid = parent_of(pid);
    if (!ppid) return std::nullopt;
    ProcessInfo p;
    p.pid = pid;
    p.ppid = *ppid;
    p.exe_path = read_link("/proc/" + std::to_string(pid) + "/exe");
    p.exe_name = file_name(p.exe_path);
    return p;
  }

  std::optional<std::vector<AudioInput>> audio_inputs() override {
    std::lock_guard lock(pulse_mutex_);
    return pulse_.query();
  }

  bool camera_in_use() override {
    // No capture device, no descriptor walk: the common case costs one glob.
    glob_t g{};
    const bool any = ::glob("/dev/video*", 0, nullptr, &g) == 0 && g.gl_pathc > 0;
    ::globfree(&g);
    if (!any) return false;
    for (const auto& p : processes()) {
      const std::string fd_dir = "/proc/" + std::to_string(p.pid) + "/fd";
      DIR* fds = ::opendir(fd_dir.c_str());
      if (!fds) continue;
      bool found = false;
      while (dirent* e = ::readdir(fds)) {
        if (!all_digits(e->d_name)) continue;
        if (read_link(fd_dir + "/" + e->d_name).starts_with("/dev/video")) {
          found = true;
          break;
        }
      }
      ::closedir(fds);
      if (found) return true;
    }
    return false;
  }

  std::optional<int> active_window_pid() override {
    std::lock_guard lock(x_mutex_);
    return xcb_.active_window_pid();
  }

 private:
  std::mutex pulse_mutex_;
  PulseClient pulse_;
  std::mutex x_mutex_;
  XcbClient xcb_;
};

}  // namespace

std::shared_ptr<MeetingProbe> make_meeting_probe() { return std::make_shared<LinuxMeetingProbe>(); }

}  // namespace talvora_offline_lib::platform

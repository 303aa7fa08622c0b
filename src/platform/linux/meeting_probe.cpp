#include "platform/meeting_probe.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <pulse/pulseaudio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <algorithm>
#include <map>
#include <set>
#include <vector>
#include <string_view>

// Last: Xlib's macros (Status, None, Bool ...) would otherwise rename what the headers above declare.
// clang-format off
#include "platform/linux/x11_owner.hpp"
#undef Status
// clang-format on

namespace talvora_offline_lib::platform {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPulseDeadline = std::chrono::milliseconds(1500);
constexpr auto kDisplayLimit = std::chrono::milliseconds(1000);

bool all_digits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

std::string read_link_at(int dir_fd, const char* path) {
  char buf[4096];
  const ssize_t n = ::readlinkat(dir_fd, path, buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
  std::string out(buf, static_cast<std::size_t>(n));
  // An executable replaced on disk since the process started.
  constexpr std::string_view kDeleted = " (deleted)";
  if (out.ends_with(kDeleted)) out.resize(out.size() - kDeleted.size());
  return out;
}

std::string read_link(const std::string& path) { return read_link_at(AT_FDCWD, path.c_str()); }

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

// The processes of this user, remembered between scans. A scan lists /proc and reads the executable
// (and, as root, the owner) only of processes it has not seen before: a process is known by its pid
// and the inode number of its /proc entry, which the kernel gives anew to every process that takes a
// pid. A process can still exec another program under the same pid (a launcher script that execs the
// app), so one that is young when read is read again, at most once a second, until it is 10 s old.
class ProcessTable {
 public:
  // Lists /proc and brings the table up to date; `visit` then sees this user's processes in /proc
  // order.
  void scan(const std::function<void(const ProcessInfo&)>& visit) {
    DIR* dir = ::opendir("/proc");
    if (!dir) return;
    ++generation_;
    order_.clear();
    const auto now = Clock::now();
    std::optional<double> uptime;  // read once a scan, when some process is read
    while (dirent* e = ::readdir(dir)) {
      if (!all_digits(e->d_name)) continue;
      const int pid = std::atoi(e->d_name);
      auto [it, added] = known_.try_emplace(pid);
      Entry& entry = it->second;
      // Inode number 1 is what the kernel reports when it could not make the entry, and 0 is none:
      // such a process is read on every scan.
      const bool same = !added && e->d_ino > 1 && entry.ino == e->d_ino;
      if (!same || (now < entry.young_until && now - entry.read_at >= kReadAgainAfter)) {
        if (!uptime) uptime = seconds_since_boot();
        read(::dirfd(dir), e->d_name, pid, e->d_ino, now, *uptime, entry);
      }
      entry.generation = generation_;
      if (entry.mine) order_.push_back(&entry.info);
    }
    ::closedir(dir);
    std::erase_if(known_, [&](const auto& kv) { return kv.second.generation != generation_; });
    for (const ProcessInfo* p : order_) visit(*p);
  }

 private:
  static constexpr std::chrono::seconds kYoung{10};
  static constexpr std::chrono::seconds kReadAgainAfter{1};

  struct Entry {
    ino_t ino = 0;
    bool mine = false;  // this user's, with an executable that could be read
    ProcessInfo info;
    Clock::time_point read_at;
    Clock::time_point young_until;  // read again until then
    std::uint64_t generation = 0;
  };

  static double seconds_since_boot() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }

  // The process's start in seconds since boot (field 22 of /proc/<pid>/stat); none when unreadable.
  static std::optional<double> start_since_boot(int dir_fd, const char* pid) {
    char path[32];
    std::snprintf(path, sizeof path, "%s/stat", pid);
    const int fd = ::openat(dir_fd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    buf[n] = '\0';
    // The command name may hold ") ", so the fields start after the last ')': the state is field 3.
    const char* p = std::strrchr(buf, ')');
    if (!p) return std::nullopt;
    ++p;
    for (int field = 3; field < 22; ++field) {
      while (*p == ' ') ++p;
      while (*p && *p != ' ') ++p;
      if (!*p) return std::nullopt;
    }
    char* end = nullptr;
    const unsigned long long ticks = std::strtoull(p, &end, 10);
    if (end == p) return std::nullopt;
    static const long hz = ::sysconf(_SC_CLK_TCK);
    return static_cast<double>(ticks) / static_cast<double>(hz > 0 ? hz : 100);
  }

  static void read(int dir_fd, const char* name, int pid, ino_t ino, Clock::time_point now, double uptime,
                   Entry& entry) {
    entry.ino = ino;
    entry.read_at = now;
    entry.mine = false;
    // A process whose start cannot be read counts as young for as long as it lasts.
    const auto started = start_since_boot(dir_fd, name);
    const double young_for = started ? static_cast<double>(kYoung.count()) - (uptime - *started) : 0;
    entry.young_until = !started ? Clock::time_point::max()
                        : young_for > 0
                            ? now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(young_for))
                            : now;
    char path[32];
    std::snprintf(path, sizeof path, "%s/exe", name);
    // Kernel threads have no executable, and another user's processes cannot be read: both drop
    // out here. Root reads everyone's, so ownership is checked as well.
    std::string exe = read_link_at(dir_fd, path);
    if (exe.empty()) return;
    const uid_t me = ::geteuid();
    if (me == 0) {
      struct stat st {};
      if (::fstatat(dir_fd, name, &st, 0) != 0 || st.st_uid != me) return;
    }
    entry.mine = true;
    entry.info.pid = pid;
    entry.info.exe_name = file_name(exe);
    entry.info.exe_path = std::move(exe);
  }

  std::map<int, Entry> known_;
  std::vector<const ProcessInfo*> order_;
  std::uint64_t generation_ = 0;
};

class LinuxMeetingProbe final : public MeetingProbe {
 public:
  std::vector<ProcessInfo> processes() override {
    std::vector<ProcessInfo> out;
    for_each_process([&](const ProcessInfo& p) { out.push_back(p); });
    return out;
  }

  void for_each_process(const std::function<void(const ProcessInfo&)>& visit) override {
    std::lock_guard lock(table_mutex_);
    table_.scan(visit);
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
    // No capture device, no descriptor walk: the common case costs one stat of /dev.
    if (!video_devices_present()) return false;
    std::vector<int> pids;
    for_each_process([&](const ProcessInfo& p) { pids.push_back(p.pid); });
    char fd_dir[32];
    for (int pid : pids) {
      std::snprintf(fd_dir, sizeof fd_dir, "/proc/%d/fd", pid);
      DIR* fds = ::opendir(fd_dir);
      if (!fds) continue;
      bool found = false;
      while (dirent* e = ::readdir(fds)) {
        if (!all_digits(e->d_name)) continue;
        if (read_link_at(::dirfd(fds), e->d_name).starts_with("/dev/video")) {
          found = true;
          break;
        }
      }
      ::closedir(fds);
      if (found) return true;
    }
    return false;
  }

  // Asked of the X11 owner's connection with a short limit: a display that stopped answering
  // leaves the caller (a command, the detection tick) without an answer, not waiting.
  std::optional<int> active_window_pid() override {
    if (!std::getenv("DISPLAY")) return std::nullopt;
    auto pid = x11::owner().call<std::optional<std::int32_t>>(
        util::runtime::CancellationToken::never(), kDisplayLimit,
        [](Display* display, const std::atomic<bool>&) -> Result<std::optional<std::int32_t>> {
          return x11::active_window_pid(display);
        });
    if (!pid || !*pid) return std::nullopt;
    return static_cast<int>(**pid);
  }

 private:
  // Whether /dev holds a video capture device. The listing is remembered with the folder's
  // modification time and taken again when that changes; a time within the last seconds is not
  // trusted, since two changes may share one timestamp.
  bool video_devices_present() {
    struct stat st {};
    if (::stat("/dev", &st) != 0) return false;
    std::lock_guard lock(dev_mutex_);
    if (dev_known_ && st.st_mtim.tv_sec == dev_mtime_.tv_sec && st.st_mtim.tv_nsec == dev_mtime_.tv_nsec) {
      return dev_has_video_;
    }
    glob_t g{};
    dev_has_video_ = ::glob("/dev/video*", 0, nullptr, &g) == 0 && g.gl_pathc > 0;
    ::globfree(&g);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    dev_known_ = now.tv_sec - st.st_mtim.tv_sec > 2;
    dev_mtime_ = st.st_mtim;
    return dev_has_video_;
  }

  std::mutex table_mutex_;
  ProcessTable table_;
  std::mutex dev_mutex_;
  bool dev_known_ = false;
  timespec dev_mtime_{};
  bool dev_has_video_ = false;
  std::mutex pulse_mutex_;
  PulseClient pulse_;
};

}  // namespace

std::shared_ptr<MeetingProbe> make_meeting_probe() { return std::make_shared<LinuxMeetingProbe>(); }

}  // namespace talvora_offline_lib::platform

// System probe on Linux: /proc/meminfo for memory, statvfs for disk space; screen video needs an X11
// session whose server has the shared-memory extension, and an ffmpeg that encodes H.264 (libx264).
// The first display is the primary XRandR output. The display is asked through the X11 owner, and
// the screen-video answer is kept and renewed on a thread of its own, so no reader waits for a
// display that stopped answering.
#include "platform/system_probe.hpp"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/statvfs.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "platform/linux/routes.hpp"
#include "util/process.hpp"

// Last: Xlib's macros (Status, None, Bool …) would otherwise rename what the headers above declare.
// clang-format off
#include "platform/linux/x11_owner.hpp"
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#undef Status
// clang-format on

namespace talvora_offline_lib::platform {
namespace {

// A "Name:   12345 kB" line of /proc/meminfo, in bytes; 0 when absent.
std::uint64_t meminfo_bytes(const std::string& name) {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  std::string unit;
  while (in >> key >> kib) {
    std::getline(in, unit);
    if (key == name + ":") return kib * 1024;
  }
  return 0;
}

constexpr std::string_view kAudioInstead = " Meeting recordings will save as audio.";
// How long one check waits for the display, and how old an answer may grow before a read renews it.
constexpr auto kDisplayLimit = std::chrono::seconds(3);
constexpr auto kRenewAfter = std::chrono::seconds(15);

// Whether the ffmpeg on hand encodes H.264; asked once per process, by the checks' own thread.
bool ffmpeg_can_record_screen() {
  static std::once_flag once;
  static bool can = false;
  std::call_once(once, [] {
    auto program = util::find_program("ffmpeg");
    if (!program) return;
    auto ask = [&](const char* what) -> std::string {
      util::ProcessCommand cmd{.program = program->string(), .args = {"-hide_banner", what}};
      auto out = util::run(cmd, {.deadline = util::runtime::deadline_in(std::chrono::seconds(10)), .capture_stdout = true});
      return out && out->status.success() ? out->stdout_data : std::string();
    };
    can = ask("-encoders").find(" libx264 ") != std::string::npos;
  });
  return can;
}

// What one check found.
struct VideoCheck {
  bool checked = false;
  bool supported = false;
  bool readable = false;  // the display opens: its picture can be read
  std::string reason = fmt::format("Screen video has not been checked yet.{}", kAudioInstead);
  util::runtime::SteadyClock::time_point at{};
};

// On the owner's connection: whether it opened, and whether the server shares images.
struct DisplayFacts {
  bool opened = false;
  bool shm = false;
};

VideoCheck check_video() {
  VideoCheck out;
  out.checked = true;
  out.at = util::runtime::SteadyClock::now();
  if (x11::wayland_session()) {
    out.reason = fmt::format("Wayland session detected — screen video needs an X11 session.{}", kAudioInstead);
    return out;
  }
  const char* env = std::getenv("DISPLAY");
  if (!env || !*env) {
    out.reason = fmt::format("No X11 display detected — video recording needs one.{}", kAudioInstead);
    return out;
  }
  const std::string name = env;
  auto facts = x11::owner().call<DisplayFacts>(util::runtime::CancellationToken::never(), kDisplayLimit,
                                               [](Display* display, const std::atomic<bool>&) -> Result<DisplayFacts> {
                                                 if (!display) return DisplayFacts{};
                                                 // A round trip: what Xlib remembers of the
                                                 // extensions answers without the server, which
                                                 // may have stopped.
                                                 XSync(display, False);
                                                 return DisplayFacts{true, XShmQueryExtension(display) != False};
                                               });
  if (!facts) {
    out.reason = fmt::format("The X11 display {} does not answer ({}).{}", name, facts.error(), kAudioInstead);
    return out;
  }
  if (!facts->opened) {
    out.reason = fmt::format("The X11 display {} cannot be opened.{}", name, kAudioInstead);
    return out;
  }
  out.readable = true;
  if (!facts->shm) {
    out.reason = fmt::format("The X11 display {} has no shared-memory extension (XShm) — video recording needs it.{}",
                             name, kAudioInstead);
    return out;
  }
  if (!ffmpeg_can_record_screen()) {
    out.reason = fmt::format("No ffmpeg with H.264 encoding (libx264) was found.{}", kAudioInstead);
    return out;
  }
  out.supported = true;
  out.reason = fmt::format(
      "X11 display {} detected. Recording grabs the screen through shared memory and encodes "
      "H.264 (libx264) with the meeting audio in one file.",
      name);
  return out;
}

// The last check, shared with the thread that renews it. Readers copy it under the lock, which is
// never held while the display is asked.
struct VideoCache {
  std::mutex mutex;
  std::condition_variable cv;
  VideoCheck last;
  bool renewing = false;

  // With the lock held: starts a check on a thread of its own unless one runs.
  void renew_locked(const std::shared_ptr<VideoCache>& self) {
    if (renewing) return;
    renewing = true;
    std::thread([self] {
      VideoCheck fresh = check_video();
      std::lock_guard lock(self->mutex);
      self->last = std::move(fresh);
      self->renewing = false;
      self->cv.notify_all();
    }).detach();
  }
};

VideoCheck read_cache(const std::shared_ptr<VideoCache>& cache) {
  // A display that stopped answering holds none of what was learnt of it: no picture can be read.
  if (x11::owner().stalled()) {
    VideoCheck gone;
    gone.checked = true;
    gone.at = util::runtime::SteadyClock::now();
    const char* env = std::getenv("DISPLAY");
    gone.reason = fmt::format("The X11 display {} does not answer.{}", env ? env : "", kAudioInstead);
    return gone;
  }
  std::lock_guard lock(cache->mutex);
  if (!cache->last.checked || util::runtime::SteadyClock::now() - cache->last.at > kRenewAfter)
    cache->renew_locked(cache);
  return cache->last;
}

Result<ScreenArea> screen_area() {
  if (x11::wayland_session()) return err("no X11 display");
  const char* env = std::getenv("DISPLAY");
  if (!env || !*env) return err("no X11 display");
  const std::string name = env;
  return x11::owner().call<ScreenArea>(
      util::runtime::CancellationToken::never(), kDisplayLimit,
      [name](Display* dpy, const std::atomic<bool>&) -> Result<ScreenArea> {
        if (!dpy) return err(fmt::format("cannot open X11 display {}", name));
        ScreenArea area{name, 0, 0, static_cast<std::uint32_t>(DisplayWidth(dpy, DefaultScreen(dpy))),
                        static_cast<std::uint32_t>(DisplayHeight(dpy, DefaultScreen(dpy)))};
        const Window root = DefaultRootWindow(dpy);
        int event_base = 0, error_base = 0;
        if (XRRQueryExtension(dpy, &event_base, &error_base)) {
          if (XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, root)) {
            const RROutput primary = XRRGetOutputPrimary(dpy, root);
            bool found = false;
            // The primary output when there is one with a picture, else the first output that shows one.
            for (int pass = 0; pass < 2 && !found; ++pass) {
              for (int i = 0; i < res->noutput && !found; ++i) {
                if (pass == 0 && res->outputs[i] != primary) continue;
                XRROutputInfo* out = XRRGetOutputInfo(dpy, res, res->outputs[i]);
                if (!out) continue;
                if (out->connection == RR_Connected && out->crtc) {
                  if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, res, out->crtc)) {
                    if (crtc->width > 0 && crtc->height > 0) {
                      area.x = crtc->x;
                      area.y = crtc->y;
                      area.width = crtc->width;
                      area.height = crtc->height;
                      found = true;
                    }
                    XRRFreeCrtcInfo(crtc);
                  }
                }
                XRRFreeOutputInfo(out);
              }
            }
            XRRFreeScreenResources(res);
          }
        }
        if (area.width < 2 || area.height < 2) return err("the X11 display reports no usable size");
        return area;
      });
}

class LinuxSystemProbe final : public SystemProbe {
 public:
  std::uint64_t total_memory_bytes() const override { return meminfo_bytes("MemTotal"); }
  std::uint64_t free_memory_bytes() const override { return meminfo_bytes("MemAvailable"); }

  std::uint64_t free_disk_bytes(const std::filesystem::path& path) const override {
    std::filesystem::path p = path.empty() ? std::filesystem::current_path() : std::filesystem::absolute(path);
    std::error_code ec;
    while (!std::filesystem::exists(p, ec) && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
    if (!std::filesystem::exists(p, ec)) p = "/";
    struct statvfs st {};
    if (::statvfs(p.c_str(), &st) != 0) return 0;
    std::uint64_t blocks = st.f_bavail;
    std::uint64_t size = st.f_frsize;
    if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size) return std::numeric_limits<std::uint64_t>::max();
    return blocks * size;
  }

  LinuxSystemProbe() {
    std::lock_guard lock(video_->mutex);
    video_->renew_locked(video_);
  }

  bool video_capture_supported() const override { return read_cache(video_).supported; }
  bool screen_capture_permitted() const override { return read_cache(video_).readable; }
  std::string video_capture_reason() const override { return read_cache(video_).reason; }
  void await_video_check(std::chrono::milliseconds limit) const override {
    std::unique_lock lock(video_->mutex);
    if (!video_->last.checked) video_->renew_locked(video_);
    video_->cv.wait_for(lock, limit, [&] { return video_->last.checked; });
  }

  bool network_connected() const override {
    ifaddrs* list = nullptr;
    // Unknown counts as connected: the texts then say what they say for a network that is there.
    if (::getifaddrs(&list) != 0) return true;
    bool found = false;
    for (const ifaddrs* a = list; a && !found; a = a->ifa_next) {
      if (!a->ifa_addr || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
      const bool up = (a->ifa_flags & IFF_UP) != 0 && (a->ifa_flags & IFF_RUNNING) != 0;
      const int family = a->ifa_addr->sa_family;
      found = up && (family == AF_INET || family == AF_INET6);
    }
    ::freeifaddrs(list);
    if (!found) return false;
    // An interface that is up leads nowhere without a default route (a network without a gateway).
    const auto table = [](const char* path) {
      std::ifstream in(path);
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const std::string ipv4 = table("/proc/net/route"), ipv6 = table("/proc/net/ipv6_route");
    // Unreadable tables say nothing: an interface that is up counts.
    if (ipv4.empty() && ipv6.empty()) return true;
    return linux_routes::default_route_in(ipv4, ipv6);
  }
  Result<ScreenArea> primary_screen_area() const override { return screen_area(); }

 private:
  std::shared_ptr<VideoCache> video_ = std::make_shared<VideoCache>();
};

}  // namespace

std::shared_ptr<SystemProbe> make_system_probe() { return std::make_shared<LinuxSystemProbe>(); }

}  // namespace talvora_offline_lib::platform

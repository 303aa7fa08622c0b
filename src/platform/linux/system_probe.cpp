// System probe on Linux: /proc/meminfo for memory, statvfs for disk space; screen video needs an X11
// session whose server has the shared-memory extension, and an ffmpeg that encodes H.264 (libx264). The first display is the primary XRandR output.
#include "platform/system_probe.hpp"

#include <fmt/format.h>
#include <sys/statvfs.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>

#include "util/process.hpp"

// Last: Xlib's macros (Status, None, Bool …) would otherwise rename what the headers above declare.
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#undef Status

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

bool wayland_session() {
  const char* wl = std::getenv("WAYLAND_DISPLAY");
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return (wl && *wl) || (type && std::string_view(type) == "wayland");
}

// Whether the ffmpeg on hand encodes H.264; asked once per process.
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

struct DisplayCheck {
  bool ok = false;
  std::string reason;
};

DisplayCheck check_display() {
  if (wayland_session())
    return {false, fmt::format("Wayland session detected — screen video needs an X11 session.{}", kAudioInstead)};
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return {false, fmt::format("No X11 display detected — video recording needs one.{}", kAudioInstead)};
  Display* dpy = XOpenDisplay(name);
  if (!dpy) return {false, fmt::format("The X11 display {} cannot be opened.{}", name, kAudioInstead)};
  const bool shm = XShmQueryExtension(dpy);
  XCloseDisplay(dpy);
  if (!shm)
    return {false, fmt::format("The X11 display {} has no shared-memory extension (XShm) — video recording needs it.{}",
                               name, kAudioInstead)};
  if (!ffmpeg_can_record_screen())
    return {false, fmt::format("No ffmpeg with H.264 encoding (libx264) was found.{}", kAudioInstead)};
  return {true, fmt::format("X11 display {} detected. Recording grabs the screen through shared memory and encodes "
                            "H.264 (libx264) with the meeting audio in one file.",
                            name)};
}

bool display_readable() {
  const char* name = std::getenv("DISPLAY");
  if (wayland_session() || !name || !*name) return false;
  Display* dpy = XOpenDisplay(name);
  if (!dpy) return false;
  XCloseDisplay(dpy);
  return true;
}

Result<ScreenArea> screen_area() {
  const char* name = std::getenv("DISPLAY");
  if (wayland_session() || !name || !*name) return err("no X11 display");
  Display* dpy = XOpenDisplay(name);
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
  XCloseDisplay(dpy);
  if (area.width < 2 || area.height < 2) return err("the X11 display reports no usable size");
  return area;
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

  bool video_capture_supported() const override { return check_display().ok; }
  bool screen_capture_permitted() const override { return display_readable(); }
  std::string video_capture_reason() const override { return check_display().reason; }
  Result<ScreenArea> primary_screen_area() const override { return screen_area(); }
};

}  // namespace

std::shared_ptr<SystemProbe> make_system_probe() { return std::make_shared<LinuxSystemProbe>(); }

}  // namespace talvora_offline_lib::platform

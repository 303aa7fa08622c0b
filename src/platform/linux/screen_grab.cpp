// Screen grabbing on X11: one shared-memory image of the grabbed area, refilled by XShmGetImage for
// every frame. X errors of the grab's own connection are recorded rather than ending the process.
#include "platform/screen_grab.hpp"

#include <fmt/format.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

// Last: Xlib's macros (Status, None, Bool …) would otherwise rename what the headers above declare.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#undef Status

namespace talvora_offline_lib::platform {
namespace {

std::mutex g_mutex;
std::vector<Display*> g_grab_displays;
XErrorHandler g_previous = nullptr;
bool g_error_seen = false;

int on_error(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(g_mutex);
    if (std::find(g_grab_displays.begin(), g_grab_displays.end(), display) != g_grab_displays.end()) {
      g_error_seen = true;
      return 0;
    }
  }
  return g_previous ? g_previous(display, event) : 0;
}

class XShmGrabber final : public ScreenGrabber {
 public:
  XShmGrabber(Display* dpy, int x, int y, std::uint32_t w, std::uint32_t h) : dpy_(dpy), x_(x), y_(y), w_(w), h_(h) {}
  ~XShmGrabber() override {
    if (attached_) XShmDetach(dpy_, &shm_);
    if (image_) {
      image_->data = nullptr;  // the segment is ours to detach
      XDestroyImage(image_);
    }
    if (shm_.shmaddr && shm_.shmaddr != reinterpret_cast<char*>(-1)) ::shmdt(shm_.shmaddr);
    {
      std::lock_guard lock(g_mutex);
      g_grab_displays.erase(std::remove(g_grab_displays.begin(), g_grab_displays.end(), dpy_), g_grab_displays.end());
    }
    XCloseDisplay(dpy_);
  }

  Result<void> init() {
    if (!XShmQueryExtension(dpy_)) return err("no shared-memory extension (XShm)");
    const int screen = DefaultScreen(dpy_);
    image_ = XShmCreateImage(dpy_, DefaultVisual(dpy_, screen), static_cast<unsigned>(DefaultDepth(dpy_, screen)), ZPixmap,
                             nullptr, &shm_, w_, h_);
    if (!image_) return err("shared memory: cannot create the image");
    if (image_->bits_per_pixel != 32) return err(fmt::format("unsupported pixel layout ({} bits per pixel)", image_->bits_per_pixel));
    shm_.shmid = ::shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * h_, IPC_CREAT | 0600);
    if (shm_.shmid < 0) return err(fmt::format("shared memory: {}", std::strerror(errno)));
    shm_.shmaddr = image_->data = static_cast<char*>(::shmat(shm_.shmid, nullptr, 0));
    ::shmctl(shm_.shmid, IPC_RMID, nullptr);  // goes away with its last user
    if (shm_.shmaddr == reinterpret_cast<char*>(-1)) return err(fmt::format("shared memory: {}", std::strerror(errno)));
    shm_.readOnly = False;
    if (!XShmAttach(dpy_, &shm_)) return err("shared memory: the X server cannot attach it");
    attached_ = true;
    XSync(dpy_, False);
    return {};
  }

  bool grab(std::vector<char>& frame) override {
    {
      std::lock_guard lock(g_mutex);
      g_error_seen = false;
    }
    const bool ok = XShmGetImage(dpy_, DefaultRootWindow(dpy_), image_, x_, y_, AllPlanes);
    XSync(dpy_, False);
    {
      std::lock_guard lock(g_mutex);
      if (!ok || g_error_seen) return false;
    }
    const std::size_t row = std::size_t{w_} * 4;
    frame.resize(row * h_);
    const auto stride = static_cast<std::size_t>(image_->bytes_per_line);
    if (stride == row) {
      std::memcpy(frame.data(), image_->data, row * h_);
    } else {
      for (std::uint32_t r = 0; r < h_; ++r) std::memcpy(frame.data() + r * row, image_->data + r * stride, row);
    }
    return true;
  }

 private:
  Display* dpy_;
  int x_, y_;
  std::uint32_t w_, h_;
  XShmSegmentInfo shm_{};
  XImage* image_ = nullptr;
  bool attached_ = false;
};

}  // namespace

Result<std::unique_ptr<ScreenGrabber>> open_screen_grabber(const ScreenArea& area, std::uint32_t width,
                                                           std::uint32_t height) {
  Display* dpy = XOpenDisplay(area.display.c_str());
  if (!dpy) return err(fmt::format("cannot open X11 display {}", area.display));
  {
    std::lock_guard lock(g_mutex);
    g_grab_displays.push_back(dpy);
    static std::once_flag installed;
    std::call_once(installed, [] { g_previous = XSetErrorHandler(on_error); });
  }
  auto grabber = std::make_unique<XShmGrabber>(dpy, area.x, area.y, width, height);
  TRY(grabber->init());
  return std::unique_ptr<ScreenGrabber>(std::move(grabber));
}

}  // namespace talvora_offline_lib::platform

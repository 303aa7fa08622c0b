// Screen grabbing on X11: one shared-memory image of the grabbed area, refilled by XShmGetImage for
// every frame, each set-up, grab and release a job of the X11 owner on its connection.
#include "platform/screen_grab.hpp"

#include <fmt/format.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

// Last: Xlib's macros (Status, None, Bool …) would otherwise rename what the headers above declare.
// clang-format off
#include "platform/linux/x11_owner.hpp"
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#undef Status
// clang-format on

namespace talvora_offline_lib::platform {
namespace {

// How long a frame waits for the display before the grab counts as refused (the recording then
// repeats its last frame).
constexpr auto kFrameLimit = std::chrono::seconds(1);
constexpr auto kSetUpLimit = std::chrono::seconds(3);

// The shared-memory image of one grabber. Touched by the owner's jobs, and read by the grabber's
// thread between them: a frame's bytes are read only after the job that filled them answered.
struct Segment {
  int x = 0, y = 0;
  std::uint32_t w = 0, h = 0;
  XShmSegmentInfo shm{};
  XImage* image = nullptr;
  bool attached = false;
};

// Owner thread.
void release(Display* display, Segment& seg) {
  if (seg.attached && display) {
    XShmDetach(display, &seg.shm);
    XSync(display, False);
  }
  seg.attached = false;
  if (seg.image) {
    seg.image->data = nullptr;  // the segment is ours to detach
    XDestroyImage(seg.image);
    seg.image = nullptr;
  }
  if (seg.shm.shmaddr && seg.shm.shmaddr != reinterpret_cast<char*>(-1)) ::shmdt(seg.shm.shmaddr);
  seg.shm.shmaddr = nullptr;
}

// Owner thread.
Status set_up(Display* dpy, Segment& seg) {
  if (!XShmQueryExtension(dpy)) return err("no shared-memory extension (XShm)");
  const int screen = DefaultScreen(dpy);
  seg.image = XShmCreateImage(dpy, DefaultVisual(dpy, screen), static_cast<unsigned>(DefaultDepth(dpy, screen)),
                              ZPixmap, nullptr, &seg.shm, seg.w, seg.h);
  if (!seg.image) return err("shared memory: cannot create the image");
  if (seg.image->bits_per_pixel != 32)
    return err(fmt::format("unsupported pixel layout ({} bits per pixel)", seg.image->bits_per_pixel));
  seg.shm.shmid = ::shmget(IPC_PRIVATE, static_cast<std::size_t>(seg.image->bytes_per_line) * seg.h, IPC_CREAT | 0600);
  if (seg.shm.shmid < 0) return err(fmt::format("shared memory: {}", std::strerror(errno)));
  seg.shm.shmaddr = seg.image->data = static_cast<char*>(::shmat(seg.shm.shmid, nullptr, 0));
  ::shmctl(seg.shm.shmid, IPC_RMID, nullptr);  // goes away with its last user
  if (seg.shm.shmaddr == reinterpret_cast<char*>(-1))
    return err(fmt::format("shared memory: {}", std::strerror(errno)));
  seg.shm.readOnly = False;
  bool attached = false;
  if (x11::Owner::trap_errors(dpy, [&] { attached = XShmAttach(dpy, &seg.shm) != False; }) || !attached)
    return err("shared memory: the X server cannot attach it");
  seg.attached = true;
  return {};
}

class OwnedGrabber final : public ScreenGrabber {
 public:
  explicit OwnedGrabber(std::shared_ptr<Segment> seg) : seg_(std::move(seg)) {}
  ~OwnedGrabber() override {
    x11::owner().post_detached([seg = seg_](Display* display, const std::atomic<bool>&) { release(display, *seg); });
  }

  bool grab(std::vector<char>& frame) override {
    auto got = x11::owner().call<bool>(util::runtime::CancellationToken::never(), kFrameLimit,
                                       [seg = seg_](Display* dpy, const std::atomic<bool>&) -> Result<bool> {
                                         if (!dpy || !seg->attached) return false;
                                         bool ok = false;
                                         const int trapped = x11::Owner::trap_errors(dpy, [&] {
                                           ok = XShmGetImage(dpy, DefaultRootWindow(dpy), seg->image, seg->x, seg->y,
                                                             AllPlanes) != False;
                                         });
                                         return ok && trapped == 0;
                                       });
    if (!got || !*got) return false;
    const Segment& seg = *seg_;
    const std::size_t row = std::size_t{seg.w} * 4;
    frame.resize(row * seg.h);
    const auto stride = static_cast<std::size_t>(seg.image->bytes_per_line);
    if (stride == row) {
      std::memcpy(frame.data(), seg.image->data, row * seg.h);
    } else {
      for (std::uint32_t r = 0; r < seg.h; ++r) std::memcpy(frame.data() + r * row, seg.image->data + r * stride, row);
    }
    return true;
  }

 private:
  std::shared_ptr<Segment> seg_;
};

}  // namespace

Result<std::unique_ptr<ScreenGrabber>> open_screen_grabber(const ScreenArea& area, std::uint32_t width,
                                                           std::uint32_t height) {
  auto seg = std::make_shared<Segment>();
  seg->x = area.x;
  seg->y = area.y;
  seg->w = width;
  seg->h = height;
  auto ready = x11::owner().call<bool>(
      util::runtime::CancellationToken::never(), kSetUpLimit,
      [seg, name = area.display](Display* dpy, const std::atomic<bool>& given_up) -> Result<bool> {
        if (!dpy) return err(fmt::format("cannot open X11 display {}", name));
        if (auto st = set_up(dpy, *seg); !st || given_up) {
          release(dpy, *seg);
          if (!st) return err(st.error());
          return err("given up");
        }
        return true;
      });
  if (!ready) return err(ready.error());
  return std::unique_ptr<ScreenGrabber>(std::make_unique<OwnedGrabber>(std::move(seg)));
}

}  // namespace talvora_offline_lib::platform

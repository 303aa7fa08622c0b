#pragma once
// The CLIPBOARD selection through GTK's clipboard, worked on the GTK thread. Writing takes the
// selection's ownership; the text is served whenever another program asks, and that request, with
// the window that made it, is what wait_handed_out waits for.
#include <memory>
#include <thread>

#include "platform/dictation_io.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::desktop {

std::shared_ptr<platform::TextClipboard> make_gtk_clipboard();

// For a process without windows whose clipboard is the desktop's (the dev server): GTK started on
// a thread of its own, which becomes the GTK thread, and its loop run there until the object goes
// (which ends the loop and waits for the thread). One per process, never beside the desktop host.
// Error: "no X display for the clipboard: {DISPLAY}" when GTK cannot open the display.
class ClipboardLoop {
 public:
  static Result<std::unique_ptr<ClipboardLoop>> start();
  ~ClipboardLoop();
  ClipboardLoop(const ClipboardLoop&) = delete;
  ClipboardLoop& operator=(const ClipboardLoop&) = delete;

 private:
  ClipboardLoop() = default;
  std::thread thread_;
};

}  // namespace talvora_offline_lib::desktop

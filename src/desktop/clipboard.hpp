#pragma once
// The CLIPBOARD selection through GTK's clipboard, worked on the GTK thread. Writing takes the
// selection's ownership; the text is served whenever another program asks, and that request is
// what wait_handed_out waits for.
#include <memory>

#include "platform/dictation_io.hpp"

namespace talvora_offline_lib::desktop {

std::shared_ptr<platform::TextClipboard> make_gtk_clipboard();

}  // namespace talvora_offline_lib::desktop

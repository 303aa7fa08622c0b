#pragma once
// Xlib for a process with threads: GDK uses it on the GTK thread and our X11 owner on its own, so
// its locks must be on before any Xlib call, the toolkit's included.
namespace talvora_offline_lib::platform {

// Call first thing in main, before any thread starts and before GTK opens its display.
void init_x11_threads();

}  // namespace talvora_offline_lib::platform

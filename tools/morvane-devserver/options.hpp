#pragma once
// The command line: morvane-devserver [--port N] [--data-dir DIR] [--ui-dir DIR] [--test-hooks]
//                                    [--command-threads N] [--x11-dictation [--x11-clipboard]]
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace talvora_offline_lib::devserver {

struct Options {
  int port = 0;                                   // 0: a free port chosen by the system
  std::optional<std::filesystem::path> data_dir;  // none: the application's normal data folder
  std::optional<std::filesystem::path> ui_dir;    // none: the checkout's ui/dist
  bool test_hooks = false;
  // Threads of the pool that runs commands; none: the application's own sizing.
  std::optional<std::size_t> command_threads;
  // Dictation's shortcut, focus and keystrokes on the X display of DISPLAY, as the desktop host has
  // them (without a clipboard a paste fails).
  bool x11_dictation = false;
  // With x11_dictation: the desktop's clipboard on that display too, worked by a GTK loop of the
  // server's own, so a dictation is delivered as on the desktop.
  bool x11_clipboard = false;
  bool help = false;
};

inline constexpr std::string_view kUsage =
    "usage: morvane-devserver [--port N] [--data-dir DIR] [--ui-dir DIR] [--test-hooks] [--command-threads N]\n"
    "                         [--x11-dictation [--x11-clipboard]]\n"
    "  --port N        listen on 127.0.0.1:N (default 0: a free port)\n"
    "  --data-dir DIR  the application data folder (default: the normal one)\n"
    "  --ui-dir DIR    the built front end (default: ui/dist of this checkout)\n"
    "  --test-hooks    add the routes end-to-end tests use to drive the back end\n"
    "  --command-threads N  run commands on a pool of N threads (1 to 64; default: as the application)\n"
    "  --x11-dictation  dictation's shortcut and keystrokes on the X display of DISPLAY (no clipboard)\n"
    "  --x11-clipboard  with --x11-dictation: the clipboard of that display too, so pastes are delivered\n";

// `args` without the program name. Each option also takes the "--name=value" form. Errors name the
// offending argument ("unknown argument `-x`", "--port needs a value", "invalid port `x`").
Result<Options> parse_options(std::span<const std::string> args);

}  // namespace talvora_offline_lib::devserver

#pragma once
// Panic capture: an uncaught exception (std::terminate) or a fatal signal (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT) on any thread leaves one ERROR record, target "talvora_panic", message
// "panic captured", fields `panic` (what happened, where) and `backtrace`, written straight to the
// log file and standard output. Then the handler that was installed before runs, so the usual report,
// core dump and exit status are unchanged.
#include <string_view>

namespace talvora_offline_lib::util {

inline constexpr std::string_view kPanicLogTarget = "talvora_panic";

// Installs panic_capture_hook as the terminate handler and the fatal-signal handlers (on an
// alternate stack for the calling thread, so a stack overflow there is still reported). Once per
// process; init_logging calls it.
void install_panic_capture_hook();

// The terminate handler: records the uncaught exception, then calls the previous terminate handler.
[[noreturn]] void panic_capture_hook() noexcept;

// Names the calling thread for panic records ("thread 'main' ..."). Threads other than the process's
// first also get the name from the OS (ps, top, debuggers; cut to 15 bytes there). The first thread
// keeps the executable's name in the OS, which is what ps and pgrep show for the whole process.
void name_current_thread(std::string_view name);
// "<unnamed>" for a thread that was never named.
std::string_view current_thread_name() noexcept;

}  // namespace talvora_offline_lib::util

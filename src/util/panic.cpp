#include "util/panic.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "util/log.hpp"
#include "util/log_format.hpp"

namespace talvora_offline_lib::util {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kMaxFrames = 64;
constexpr std::size_t kAltStackSize = 128 * 1024;

std::terminate_handler g_previous_terminate = nullptr;
struct sigaction g_previous_action[NSIG];

// One panic is recorded at a time: the text buffers below are static because the signal path may not
// allocate and runs on a small stack.
std::atomic_flag g_recording = ATOMIC_FLAG_INIT;
char g_backtrace_text[16 * 1024];

thread_local char t_thread_name[64];
// Set while this thread records, and after its terminate handler recorded: the SIGABRT that the
// previous terminate handler raises then is the same panic, not a second one.
thread_local bool t_recording = false;
thread_local bool t_recorded = false;

bool is_process_main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

// Renders each frame as "module(symbol+0xoff) [0xaddr]" (with the offset from the module's base in
// place of the symbol when the symbol is unknown, for addr2line) without the heap.
std::string_view render_backtrace(char* out, std::size_t capacity) {
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  log::FixedLine text(out, capacity);
  for (int i = 0; i < count; ++i) {
    Dl_info info{};
    const bool found = ::dladdr(frames[i], &info) != 0;
    const char* module = found && info.dli_fname ? info.dli_fname : "?";
    char frame[512];
    fmt::format_to_n_result<char*> r;
    const auto addr = reinterpret_cast<std::uintptr_t>(frames[i]);
    if (found && info.dli_sname) {
      const auto off = addr - reinterpret_cast<std::uintptr_t>(info.dli_saddr);
      r = fmt::format_to_n(frame, sizeof frame, "{}#{} {}({}+{:#x}) [{:#x}]", i ? "\n" : "", i, module,
                           info.dli_sname, off, addr);
    } else {
      const auto off = found ? addr - reinterpret_cast<std::uintptr_t>(info.dli_fbase) : addr;
      r = fmt::format_to_n(frame, sizeof frame, "{}#{} {}(+{:#x}) [{:#x}]", i ? "\n" : "", i, module, off, addr);
    }
    text.append(frame, frame + std::min(r.size, sizeof frame));
  }
  return text.view();
}

// Writes the record unless another thread is writing one; that one gets two seconds, after which
// this panic goes unrecorded rather than garbling the other.
void record_panic(std::string_view panic) {
  if (t_recording) return;
  if (!log::enabled(log::Level::error, kPanicLogTarget)) return;
  for (int waited_ms = 0; g_recording.test_and_set(std::memory_order_acquire); waited_ms += 10) {
    if (waited_ms >= 2000) return;
    const timespec ten_ms{0, 10'000'000};
    ::nanosleep(&ten_ms, nullptr);
  }
  t_recording = true;
  const std::string_view bt = render_backtrace(g_backtrace_text, sizeof g_backtrace_text);
  const log::FieldView fields[] = {{"panic", panic, true}, {"backtrace", bt, true}};
  log::emit_now(log::Level::error, kPanicLogTarget, "panic captured", fields);
  t_recording = false;
  g_recording.clear(std::memory_order_release);
}

std::string_view signal_description(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV (segmentation fault)";
    case SIGBUS: return "SIGBUS (bus error)";
    case SIGFPE: return "SIGFPE (arithmetic exception)";
    case SIGILL: return "SIGILL (illegal instruction)";
    case SIGABRT: return "SIGABRT (aborted)";
  }
  return "fatal signal";
}

// Hands the signal on as if we had never been installed: the previous handler runs, or the signal is
// raised again under the previous disposition (it stays blocked until we return, then e.g. the
// default action dumps core with the original signal).
void chain_signal(int sig, siginfo_t* info, void* context) {
  const struct sigaction& prev = g_previous_action[sig];
  ::sigaction(sig, &prev, nullptr);
  if (prev.sa_flags & SA_SIGINFO) {
    if (prev.sa_sigaction) prev.sa_sigaction(sig, info, context);
    return;
  }
  if (prev.sa_handler == SIG_DFL || prev.sa_handler == SIG_IGN) {
    ::raise(sig);
    return;
  }
  prev.sa_handler(sig);
}

void fatal_signal_hook(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (!(sig == SIGABRT && t_recorded)) {
    char text[512];
    fmt::format_to_n_result<char*> r;
    if (info && info->si_code > 0 && sig != SIGABRT) {
      r = fmt::format_to_n(text, sizeof text - 1, "thread '{}' received fatal signal {} at address {}",
                           current_thread_name(), signal_description(sig), info->si_addr);
    } else {
      r = fmt::format_to_n(text, sizeof text - 1, "thread '{}' received fatal signal {}", current_thread_name(),
                           signal_description(sig));
    }
    record_panic(std::string_view(text, std::min(r.size, sizeof text - 1)));
  }
  errno = saved_errno;
  chain_signal(sig, info, context);
}

// "uncaught exception of type 'std::runtime_error': what()" for the exception being thrown.
std::string_view describe_current_exception(char* out, std::size_t capacity) {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (!type) {
    const auto r = fmt::format_to_n(out, capacity, "terminate called without an active exception");
    return std::string_view(out, std::min(r.size, capacity));
  }
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                        &std::free);
  const char* type_name = status == 0 && demangled ? demangled.get() : type->name();
  std::size_t size = 0;
  try {
    throw;
  } catch (const std::exception& e) {
    size = fmt::format_to_n(out, capacity, "uncaught exception of type '{}': {}", type_name, e.what()).size;
  } catch (...) {
    size = fmt::format_to_n(out, capacity, "uncaught exception of type '{}'", type_name).size;
  }
  return std::string_view(out, std::min(size, capacity));
}

void install_alt_stack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_size >= kAltStackSize)
    return;
  // Lives as long as the thread may take a signal: for good.
  static char* const stack = new char[kAltStackSize];
  stack_t ss{};
  ss.ss_sp = stack;
  ss.ss_size = kAltStackSize;
  ::sigaltstack(&ss, nullptr);
}

}  // namespace

void panic_capture_hook() noexcept {
  char text[4096];
  const std::size_t prefix =
      std::min(fmt::format_to_n(text, sizeof text, "thread '{}' panicked: ", current_thread_name()).size, sizeof text);
  const std::string_view what = describe_current_exception(text + prefix, sizeof text - prefix);
  record_panic(std::string_view(text, prefix + what.size()));
  t_recorded = true;
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

void install_panic_capture_hook() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;

  // The first backtrace() loads the unwinder; do it now rather than inside a crashing process.
  void* warm_up[1];
  ::backtrace(warm_up, 1);

  // ggml (under whisper.cpp and llama.cpp) answers an uncaught exception (its terminate handler,
  // set when it loads, runs after ours) and a failed assertion of its own by attaching gdb to this
  // process for a backtrace, where gdb is installed: seconds of a frozen crash and a debugger's
  // output, after our record, which holds the backtrace already. Its variable turns that off; it is
  // read when the handler runs.
  ::setenv("GGML_NO_BACKTRACE", "1", 0);
  std::terminate_handler prev = std::set_terminate(&panic_capture_hook);
  g_previous_terminate = prev == &panic_capture_hook ? nullptr : prev;

  install_alt_stack();
  struct sigaction action{};
  action.sa_sigaction = &fatal_signal_hook;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int sig : kFatalSignals) ::sigaction(sig, &action, &g_previous_action[sig]);
}

void name_current_thread(std::string_view name) {
  const std::size_t n = std::min(name.size(), sizeof t_thread_name - 1);
  std::memcpy(t_thread_name, name.data(), n);
  t_thread_name[n] = '\0';
  if (is_process_main_thread()) return;
  char os_name[16];
  const std::size_t m = std::min(n, sizeof os_name - 1);
  std::memcpy(os_name, name.data(), m);
  os_name[m] = '\0';
  ::pthread_setname_np(::pthread_self(), os_name);
}

std::string_view current_thread_name() noexcept {
  return t_thread_name[0] ? std::string_view(t_thread_name) : std::string_view("<unnamed>");
}

}  // namespace talvora_offline_lib::util

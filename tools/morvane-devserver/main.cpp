// morvane-devserver: the back end without windows, reachable from a browser on this machine only.
// Standard output carries exactly one line, the ready line, so scripts can wait for it:
//
//   devserver listening on http://127.0.0.1:<port>/ token=<token>
//
// The log goes to standard error (and to the log folder). SIGINT or SIGTERM ends the server cleanly.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/event_sink.hpp"
#include "auth.hpp"
#include "desktop/clipboard.hpp"
#include "event_stream.hpp"
#include "memory_secrets.hpp"
#include "options.hpp"
#include "platform/dictation_io.hpp"
#include "platform/keep_awake.hpp"
#include "platform/meeting_probe.hpp"
#include "platform/system_probe.hpp"
#include "platform/termination_signal.hpp"
#include "server.hpp"
#include "startup/entry.hpp"
#include "startup/setup.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/runtime/thread_pool.hpp"

namespace {

namespace tol = talvora_offline_lib;
constexpr std::string_view kLogTarget = "talvora_offline_lib::devserver";

int fail(std::string_view message, int status = 1) {
  fmt::print(stderr, "morvane-devserver: {}\n", message);
  tol::log::flush_for(std::chrono::seconds(2));
  return status;
}

void init_logging(const tol::devserver::Options& options) {
  auto log_options = tol::log::default_log_options();
  log_options.stdout_fd = 2;  // standard output is the ready line's alone
  // A throw-away data folder keeps its log beside it instead of mixing into the user's logs.
  if (options.data_dir) log_options.dir = *options.data_dir / "logs";
  tol::log::init_logging(std::move(log_options));
}

}  // namespace

int main(int argc, char** argv) {
  tol::startup::prepare_process();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = tol::devserver::parse_options(args);
  if (!parsed) return fail(fmt::format("{}\n{}", parsed.error(), tol::devserver::kUsage), 2);
  tol::devserver::Options options = std::move(*parsed);
  if (options.help) {
    fmt::print("{}", tol::devserver::kUsage);
    return 0;
  }
  if (options.data_dir) options.data_dir = std::filesystem::absolute(*options.data_dir);
  const std::filesystem::path ui_dir =
      std::filesystem::absolute(options.ui_dir.value_or(std::filesystem::path(TALVORA_UI_DIST_DIR)));

  if (auto installed = tol::platform::install_termination_handlers(); !installed) return fail(installed.error());
  init_logging(options);

  auto token = tol::devserver::new_token();
  if (!token) return fail(token.error());

  auto streams = std::make_shared<tol::devserver::EventStreams>();
  auto events = std::make_shared<tol::app::FanOutEventSink>();
  events->add(streams);

  tol::startup::SetupOptions setup_options;
  setup_options.data_dir = options.data_dir.value_or(tol::util::app_data_dir());
  setup_options.args = {argc > 0 ? argv[0] : "morvane-devserver"};
  setup_options.system_probe = tol::platform::make_system_probe();
  setup_options.keep_awake = tol::platform::make_keep_awake();
  setup_options.meeting_probe = tol::platform::make_meeting_probe();
  // Outlives the back end, whose dictation writes through it.
  std::unique_ptr<tol::desktop::ClipboardLoop> clipboard_loop;
  if (options.x11_dictation) {
    auto io = std::make_shared<tol::platform::DictationIo>(tol::platform::make_x11_dictation_io());
    if (options.x11_clipboard) {
      auto loop = tol::desktop::ClipboardLoop::start();
      if (!loop) return fail(loop.error());
      clipboard_loop = std::move(*loop);
      io->clipboard = tol::desktop::make_gtk_clipboard();
    }
    setup_options.dictation_io = std::move(io);
  }
  // API keys stay in this process's memory: the desktop keyring is never touched.
  setup_options.secrets = std::make_shared<tol::devserver::MemorySecretStore>();
  setup_options.events = events;
  auto state = tol::startup::setup(std::move(setup_options));
  if (!state) return fail(state.error().text);
  if (options.command_threads) {
    (*state)->commands->set_task_pool(std::make_shared<tol::util::runtime::ThreadPool>(
        tol::util::runtime::ThreadPool::Options{.name = "command",
                                                .min_threads = *options.command_threads,
                                                .max_threads = *options.command_threads}));
  }

  bool complete = true;
  {
    tol::devserver::DevServer server(*state, streams,
                                     {.ui_dir = ui_dir, .token = *token, .test_hooks = options.test_hooks});
    auto port = server.bind(options.port);
    if (!port) {
      if (!tol::startup::shutdown(**state)) tol::startup::exit_leaving_work(1);
      return fail(port.error());
    }
    std::atomic<bool> serve_ended = false;
    std::atomic<bool> stopping = false;
    std::thread serving([&] {
      server.serve();
      serve_ended = true;
      // Serving ended by itself, not through stop(): end the process as a signal would.
      if (!stopping) tol::platform::request_termination();
    });
    // Ready means accepting: a client that reads the ready line may connect at once.
    while (!server.running() && !serve_ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (serve_ended) {
      serving.join();
      if (!tol::startup::shutdown(**state)) tol::startup::exit_leaving_work(1);
      return fail("the server stopped before it accepted a connection");
    }

    TLOG_INFO(kLogTarget, "devserver listening", {"port", *port}, {"ui_dir", ui_dir},
              {"test_hooks", options.test_hooks});
    fmt::print("devserver listening on http://127.0.0.1:{}/ token={}\n", *port, *token);
    std::fflush(stdout);

    const int sig = tol::platform::wait_for_termination_signal();
    TLOG_INFO(kLogTarget, "devserver stopping", {"signal", sig});
    stopping = true;
    // The back end goes first: every call still waiting (a model server that never answers, a
    // display that stopped) is answered by its end, and stopping the server waits for every
    // request in progress.
    complete = tol::startup::shutdown(**state);
    server.stop();
    serving.join();
  }
  if (!complete) tol::startup::exit_leaving_work(0);
  tol::log::flush_for(std::chrono::seconds(2));
  return 0;
}

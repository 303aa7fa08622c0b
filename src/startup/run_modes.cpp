/*
 * Turns the command line into one of three modes and runs it to its end. The two server modes
 * return an exit status, which ends the process at once when it is not zero, while the desktop
 * mode never returns. The servers come in as function objects, and an empty one is reported as a
 * failure instead of being called.
 */
#include "startup/run_modes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "bridge/mcp/relay.hpp"
#include "bridge/mcp/server.hpp"
#include "native_messaging/host.hpp"
#include "startup/desktop_main.hpp"
#include "util/log.hpp"
#include "util/panic.hpp"
#include "util/unique_fd.hpp"

namespace talvora_offline_lib::startup {

using app::Browser;
using app::parse_browser;

namespace {

constexpr std::string_view kMcpFlag = "--mcp";
constexpr std::string_view kNativeHostFlag = "--native-messaging-host";

// Takes the error number as an argument so that a caller can save errno before another call
// overwrites it.
std::string os_error_text(int error) { return std::error_code(error, std::system_category()).message(); }

int mcp_failure(std::string_view text) {
  fmt::print(stderr, "morvane --mcp: {}\n", text);
  return 1;
}

}  // namespace

Mode select_mode(std::span<const std::string> args) {
  // Also covers an empty span, for which subspan(1) below would be undefined.
  if (args.size() < 2) return DesktopMode{};
  const auto rest = args.subspan(1);
  if (std::ranges::find(rest, kMcpFlag) != rest.end()) return McpMode{};
  const auto flag = std::ranges::find(rest, kNativeHostFlag);
  // A flag in last place has no word after it, and reading one would go past the end.
  if (flag == rest.end() || flag + 1 == rest.end()) return DesktopMode{};
  if (auto browser = parse_browser(*(flag + 1))) return NativeMessagingHostMode{*browser};
  return DesktopMode{};
}

McpServe built_in_mcp_server() {
  return [](int input_fd, int output_fd) {
    // Takes ownership at once, so both descriptors are closed when serving returns or throws.
    util::UniqueFd input(input_fd), output(output_fd);
    bridge::mcp::serve_mcp_stdio(input.get(), output.get(),
                                 std::make_shared<bridge::mcp::BridgeRelay>(bridge::mcp::default_relay_options()));
  };
}

NativeHost built_in_native_host() {
  NativeHost host;
  host.write_meeting_extension_status = native_messaging::write_meeting_extension_status;
  host.run = [](Browser browser) { return native_messaging::run_native_messaging_host(browser); };
  host.clear_meeting_tabs = native_messaging::clear_meeting_tabs;
  // The same function as the refresh above, so the closing status relies on the tab table having
  // been emptied first.
  host.write_no_meeting_status = native_messaging::write_meeting_extension_status;
  return host;
}

int run_mcp_mode(const McpServe& serve) {
  if (!serve) return mcp_failure("the MCP server is not available in this build");

  // The server reads and writes its own descriptors, numbered past the standard ones and closed in
  // every child we start, so a child can never hold the client's pipes open.
  const int input_fd = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  if (input_fd < 0) return mcp_failure("stdio: " + os_error_text(errno));
  const int output_fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (output_fd < 0) {
    // Saved first because close may change errno.
    const int error = errno;
    ::close(input_fd);
    return mcp_failure("stdio: " + os_error_text(error));
  }
  // From here the server owns both descriptors, so they are not closed here.
  serve(input_fd, output_fd);
  return 0;
}

int run_native_messaging_host_mode(Browser browser, const NativeHost& host) {
  if (!host.run) {
    fmt::print(stderr, "native messaging host error: the native messaging host is not available in this build\n");
    return 1;
  }

  if (host.write_meeting_extension_status) {
    host.write_meeting_extension_status(browser);
    // Keeps the status file fresh while the host loop runs; ends with the process.
    try {
      // The thread is detached, so it holds its own copies and no reference to host. It sleeps
      // before writing because the status was written just above.
      std::thread([browser, write = host.write_meeting_extension_status, interval = host.heartbeat_interval] {
        util::name_current_thread("talvora-meeting-extension-heartbeat");
        for (;;) {
          std::this_thread::sleep_for(interval);
          write(browser);
        }
      }).detach();
    } catch (const std::system_error&) {
      // Without the heartbeat the status file only ages; the host itself still works.
    }
  }

  // The result is kept until the cleanup below is done, so a failed loop also clears its tabs and
  // status.
  const Status result = host.run(browser);
  if (host.clear_meeting_tabs) host.clear_meeting_tabs();
  if (host.write_no_meeting_status) host.write_no_meeting_status(browser);
  if (!result) {
    fmt::print(stderr, "native messaging host error: {}\n", result.error());
    return 1;
  }
  return 0;
}

void run(std::span<const std::string> args) {
  log::init_logging();
  TLOG_INFO("talvora_offline_lib", "Talvora Morvane backend starting");
  const int status = desktop_main(args);
  log::flush_for(std::chrono::seconds(2));
  // Runs exit handlers but does not unwind the stack, so locals of the callers are not destroyed.
  std::exit(status);
}

void dispatch_command_line(int argc, char** argv) {
  // The span given to run points into this vector, which stays alive because run does not return.
  const std::vector<std::string> args(argv, argv + argc);
  const Mode mode = select_mode(args);
  if (std::holds_alternative<McpMode>(mode)) {
    if (const int status = run_mcp_mode(built_in_mcp_server()); status != 0) std::exit(status);
    return;
  }
  if (const auto* host = std::get_if<NativeMessagingHostMode>(&mode)) {
    if (const int status = run_native_messaging_host_mode(host->browser, built_in_native_host()); status != 0)
      std::exit(status);
    return;
  }
  run(args);
}

}  // namespace talvora_offline_lib::startup

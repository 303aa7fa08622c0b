#pragma once
// The three ways the executable runs, chosen from the command line: the desktop application, the MCP
// server on standard input and output (--mcp), and a browser's native-messaging host
// (--native-messaging-host <browser>).
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "app/browsers.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::startup {

struct DesktopMode {
  bool operator==(const DesktopMode&) const = default;
};
struct McpMode {
  bool operator==(const McpMode&) const = default;
};
struct NativeMessagingHostMode {
  app::Browser browser;
  bool operator==(const NativeMessagingHostMode&) const = default;
};
using Mode = std::variant<DesktopMode, McpMode, NativeMessagingHostMode>;

// `args` is the whole command line, the program path first. "--mcp" anywhere after the program path
// wins; otherwise the word right after the first "--native-messaging-host", when it names one of the
// browsers; everything else (including an unknown browser word) is the desktop application.
Mode select_mode(std::span<const std::string> args);

// The MCP server's entry: serves on the two descriptors (owned by it, numbered 3 or higher,
// close-on-exec) until the client goes away. Empty while the server is not part of the build.
using McpServe = std::function<void(int input_fd, int output_fd)>;

// The native-messaging host's pieces. `run` empty means the host is not part of the build.
struct NativeHost {
  std::function<void(app::Browser)> write_meeting_extension_status;  // refreshes the browser's status file
  std::function<Status(app::Browser)> run;                            // the host loop
  std::function<void()> clear_meeting_tabs;                      // empties the table of tabs in a meeting
  std::function<void(app::Browser)> write_no_meeting_status;          // status file: no meeting going on
  std::chrono::milliseconds heartbeat_interval{std::chrono::seconds(30)};
};

// The servers as this build has them.
McpServe built_in_mcp_server();
NativeHost built_in_native_host();

// Each returns the exit status; failures have been reported on standard error.
int run_mcp_mode(const McpServe& serve);
int run_native_messaging_host_mode(app::Browser browser, const NativeHost& host);

// The desktop mode: logging, the start-up line, then desktop_main(args). Does not return; the process
// ends with desktop_main's status. `args` is the whole command line, program path first.
[[noreturn]] void run(std::span<const std::string> args = {});

// Reads the process arguments, runs the chosen mode and returns when a server mode finished well;
// exits with status 1 when it failed. The desktop mode does not return.
void dispatch_command_line(int argc, char** argv);

}  // namespace talvora_offline_lib::startup

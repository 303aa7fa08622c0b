#pragma once
// The browser extension's native-messaging host: the browser starts the executable in this mode and
// sends length-prefixed JSON messages about tabs entering and leaving meetings on standard input. The
// host keeps the table of the browser's tabs in a meeting, publishes its label in the browser's
// status file for the desktop application, and acknowledges every message on standard output. It
// opens no database, settings or log file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/browsers.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::native_messaging {

// The largest message body taken; one byte more ends the host.
inline constexpr std::uint32_t kMaxMessageBytes = 1'048'576;

struct MeetingEntered {
  std::int64_t tab_id = 0;
  std::string url;
};
struct MeetingLeft {
  std::int64_t tab_id = 0;
};

// None for anything that is not exactly one of the two messages (extra members are ignored).
std::optional<std::variant<MeetingEntered, MeetingLeft>> parse_message(std::string_view body);

// {"bytes":n,"type":"ack"}.
std::string ack_json(std::uint64_t bytes);

// The label the status file carries: the smallest label of the tabs in a meeting; none without one.
std::optional<std::string> status_label();
// Writes the browser's status file with status_label(), under the table's lock so the loop and the
// heartbeat never write at the same time.
void write_meeting_extension_status(app::Browser browser);
// Empties the table of tabs in a meeting.
void clear_meeting_tabs();

// The message loop on the two descriptors; diagnostics go to `err_fd`. Ends normally at the end of
// input (or a failed length read). Errors: "message too large: {} bytes", "read payload: {}",
// "ack serialize: {}", "write ack len: {}", "write ack body: {}", "flush stdout: {}".
Status run_native_messaging_host(app::Browser browser, int in_fd = 0, int out_fd = 1, int err_fd = 2);

}  // namespace talvora_offline_lib::native_messaging

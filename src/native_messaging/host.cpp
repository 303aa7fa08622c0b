/*
 * Runs a blocking request and reply loop over raw descriptors. A message is read as a four-byte
 * length and a JSON body, parsed, applied to a process-wide table from tab id to meeting label,
 * published to the browser's status file and then acknowledged in the same framing. The table is
 * shared with callers outside the loop, so access to it goes through one mutex. Broken framing or
 * a failed reply ends the loop, while a body that does not parse is logged and still acknowledged.
 */
#include "native_messaging/host.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "meeting/status_files.hpp"
#include "meeting/url_classify.hpp"
#include "util/json.hpp"

namespace talvora_offline_lib::native_messaging {
namespace {

// Guards tabs(). It is not recursive, so code already holding it must call smallest_label_locked
// and not status_label.
std::mutex g_tabs_mutex;
std::map<std::int64_t, std::string>& tabs() {
  // Allocated once and not deleted, so the table stays usable while other static objects are
  // destroyed at exit.
  static auto* table = new std::map<std::int64_t, std::string>();
  return *table;
}

std::string errno_text(int e) { return std::error_code(e, std::system_category()).message(); }

// The caller must hold g_tabs_mutex. Labels are compared, not tab ids: with tab 3 labelled "B" and
// tab 8 labelled "A" the result is "A".
std::optional<std::string> smallest_label_locked() {
  std::optional<std::string> best;
  for (const auto& [id, label] : tabs()) {
    if (!best || label < *best) best = label;
  }
  return best;
}

// Reads exactly n bytes: n on success, fewer at the end of input; -1 (errno set) on failure.
ssize_t read_exact(int fd, char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    // A pipe may deliver fewer bytes than asked for, so reading continues at the offset reached;
    // an interrupted call is simply repeated.
    const ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// A write may take just part of the data, so the pointer and the remaining count move on by what
// was accepted. On false errno still holds the cause, and part of the data may already be out.
bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The write result is dropped on purpose: a closed diagnostics descriptor must not stop the
// message loop.
void diagnostic(int fd, const std::string& line) {
  const std::string text = "[native-messaging-host] " + line + "\n";
  (void)write_all(fd, text.data(), text.size());
}

std::optional<std::int64_t> tab_id_of(const json::Value& v) {
  using T = json::Value::Type;
  if (v.type() == T::integer) return v.as_int();
  // Unsigned values are taken up to 9223372036854775807; one more would not fit the signed tab id
  // and yields none.
  if (v.type() == T::unsigned_integer && v.as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v.as_uint());
  return std::nullopt;
}

}  // namespace

std::optional<std::variant<MeetingEntered, MeetingLeft>> parse_message(std::string_view body) {
  auto parsed = json::parse(body, {.positions = false});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value* type = nullptr;
  const json::Value* tab = nullptr;
  const json::Value* url = nullptr;
  for (const auto& m : parsed->members()) {
    // slot points at the local pointer for this key, so one test catches duplicates of all three
    // known members; other keys give null and are skipped.
    const json::Value** slot = m.key == "type" ? &type : m.key == "tab_id" ? &tab : m.key == "url" ? &url : nullptr;
    if (!slot) continue;
    if (*slot) return std::nullopt;  // a member given twice
    *slot = &m.value;
  }
  if (!type || !type->is_string() || !tab) return std::nullopt;
  auto id = tab_id_of(*tab);
  if (!id) return std::nullopt;
  if (type->as_string() == "meeting_entered") {
    // The url is required here alone; a meeting_left message is accepted without one, or with one
    // of any type.
    if (!url || !url->is_string()) return std::nullopt;
    return MeetingEntered{*id, url->as_string()};
  }
  if (type->as_string() == "meeting_left") return MeetingLeft{*id};
  return std::nullopt;
}

// Doubled braces are fmt's escape for literal ones: 12 gives {"bytes":12,"type":"ack"}.
std::string ack_json(std::uint64_t bytes) { return fmt::format(R"({{"bytes":{},"type":"ack"}})", bytes); }

std::optional<std::string> status_label() {
  std::lock_guard lock(g_tabs_mutex);
  return smallest_label_locked();
}

void write_meeting_extension_status(app::Browser browser) {
  std::lock_guard lock(g_tabs_mutex);
  meeting::write_extension_status_file(browser, smallest_label_locked());
}

// Changes the table alone; the status file keeps its old label until
// write_meeting_extension_status runs.
void clear_meeting_tabs() {
  std::lock_guard lock(g_tabs_mutex);
  tabs().clear();
}

Status run_native_messaging_host(app::Browser browser, int in_fd, int out_fd, int err_fd) {
  for (;;) {
    unsigned char prefix[4];
    if (read_exact(in_fd, reinterpret_cast<char*>(prefix), 4) != 4) return {};
    // The length arrives low byte first: 2C 01 00 00 is 0x2C + (0x01 << 8) = 300.
    const std::uint32_t length = std::uint32_t(prefix[0]) | std::uint32_t(prefix[1]) << 8 |
                                 std::uint32_t(prefix[2]) << 16 | std::uint32_t(prefix[3]) << 24;
    // Checked before the buffer is allocated, so a huge prefix costs no memory. The loop cannot go
    // on from here, since the unread body would be taken for the next prefix.
    if (length > kMaxMessageBytes) return err(fmt::format("message too large: {} bytes", length));
    std::vector<char> body(length);
    if (length > 0) {
      const ssize_t got = read_exact(in_fd, body.data(), length);
      if (got < 0) return err("read payload: " + errno_text(errno));
      if (static_cast<std::uint32_t>(got) < length) return err("read payload: the input ended inside a message");
    }

    auto message = parse_message(std::string_view(body.data(), body.size()));
    if (!message) {
      diagnostic(err_fd, fmt::format("ignoring an unrecognised {}-byte message", length));
    } else if (auto* entered = std::get_if<MeetingEntered>(&*message)) {
      auto label = meeting::classify_meeting_url(entered->url);
      {
        // The inner block releases the lock before write_meeting_extension_status takes the same
        // mutex; holding it across that call would deadlock.
        std::lock_guard lock(g_tabs_mutex);
        if (label) {
          tabs()[entered->tab_id] = std::string(*label);
        } else {
          // A tab that moves from a known room to an unrecognised address stops counting as in a
          // meeting.
          tabs().erase(entered->tab_id);
        }
      }
      write_meeting_extension_status(browser);
      diagnostic(err_fd, label ? fmt::format("tab {} entered {}", entered->tab_id, *label)
                               : fmt::format("tab {} is not a room we recognise", entered->tab_id));
    } else {
      const auto& left = std::get<MeetingLeft>(*message);
      {
        std::lock_guard lock(g_tabs_mutex);
        tabs().erase(left.tab_id);
      }
      write_meeting_extension_status(browser);
      diagnostic(err_fd, fmt::format("tab {} left its meeting", left.tab_id));
    }

    // Reports the length of the received body without its four prefix bytes, for ignored messages
    // too.
    const std::string ack = ack_json(length);
    const auto n = static_cast<std::uint32_t>(ack.size());
    const unsigned char len[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                  static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
    if (!write_all(out_fd, reinterpret_cast<const char*>(len), 4)) return err("write ack len: " + errno_text(errno));
    if (!write_all(out_fd, ack.data(), ack.size())) return err("write ack body: " + errno_text(errno));
    // Written straight to the descriptor: nothing is buffered, so there is nothing left to flush.
  }
}

}  // namespace talvora_offline_lib::native_messaging

/*
 * Passes a browser's meeting label between two processes through small JSON files. The writer
 * secures the folder, stamps the label with the current time and replaces the file. The reader
 * checks the folder, then goes through the browsers in a fixed order, checking each file's owner
 * and mode, its content and its age, and stops at the first label that passes. A problem with one
 * file skips that browser only, while an unusable folder ends the whole lookup. The overloads
 * without a folder use the application's support folder.
 */
#include "meeting/status_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"

namespace talvora_offline_lib::meeting {
namespace {

// The order is a priority: when two browsers both have a fresh label, the one listed earlier wins.
constexpr app::Browser kBrowsers[] = {app::Browser::chrome, app::Browser::chromium, app::Browser::edge,
                                      app::Browser::brave,  app::Browser::arc,      app::Browser::firefox,
                                      app::Browser::safari};

std::uint64_t unix_ms(util::SystemTime t) {
  // A clock set before 1970 gives 0; a plain cast would wrap -1 to the largest 64-bit value.
  const auto ms = util::to_unix_ms(t);
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

constexpr std::string_view kLogTarget = "talvora_offline_lib::meeting::status_files";

// Said once for each new reason, not at every poll.
void log_ignored(std::string_view what, const std::string& why) {
  static std::mutex mutex;
  // Only the latest reason is remembered, across all callers: reasons A, A, B, A log three lines.
  static std::string last;
  std::lock_guard lock(mutex);
  std::string key = fmt::format("{}: {}", what, why);
  if (key == last) return;
  last = std::move(key);
  TLOG_WARN(kLogTarget, what, {"error", why});
}

// Writers and readers hold the folder to the same rule (util::secure_private_dir): a folder
// someone else made, or one that cannot be closed to others, is neither written to nor read from.
bool folder_usable(const std::filesystem::path& dir, std::string_view ignored) {
  auto secured = util::secure_private_dir(dir);
  if (!secured) log_ignored(ignored, secured.error());
  return secured.has_value();
}

}  // namespace

std::filesystem::path meeting_extension_status_path(const std::filesystem::path& support_dir, app::Browser browser) {
  return support_dir / fmt::format("meeting-extension-{}.json", app::browser_word(browser));
}

std::filesystem::path meeting_extension_status_path(app::Browser browser) {
  return meeting_extension_status_path(util::app_support_dir(), browser);
}

std::string status_json(const ExtensionStatus& status) {
  nlohmann::ordered_json j;
  j["label"] = status.label ? nlohmann::ordered_json(*status.label) : nlohmann::ordered_json(nullptr);
  j["updated_at_ms"] = status.updated_at_ms;
  // Invalid UTF-8 in a label is written as the replacement character; the default handler would
  // throw here.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Strict about the two known keys: a repeated one, or one of the wrong type, rejects the whole
// text. {"updated_at_ms": 5} gives time 5 and no label, while {"label": "Jitsi"} gives none.
std::optional<ExtensionStatus> parse_status(std::string_view text) {
  auto parsed = util::json::parse(text, {.positions = false});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  ExtensionStatus out;
  bool seen_label = false, seen_time = false;
  for (const auto& member : parsed->members()) {
    if (member.key == "label") {
      if (seen_label) return std::nullopt;
      seen_label = true;
      if (member.value.is_string()) {
        out.label = member.value.as_string();
      } else if (!member.value.is_null()) {
        return std::nullopt;
      }
    } else if (member.key == "updated_at_ms") {
      // A negative number, a fraction or a quoted number is not an unsigned integer, so it
      // invalidates the status.
      if (seen_time || member.value.type() != util::json::Value::Type::unsigned_integer) return std::nullopt;
      seen_time = true;
      out.updated_at_ms = member.value.as_uint();
    }
  }
  if (!seen_time) return std::nullopt;
  return out;
}

void write_extension_status_file(const std::filesystem::path& support_dir, app::Browser browser,
                                 const std::optional<std::string>& label, util::SystemTime now) {
  if (auto made = util::ensure_owned_private_dir(support_dir); !made) {
    log_ignored("meeting extension status not written", made.error());
    return;
  }
  const auto path = meeting_extension_status_path(support_dir, browser);
  // The temporary file sits beside the target, so the rename stays within one file system and a
  // reader sees the old content or the new, not half of it.
  auto temp = path;
  temp += ".tmp";
  (void)util::atomic_write_via(path, temp, status_json({label, unix_ms(now)}), 0600);
}

void write_extension_status_file(app::Browser browser, const std::optional<std::string>& label) {
  write_extension_status_file(util::app_support_dir(), browser, label, util::system_now());
}

bool status_is_fresh(std::uint64_t updated_at_ms, std::uint64_t now_ms) {
  // The smaller time is subtracted from the larger, as unsigned subtraction would wrap otherwise.
  // At now 200000, a status from 110000 or 290000 still counts and one from 109999 does not.
  if (updated_at_ms <= now_ms) return now_ms - updated_at_ms <= kStatusFreshMs;
  return updated_at_ms - now_ms <= kStatusFreshMs;
}

std::optional<std::string> extension_meeting_label(const std::filesystem::path& support_dir, util::SystemTime now) {
  if (support_dir.empty()) return std::nullopt;
  std::error_code exists_ec;
  // An absent folder gives none before folder_usable is asked, so it logs nothing. The link itself
  // is examined, so a dangling link still goes on to that check.
  if (!std::filesystem::exists(std::filesystem::symlink_status(support_dir, exists_ec))) return std::nullopt;
  if (!folder_usable(support_dir, "meeting extension status files ignored")) return std::nullopt;
  const auto now_ms = unix_ms(now);
  for (auto browser : kBrowsers) {
    const auto path = meeting_extension_status_path(support_dir, browser);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;  // a browser without a status file is not in a meeting
    // lstat does not follow links, so a symbolic link fails the regular-file test. Modes 0600 and
    // 0644 pass; 0620 and 0602 do not.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      log_ignored("meeting extension status file ignored",
                  fmt::format("{} is not a file of this user's that only this user can write", path.string()));
      continue;
    }
    std::error_code ec;
    const auto text = util::read_file(path, ec);
    if (!text) continue;
    auto status = parse_status(*text);
    // A stale, unlabelled or malformed file does not end the search; the next browser may still
    // have a meeting.
    if (!status || !status->label || !status_is_fresh(status->updated_at_ms, now_ms)) continue;
    return status->label;
  }
  return std::nullopt;
}

}  // namespace talvora_offline_lib::meeting

/*
 * Writes, finds and removes the two files that let a browser start this program as its extension's
 * native-messaging host. The browser's enum value picks its names and folder from fixed tables,
 * and every operation begins by working out that folder. Installing checks the id, then writes the
 * launcher and then the manifest that names it; uninstalling goes the other way round. No state is
 * kept between calls: whether a host is installed is read from the disk each time.
 */
#include "library/browser_host.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <system_error>

#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/user_file.hpp"

namespace talvora_offline_lib::library {
namespace {

namespace fs = std::filesystem;

// These words also go into the launcher script as the argument after --native-messaging-host, so a
// change here does not reach launchers already written.
constexpr std::array<std::string_view, 7> kJsonNames = {"chrome", "chromium", "edge", "brave",
                                                         "arc",    "firefox",  "safari"};
constexpr std::array<std::string_view, 7> kDisplayNames = {"Chrome", "Chromium", "Edge",  "Brave",
                                                           "Arc",    "Firefox",  "Safari"};
// Below the home folder; empty: the browser has no build for this system.
constexpr std::array<std::string_view, 7> kHostDirs = {
    ".config/google-chrome/NativeMessagingHosts",
    ".config/chromium/NativeMessagingHosts",
    ".config/microsoft-edge/NativeMessagingHosts",
    ".config/BraveSoftware/Brave-Browser/NativeMessagingHosts",
    "",
    ".mozilla/native-messaging-hosts",
    "",
};

// The enum's number is the position in all three tables. A new browser needs an entry in each of
// them, at the same place as in the enum.
std::size_t index_of(app::Browser browser) { return static_cast<std::size_t>(browser); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_chromium_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (c < 'a' || c > 'p') return false;
  }
  return true;
}

bool is_guid_id(std::string_view id) {
  if (id.size() != 38 || id.front() != '{' || id.back() != '}') return false;
  // Without the braces 36 characters remain: groups of 8, 4, 4, 4 and 12 hex digits with four
  // dashes between them, which puts the dashes at 8, 13, 18 and 23.
  const std::string_view inner = id.substr(1, 36);
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? inner[i] != '-' : !is_hex(inner[i])) return false;
  }
  return true;
}

bool is_email_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Firefox's own rule: an optional local part, "@", and a non-empty domain, from letters, digits,
// "-", "." and "_".
bool is_email_like_id(std::string_view id) {
  // This finds the first "@"; a second one fails in the loop, as it is not an allowed character.
  // "@example.com" passes, "name@" does not.
  const std::size_t at = id.find('@');
  if (at == std::string_view::npos || at + 1 == id.size()) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i != at && !is_email_id_char(id[i])) return false;
  }
  return true;
}

// Single quotes keep every byte literal for sh; a quote inside becomes '\''.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quoted part, adds an escaped quote and opens a new part: it's becomes
      // 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

// Removes one regular file or link, never a folder (the generic remove would take an empty one).
Status remove_entry(const fs::path& p) {
  std::error_code ec;
  // The link itself is looked at, not its target, so a link to a folder is removed as a link and
  // only a real folder is refused.
  if (fs::symlink_status(p, ec).type() == fs::file_type::directory) {
    ec = std::make_error_code(std::errc::is_a_directory);
  } else {
    // A file that is already gone is no error for remove, so losing a race with another removal
    // still counts as success.
    fs::remove(p, ec);
  }
  if (ec) return err(fmt::format("remove {}: {}", path_text(p), error_text(ec)));
  return {};
}

bool exists_following_links(const fs::path& p) {
  std::error_code ec;
  // A link whose target is gone, or a path that cannot be looked at, counts as not there.
  return fs::exists(fs::status(p, ec)) && !ec;
}

// The folder is the browser's, not ours alone: the file goes through util/user_file's door, written
// whole beside its name and moved over our own file of that name, never over a link or a folder.
Status write_file(const fs::path& p, std::string_view bytes, std::uint32_t mode) {
  auto temp = util::write_temp_beside(p, bytes, mode, util::fs_detail::take_injected_failure());
  if (!temp) {
    // The outer path is the file that was wanted, the inner one the temporary file where the write
    // failed.
    return err(fmt::format("write {}: write {}: {}", path_text(p), path_text(temp.error().temp),
                           std::error_code(temp.error().error, std::system_category()).message()));
  }
  TRY_CTX(temp->publish(p, util::TakenName::replace_confirmed), "write {}", path_text(p));
  return {};
}

}  // namespace

std::string path_text(const fs::path& p) { return util::text::lossy_path_text(p); }

std::span<const std::string_view> browser_json_names() { return kJsonNames; }

std::string_view browser_display_name(app::Browser browser) { return kDisplayNames[index_of(browser)]; }

std::optional<fs::path> home_dir_from_env() {
  const char* home = std::getenv("HOME");
  if (!home || *home == '\0') return std::nullopt;
  fs::path p(home);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<fs::path> native_messaging_hosts_dir(app::Browser browser, const std::optional<fs::path>& home) {
  const std::string_view sub = kHostDirs[index_of(browser)];
  if (sub.empty() || !home) return std::nullopt;
  return *home / sub;
}

fs::path host_manifest_path(const fs::path& dir) { return dir / (std::string(kNativeHostName) + ".json"); }
fs::path host_launcher_path(const fs::path& dir) { return dir / (std::string(kNativeHostName) + ".sh"); }

Status check_extension_id(app::Browser browser, std::string_view extension_id) {
  if (browser == app::Browser::firefox) {
    // The length limit matters only for the form with "@", since a GUID in braces has exactly 38
    // characters.
    if (extension_id.size() <= 255 && (is_guid_id(extension_id) || is_email_like_id(extension_id))) return {};
    return err(
        "invalid extension id for Firefox: expected an id like name@example.com or "
        "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}");
  }
  if (is_chromium_id(extension_id)) return {};
  return err(fmt::format("invalid extension id for {}: expected 32 letters from a to p",
                         browser_display_name(browser)));
}

std::string host_manifest_text(app::Browser browser, std::string_view host_path, std::string_view extension_id) {
  json::Writer w(json::Writer::Style::pretty);
  w.begin_object();
  w.field_str("name", kNativeHostName);
  w.field_str("description", kNativeHostDescription);
  w.field_str("path", host_path);
  w.field_str("type", "stdio");
  // Firefox lists extensions by their bare id, while the Chromium family wants an origin, with the
  // scheme in front and a slash at the end.
  if (browser == app::Browser::firefox) {
    w.key("allowed_extensions").begin_array().string(extension_id).end_array();
  } else {
    w.key("allowed_origins").begin_array().string(fmt::format("chrome-extension://{}/", extension_id)).end_array();
  }
  w.end_object();
  return w.take();
}

std::string host_launcher_script(app::Browser browser, const fs::path& executable) {
  // exec replaces the shell, so the program itself holds the pipes the browser opened. "$@" in
  // quotes passes each browser argument on as one word, even with spaces in it. The executable's
  // path can hold any character and is quoted; the browser word comes from the fixed table and
  // needs no quotes.
  return fmt::format(
      "#!/bin/sh\n"
      "# Started by {} for the meeting-detect extension: runs Talvora Morvane as its native-messaging host.\n"
      "exec {} --native-messaging-host {} \"$@\"\n",
      browser_display_name(browser), shell_quote(executable.native()), kJsonNames[index_of(browser)]);
}

Result<fs::path> current_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return err(fmt::format("current_exe: {}", error_text(ec)));
  return exe;
}

Result<fs::path> install_browser_host(app::Browser browser, std::string_view extension_id,
                                      const HostInstallPlace& place) {
  // The folder and the id are checked before anything is created, so a refused call leaves the
  // disk as it was.
  const auto dir = native_messaging_hosts_dir(browser, place.home);
  if (!dir) return err(fmt::format("native messaging not supported for {} on this OS", browser_display_name(browser)));
  TRY(check_extension_id(browser, extension_id));

  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return err(fmt::format("create {}: {}", path_text(*dir), error_text(ec)));

  fs::path executable;
  if (place.executable) {
    // The browser may start the launcher from another working folder, so a relative path is made
    // absolute now, while it still means what the caller meant.
    executable = fs::absolute(*place.executable, ec);
    if (ec) return err(fmt::format("current_exe: {}", error_text(ec)));
  } else {
    executable = TRY(current_executable());
  }

  // The launcher first: a manifest must never name a launcher that is not there yet.
  const fs::path launcher = host_launcher_path(*dir);
  TRY(write_file(launcher, host_launcher_script(browser, executable), 0755));
  const fs::path manifest = host_manifest_path(*dir);
  // The manifest names the launcher, not the program. If this write fails, the launcher already
  // written stays in the folder.
  TRY(write_file(manifest, host_manifest_text(browser, path_text(launcher), extension_id), 0644));
  return manifest;
}

bool browser_host_installed(app::Browser browser, const std::optional<fs::path>& home) {
  const auto dir = native_messaging_hosts_dir(browser, home);
  return dir && exists_following_links(host_manifest_path(*dir));
}

Status uninstall_browser_host(app::Browser browser, const std::optional<fs::path>& home) {
  const auto dir = native_messaging_hosts_dir(browser, home);
  // A browser without a folder here cannot have a host installed, so there is nothing to remove
  // and that is success.
  if (!dir) return {};
  const fs::path manifest = host_manifest_path(*dir);
  // The manifest goes first, so that it never names a launcher already removed. If its removal
  // fails, the function returns here and the launcher stays usable.
  if (exists_following_links(manifest)) TRY(remove_entry(manifest));
  // The launcher is ours alone; without the manifest no browser starts it.
  const fs::path launcher = host_launcher_path(*dir);
  std::error_code ec;
  // The link is not followed here, so a launcher that is a link to a missing file is still found
  // and removed.
  if (fs::symlink_status(launcher, ec).type() != fs::file_type::not_found && !ec) TRY(remove_entry(launcher));
  return {};
}

}  // namespace talvora_offline_lib::library

#pragma once
// Installing the browser extension's native-messaging host: the host manifest a browser looks for
// in a folder of its own, and the small launcher beside it that the manifest names.
//
// A browser starts the program a manifest names with arguments of its own (the calling origin for
// the Chromium family; the manifest path and the extension id for Firefox), never with our
// `--native-messaging-host <browser>`. So the manifest names a per-browser launcher script that
// adds those two words and hands the browser's arguments on.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/browsers.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::library {

inline constexpr std::string_view kNativeHostName = "com.talvora.morvane";
inline constexpr std::string_view kNativeHostDescription = "Talvora Morvane meeting-detect native host";

// "chrome", "chromium", "edge", "brave", "arc", "firefox", "safari", in the order of app::Browser.
// Command arguments must match one exactly (no case folding).
std::span<const std::string_view> browser_json_names();
// "Chrome", "Chromium", ..., for messages.
std::string_view browser_display_name(app::Browser browser);

// HOME when it is set to an absolute path; none otherwise (a relative or empty HOME would put the
// manifest below the current folder).
std::optional<std::filesystem::path> home_dir_from_env();

// The folder where the browser looks for host manifests on this system, below `home`. None for a
// browser without one here (Arc, Safari) and when there is no home. Touches nothing.
std::optional<std::filesystem::path> native_messaging_hosts_dir(app::Browser browser,
                                                                const std::optional<std::filesystem::path>& home);
// "<dir>/com.talvora.morvane.json" and "<dir>/com.talvora.morvane.sh".
std::filesystem::path host_manifest_path(const std::filesystem::path& dir);
std::filesystem::path host_launcher_path(const std::filesystem::path& dir);

// The id goes into another application's configuration, so only the browser's own id forms pass:
// 32 letters a-p for the Chromium family; "name@domain" or "{GUID}" for Firefox.
Status check_extension_id(app::Browser browser, std::string_view extension_id);

// The manifest's text (pretty JSON, no line break at the end); `host_path` is the launcher's path.
std::string host_manifest_text(app::Browser browser, std::string_view host_path, std::string_view extension_id);
// `#!/bin/sh` that execs `executable --native-messaging-host <browser>` with the browser's arguments.
std::string host_launcher_script(app::Browser browser, const std::filesystem::path& executable);

// A path as text for messages and answers: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& p);

// The running program, from /proc/self/exe. Error: "current_exe: {}".
Result<std::filesystem::path> current_executable();

struct HostInstallPlace {
  std::optional<std::filesystem::path> home;
  // The program the launcher starts; none: the running one.
  std::optional<std::filesystem::path> executable;
};

// Writes the launcher (0755) and then the manifest (0644), each atomically, creating the folder
// when it is missing; answers the manifest's path. Errors:
// "native messaging not supported for {Browser} on this OS", the id check's sentence,
// "create {dir}: {}", "current_exe: {}", "write {path}: {}".
Result<std::filesystem::path> install_browser_host(app::Browser browser, std::string_view extension_id,
                                                   const HostInstallPlace& place);

// Whether the manifest exists (links followed); its content is not read.
bool browser_host_installed(app::Browser browser, const std::optional<std::filesystem::path>& home);

// Removes the manifest and the launcher when they are there; the folder stays. Error:
// "remove {path}: {}" when one exists but cannot be removed.
Status uninstall_browser_host(app::Browser browser, const std::optional<std::filesystem::path>& home);

}  // namespace talvora_offline_lib::library

/*
 * Answers lookups by bundle identifier, executable file name and label from one fixed table,
 * scanning it in row order so that the first match decides. The table and the name arrays it
 * points to are compile-time constants, so a returned row is a cheap copy whose views and span
 * stay valid for the whole run. Nothing is written after start, so calls from several threads need
 * no lock.
 */
#include "meeting/meeting_apps.hpp"

#include <algorithm>
#include <array>

namespace talvora_offline_lib::meeting {
namespace {

using namespace std::string_view_literals;

// A row holds only a span over its executable names, so the names need arrays of their own that
// outlive the row.
constexpr std::array kZoom = {"zoom"sv};
constexpr std::array kTeams = {"teams"sv, "teams-for-linux"sv};
constexpr std::array kWebex = {"webex"sv};
constexpr std::array kSlack = {"slack"sv};
constexpr std::array kDiscord = {"Discord"sv, "discord"sv};
constexpr std::array kSkype = {"skypeforlinux"sv};
constexpr std::array kChrome = {"chrome"sv, "google-chrome"sv};
constexpr std::array kChromium = {"chromium"sv, "chromium-browser"sv};
constexpr std::array kBrave = {"brave"sv};
constexpr std::array kEdge = {"msedge"sv};
constexpr std::array kFirefox = {"firefox"sv, "firefox-esr"sv};

// A row with {} for its executables can be found by bundle identifier or label, not by file name.
// The count is spelled out: a new row needs it raised, and a count too high would add blank rows
// that match an empty identifier.
constexpr std::array<MeetingApp, 16> kApps = {{
    {"us.zoom.xos", "zoom", "Zoom", false, kZoom},
    {"com.microsoft.teams", "teams", "Microsoft Teams", false, kTeams},
    {"com.microsoft.teams2", "teams", "Microsoft Teams", false, {}},
    {"com.cisco.webexmeetings", "webex", "Webex", false, kWebex},
    {"com.tinyspeck.slackmacgap", "slack", "Slack", false, kSlack},
    {"com.hnc.Discord", "discord", "Discord", false, kDiscord},
    {"com.apple.FaceTime", "facetime", "FaceTime", false, {}},
    {"com.skype.skype", "skype", "Skype", false, kSkype},
    {"com.google.Chrome", "chrome", "Chrome", true, kChrome},
    {"com.google.Chrome.canary", "chrome", "Chrome", true, {}},
    {"org.chromium.Chromium", "chromium", "Chromium", true, kChromium},
    {"com.brave.Browser", "brave", "Brave", true, kBrave},
    {"com.microsoft.edgemac", "edge", "Edge", true, kEdge},
    {"company.thebrowser.Browser", "arc", "Arc", true, {}},
    {"com.apple.Safari", "safari", "Safari", true, {}},
    {"org.mozilla.firefox", "firefox", "Firefox", true, kFirefox},
}};

}  // namespace

std::span<const MeetingApp> meeting_apps() { return kApps; }

std::optional<MeetingApp> meeting_app_for_bundle_id(std::string_view bundle_id) {
  for (const auto& app : kApps) {
    if (app.bundle_id == bundle_id) return app;
  }
  return std::nullopt;
}

std::optional<MeetingApp> meeting_app_for_executable(std::string_view file_name) {
  if (file_name.empty()) return std::nullopt;
  for (const auto& app : kApps) {
    if (std::ranges::find(app.executables, file_name) != app.executables.end()) return app;
  }
  return std::nullopt;
}

bool is_browser_label(std::string_view label) {
  for (const auto& app : kApps) {
    // The first row with the label decides, so rows that share one, such as the two "Chrome" rows,
    // must agree on is_browser.
    if (app.label == label) return app.is_browser;
  }
  // Labels made from web addresses, such as "Jitsi" or "Zoom (Web)", have no row and end here.
  return true;
}

}  // namespace talvora_offline_lib::meeting

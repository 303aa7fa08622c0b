/*
 * Finds the service by testing for known address fragments in turn, and the first rule that
 * matches decides. The labels returned are literals, so they outlive the address passed in.
 */
#include "meeting/url_classify.hpp"

#include <string>

#include "util/unicode.hpp"

namespace talvora_offline_lib::meeting {

std::optional<std::string_view> classify_meeting_url(std::string_view url) {
  // The fragments below must be written in lower case, or they could not match this copy.
  const std::string u = util::to_lower(url);
  auto has = [&](std::string_view s) { return u.find(s) != std::string::npos; };
  if (has("meet.google.com/")) {
    if (has("meet.google.com/landing") || has("meet.google.com/new")) return std::nullopt;
    return "Google Meet";
  }
  if (has(".zoom.us/wc/") || has(".zoom.us/j/")) return "Zoom (Web)";
  if ((has("teams.microsoft.com/") && has("/meet/")) || has("teams.live.com/meet/")) return "Teams (Web)";
  if (has("app.whereby.com/") || has("whereby.com/room/")) return "Whereby";
  // The bare home page, ending right after the slash, is not a room.
  if (has("meet.jit.si/") && !u.ends_with("meet.jit.si/")) return "Jitsi";
  if (has(".webex.com/") && (has("/meet/") || has("/webappng/"))) return "Webex (Web)";
  if (has("around.co/r/")) return "Around";
  return std::nullopt;
}

}  // namespace talvora_offline_lib::meeting

#pragma once
// What the system hands to the running application, read strictly: application links of the form
// morvane://job/<uuid>?t=<seconds>, file:// URLs of local files, and file paths named on the
// command line.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/pending.hpp"

namespace talvora_offline_lib::app {

inline constexpr std::string_view kLinkScheme = "morvane";

// The URL's scheme, lower-cased, when the text starts with one ("morvane", "file", "https").
std::optional<std::string> url_scheme(std::string_view url);

// A job link, or none when the URL is not one. Accepted: the host `job` in any letter case, one
// path piece holding a UUID as 32 hex digits, 8-4-4-4-12 or urn:uuid:<8-4-4-4-12>, and optionally a
// query whose first `t` is a plain decimal ("12", "12.5", ".5", "5."). Anything else refuses the
// whole link, a bad `t` included ("-5", "1e3", "", "abc"). Other query pairs and a fragment are
// ignored.
std::optional<JobLink> parse_job_link(std::string_view url);

// The local path of a file:// URL (host empty or localhost), percent-decoded; bytes that are not
// UTF-8 become U+FFFD. None for any other URL.
std::optional<std::string> file_url_to_path(std::string_view url);

// The command-line arguments that name existing regular files, in order: the first argument (the
// program) and every argument starting with "-" are skipped.
std::vector<std::string> command_line_files(std::span<const std::string> args);

}  // namespace talvora_offline_lib::app

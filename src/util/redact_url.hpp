#pragma once
// Removing credentials from URLs before they reach a log line. A base URL the user typed may carry
// a user name and password ("https://user:key@host/v1") or a key in its query ("?key=...").
#include <string>
#include <string_view>

namespace talvora_offline_lib::util {

inline constexpr std::string_view kRedacted = "[redacted]";

// The URL with its user-info, query and fragment each replaced by "[redacted]":
// "https://u:p@host:8080/v1?key=k#f" -> "https://[redacted]@host:8080/v1?[redacted]#[redacted]".
// Text without a "scheme://" prefix is treated as an authority plus path, so "u:p@host/x?k=v" is
// redacted the same way.
std::string redact_url(std::string_view url);

// Every "scheme://..." URL inside a longer text (a logged configuration, an error message) redacted
// with redact_url; the rest of the text is kept. A URL ends at white space, a quote, '<', '>', or
// a closing bracket or brace.
std::string redact_urls_in(std::string_view text);

}  // namespace talvora_offline_lib::util

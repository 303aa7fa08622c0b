/*
 * Maps each browser to its command-line word and back through one table indexed by the enum's
 * value.
 */
#include "app/browsers.hpp"

#include <iterator>
#include <string>

#include "util/unicode.hpp"

namespace talvora_offline_lib::app {
namespace {

// The order must follow the enum's: firefox has value 5 and sits at index 5.
constexpr std::string_view kBrowserWords[] = {"chrome", "chromium", "edge", "brave", "arc", "firefox", "safari"};

}  // namespace

std::string_view browser_word(Browser browser) { return kBrowserWords[static_cast<int>(browser)]; }

std::optional<Browser> parse_browser(std::string_view word) {
  const std::string lower = util::to_lower(word);
  for (int i = 0; i < static_cast<int>(std::size(kBrowserWords)); ++i) {
    if (lower == kBrowserWords[i]) return static_cast<Browser>(i);
  }
  return std::nullopt;
}

}  // namespace talvora_offline_lib::app

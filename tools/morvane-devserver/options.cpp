/*
 * Builds an Options value in one left-to-right pass and returns the first error it meets. A lambda
 * fetches option values, hiding whether they followed "=" or came as the next argument, and the
 * number parsers accept a text only when all of it is consumed.
 */
#include "options.hpp"

#include <fmt/format.h>

#include <charconv>

namespace talvora_offline_lib::devserver {
namespace {

Result<int> parse_port(std::string_view text) {
  int port = -1;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, port);
  // "8080x" parses as 8080 but stops at the "x", so the end check refuses it; 0 passes and stands
  // for a free port.
  if (text.empty() || ec != std::errc() || ptr != end || port < 0 || port > 65535)
    return err(fmt::format("invalid port `{}`", text));
  return port;
}

Result<std::size_t> parse_threads(std::string_view text) {
  std::size_t n = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, n);
  if (text.empty() || ec != std::errc() || ptr != end || n < 1 || n > 64)
    return err(fmt::format("invalid thread count `{}`", text));
  return n;
}

}  // namespace

Result<Options> parse_options(std::span<const std::string> args) {
  Options out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view name = arg;
    std::optional<std::string> value;
    // Only the first "=" splits, so "--data-dir=/a=b" yields "/a=b".
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = std::string(arg.substr(eq + 1));
    }
    auto take_value = [&]() -> Result<std::string> {
      if (value) return *value;
      if (i + 1 >= args.size()) return err(fmt::format("{} needs a value", name));
      // Advances the loop's own index, so the value isn't read again as an option.
      return args[++i];
    };

    if (name == "--help" || name == "-h") {
      out.help = true;
    } else if (name == "--test-hooks" && !value) {
      out.test_hooks = true;
    } else if (name == "--x11-dictation" && !value) {
      out.x11_dictation = true;
    } else if (name == "--x11-clipboard" && !value) {
      out.x11_clipboard = true;
    } else if (name == "--port") {
      out.port = TRY(parse_port(TRY(take_value())));
    } else if (name == "--command-threads") {
      out.command_threads = TRY(parse_threads(TRY(take_value())));
    } else if (name == "--data-dir" || name == "--ui-dir") {
      const std::string dir = TRY(take_value());
      // "--data-dir=" gets past take_value with an empty string.
      if (dir.empty()) return err(fmt::format("{} needs a value", name));
      (name == "--data-dir" ? out.data_dir : out.ui_dir) = std::filesystem::path(dir);
    } else {
      return err(fmt::format("unknown argument `{}`", arg));
    }
  }
  // Checked after the loop so that the two flags may come in either order.
  if (out.x11_clipboard && !out.x11_dictation) return err("--x11-clipboard needs --x11-dictation");
  return out;
}

}  // namespace talvora_offline_lib::devserver

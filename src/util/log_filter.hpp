#pragma once
// The event filter: a default level for every target plus levels for chosen targets, written as
// comma-separated directives such as "info,talvora_offline_lib=debug,talvora_offline_lib::db=trace".
#include <string>
#include <string_view>
#include <vector>

#include "util/log.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::log {

// The environment variable that replaces the default filter.
inline constexpr const char* kFilterEnvVar = "TALVORA_LOG";
// Everything at info, our own modules down to debug, ONNX Runtime's own lines (which arrive under
// the ONNX environment's target, onnx::kOnnxLogTarget) only from warn.
inline constexpr std::string_view kDefaultDirectives =
    "info,talvora_offline_lib=debug,talvora_offline_lib::onnx=warn";

class Filter {
 public:
  // The filter of kDefaultDirectives.
  static Filter defaults();

  // Directive forms: "level" sets the default; "target=level" applies to the target and its "::"
  // children; a bare "target" enables everything of it. The most specific (longest) matching target
  // wins; a later directive for the same target replaces an earlier one. Levels are error, warn,
  // info, debug, trace and off, in any letter case. Empty pieces between commas are skipped. Without
  // a bare level, targets no directive names still log errors (panic records among them).
  static Result<Filter> parse(std::string_view directives);

  bool enabled(Level level, std::string_view target) const noexcept;

 private:
  struct Directive {
    std::string target;
    int max_level;  // 0 = off, else the most verbose Level that passes
  };
  int default_level_ = static_cast<int>(Level::error);
  std::vector<Directive> directives_;
};

// The filter chosen from the filter variable's value (nullptr when unset). An empty value or one that
// does not parse falls back to the defaults; `warning` then says why, for one line on standard error.
struct FilterChoice {
  Filter filter;
  std::string warning;
};
FilterChoice filter_from_env_value(const char* value);

}  // namespace talvora_offline_lib::log

/*
 * Logs one line and returns exit status 0, which the caller sees as a normal end.
 */
#include "app/desktop.hpp"

#include "util/log.hpp"

namespace talvora_offline_lib::app {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::app";

}  // namespace

int desktop_main() {
  TLOG_INFO(kLogTarget, "desktop application not part of this build; exiting");
  return 0;
}

}  // namespace talvora_offline_lib::app

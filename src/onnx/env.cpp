#include "onnx/env.hpp"

#include <onnxruntime_cxx_api.h>

#include <cstdlib>
#include <cstring>

#include "util/log.hpp"

namespace talvora_offline_lib::onnx {
namespace {

log::Level level_of(OrtLoggingLevel severity) {
  switch (severity) {
    case ORT_LOGGING_LEVEL_VERBOSE:
      return log::Level::trace;
    case ORT_LOGGING_LEVEL_INFO:
      return log::Level::info;
    case ORT_LOGGING_LEVEL_WARNING:
      return log::Level::warn;
    default:
      return log::Level::error;
  }
}

// The most detailed severity whose lines the filter would keep.
OrtLoggingLevel wanted_severity() {
  for (OrtLoggingLevel s : {ORT_LOGGING_LEVEL_VERBOSE, ORT_LOGGING_LEVEL_INFO, ORT_LOGGING_LEVEL_WARNING}) {
    if (log::enabled(level_of(s), kOnnxLogTarget)) return s;
  }
  return ORT_LOGGING_LEVEL_ERROR;
}

void ORT_API_CALL log_to_ours(void*, OrtLoggingLevel severity, const char* category, const char* logid,
                              const char* code_location, const char* message) {
  const log::Level level = level_of(severity);
  if (!log::enabled(level, kOnnxLogTarget)) return;
  log::emit(level, kOnnxLogTarget, message ? message : "",
            {{"category", category ? category : ""},
             {"logid", logid ? logid : ""},
             {"at", code_location ? code_location : ""}});
}

// ONNX Runtime's usage reports: the runtime we ship, once its environment is made, keeps a device
// id and a store of events under the home folder's cache, leaves a file in the temporary folder and
// carries what it needs to send the events out. None of that happens here, whatever the process's
// environment asked: the switch is set while the program loads, before any thread could read the
// environment, and again before the runtime's environment is made. Turning the events off through
// the API alone still writes the files.
void turn_off_usage_reports() {
  if (const char* v = std::getenv("ORT_DISABLE_TELEMETRY"); v && std::strcmp(v, "1") == 0) return;
  ::setenv("ORT_DISABLE_TELEMETRY", "1", 1);
}
[[maybe_unused]] const bool usage_reports_off = (turn_off_usage_reports(), true);

}  // namespace

Ort::Env& ort_env() {
  // Intentionally never destroyed: sessions held by other static objects may outlive any order we
  // could give here.
  static Ort::Env* env = [] {
    turn_off_usage_reports();
    auto* made = new Ort::Env(wanted_severity(), "talvora", &log_to_ours, nullptr);
    made->DisableTelemetryEvents();
    return made;
  }();
  return *env;
}

}  // namespace talvora_offline_lib::onnx

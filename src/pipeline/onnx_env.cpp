#include "pipeline/onnx_env.hpp"

#include <onnxruntime_cxx_api.h>

#include "util/log.hpp"

namespace talvora_offline_lib::pipeline {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::pipeline::onnx";

void ORT_API_CALL log_to_ours(void*, OrtLoggingLevel severity, const char* category, const char* logid,
                              const char* code_location, const char* message) {
  // ONNX Runtime's warnings are mostly about graph rewrites it made on its own: not worth more than
  // a debug line.
  const auto level = severity >= ORT_LOGGING_LEVEL_ERROR ? log::Level::warn : log::Level::debug;
  if (!log::enabled(level, kLogTarget)) return;
  log::emit(level, kLogTarget, message ? message : "",
            {{"category", category ? category : ""},
             {"logid", logid ? logid : ""},
             {"at", code_location ? code_location : ""}});
}

}  // namespace

Ort::Env& ort_env() {
  // Intentionally never destroyed: sessions held by other static objects may outlive any order we
  // could give here.
  static Ort::Env* env = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "talvora", &log_to_ours, nullptr);
  return *env;
}

}  // namespace talvora_offline_lib::pipeline

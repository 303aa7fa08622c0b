#pragma once
// The process's one ONNX Runtime environment, shared by every session (VAD, Parakeet, diarization,
// embeddings). Its log lines go to our logger under kOnnxLogTarget.
#include <string_view>

namespace Ort {
struct Env;
}

namespace talvora_offline_lib::onnx {

// The log target of every line ONNX Runtime writes; the default log filter holds it to warnings.
inline constexpr std::string_view kOnnxLogTarget = "talvora_offline_lib::onnx";

// Created on first use; lives until the process ends. ONNX Runtime is asked for the lines that the
// log filter in force at that moment lets through for kOnnxLogTarget, so filtered-out chatter is
// never even formatted. Throws Ort::Exception when ONNX Runtime cannot create it.
Ort::Env& ort_env();

}  // namespace talvora_offline_lib::onnx

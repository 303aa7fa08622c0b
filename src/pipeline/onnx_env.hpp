#pragma once
// The process's one ONNX Runtime environment, shared by every session (VAD, Parakeet, diarization,
// embeddings). Its log lines go to our logger under talvora_offline_lib::pipeline::onnx.
namespace Ort {
struct Env;
}

namespace talvora_offline_lib::pipeline {

// Created on first use; lives until the process ends. Throws Ort::Exception when ONNX Runtime
// cannot create it.
Ort::Env& ort_env();

}  // namespace talvora_offline_lib::pipeline

#pragma once
// Session options shared by the CPU model runners (voice activity, Parakeet, speaker models):
// layout-level graph optimisation and a fixed intra-op thread count, and the session's input and
// output names for the "session ready" log lines.
#include <onnxruntime_cxx_api.h>

#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace talvora_offline_lib::onnx {

// Errors: "{builder_context}: {}" when ONNX Runtime cannot make the options, "set optimization: {}",
// "set intra threads: {}".
Result<Ort::SessionOptions> layout_session_options(std::string_view builder_context, int intra_threads);

// The session's input (or output) names in model order.
std::vector<std::string> session_io_names(Ort::Session& session, bool inputs);

}  // namespace talvora_offline_lib::onnx

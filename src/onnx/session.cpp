/*
 * Builds session options with one error text per failing step, and lists a session's input or
 * output names. ONNX Runtime exceptions in the options code become error results, whereas those
 * raised while listing names reach the caller.
 */
#include "onnx/session.hpp"

#include <fmt/format.h>

namespace talvora_offline_lib::onnx {

Result<Ort::SessionOptions> layout_session_options(std::string_view builder_context, int intra_threads) {
  // Starts as an empty handle so that the real construction happens inside the try block.
  Ort::SessionOptions options{nullptr};
  try {
    options = Ort::SessionOptions();
  } catch (const Ort::Exception& e) {
    return err(fmt::format("{}: {}", builder_context, e.what()));
  }
  try {
    // Level 3: basic, extended and layout rewrites.
    options.SetGraphOptimizationLevel(ORT_ENABLE_LAYOUT);
  } catch (const Ort::Exception& e) {
    return err(fmt::format("set optimization: {}", e.what()));
  }
  try {
    options.SetIntraOpNumThreads(intra_threads);
  } catch (const Ort::Exception& e) {
    return err(fmt::format("set intra threads: {}", e.what()));
  }
  return options;
}

std::vector<std::string> session_io_names(Ort::Session& session, bool inputs) {
  Ort::AllocatorWithDefaultOptions alloc;
  std::vector<std::string> out;
  const std::size_t n = inputs ? session.GetInputCount() : session.GetOutputCount();
  for (std::size_t i = 0; i < n; ++i) {
    // The allocated name is freed at the end of this statement, so emplace_back has to copy it
    // into a string here.
    out.emplace_back(inputs ? session.GetInputNameAllocated(i, alloc).get()
                            : session.GetOutputNameAllocated(i, alloc).get());
  }
  return out;
}

}  // namespace talvora_offline_lib::onnx

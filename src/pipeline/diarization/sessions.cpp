/*
 * Opens the models behind a diarization backend and works out how many threads they get.
 * open_diarizer_sessions follows the request: a Sortformer path goes to that engine's own loader,
 * otherwise the windowed pair is opened through open_session, twice with the same thread count.
 * The thread functions are plain integer arithmetic on the core count and never return 0.
 */
#include "pipeline/diarization/sessions.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <string>
#include <vector>

#include "jobs/resources.hpp"
#include "onnx/env.hpp"
#include "onnx/session.hpp"
#include "pipeline/diarization/models.hpp"
#include "pipeline/diarization/sortformer/engine.hpp"
#include "pipeline/diarization/sortformer/engine_state.hpp"
#include "util/log.hpp"

namespace talvora_offline_lib::pipeline::diarization {

namespace {

// ONNX Runtime reports a bad model by throwing from the session constructor; the exception is
// turned into an error here, with commit_context telling the two models apart.
Result<std::unique_ptr<Ort::Session>> open_session(const std::filesystem::path& model, std::uint32_t threads,
                                                   std::string_view commit_context, std::string_view ready_message) {
  Ort::SessionOptions options = TRY(onnx::layout_session_options("ort builder", static_cast<int>(threads)));
  std::unique_ptr<Ort::Session> session;
  try {
    session = std::make_unique<Ort::Session>(onnx::ort_env(), model.c_str(), options);
  } catch (const Ort::Exception& e) {
    return err(fmt::format("{}: {}", commit_context, e.what()));
  }
  TLOG_INFO(kDiarizeLogTarget, ready_message, {"path", model},
            {"inputs", fmt::format("{}", fmt::join(onnx::session_io_names(*session, true), ","))},
            {"outputs", fmt::format("{}", fmt::join(onnx::session_io_names(*session, false), ","))});
  return session;
}

}  // namespace

std::uint32_t diarize_core_count(const jobs::HardwareInfo& hw) { return jobs::preferred_core_count(hw); }

std::uint32_t machine_core_count() { return diarize_core_count(jobs::default_resource_probe().hardware()); }

// With 8 cores the shares are 2, 4 and 7 threads; with 1 core each is raised to 1.
std::uint32_t sortformer_threads(DiarizeShare share, std::uint32_t cores) {
  switch (share) {
    case DiarizeShare::BesideWhisper: return std::max<std::uint32_t>(cores / 3, 1);
    case DiarizeShare::BesideParakeet: return std::max<std::uint32_t>(cores / 2, 1);
    // The count is unsigned, so 0 cores must not reach the subtraction: it would wrap to a huge
    // number that max would keep.
    case DiarizeShare::Alone: return std::max<std::uint32_t>(cores > 0 ? cores - 1 : 0, 1);
  }
  return 1;
}

// Multiplies before dividing so the fraction survives: 8 cores give 688 / 256 = 2, and 2 cores
// give 0, raised to 1.
std::uint32_t pyannote_threads(std::uint32_t cores) { return std::max<std::uint32_t>(cores * 86 / 256, 1); }

Result<DiarizationBackend> open_diarizer_sessions(const LoadRequest& request) {
  DiarizationBackend backend;  // builds the filter-bank tables
  if (request.sortformer) {
    backend.sortformer = TRY(sortformer::load_sortformer(*request.sortformer, request.threads));
  } else if (request.pyannote) {
    const std::uint32_t threads = pyannote_threads(request.cores);
    backend.segmentation = TRY(open_session(request.pyannote->first, threads, "commit pyannote-segmentation model",
                                            "pyannote-segmentation-3.0 session ready"));
    backend.embedding = TRY(open_session(request.pyannote->second, threads, "commit wespeaker model",
                                         "WeSpeaker ResNet34 session ready"));
  }
  // Records the Sortformer count even for the windowed pair, whose sessions run on the count
  // computed above.
  backend.threads = request.threads;
  backend.float32 = request.float32;
  return backend;
}

}  // namespace talvora_offline_lib::pipeline::diarization

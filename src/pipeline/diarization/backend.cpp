/*
 * Defaults the special members here, after the includes, because unique_ptr needs complete types
 * to destroy the sessions and the engine, which the header only forward-declares.
 */
#include "pipeline/diarization/backend.hpp"

#include <onnxruntime_cxx_api.h>

#include "pipeline/diarization/sortformer/engine_state.hpp"

namespace talvora_offline_lib::pipeline::diarization {

DiarizationBackend::DiarizationBackend() = default;
DiarizationBackend::~DiarizationBackend() = default;
DiarizationBackend::DiarizationBackend(DiarizationBackend&&) noexcept = default;
DiarizationBackend& DiarizationBackend::operator=(DiarizationBackend&&) noexcept = default;

}  // namespace talvora_offline_lib::pipeline::diarization

#include "pipeline/diarization/sortformer/engine.hpp"

#include "pipeline/diarization/sortformer/engine_state.hpp"

namespace talvora_offline_lib::pipeline::diarization::sortformer {

Result<std::unique_ptr<SortformerEngine>> load_sortformer(const std::filesystem::path&, std::uint32_t) {
  return err(std::string("load sortformer model: not available"));
}

Result<std::vector<SampleRun>> sortformer_diarize(SortformerEngine&, std::span<const float>, const ChunkProgress&) {
  return err(std::string("Model error: not available"));
}

}  // namespace talvora_offline_lib::pipeline::diarization::sortformer

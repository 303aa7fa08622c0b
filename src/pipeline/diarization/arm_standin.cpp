// Stand-in for the diarization run until the backends' own definition lands beside it; delete this
// file then. With no backend loadable yet, every run reports that none is available.
#include "pipeline/diarization/arm.hpp"
#include "pipeline/diarization/inline.hpp"

namespace talvora_offline_lib::pipeline::diarization {

Result<Diarized> diarize_with_backend(DiarizationBackend& /*backend*/, std::span<const float> /*samples*/,
                                      std::optional<std::uint32_t> /*max_speakers*/, const DiarizeReport& /*report*/) {
  return err(std::string(kNoBackendError));
}

}  // namespace talvora_offline_lib::pipeline::diarization

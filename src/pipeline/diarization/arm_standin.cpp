// Throwaway definition so the parallel path links before the real diarization arm lands; deleted
// when the real one is merged. It is never reached: select_diarizer reports no backend until then.
#include "pipeline/diarization/arm.hpp"

namespace talvora_offline_lib::pipeline::diarization {

Result<ArmResult> diarize_arm(std::optional<std::uint32_t>, std::shared_ptr<ProgressShare>,
                              std::shared_ptr<const std::vector<float>>, DiarizerSlot&,
                              const util::runtime::CancellationToken&) {
  return err("diarization: no backend available");
}

}  // namespace talvora_offline_lib::pipeline::diarization

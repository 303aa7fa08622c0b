#pragma once
// The Sortformer engine's loaded model, parameters and streaming state.
#include <memory>

namespace talvora_offline_lib::pipeline::diarization::sortformer {

class SortformerEngine {
 public:
  SortformerEngine() = default;
  ~SortformerEngine() = default;
};

}  // namespace talvora_offline_lib::pipeline::diarization::sortformer

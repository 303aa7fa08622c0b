#pragma once
// The Sortformer engine's loaded model, parameters and streaming state.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/diarization/sortformer/compression.hpp"
#include "pipeline/diarization/sortformer/features.hpp"
#include "pipeline/diarization/sortformer/postprocess.hpp"

namespace Ort {
struct Session;
}

namespace talvora_offline_lib::pipeline::diarization::sortformer {

// Streaming sizes in output frames (80 ms each). Fixed: values a model's metadata may carry under
// the same names do not change them.
struct StreamConfig {
  std::size_t chunk_len = 340;               // 27.2 s per chunk
  std::size_t fifo_len = 40;                 // 3.2 s of recent frames
  std::size_t spkcache_len = 264;            // cache size after compression
  std::size_t right_context = 40;            // look-ahead added to each chunk window
  std::size_t spkcache_update_period = 300;  // least frames moved from an overflowing FIFO to the cache
};

// The model subsamples feature frames by 8.
inline constexpr std::size_t kSubsampling = 8;

// What the engine carries from chunk to chunk within one recording.
struct StreamState {
  SpeakerCache spkcache;                // [S, 512] and, after the first overflow, [S, 8]
  std::vector<float> fifo;              // F × 512
  std::vector<float> fifo_predictions;  // F × 8

  std::size_t fifo_frames() const { return fifo.size() / kEmbeddingWidth; }
};

class SortformerEngine {
 public:
  SortformerEngine();
  ~SortformerEngine();
  SortformerEngine(const SortformerEngine&) = delete;
  SortformerEngine& operator=(const SortformerEngine&) = delete;

  std::unique_ptr<Ort::Session> model;
  std::vector<float> silence_embedding = std::vector<float>(kEmbeddingWidth, 0.0f);
  StreamState state;
  SortformerFrontEnd front_end;  // the mel filterbank, the window and the FFT
  PostprocessParams postprocess;
  StreamConfig config;
  // The model fixes the chunk length: every chunk is padded to the full window of 3040 frames.
  bool static_shapes = false;
};

// Empties the cache, its predictions, the FIFO and the FIFO predictions.
void reset_stream_state(SortformerEngine& engine);

}  // namespace talvora_offline_lib::pipeline::diarization::sortformer

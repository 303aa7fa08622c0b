#pragma once
// The greedy token-and-duration (TDT) loop over encoder frames, and the text pass that turns emitted
// token ids into word pieces. The decoder-joint network sits behind an interface so the loop can run
// on scripted scores.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pipeline/stt/parakeet/boost.hpp"
#include "pipeline/stt/parakeet/words.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::pipeline::stt::parakeet {

// The prediction network's recurrent state: two tensors of [2, 1, 640].
inline constexpr std::size_t kStateLayers = 2;
inline constexpr std::size_t kStateWidth = 640;
inline constexpr std::size_t kStateSize = kStateLayers * kStateWidth;
// Tokens emitted at one frame before the loop is moved on regardless of the durations.
inline constexpr std::size_t kMaxTokensPerFrame = 10;

// Encoder output of the first batch entry: `dim` values per frame, stored [dim][frames].
struct EncoderFrames {
  std::vector<float> values;
  std::size_t dim = 0;
  std::size_t frames = 0;
};

class JointNetwork {
 public:
  virtual ~JointNetwork() = default;
  // Scores the next token for one encoder frame and the previous token. The span stays valid until
  // the next call. Layout: token scores 0..V-1, blank at V, then one score per duration 0, 1, 2 ...
  virtual Result<std::span<const float>> step(std::span<const float> frame, std::int32_t previous,
                                              std::span<const float> state1, std::span<const float> state2) = 0;
  // The state after the last step consumed `previous`: which = 1 or 2, kStateSize values.
  virtual Result<std::vector<float>> next_state(int which) = 0;
};

struct EmittedToken {
  std::uint32_t id = 0;
  std::uint64_t frame = 0;
  std::uint64_t duration = 0;
  float confidence = 0.0f;
  bool operator==(const EmittedToken&) const = default;
};

// `blank_id` is V, the number of text pieces. A boost may replace the network's choice of text piece.
Result<std::vector<EmittedToken>> greedy_tdt(const EncoderFrames& encoder, std::uint32_t blank_id, JointNetwork& joint,
                                             const HotwordBoost* boost);

// Piece texts for the emitted ids: pieces in angle brackets other than "<unk>" dropped, the word-start
// marker U+2581 as a space, and a space before a run of digits that follows a word.
std::vector<ParakeetToken> text_pass(std::span<const EmittedToken> emitted, std::span<const std::string> vocabulary);

}  // namespace talvora_offline_lib::pipeline::stt::parakeet

#pragma once
// The Parakeet engine: a TDT model exported to ONNX as an encoder and a decoder-joint network, run on
// the CPU through ONNX Runtime, with its tokenizer.json vocabulary (`<blank>` last) and the feature
// tables of the front end. Built once by load_parakeet and only read afterwards; decodes lock the
// session they use.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/stt/parakeet/boost.hpp"
#include "pipeline/stt/parakeet/features.hpp"
#include "pipeline/stt/parakeet/words.hpp"
#include "pipeline/stt/decode_watch.hpp"
#include "pipeline/stt/transcript.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::pipeline::stt::parakeet {

// What the engine asks of a tokenizer.json tokenizer.
class PieceTokenizer {
 public:
  virtual ~PieceTokenizer() = default;
  virtual std::optional<std::uint32_t> token_to_id(std::string_view token) const = 0;
  // The text of a token id, added tokens included.
  virtual std::optional<std::string> id_to_token(std::uint32_t id) const = 0;
  // The model's vocabulary plus the added tokens it does not already hold.
  virtual std::size_t vocab_size_with_added() const = 0;
  // Ids of the text without special tokens.
  virtual Result<std::vector<std::uint32_t>> encode(std::string_view text) const = 0;
};

// Reads a tokenizer.json file. Errors: "tokenizer {path}: {cause}".
Result<std::shared_ptr<const PieceTokenizer>> read_piece_tokenizer(const std::filesystem::path& path);

struct ParakeetModelFiles {
  std::filesystem::path encoder;    // <name>-encoder.onnx (its weights file beside it)
  std::filesystem::path decoder;    // <name>-decoder.onnx
  std::filesystem::path tokenizer;  // <name>-tokenizer.json
};

// The decoder and tokenizer beside an encoder named "<name>-encoder.onnx". Nothing is opened.
// Error: "{path} is not a `<name>-encoder.onnx`".
Result<ParakeetModelFiles> parakeet_model_files(const std::filesystem::path& encoder);

struct ParakeetSessions;  // the two ONNX Runtime sessions, each behind its own mutex

struct ParakeetEngine {
  ParakeetEngine();
  ~ParakeetEngine();
  ParakeetEngine(const ParakeetEngine&) = delete;
  ParakeetEngine& operator=(const ParakeetEngine&) = delete;

  std::string model_id;
  std::shared_ptr<const PieceTokenizer> tokenizer;
  // Piece text of every id below the blank id; its size V is the blank id.
  std::vector<std::string> vocabulary;
  std::uint32_t threads = 1;
  FeatureTables tables;
  std::unique_ptr<ParakeetSessions> sessions;

  std::uint32_t blank_id() const { return static_cast<std::uint32_t>(vocabulary.size()); }
};

// Intra-op threads when none are asked for: performance cores, else physical cores, else logical
// CPUs, within 1..16.
std::uint32_t default_parakeet_threads(std::optional<std::uint64_t> performance_cores,
                                       std::optional<std::uint64_t> physical_cores, std::uint64_t logical_cpus);

// The vocabulary up to the blank id. Errors: "{path}: `<blank>` is not the last token",
// "tokenizer has no token {id}".
Result<std::vector<std::string>> parakeet_vocabulary(const PieceTokenizer& tokenizer,
                                                     const std::filesystem::path& tokenizer_path);

// Loads both sessions (blocking). `threads` 0 counts as 1; none picks default_parakeet_threads.
Result<std::shared_ptr<const ParakeetEngine>> load_parakeet(std::string_view model_id, const ParakeetModelFiles& files,
                                                            std::optional<std::uint32_t> threads);

// ---- hotwords

// The ids of a term as the tokenizer writes it; none when it cannot be written (empty, an encoding
// failure, or the unknown token).
std::optional<std::vector<std::uint32_t>> tokenize_term(const ParakeetEngine& engine, std::string_view term);
// None when no term can be written.
std::optional<HotwordBoost> build_hotword_boost(const ParakeetEngine& engine, std::span<const std::string> terms,
                                                float root_bonus, float continuation_bonus);

// ---- decoding

inline constexpr std::size_t kPieceSamples = 384'000;  // 24 s
inline constexpr std::size_t kMinDecodedSamples = 1'600;

// One piece of audio (at least 1600 samples) to word pieces with their frames.
Result<std::vector<ParakeetToken>> parakeet_decode(const ParakeetEngine& engine, std::span<const float> samples,
                                                   const HotwordBoost* boost);

// Any length of 16 kHz audio to sentence chunks, 24 s at a time; a tail under 0.1 s is dropped.
// `watch` (may be null) hears after each piece and is asked before each one whether to stop; a
// stopped decode ends with kDecodeStopped.
Result<std::vector<TranscribedChunk>> parakeet_transcribe(const ParakeetEngine& engine, std::span<const float> samples,
                                                          const HotwordBoost* boost,
                                                          const DecodeWatch* watch = nullptr);

}  // namespace talvora_offline_lib::pipeline::stt::parakeet

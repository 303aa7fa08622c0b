/*
 * Turns 16 kHz samples into timed chunks by cutting them into pieces and taking each through
 * features, encoder, greedy decoder loop and text pass. The pieces' words are shifted to their
 * place in the whole buffer and grouped into sentences at the end. The encoder and decoder
 * sessions each have their own mutex and poisoned flag; the encoder's lock is released before the
 * decoder's is taken, so two transcriptions can overlap in different stages. ONNX Runtime
 * exceptions from the inference steps are turned into error results that name the failing step.
 */
#include <fmt/format.h>

#include <array>

#include "pipeline/stt/parakeet/engine.hpp"
#include "pipeline/stt/parakeet/sessions.hpp"
#include "pipeline/stt/parakeet/tdt.hpp"

namespace talvora_offline_lib::pipeline::stt::parakeet {
namespace {

constexpr double kSampleRate = 16000.0;

std::string shape_text(const std::vector<std::int64_t>& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// Created on first use and then shared. The callers reach it inside their try blocks, so a failure
// to create it becomes an error result there.
Ort::MemoryInfo& cpu_memory() {
  static Ort::MemoryInfo info = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  return info;
}

// Takes the features by value because the input tensor wraps their buffer without copying it and
// wants it mutable. That buffer and `length` must stay alive until Run returns.
Result<EncoderFrames> run_encoder(const ParakeetEngine& engine, Features features) {
  GuardedSession& enc = engine.sessions->encoder;
  std::lock_guard lock(enc.mutex);
  if (enc.poisoned) return err("encoder session poisoned");
  // Declared after the lock, so it is destroyed before the mutex is released.
  PoisonOnUnwind poison(enc);

  const std::array<std::int64_t, 3> feature_shape{1, static_cast<std::int64_t>(kMelBands),
                                                  static_cast<std::int64_t>(features.frames)};
  std::int64_t length = static_cast<std::int64_t>(features.frames);
  const std::array<std::int64_t, 1> length_shape{1};
  std::array<Ort::Value, 2> inputs{Ort::Value(nullptr), Ort::Value(nullptr)};
  try {
    inputs[0] = Ort::Value::CreateTensor<float>(cpu_memory(), features.values.data(), features.values.size(),
                                                feature_shape.data(), feature_shape.size());
  } catch (const Ort::Exception& e) {
    return err(fmt::format("encoder input: {}", e.what()));
  }
  try {
    inputs[1] = Ort::Value::CreateTensor<std::int64_t>(cpu_memory(), &length, 1, length_shape.data(), 1);
  } catch (const Ort::Exception& e) {
    return err(fmt::format("encoder length: {}", e.what()));
  }
  const char* input_names[] = {"audio_signal", "length"};
  const char* output_names[] = {"outputs"};
  std::vector<Ort::Value> outputs;
  try {
    outputs = enc.session.Run(Ort::RunOptions{nullptr}, input_names, inputs.data(), inputs.size(), output_names, 1);
  } catch (const Ort::Exception& e) {
    return err(fmt::format("encoder run: {}", e.what()));
  }

  // `data` points into `outputs`, so the values are copied out before this function returns.
  std::vector<std::int64_t> shape;
  const float* data = nullptr;
  try {
    const auto info = outputs.at(0).GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return err("encoder output: not a float tensor");
    shape = info.GetShape();
    data = outputs[0].GetTensorData<float>();
  } catch (const Ort::Exception& e) {
    return err(fmt::format("encoder output: {}", e.what()));
  }
  // Zero frames is accepted here; run_decoder then returns no tokens.
  if (shape.size() != 3 || shape[0] < 1 || shape[1] < 1 || shape[2] < 0)
    return err(
        fmt::format("encoder output shape: expected [B, D, T] with B and D at least 1, got {}", shape_text(shape)));

  // Shape [1, 2, 3] gives dim 2 and 3 frames, so 6 floats are copied. The value of dimension d at
  // frame t lies at d * frames + t, not frame by frame.
  EncoderFrames frames;
  frames.dim = static_cast<std::size_t>(shape[1]);
  frames.frames = static_cast<std::size_t>(shape[2]);
  // The first batch entry is the leading [D, T] block.
  frames.values.assign(data, data + frames.dim * frames.frames);
  return frames;
}

// The decoder-joint network through ONNX Runtime, one run per loop step.
class OnnxJoint final : public JointNetwork {
 public:
  // Keeps a reference: the session must outlive this object and stay locked while it is used,
  // which run_decoder ensures.
  explicit OnnxJoint(Ort::Session& session) : session_(session) {}

  // Runs the network once for one encoder frame, the previous token and the two recurrent states.
  // The returned scores point into `outputs_`, so they are valid only until the next step or the
  // end of this object.
  Result<std::span<const float>> step(std::span<const float> frame, std::int32_t previous,
                                      std::span<const float> state1, std::span<const float> state2) override {
    const std::array<std::int64_t, 3> frame_shape{1, static_cast<std::int64_t>(frame.size()), 1};
    const std::array<std::int64_t, 2> target_shape{1, 1};
    const std::array<std::int64_t, 1> length_shape{1};
    const std::array<std::int64_t, 3> state_shape{static_cast<std::int64_t>(kStateLayers), 1,
                                                  static_cast<std::int64_t>(kStateWidth)};
    // The inputs are held in members and the tensors wrap them in place, so they must not be
    // resized between here and the end of Run. Both target values are int32, unlike the encoder's
    // int64 length.
    target_ = previous;
    target_length_ = 1;
    // Each step gets its own copies: ONNX Runtime only reads them, but the API wants mutable buffers.
    frame_.assign(frame.begin(), frame.end());
    state1_.assign(state1.begin(), state1.end());
    state2_.assign(state2.begin(), state2.end());
    std::array<Ort::Value, 5> inputs{Ort::Value(nullptr), Ort::Value(nullptr), Ort::Value(nullptr), Ort::Value(nullptr),
                                     Ort::Value(nullptr)};
    try {
      inputs[0] = Ort::Value::CreateTensor<float>(cpu_memory(), frame_.data(), frame_.size(), frame_shape.data(), 3);
      inputs[1] = Ort::Value::CreateTensor<std::int32_t>(cpu_memory(), &target_, 1, target_shape.data(), 2);
      inputs[2] = Ort::Value::CreateTensor<std::int32_t>(cpu_memory(), &target_length_, 1, length_shape.data(), 1);
      inputs[3] = Ort::Value::CreateTensor<float>(cpu_memory(), state1_.data(), state1_.size(), state_shape.data(), 3);
      inputs[4] = Ort::Value::CreateTensor<float>(cpu_memory(), state2_.data(), state2_.size(), state_shape.data(), 3);
    } catch (const Ort::Exception& e) {
      return err(fmt::format("decoder input: {}", e.what()));
    }
    // Names and values are paired by position, so this list must keep the order of `inputs`.
    static constexpr const char* kInputs[] = {"encoder_outputs", "targets", "target_length", "input_states_1",
                                              "input_states_2"};
    // The order fixes the indices used later: 0 holds the scores, 1 and 2 the states that
    // next_state reads.
    static constexpr const char* kOutputs[] = {"outputs", "output_states_1", "output_states_2"};
    try {
      outputs_ = session_.Run(Ort::RunOptions{nullptr}, kInputs, inputs.data(), inputs.size(), kOutputs, 3);
    } catch (const Ort::Exception& e) {
      return err(fmt::format("decoder run: {}", e.what()));
    }
    try {
      const auto info = outputs_.at(0).GetTensorTypeAndShapeInfo();
      if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        return err("decoder output: not a float tensor");
      return std::span<const float>(outputs_[0].GetTensorData<float>(), info.GetElementCount());
    } catch (const Ort::Exception& e) {
      return err(fmt::format("decoder output: {}", e.what()));
    }
  }

  // Copies state 1 or 2 out of the latest step's outputs, so the result survives the next run. It
  // must follow a successful step.
  Result<std::vector<float>> next_state(int which) override {
    const char* name = which == 1 ? "output_states_1" : "output_states_2";
    try {
      const Ort::Value& value = outputs_.at(static_cast<std::size_t>(which));
      const auto info = value.GetTensorTypeAndShapeInfo();
      const auto shape = info.GetShape();
      if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || shape.size() != 3 ||
          info.GetElementCount() != kStateSize)
        return err(fmt::format("decoder state {}: expected a float tensor of [{}, 1, {}], got {}", name, kStateLayers,
                               kStateWidth, shape_text(shape)));
      const float* data = value.GetTensorData<float>();
      // The element count was checked above, so exactly kStateSize floats can be read.
      return std::vector<float>(data, data + kStateSize);
    } catch (const std::exception& e) {
      // Catches std::exception rather than Ort::Exception, because `outputs_.at` throws
      // std::out_of_range when there is no such output.
      return err(fmt::format("decoder state {}: {}", name, e.what()));
    }
  }

 private:
  Ort::Session& session_;
  std::vector<Ort::Value> outputs_;
  std::vector<float> frame_, state1_, state2_;
  std::int32_t target_ = 0;
  std::int32_t target_length_ = 1;
};

// Holds the decoder lock for the whole greedy loop, not per step. A poisoned session is reported
// even when there are no frames to decode.
Result<std::vector<EmittedToken>> run_decoder(const ParakeetEngine& engine, const EncoderFrames& frames,
                                              const HotwordBoost* boost) {
  GuardedSession& dec = engine.sessions->decoder;
  std::lock_guard lock(dec.mutex);
  if (dec.poisoned) return err("decoder session poisoned");
  PoisonOnUnwind poison(dec);
  if (frames.frames == 0) return std::vector<EmittedToken>{};
  OnnxJoint joint(dec.session);
  return greedy_tdt(frames, engine.blank_id(), joint, boost);
}

}  // namespace

// Gives no ids when encoding fails, yields nothing or contains the unknown token, since a term
// with an unknown piece could not be matched as written. A vocabulary without "<unk>" skips that
// last check.
std::optional<std::vector<std::uint32_t>> tokenize_term(const ParakeetEngine& engine, std::string_view term) {
  auto ids = engine.tokenizer->encode(term);
  if (!ids || ids->empty()) return std::nullopt;
  if (const auto unk = engine.tokenizer->token_to_id("<unk>"))
    if (std::find(ids->begin(), ids->end(), *unk) != ids->end()) return std::nullopt;
  return std::move(*ids);
}

std::optional<HotwordBoost> build_hotword_boost(const ParakeetEngine& engine, std::span<const std::string> terms,
                                                float root_bonus, float continuation_bonus) {
  std::vector<std::vector<std::uint32_t>> sequences;
  for (const auto& term : terms)
    if (auto ids = tokenize_term(engine, term)) sequences.push_back(std::move(*ids));
  // The blank id serves as the vocabulary size, so a sequence holding the blank or a higher id is
  // skipped and the blank never gets a bonus. Terms that could not be tokenized are left out
  // without an error; if none remains, the result is empty.
  return build_hotword_boost_from_sequences(sequences, engine.blank_id(), root_bonus, continuation_bonus);
}

Result<std::vector<ParakeetToken>> parakeet_decode(const ParakeetEngine& engine, std::span<const float> samples,
                                                   const HotwordBoost* boost) {
  // Too short a buffer gives an empty result without touching either session.
  if (samples.size() < 2) return std::vector<ParakeetToken>{};
  const EncoderFrames frames = TRY(run_encoder(engine, parakeet_features(engine.tables, samples)));
  const std::vector<EmittedToken> emitted = TRY(run_decoder(engine, frames, boost));
  return text_pass(emitted, engine.vocabulary);
}

// Decodes the pieces in order and stops at the first error, discarding the words collected so far.
// The same boost is used for each piece.
Result<std::vector<TranscribedChunk>> parakeet_transcribe(const ParakeetEngine& engine, std::span<const float> samples,
                                                          const HotwordBoost* boost, const DecodeWatch* watch) {
  std::vector<Word> words;
  for (std::size_t p = 0; p * kPieceSamples < samples.size(); ++p) {
    const std::size_t begin = p * kPieceSamples;
    const std::size_t count = std::min(kPieceSamples, samples.size() - begin);
    // A remainder below the minimum is dropped, and the last progress report then stays below 1.
    if (count < kMinDecodedSamples) break;
    // Asked once before each piece, so a stop request during a piece takes effect only when that
    // piece is finished.
    if (watch && watch->stopped()) return err(std::string(kDecodeStopped));
    // Token times are relative to the piece; one that begins at sample 32000 has its words shifted
    // by 2.0 s.
    const double offset = static_cast<double>(begin) / kSampleRate;
    const auto tokens = TRY(parakeet_decode(engine, samples.subspan(begin, count), boost));
    auto piece_words = group_piece_words(tokens, offset);
    words.insert(words.end(), std::make_move_iterator(piece_words.begin()), std::make_move_iterator(piece_words.end()));
    if (watch && watch->progress)
      watch->progress(static_cast<double>(begin + count) / static_cast<double>(samples.size()));
  }
  // Grouping waits until all pieces are decoded, so a sentence may run across a piece boundary.
  return group_sentences(std::move(words));
}

}  // namespace talvora_offline_lib::pipeline::stt::parakeet

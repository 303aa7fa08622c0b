// Synthetic speech for the pipeline benchmarks, made at run time: a dozen sentences spoken by two
// espeak-ng voices (resampled to 16 kHz mono by sox), strung together with pauses of chosen lengths,
// and written as a 16-bit WAV file the product imports. The samples handed back are exactly what a
// decoder reads from that file, so a bare reference can run on the same samples.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/process.hpp"

namespace talvora_bench {

inline constexpr int kSpeechRate = 16000;

// One utterance as 16 kHz mono floats.
inline std::vector<float> speak(const std::string& voice, const std::string& text, const std::filesystem::path& work) {
  namespace util = talvora_offline_lib::util;
  const auto wav = work / "utterance.wav";
  auto said = util::run({.program = "espeak-ng", .args = {"-v", voice, "-s", "150", "-w", wav.string(), text}},
                        {.capture_stderr = true});
  if (!said || !said->status.success()) throw std::runtime_error("espeak-ng failed");
  auto raw = util::run({.program = "sox",
                        .args = {wav.string(), "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32", "-t",
                                 "raw", "-"}},
                       {.capture_stdout = true, .capture_stderr = true});
  if (!raw || !raw->status.success()) throw std::runtime_error("sox failed");
  std::vector<float> out(raw->stdout_data.size() / sizeof(float));
  std::memcpy(out.data(), raw->stdout_data.data(), out.size() * sizeof(float));
  return out;
}

// The sentences the voices say, in order.
inline const std::vector<std::string>& sentences() {
  static const std::vector<std::string> kSentences = {
      "Good morning everyone, thanks for joining the weekly planning meeting.",
      "The first item on the agenda is the budget for the next quarter.",
      "We spent a little more on travel than we expected in October.",
      "Marketing would like to run two campaigns before the end of the year.",
      "Can someone from the support team share the numbers from last week?",
      "We answered almost three hundred tickets, and most of them within a day.",
      "The new release is scheduled for the second Tuesday of next month.",
      "Testing found a few problems with the import of very long recordings.",
      "I think we should fix those before we announce the release date.",
      "Let us review the hiring plan and the open positions in engineering.",
      "Please send your comments on the draft by Friday afternoon.",
      "That is everything for today, see you all next week.",
  };
  return kSentences;
}

// Every sentence in both voices, rendered once: the first voice's sentences, then the second's.
inline std::vector<std::vector<float>> utterances(const std::filesystem::path& work) {
  std::vector<std::vector<float>> out;
  for (const char* voice : {"en-us", "en-us+f3"}) {
    for (const std::string& s : sentences()) out.push_back(speak(voice, s, work));
  }
  return out;
}

struct SpeechAudio {
  std::vector<float> samples;  // as read back from the WAV file
  double speech_s = 0;         // utterances
  double pause_s = 0;          // inserted silence (pauses inside utterances not counted)
  // What is said, sentence after sentence; of a cut last utterance only the share of its words that
  // fits (the reference for a word error rate).
  std::string reference;
};

// Utterances in turn (alternating voices) until `speech_s` seconds of speech, each followed by a
// pause; the pauses add up to `pause_s` (uneven lengths when `uneven`, from a fixed seed). The last
// utterance is cut to end the speech exactly.
inline SpeechAudio speech_with_pauses(const std::vector<std::vector<float>>& said, double speech_s, double pause_s,
                                      bool uneven) {
  const std::size_t speech_samples = static_cast<std::size_t>(speech_s * kSpeechRate);
  std::vector<const std::vector<float>*> order;
  std::vector<std::size_t> sentence_of;
  std::size_t total = 0;
  const std::size_t half = said.size() / 2;
  for (std::size_t i = 0; total < speech_samples; ++i) {
    // The voices take turns; each round through the sentences starts with the other voice.
    const std::size_t voice = (i + i / half) % 2;
    const auto& u = said[voice * half + i % half];
    order.push_back(&u);
    sentence_of.push_back(i % half);
    total += u.size();
  }
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> weight(0.2, 1.8);
  std::vector<double> weights(order.size(), 1.0);
  if (uneven) {
    for (auto& w : weights) w = weight(rng);
  }
  double weight_sum = 0;
  for (double w : weights) weight_sum += w;

  SpeechAudio out;
  std::size_t spoken = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto& u = *order[i];
    const std::size_t take = std::min(u.size(), speech_samples - spoken);
    out.samples.insert(out.samples.end(), u.begin(), u.begin() + static_cast<std::ptrdiff_t>(take));
    spoken += take;
    {
      const std::string& text = sentences()[sentence_of[i] % sentences().size()];
      std::vector<std::string> words;
      for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find(' ', at), text.size());
        words.push_back(text.substr(at, end - at));
        at = end + 1;
      }
      const auto keep = take == u.size() ? words.size()
                                         : static_cast<std::size_t>(std::lround(static_cast<double>(words.size()) *
                                                                                 static_cast<double>(take) /
                                                                                 static_cast<double>(u.size())));
      for (std::size_t w = 0; w < keep; ++w) out.reference += (out.reference.empty() ? "" : " ") + words[w];
    }
    const auto gap = static_cast<std::size_t>(pause_s * weights[i] / weight_sum * kSpeechRate);
    out.samples.insert(out.samples.end(), gap, 0.0f);
  }
  out.speech_s = static_cast<double>(spoken) / kSpeechRate;
  out.pause_s = static_cast<double>(out.samples.size() - spoken) / kSpeechRate;
  return out;
}

// Writes 16-bit PCM and replaces the samples by what a decoder reads back (value / 32768).
inline void write_wav_s16(const std::filesystem::path& path, std::vector<float>& samples) {
  std::vector<std::int16_t> pcm(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const float clamped = std::clamp(samples[i], -1.0f, 32767.0f / 32768.0f);
    pcm[i] = static_cast<std::int16_t>(std::lrint(clamped * 32768.0f));
    samples[i] = static_cast<float>(pcm[i]) / 32768.0f;
  }
  const auto data_bytes = static_cast<std::uint32_t>(pcm.size() * 2);
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + data_bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(kSpeechRate);
  u32(kSpeechRate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(data_bytes);
  out.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(data_bytes));
  if (!out) throw std::runtime_error("could not write " + path.string());
}

}  // namespace talvora_bench

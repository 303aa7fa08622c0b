// Synthetic speech for the pipeline benchmarks, made at run time: a dozen sentences, or a longer
// meeting script, spoken by two espeak-ng voices (resampled to 16 kHz mono by sox), strung together
// with pauses of chosen lengths, and written as a 16-bit WAV file the product imports. The samples
// handed back are exactly what a decoder reads from that file, so a bare reference can run on the
// same samples.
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

// One rendered sentence and its words.
struct Utterance {
  const std::vector<float>* samples = nullptr;
  std::string text;
};

// A planning meeting's worth of sentences, none said twice: about seven minutes at espeak-ng's rate.
// A script said over and over lets a decoder that reads the text of its earlier views copy words it
// has already written, which measures that copying rather than hearing.
inline const std::vector<std::string>& meeting_script() {
  static const std::vector<std::string> kScript = {
      "Good morning everyone, thanks for joining the weekly planning meeting.",
      "The first item on the agenda is the budget for the next quarter.",
      "We spent a little more on travel than we expected in October.",
      "Marketing would like to run two campaigns before the end of the year.",
      "Can someone from the support team share the numbers from last week?",
      "We answered almost every ticket within a day, which is a new record.",
      "The new release is scheduled for the second Tuesday of next month.",
      "Testing found a few problems with the import of very long recordings.",
      "I think we should fix those before we announce the release date.",
      "Let us review the hiring plan and the open positions in engineering.",
      "Please send your comments on the draft by Friday afternoon.",
      "Before we move on, does anyone have a question about the budget?",
      "I was wondering whether the travel costs include the conference in spring.",
      "They do not, that conference comes out of the training money instead.",
      "Good, then the team in Lisbon can still book their flights early.",
      "Next, the designers have finished the first sketches of the new home screen.",
      "The library now shows recent recordings at the top with a short summary.",
      "People liked the summaries, but some found the font far too small.",
      "We will try a larger font and a softer color for the dates.",
      "How many people took part in the last round of interviews?",
      "Several people joined, and most of them used the app every single day.",
      "Two of them asked for a way to share a transcript with a colleague.",
      "Sharing is not on the plan for this year, so we wrote that down for later.",
      "The search results were praised, although the filters confused a few people.",
      "Maybe the filters should stay hidden until someone opens the panel.",
      "That sounds reasonable, let us test both versions with the next group.",
      "Moving on to operations, the build machines were slow on Wednesday.",
      "A disk filled up overnight and the nightly tests stopped halfway.",
      "We cleaned it up and added an alarm that warns us much sooner.",
      "Did the failure delay anything that customers could notice?",
      "No, the release branch was not affected and nothing was shipped late.",
      "The documentation team rewrote the chapter about exporting subtitles.",
      "It now explains how to pick a format and how to shift the timing.",
      "A reader pointed out that the screenshots still show the old menu.",
      "New screenshots will be ready by the middle of next week.",
      "On the sales side, three schools asked about licenses for their teachers.",
      "They want to record lectures and give students a searchable text.",
      "Privacy matters a lot to them, because the recordings include children.",
      "Everything stays on the teacher's laptop, and that is our strongest answer.",
      "We should prepare a short letter that explains how the data is kept.",
      "Legal offered to read the letter before it goes out to the schools.",
      "The support queue has been calm, with the usual questions about microphones.",
      "One customer could not find where the recordings are stored on disk.",
      "We added a button in the settings that opens the folder directly.",
      "Another customer wanted the speaker names to appear in the exported document.",
      "That already works, but the option is buried in the advanced tab.",
      "Perhaps we can show it next to the export button the first time.",
      "Let me check with the designers whether that fits the new layout.",
      "The accessibility review found that two dialogs trap the keyboard focus.",
      "Those are fixed in the branch and will land with the next update.",
      "We also checked the contrast of every color in the dark theme.",
      "A few labels were too faint, so we made them a shade brighter.",
      "Now for the roadmap, the meeting recorder is the main project this winter.",
      "It records both sides of a call and keeps the voices apart.",
      "The hardest part is telling who spoke when two people talk at once.",
      "Early results look promising, but long calls still use a lot of memory.",
      "We plan to measure memory on older laptops before the beta starts.",
      "Who is going to collect the laptops from the office downstairs?",
      "I can pick them up on Monday and set them up by Tuesday evening.",
      "Thank you, please note the model and the amount of memory of each one.",
      "The beta group will have a few dozen people from several different companies.",
      "Each of them gets a short guide and a form for reporting problems.",
      "We will meet them online after two weeks to hear what went wrong.",
      "Is there a plan for people who do not want to install the beta?",
      "They can stay on the stable version and nothing changes for them.",
      "Next topic, the office will be closed for two days in December.",
      "Anyone who needs the lab during that time should book it early.",
      "The heating in the small meeting room has also been repaired at last.",
      "Finally, a reminder that the team lunch is on Thursday at noon.",
      "The restaurant near the station has a quiet room just for our group.",
      "Please tell Maria by Wednesday if you have any food allergies.",
      "Does anyone have something else they would like to raise today?",
      "I would like to thank the support team for a very busy month.",
      "Their patience with difficult customers made a real difference.",
      "Agreed, and the engineers who fixed the import problem deserve thanks too.",
      "The fix went out quietly and nobody has reported the problem since.",
      "Let us keep an eye on it for another week before we close the case.",
      "Then I think we are done, unless the budget question comes back.",
      "I will send the notes this afternoon with the list of open tasks.",
      "Each task has a name beside it and a date when it should be finished.",
      "If a date does not work for you, reply to the notes and suggest another.",
      "The next planning meeting is in two weeks, at the same time as today.",
      "We might move it an hour later because of the holiday traffic.",
      "I will confirm the time on Monday once I have checked the calendar.",
      "Thanks everyone for your time, and have a pleasant rest of the day.",
      "Before you leave, the coffee machine on the second floor is working again.",
      "Someone found a spoon stuck in the drain, which explains a great deal.",
      "Please rinse your cups and leave the machine as clean as you found it.",
      "That really is everything for today, see you all at lunch on Thursday.",
  };
  return kScript;
}

// Each sentence of `script` once, in order, the two voices taking turns. `in_order` points into
// `samples`, so the whole moves but never copies.
struct RenderedScript {
  RenderedScript() = default;
  RenderedScript(RenderedScript&&) = default;
  RenderedScript& operator=(RenderedScript&&) = default;
  RenderedScript(const RenderedScript&) = delete;
  RenderedScript& operator=(const RenderedScript&) = delete;
  std::vector<std::vector<float>> samples;
  std::vector<Utterance> in_order;
};
inline RenderedScript render_script(const std::vector<std::string>& script, const std::filesystem::path& work) {
  RenderedScript out;
  out.samples.reserve(script.size());
  for (std::size_t i = 0; i < script.size(); ++i)
    out.samples.push_back(speak(i % 2 ? "en-us+f3" : "en-us", script[i], work));
  for (std::size_t i = 0; i < script.size(); ++i) out.in_order.push_back(Utterance{&out.samples[i], script[i]});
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

// The utterances in the order given, started again from the first when they run out, until
// `speech_s` seconds of speech, each followed by a pause; the pauses add up to `pause_s` (uneven
// lengths when `uneven`, from a fixed seed). The last utterance is cut to end the speech exactly.
inline SpeechAudio speech_with_pauses(const std::vector<Utterance>& in_order, double speech_s, double pause_s,
                                      bool uneven) {
  if (in_order.empty()) throw std::invalid_argument("speech_with_pauses: no utterances");
  const std::size_t speech_samples = static_cast<std::size_t>(speech_s * kSpeechRate);
  std::vector<const Utterance*> order;
  std::size_t total = 0;
  for (std::size_t i = 0; total < speech_samples; ++i) {
    const Utterance& u = in_order[i % in_order.size()];
    order.push_back(&u);
    total += u.samples->size();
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
    const auto& u = *order[i]->samples;
    const std::size_t take = std::min(u.size(), speech_samples - spoken);
    out.samples.insert(out.samples.end(), u.begin(), u.begin() + static_cast<std::ptrdiff_t>(take));
    spoken += take;
    {
      const std::string& text = order[i]->text;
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

// The dozen sentences of utterances() in turn (alternating voices; each round through the sentences
// starts with the other voice), as speech_with_pauses above.
inline SpeechAudio speech_with_pauses(const std::vector<std::vector<float>>& said, double speech_s, double pause_s,
                                      bool uneven) {
  const std::size_t half = said.size() / 2;
  std::vector<Utterance> round;
  // One round per voice order: the second round starts with the other voice.
  for (std::size_t i = 0; i < 2 * half; ++i) {
    const std::size_t voice = (i + i / half) % 2;
    round.push_back(Utterance{&said[voice * half + i % half], sentences()[(i % half) % sentences().size()]});
  }
  return speech_with_pauses(round, speech_s, pause_s, uneven);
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

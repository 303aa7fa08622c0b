// The pure audio parts of recording capture: resampling and downmix, crosstalk gate, system-speech
// tracker, mix step, sample conversion and the WAV files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "capture/capture_state.hpp"
#include "capture/gate.hpp"
#include "capture/mic.hpp"
#include "capture/mixer.hpp"
#include "capture/recorder.hpp"
#include "capture/resample.hpp"
#include "capture/sysvad_tracker.hpp"
#include "capture/wav_writer.hpp"
#include "pipeline/sysvad.hpp"
#include "platform/fake/fake_audio_system.hpp"
#include "support/env_guard.hpp"
#include "support/test_support.hpp"

namespace capture = talvora_offline_lib::capture;
namespace pipeline = talvora_offline_lib::pipeline;

namespace {

std::vector<float> sine(double hz, double rate, std::size_t frames, std::size_t channels = 1, double amp = 0.5) {
  std::vector<float> out(frames * channels);
  for (std::size_t i = 0; i < frames; ++i)
    for (std::size_t c = 0; c < channels; ++c)
      out[i * channels + c] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  return out;
}

double rms(const std::vector<float>& v, std::size_t from = 0) {
  double s = 0;
  for (std::size_t i = from; i < v.size(); ++i) s += v[i] * v[i];
  return std::sqrt(s / static_cast<double>(v.size() - from));
}

std::vector<unsigned char> file_bytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

std::uint32_t u32_at(const std::vector<unsigned char>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::string command_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

}  // namespace

TEST(MonoResampler, OutputComesInTheRatiosBlocks) {
  struct Case {
    std::uint32_t rate;
    std::size_t buffer_frames;
    std::size_t block;
  };
  for (const Case& c : {Case{48000, 512, 160}, Case{44100, 441, 320}, Case{8000, 100, 960}, Case{96000, 1000, 80}}) {
    auto r = capture::MonoResampler::create(c.rate, 1);
    ASSERT_TRUE(r) << c.rate;
    std::size_t total_in = 0, total_out = 0;
    for (int i = 0; i < 40; ++i) {
      auto out = capture::downmix_and_resample(*r, sine(440, c.rate, c.buffer_frames));
      EXPECT_EQ(out.size() % c.block, 0u) << c.rate;
      total_in += c.buffer_frames;
      total_out += out.size();
    }
    // Everything but the input still pending is out, at exactly 16 kHz.
    EXPECT_LE(total_in * 16000 / c.rate - total_out, c.block) << c.rate;
  }
  auto r48 = capture::MonoResampler::create(48000, 1);
  EXPECT_EQ(capture::downmix_and_resample(*r48, sine(440, 48000, 512)).size(), 160u);
  EXPECT_EQ(capture::downmix_and_resample(*r48, sine(440, 48000, 512)).size(), 160u);
  EXPECT_FALSE(capture::MonoResampler::create(0, 1));
}

TEST(MonoResampler, KeepsAToneAndRemovesWhatIsAboveTheNewNyquist) {
  for (std::uint32_t rate : {48000u, 44100u, 22050u}) {
    auto pass = capture::MonoResampler::create(rate, 2);
    auto in = sine(1000, rate, rate, 2);  // one second of stereo
    auto out = capture::downmix_and_resample(*pass, in);
    EXPECT_NEAR(rms(out, 800), 0.5 / std::sqrt(2.0), 0.01) << rate;
    if (rate < 44100) continue;
    auto stop = capture::MonoResampler::create(rate, 1);
    auto alias = capture::downmix_and_resample(*stop, sine(12000, rate, rate));  // would fold to 4 kHz
    EXPECT_LT(rms(alias, 800), 0.01) << rate;
  }
  auto same = capture::MonoResampler::create(16000, 1);
  auto in = sine(300, 16000, 333);
  EXPECT_EQ(capture::downmix_and_resample(*same, in), in);
  auto stereo = capture::MonoResampler::create(16000, 2);
  EXPECT_EQ(capture::downmix_and_resample(*stereo, std::vector<float>{1, 3, 2, 4, 5, 7, 9}).size(), 3u);
}

TEST(SystemAudio, ResampledFromTheStreamsOwnRateAndChannels) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    float hz;
  };
  for (const Case c : {Case{44100, 2, 220.0f}, Case{32000, 1, 300.0f}, Case{96000, 6, 500.0f}}) {
    SCOPED_TRACE(c.rate);
    talvora_offline_lib::platform::FakeAudioSystem audio;
    audio.system = {"Out", c.rate, c.channels, 0.3f, c.hz};
    auto channel = capture::new_audio_channel(512);
    auto stream = capture::start_system_audio(audio, std::nullopt, std::move(channel.sender));
    ASSERT_TRUE(stream) << stream.error().display();
    // One second of output, taken as it comes (bounded by the deliveries asked for, not by time).
    std::vector<float> out;
    for (int i = 0; i < 2000 && out.size() < 16000; ++i) {
      auto chunk = channel.receiver->recv(talvora_offline_lib::util::runtime::CancellationToken::never(),
                                          talvora_offline_lib::util::runtime::deadline_in(std::chrono::milliseconds(50)));
      if (chunk) out.insert(out.end(), chunk->samples.begin(), chunk->samples.end());
    }
    stream->reset();
    ASSERT_GE(out.size(), 16000u);
    // The tone keeps its pitch at 16 kHz: count its rising zero crossings after the filter settles.
    int rising = 0;
    for (std::size_t i = 801; i < 16000; ++i) rising += out[i - 1] < 0.0f && out[i] >= 0.0f;
    const double hz = rising * 16000.0 / (16000 - 801);
    EXPECT_NEAR(hz, c.hz, c.hz * 0.02);
    EXPECT_NEAR(rms(std::vector<float>(out.begin() + 800, out.begin() + 16000), 0), 0.3 / std::sqrt(2.0), 0.02);
  }
}

// A microphone that does not open is a refused permission when the sound system says it refused
// access, whatever words its text uses.
TEST(MicThread, AnOpenFailureIsARefusedPermissionOnlyWhenTheSoundSystemSaysSo) {
  using Kind = capture::CaptureError::Kind;
  struct Case {
    const char* text;
    bool refused;
    Kind kind;
    const char* display;
  };
  for (const Case c : {Case{"Access denied", true, Kind::permission_denied,
                            "permission denied: build_input_stream(Fake Microphone): Access denied"},
                       Case{"Permission tables not loaded", false, Kind::other,
                            "build_input_stream(Fake Microphone): Permission tables not loaded"}}) {
    SCOPED_TRACE(c.text);
    auto audio = std::make_shared<talvora_offline_lib::platform::FakeAudioSystem>();
    audio->open_error = c.text;
    audio->open_refused = c.refused;
    auto channel = capture::new_audio_channel(4);
    auto mic = capture::spawn_mic_thread(audio, std::nullopt, std::move(channel.sender));
    ASSERT_FALSE(mic);
    EXPECT_EQ(mic.error().kind, c.kind);
    EXPECT_EQ(mic.error().display(), c.display);
  }
}

TEST(MonoResampler, KeepsTheSpeechBandAndRemovesWhatWouldFoldIntoIt) {
  // Gain in dB of a steady tone through the resampler (fed in 20 ms deliveries, the filter's start
  // left out): the speech band up to 7 kHz is kept, what lies above 9 kHz and would fold back below
  // 7 kHz is removed, and 8 kHz, the new Nyquist frequency, is on its way down.
  struct Tone {
    double hz;
    double min_db, max_db;
  };
  const std::vector<Tone> tones = {{100, -0.1, 0.1},  {1000, -0.1, 0.1}, {3000, -0.1, 0.1},  {5500, -0.1, 0.1},
                                   {6900, -0.2, 0.1}, {8500, -200, -12}, {9000, -200, -40},
                                   {10000, -200, -40}, {12000, -200, -40}, {15000, -200, -40}, {20000, -200, -40}};
  for (std::uint32_t rate : {48000u, 44100u, 96000u}) {
    for (const auto& t : tones) {
      if (t.hz >= rate / 2.0) continue;
      SCOPED_TRACE(std::to_string(rate) + " Hz input, " + std::to_string(static_cast<int>(t.hz)) + " Hz tone");
      auto r = capture::MonoResampler::create(rate, 1);
      ASSERT_TRUE(r);
      const auto in = sine(t.hz, rate, rate / 2, 1, 0.5);
      std::vector<float> out;
      for (std::size_t at = 0; at < in.size(); at += rate / 50)
        capture::downmix_and_resample(*r, std::span<const float>(in).subspan(at, std::min<std::size_t>(rate / 50, in.size() - at)), out);
      ASSERT_GT(out.size(), 6000u);
      const double db = 20 * std::log10(rms(out, 400) / (0.5 / std::sqrt(2.0)) + 1e-12);
      EXPECT_GE(db, t.min_db);
      EXPECT_LE(db, t.max_db);
    }
  }
}

TEST(ChannelTracker, PinsTheLiveChannelAndReturnsAfterThirtyAgreeingWindows) {
  auto r = capture::MonoResampler::create(16000, 2);
  r->attach_channel_tracker();
  // Left silent, right live: the first window switches to channel 1.
  std::vector<float> one_sided(1600 * 2, 0.0f);
  auto tone = sine(440, 16000, 1600);
  for (std::size_t i = 0; i < 1600; ++i) one_sided[2 * i + 1] = tone[i];
  auto out = capture::downmix_and_resample(*r, one_sided);
  ASSERT_EQ(r->tracker()->mode, capture::ChannelTracker::Mode::single_channel);
  EXPECT_EQ(r->tracker()->pinned, 1u);
  // The window's last frame came out under the old mode (average), the next ones the live channel.
  EXPECT_FLOAT_EQ(out.back(), tone.back() / 2);
  out = capture::downmix_and_resample(*r, one_sided);
  EXPECT_FLOAT_EQ(out[10], tone[10]);

  std::vector<float> both = sine(440, 16000, 1600, 2);
  std::vector<float> silence(1600 * 2, 0.0f);
  for (int w = 0; w < 29; ++w) {
    capture::downmix_and_resample(*r, both);
    capture::downmix_and_resample(*r, silence);  // silent windows neither count nor break the run
  }
  EXPECT_EQ(r->tracker()->mode, capture::ChannelTracker::Mode::single_channel);
  capture::downmix_and_resample(*r, both);
  EXPECT_EQ(r->tracker()->mode, capture::ChannelTracker::Mode::averaging);
}

TEST(MixStep, TheBlockLoopGivesWhatTheSampleStepGives) {
  // Far speech in bursts that comes back into the microphone 30 ms later, with the local speaker
  // talking over it now and then: the gate opens and closes and the tracker opens intervals. The block loop, in blocks of uneven length, follows the step sample by sample.
  const std::size_t n = 16000 * 12;
  std::vector<float> mic(n), sys(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    const bool far_on = std::fmod(t, 1.3) < 0.6;
    sys[i] = far_on ? static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * t) * (0.6 + 0.4 * std::sin(9 * t))) : 0.0f;
    const bool near_on = std::fmod(t, 2.9) > 2.0;
    mic[i] = (i >= 480 ? 0.5f * sys[i - 480] : 0.0f) +
             (near_on ? static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 210 * t)) : 0.0f);
  }
  auto gate_a = capture::crosstalk_gate_config();
  auto tracker_a = capture::sysvad_config();
  auto gate_b = capture::crosstalk_gate_config();
  auto tracker_b = capture::sysvad_config();
  std::vector<float> by_step(n), by_block(n);
  for (std::size_t i = 0; i < n; ++i) by_step[i] = capture::mix_sample(gate_a, tracker_a, mic[i], sys[i]);
  const std::size_t blocks[] = {1, 159, 1600, 7, 3333, 160};
  for (std::size_t at = 0, k = 0; at < n; ++k) {
    const std::size_t len = std::min(blocks[k % std::size(blocks)], n - at);
    capture::mix_block(gate_b, tracker_b, std::span<const float>(mic).subspan(at, len),
                       std::span<const float>(sys).subspan(at, len), std::span<float>(by_block).subspan(at, len));
    at += len;
  }
  for (std::size_t i = 0; i < n; ++i) ASSERT_FLOAT_EQ(by_block[i], by_step[i]) << "sample " << i;
  EXPECT_EQ(gate_b.hangover_left, gate_a.hangover_left);
  const auto a = std::move(tracker_a).finish(), b = std::move(tracker_b).finish();
  EXPECT_EQ(a, b);
  EXPECT_GE(a.size(), 5u);
  // A side shorter than the block is silence past its end.
  auto gate_c = capture::crosstalk_gate_config();
  auto tracker_c = capture::sysvad_config();
  std::vector<float> out(100);
  capture::mix_block(gate_c, tracker_c, std::span<const float>(mic).subspan(0, 60), {}, out);
  EXPECT_EQ(out[0], 0.0f);  // the microphone comes out 100 ms late
}

TEST(CrosstalkGate, OpensForTheLocalSpeakerAndClosesOnEchoAndSilence) {
  talvora_test::EnvGuard env("TALVORA_CROSSTALK_ALIGN", "0");
  for (const char* v : {"TALVORA_CROSSTALK_MARGIN_DB", "TALVORA_CROSSTALK_HANGOVER_MS", "TALVORA_CROSSTALK_GATED_GAIN_DB",
                        "TALVORA_CROSSTALK_BARGEIN_DB"})
    env.unset(v);
  auto speech = sine(300, 16000, 8000, 1, 0.3);
  {
    auto g = capture::crosstalk_gate_config();
    float last = 0;
    for (float m : speech) last = capture::crosstalk_gate(g, m, 0.0f);
    EXPECT_NEAR(g.gain, 1.0f, 1e-3);
    EXPECT_NE(last, 0.0f);
  }
  {  // The microphone hears the far side 20 dB down: gated.
    auto g = capture::crosstalk_gate_config();
    for (float s : speech) capture::crosstalk_gate(g, s * 0.1f, s);
    EXPECT_NEAR(g.gain, 0.001f, 1e-4);
  }
  {  // Digital silence: the gain decays towards the gated gain.
    auto g = capture::crosstalk_gate_config();
    g.gain = 1.0f;
    for (int i = 0; i < 200; ++i) capture::crosstalk_gate(g, 0.0f, 0.0f);
    EXPECT_NEAR(g.gain, 0.001f, 1e-4);
  }
  env.set("TALVORA_CROSSTALK_ALIGN", "1");
  auto aligned = capture::crosstalk_gate_config();
  for (std::size_t i = 0; i < capture::kGateDelay; ++i) ASSERT_EQ(capture::crosstalk_gate(aligned, 0.9f, 0.0f), 0.0f);
  EXPECT_NE(capture::crosstalk_gate(aligned, 0.9f, 0.0f), 0.0f);
}

namespace {

// Voice-like sound: a few harmonics of f0 in syllables of 180 ms with 70 ms between them, and
// every fifth syllable left out (the pause between words).
std::vector<float> voice(double f0, double amp, std::size_t frames) {
  std::vector<float> out(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    const auto syllable = static_cast<std::size_t>(t / 0.25);
    const double in = std::fmod(t, 0.25);
    if (syllable % 5 == 4 || in > 0.18) continue;
    const double loudness = 0.7 + 0.3 * std::sin(1.7 * static_cast<double>(syllable));
    const double env = std::sin(std::numbers::pi * in / 0.18) * loudness;
    double v = 0;
    for (int h = 1; h <= 4; ++h) v += std::sin(2 * std::numbers::pi * f0 * h * t) / h;
    out[i] = static_cast<float>(amp * env * v / 2.1);
  }
  return out;
}

}  // namespace

TEST(CrosstalkGate, TheLocalSpeakerTalkingOverTheFarSideIsKeptAndOnlyTheEchoIsReduced) {
  talvora_test::EnvGuard env;
  for (const char* v : {"TALVORA_CROSSTALK_MARGIN_DB", "TALVORA_CROSSTALK_HANGOVER_MS", "TALVORA_CROSSTALK_GATED_GAIN_DB",
                        "TALVORA_CROSSTALK_BARGEIN_DB", "TALVORA_CROSSTALK_ALIGN"})
    env.unset(v);
  // The far side talks for 8 s; the local speaker, a little quieter, joins it after 3 s.
  const std::size_t n = 16000 * 8, joins = 16000 * 3;
  const std::vector<float> far = voice(210, 0.3, n);
  std::vector<float> near = voice(120, 0.2, n - joins);
  near.insert(near.begin(), joins, 0.0f);
  struct Case {
    const char* name;
    float echo;  // the loudspeakers in the microphone (20 dB down), 20 ms late
    const char* align;
  };
  const Case cases[] = {{"headset", 0.0f, "1"},
                        {"headset, no alignment", 0.0f, "0"},
                        {"loudspeakers", 0.1f, "1"},
                        {"loudspeakers, no alignment", 0.1f, "0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.set("TALVORA_CROSSTALK_ALIGN", c.align);
    auto g = capture::crosstalk_gate_config();
    const std::size_t late = g.align ? capture::kGateDelay : 0;
    // The mean gain over the microphone's local voice, and over its echo alone (after the first second).
    double near_gain = 0, echo_gain = 0;
    std::size_t near_count = 0, echo_count = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const float m = near[i] + (i >= 320 ? c.echo * far[i - 320] : 0.0f);
      capture::crosstalk_gate(g, m, far[i]);
      if (i < late) continue;
      if (near[i - late] != 0.0f) {
        near_gain += g.gain;
        ++near_count;
      } else if (i - late >= 16000 && i - late < joins) {
        echo_gain += g.gain;
        ++echo_count;
      }
    }
    near_gain /= static_cast<double>(near_count);
    echo_gain /= static_cast<double>(echo_count);
    EXPECT_GT(near_gain, 0.7) << "the local voice under the far side, " << 20 * std::log10(near_gain) << " dB";
    if (c.echo > 0) {
      EXPECT_LT(echo_gain, 0.01) << "the echo alone, " << 20 * std::log10(echo_gain) << " dB";
    }
  }
}

// A microphone that hears the loudspeakers louder than the far side's own signal (a high input
// gain) measures a coupling above 1; counted as such, the echo estimate would outgrow the far side
// and swallow a local speaker. It counts for 1 at most, however long the loud echo lasts.
TEST(CrosstalkGate, TheEchoCouplingNeverCountsForMoreThanOne) {
  talvora_test::EnvGuard env;
  for (const char* v : {"TALVORA_CROSSTALK_MARGIN_DB", "TALVORA_CROSSTALK_HANGOVER_MS",
                        "TALVORA_CROSSTALK_GATED_GAIN_DB", "TALVORA_CROSSTALK_BARGEIN_DB"})
    env.unset(v);
  for (const char* align : {"0", "1"}) {
    SCOPED_TRACE(align);
    env.set("TALVORA_CROSSTALK_ALIGN", align);
    auto g = capture::crosstalk_gate_config();
    const auto far = sine(250, 16000, 16000 * 5, 1, 0.2);
    float most = 0.0f;
    for (float s : far) {
      capture::crosstalk_gate(g, 2.0f * s, s);
      most = std::max(most, g.coupling);
    }
    EXPECT_LE(most, 1.0f);
    EXPECT_GT(most, 0.0f);
  }
}

TEST(CrosstalkGate, SettingsOutsideTheirRangeTakeTheDefault) {
  talvora_test::EnvGuard env;
  struct Case {
    const char* margin;
    const char* bargein;
    const char* hangover;
    const char* gain;
    float margin_ratio, bargein_ratio;
    std::uint32_t hangover_samples;
    float gated_gain;
  };
  const Case cases[] = {
      {"-5", "3", "2000", "0", std::pow(10.f, -0.5f), std::pow(10.f, 0.3f), 4000, 1.0f},
      {"30", "60", "100", "-120", std::pow(10.f, 1.2f), std::pow(10.f, 1.8f), 1600, 0.001f},
      {"nan", "3", "0", "-20", std::pow(10.f, 1.2f), std::pow(10.f, 1.2f), 0, 0.1f},
  };
  for (const Case& c : cases) {
    env.set("TALVORA_CROSSTALK_MARGIN_DB", c.margin);
    env.set("TALVORA_CROSSTALK_BARGEIN_DB", c.bargein);
    env.set("TALVORA_CROSSTALK_HANGOVER_MS", c.hangover);
    env.set("TALVORA_CROSSTALK_GATED_GAIN_DB", c.gain);
    auto g = capture::crosstalk_gate_config();
    EXPECT_NEAR(g.margin_ratio, c.margin_ratio, 1e-4) << c.margin;
    EXPECT_NEAR(g.bargein_ratio, c.bargein_ratio, 1e-3) << c.bargein;
    EXPECT_EQ(g.hangover, c.hangover_samples) << c.hangover;
    EXPECT_NEAR(g.gated_gain, c.gated_gain, 1e-6) << c.gain;
  }
}

TEST(SysVadTracker, IntervalsEndAfterTheHangoverAndShortBurstsAreDropped) {
  talvora_test::EnvGuard env;
  for (const char* v : {"TALVORA_SYSVAD_OPEN_RMS", "TALVORA_SYSVAD_CLOSE_RMS", "TALVORA_SYSVAD_HANGOVER_MS",
                        "TALVORA_SYSVAD_MIN_ON_MS"})
    env.unset(v);
  EXPECT_DOUBLE_EQ(capture::sysvad_hangover_secs(), 0.25);
  auto t = capture::sysvad_config();
  EXPECT_EQ(t.hangover(), 4000u);
  EXPECT_EQ(t.min_on(), 2400u);
  // 1 s of silence, 1 s of sound, 1 s of silence, a 50 ms burst, silence, then sound to the end.
  auto feed = [&](capture::SysVadTracker& tr, float amp, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) tr.step(amp * ((i % 2) ? 1.0f : -1.0f));
  };
  feed(t, 0, 16000);
  feed(t, 0.2f, 16000);
  feed(t, 0, 16000);
  feed(t, 0.2f, 800);
  feed(t, 0, 16000);
  feed(t, 0.2f, 8000);
  auto iv = std::move(t).finish();
  ASSERT_EQ(iv.size(), 2u);
  EXPECT_NEAR(iv[0].first, 1.0, 0.01);
  // The envelope's fall from 0.2 to the close level (about 70 ms), then the 250 ms hangover.
  EXPECT_NEAR(iv[0].second, 2.0 + 0.07 + 0.25, 0.01);
  EXPECT_DOUBLE_EQ(iv[1].second, (16000 * 4 + 800 + 8000) / 16000.0);

  env.set("TALVORA_SYSVAD_HANGOVER_MS", "0");
  env.set("TALVORA_SYSVAD_MIN_ON_MS", "-5");
  auto quick = capture::sysvad_config();
  EXPECT_EQ(quick.hangover(), 0u);
  EXPECT_EQ(quick.min_on(), 0u);
}

TEST(SysVadFile, WrittenAtomicallyAndReadBack) {
  talvora_test::TempDir tmp;
  const auto path = tmp.path() / "recording.sysvad.json";
  ASSERT_TRUE(capture::write_sysvad_intervals(path, {{1.25, 3.5}, {7.0, 9.8125}}));
  EXPECT_EQ(talvora_test::read_file(path), R"({"version":1,"sample_rate":16000,"intervals":[[1.25,3.5],[7.0,9.8125]]})");
  auto back = pipeline::read_sysvad_file(path);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->intervals.size(), 2u);
  EXPECT_EQ(back->intervals[1].end, 9.8125);
  // A reader that opened the file before it was written again keeps reading the whole old version:
  // the new one replaces it, it is never rewritten in place.
  std::ifstream before(path, std::ios::binary);
  ASSERT_TRUE(capture::write_sysvad_intervals(path, {}));
  EXPECT_EQ(talvora_test::read_file(path), R"({"version":1,"sample_rate":16000,"intervals":[]})");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(before), {}),
            R"({"version":1,"sample_rate":16000,"intervals":[[1.25,3.5],[7.0,9.8125]]})");
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Nothing but the file is left in the folder (no temporary).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 1);
}

TEST(MixStep, SoftLimiterAndSampleConversion) {
  EXPECT_FLOAT_EQ(capture::soft_limit(0.5f), 0.5f);
  EXPECT_NEAR(capture::soft_limit(1.0f), 0.9f, 1e-6);
  EXPECT_NEAR(capture::soft_limit(-3.0f), -0.98333f, 1e-4);
  EXPECT_LE(capture::soft_limit(1e30f), 1.0f);
  EXPECT_TRUE(std::isnan(capture::soft_limit(NAN)));
  struct Case {
    float in;
    std::int16_t out;
  };
  for (Case c : {Case{1.0f, 32767}, Case{-1.0f, -32767}, Case{0.99999f, 32766}, Case{1.5f, 32767}, Case{-7.0f, -32767},
                 Case{NAN, 0}, Case{0.0f, 0}})
    EXPECT_EQ(capture::sample_to_i16(c.in), c.out) << c.in;
  // The block conversion gives the sample conversion's values, in the vector body and the tail: every
  // float near the clamp points and zero, the special values, and a sweep across [-1.5, 1.5].
  std::vector<float> in = {NAN, -NAN, INFINITY, -INFINITY, 0.0f, -0.0f, 1e-30f, -1e-30f};
  for (float at : {-1.0f, 1.0f, 0.0f, 0.5f / 32767.0f, -0.5f / 32767.0f}) {
    float x = at;
    for (int k = 0; k < 40; ++k) x = std::nextafter(x, -2.0f);
    for (int k = 0; k < 80; ++k, x = std::nextafter(x, 2.0f)) in.push_back(x);
  }
  for (int k = 0; k <= 30001; ++k) in.push_back(-1.5f + 3.0f * static_cast<float>(k) / 30001.0f);
  in.push_back(0.25f);  // a length that is not a multiple of eight
  ASSERT_NE(in.size() % 8, 0u);
  std::vector<std::int16_t> out(in.size());
  capture::samples_to_i16(in, out.data());
  for (std::size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], capture::sample_to_i16(in[i])) << i << ": " << in[i];
  // The level meter over the eight running sums and the tail.
  EXPECT_EQ(capture::block_rms(in.data(), 0), 0.0f);
  for (std::size_t n : {std::size_t{3}, std::size_t{8}, std::size_t{1605}}) {
    const std::vector<float> v(in.end() - static_cast<std::ptrdiff_t>(n) - 1, in.end() - 1);
    double sum = 0;
    for (float x : v) sum += static_cast<double>(x) * x;
    EXPECT_NEAR(capture::block_rms(v.data(), n), std::sqrt(sum / static_cast<double>(n)), 1e-5) << n;
  }
}

TEST(WavWriter, HeadersCheckpointsAndRepair) {
  talvora_test::TempDir tmp;
  const auto wav = tmp.path() / "recording.wav";
  {
    auto w = capture::WavWriter::create(wav, capture::WavWriter::Kind::pcm16_mono);
    ASSERT_TRUE(w) << w.error();
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(w->write_i16(static_cast<std::int16_t>(i)));
    // Before a checkpoint the sizes are 0 and only whole 8 KiB pieces reached the file.
    auto b = file_bytes(wav);
    EXPECT_EQ(u32_at(b, 40), 0u);
    EXPECT_EQ(b.size(), 44u + 16384u);
    ASSERT_TRUE(w->checkpoint());
    b = file_bytes(wav);
    EXPECT_EQ(b.size(), 44u + 20000u);
    EXPECT_EQ(u32_at(b, 40), 20000u);
    EXPECT_EQ(u32_at(b, 4), 20036u);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(w->write_i16(1));
  }  // released without finalize: the sizes still follow
  auto b = file_bytes(wav);
  EXPECT_EQ(u32_at(b, 40), 20020u);
  EXPECT_EQ(std::filesystem::status(wav).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A file a crash left with zero sizes and half a frame at its end.
  {
    std::ofstream f(wav, std::ios::binary | std::ios::app);
    f.put(7);
  }
  std::fstream f(wav, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(4);
  f.write("\0\0\0\0", 4);
  f.seekp(40);
  f.write("\0\0\0\0", 4);
  f.close();
  auto fixed = capture::repair_wav_header(wav);
  ASSERT_TRUE(fixed) << fixed.error();
  EXPECT_TRUE(*fixed);
  b = file_bytes(wav);
  EXPECT_EQ(u32_at(b, 40), 20020u);
  EXPECT_EQ(u32_at(b, 4), 20056u);
  EXPECT_FALSE(*capture::repair_wav_header(wav));
  // ffprobe reads the repaired file at its full length.
  auto probe = command_output("ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 '" + wav.string() + "'");
  EXPECT_NEAR(std::stod(probe), 10010 / 16000.0, 0.001);

  const auto raw = tmp.path() / "recording.raw.wav";
  {
    auto w = capture::WavWriter::create(raw, capture::WavWriter::Kind::float_stereo);
    ASSERT_TRUE(w->write_f32_pair(0.5f, -0.5f));
    ASSERT_TRUE(w->finalize());
  }
  b = file_bytes(raw);
  ASSERT_EQ(b.size(), 76u);
  EXPECT_EQ(u32_at(b, 4), 68u);
  EXPECT_EQ(u32_at(b, 64), 8u);
  EXPECT_EQ(b[20], 0xFE);
  EXPECT_EQ(b[44], 0x03);
  EXPECT_EQ(b[59], 0x71);
  EXPECT_EQ(capture::WavWriter::max_data_bytes(capture::WavWriter::Kind::pcm16_mono) % 2, 0u);
  EXPECT_LE(capture::WavWriter::max_data_bytes(capture::WavWriter::Kind::float_stereo) + 60, 0xFFFFFFFFull);
}

// Chunks after the samples (a LIST chunk another program added) are not samples: the repair keeps
// a data size that ends where they begin, and still extends one that is behind samples.
TEST(WavWriter, RepairLeavesChunksAfterTheDataAlone) {
  talvora_test::TempDir tmp;
  const auto wav = tmp.path() / "recording.wav";
  auto le32 = [](std::uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return s;
  };
  const auto header = capture::wav_header(capture::WavWriter::Kind::pcm16_mono, 32000);
  const std::string samples(32000, '\x11');
  const std::string list = "LIST" + le32(11) + "INFOISFT" + "abc" + std::string(1, '\0');  // odd size, padded
  struct Case {
    const char* name;
    std::string bytes;
    std::uint32_t data, riff;
  };
  const std::string head(header.begin(), header.end());
  std::string zeroed = head;
  zeroed.replace(4, 4, le32(0));
  zeroed.replace(40, 4, le32(0));
  std::string stale = head;
  stale.replace(4, 4, le32(36 + 16000));
  stale.replace(40, 4, le32(16000));
  const Case cases[] = {
      {"a LIST chunk after whole data, RIFF size stale", zeroed.substr(0, 40) + le32(32000) + samples + list, 32000,
       static_cast<std::uint32_t>(36 + 32000 + list.size())},
      {"sizes zero, no chunk after", zeroed + samples, 32000, 36 + 32000},
      {"a data size behind the samples", stale + samples, 32000, 36 + 32000},
  };
  for (const auto& c : cases) {
    talvora_test::write_file(wav, c.bytes);
    auto fixed = capture::repair_wav_header(wav);
    ASSERT_TRUE(fixed) << c.name << ": " << fixed.error();
    auto b = file_bytes(wav);
    EXPECT_EQ(u32_at(b, 40), c.data) << c.name;
    EXPECT_EQ(u32_at(b, 4), c.riff) << c.name;
    EXPECT_FALSE(*capture::repair_wav_header(wav)) << c.name;
  }
}

// The meeting path end to end: a gated two-voice recording with its side-car, decoded by ffmpeg,
// recognised by the real base.en model and stored in a real library, then read back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/event_sink.hpp"
#include "capture/recorder.hpp"
#include "capture/sysvad_tracker.hpp"
#include "capture/wav_writer.hpp"
#include "db/db_state.hpp"
#include "db/migrations.hpp"
#include "jobs/job.hpp"
#include "jobs/queue.hpp"
#include "models/models_folder.hpp"
#include "pipeline/run_context.hpp"
#include "pipeline/sysvad.hpp"
#include "pipeline/stt/stt_state.hpp"
#include "pipeline/vad.hpp"
#include "pipeline/seq_audio.hpp"
#include "support/env_guard.hpp"
#include "support/test_support.hpp"

namespace tl = talvora_offline_lib;
namespace pipeline = talvora_offline_lib::pipeline;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Samples per second of the recordings made here, a double so that seconds and sample indices
// convert without integer division.
constexpr double kRate = 16000.0;
constexpr const char* kModelId = "whisper-small";  // its file is the real base.en weights here
constexpr const char* kModelFile = "ggml-small-q5_1.bin";

// make_meeting fills in the times once the voice is synthesised, and the transcript checks hold
// the segments against them. The keyword is in lower case because it is searched in lowered text.
struct Line {
  bool remote;
  std::string text;
  std::string keyword;  // a word the recogniser reliably writes
  double start = 0.0;   // where its voice lies in the recording, seconds
  double end = 0.0;
};

// A meeting as the recorder leaves it: the microphone (one voice, plus a faint echo of the far side
// from the loudspeakers) gated down while the system audio (another voice) carries speech, mixed
// into one mono track.
struct Meeting {
  fs::path recording;
  std::vector<Line> lines;
  std::vector<std::pair<double, double>> sysvad;  // as the recorder lists them, hangover included
};

// Takes the file as raw floats in the machine's own byte order. Bytes left over after the last
// whole float are dropped, and a file that cannot be opened gives an empty vector.
std::vector<float> read_f32(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

// Returns the line as 16 kHz mono samples and throws if a tool fails or nothing audible comes out.
// Both work files have fixed names, so a second call in the same folder overwrites those of the
// first.
std::vector<float> speak(const fs::path& dir, const std::string& voice, const std::string& text) {
  const auto raw = dir / "line.wav";
  const auto f32 = dir / "line.f32";
  if (!seq_test::run_tool({"espeak-ng", "-v", voice, "-s", "150", "-w", raw.string(), text}))
    throw std::runtime_error("espeak-ng failed");
  if (!seq_test::run_tool({"sox", raw.string(), "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32", "-t",
                           "raw", f32.string()}))
    throw std::runtime_error("sox failed");
  auto samples = read_f32(f32);
  // espeak pads with silence: keep only the voiced stretch so the line's times are exact.
  auto loud = [](float x) { return std::fabs(x) > 0.01f; };
  auto first = std::find_if(samples.begin(), samples.end(), loud);
  // base() of the reverse search points one past the last loud sample, which makes it the end of
  // the range. If no sample is loud, first is the end and last the beginning, and the check below
  // throws.
  auto last = std::find_if(samples.rbegin(), samples.rend(), loud).base();
  if (first >= last) throw std::runtime_error("silent synthesis");
  return std::vector<float>(first, last);
}

// Lays the lines one after another along a cursor, starting at 0.5 s with pauses of 1.2 s. Local
// lines go into the microphone track, remote ones into the system track and, fainter and later,
// into the microphone as well. The tracks are then mixed under the gate, and the exact times are
// kept in the lines for the checks.
Meeting make_meeting(const fs::path& dir) {
  Meeting m;
  m.lines = {
      {false, "Good morning everyone, thank you all for joining the planning call today.", "morning"},
      {true, "Thanks for having me. The quarterly budget report is almost finished and it looks very good.",
       "quarterly"},
      {false, "Great, please send it to the whole team before Friday afternoon.", "friday"},
      {true, "Sure, I will share the document right after the review meeting with our partners tomorrow.",
       "document"},
  };
  std::vector<float> mic, sys;
  // Only ever grows a track: the microphone may already reach further than the length asked for,
  // and its samples must stay.
  auto pad_to = [](std::vector<float>& v, std::size_t n) { v.resize(std::max(v.size(), n), 0.0f); };
  std::size_t cursor = static_cast<std::size_t>(0.5 * kRate);
  for (auto& line : m.lines) {
    const auto voice = speak(dir, line.remote ? "en-us+f3" : "en-us", line.text);
    const std::size_t end = cursor + voice.size();
    // The echo is written 320 samples late, up to index end + 319, so the microphone needs room
    // past the end of the line; 1600 samples are 0.1 s.
    pad_to(mic, end + 1600);
    pad_to(sys, end);
    if (line.remote) {
      for (std::size_t i = 0; i < voice.size(); ++i) {
        sys[cursor + i] = voice[i];
        mic[cursor + i + 320] += 0.3f * voice[i];  // the loudspeaker heard by the microphone 20 ms later
      }
    } else {
      for (std::size_t i = 0; i < voice.size(); ++i) mic[cursor + i] = voice[i];
    }
    line.start = static_cast<double>(cursor) / kRate;
    line.end = static_cast<double>(end) / kRate;
    // The interval outlasts the voice by 0.25 s, as a recorder's hangover does. The gate below
    // follows these longer intervals, while line.end keeps the true end.
    if (line.remote) m.sysvad.emplace_back(line.start, line.end + 0.25);
    // The 1.2 s pause outlasts the 0.25 s hangover, so the gate is open again before the next
    // local line starts.
    cursor = end + static_cast<std::size_t>(1.2 * kRate);
  }
  const std::size_t total = cursor;
  pad_to(mic, total);
  pad_to(sys, total);
  std::vector<float> mix(total);
  for (std::size_t i = 0; i < total; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const bool gated = std::any_of(m.sysvad.begin(), m.sysvad.end(),
                                   [t](const auto& iv) { return iv.first <= t && t < iv.second; });
    // While gated the microphone is at a tenth, 20 dB down, which leaves the echo at 0.3 x 0.1 =
    // 0.03 of the far voice. The system track is not turned down. The sum is clamped to the range
    // of a sample.
    mix[i] = std::clamp((gated ? 0.1f : 1.0f) * mic[i] + sys[i], -1.0f, 1.0f);
  }
  m.recording = dir / "recording.wav";
  seq_test::write_wav_f32(m.recording, mix, 16000);
  return m;
}

std::string sidecar_json(const std::vector<std::pair<double, double>>& intervals) {
  // The intervals are pairs of seconds, not sample counts, so the 48000 here need not match the 16
  // kHz recording. The field itself is required: a failure case below leaves it out and expects a
  // parse error.
  Json j = {{"version", 1}, {"sample_rate", 48000}, {"intervals", Json::array()}};
  for (const auto& [a, b] : intervals) j["intervals"].push_back({a, b});
  return j.dump();
}

std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, hence the unsigned char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The members follow the column order of the SELECT in segments(), which fills them by position.
struct Row {
  std::string speaker_key, text, source;
  double start, end;
};

// The synthesised meeting is made once for the suite, as it is slow and the tests only read it.
// Each test then gets its own data folder with linked models, a new library, a copy of the
// recording and a job row, so what one test stores is not seen by another.
class MeetingPath : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the tools meeting_ stays null, which is what SetUp looks at to skip the tests.
    if (!seq_test::have_tool("espeak-ng") || !seq_test::have_tool("sox")) return;
    fixture_dir_ = new talvora_test::TempDir;
    meeting_ = new Meeting(make_meeting(fixture_dir_->path()));
  }
  static void TearDownTestSuite() {
    delete meeting_;
    delete fixture_dir_;
    meeting_ = nullptr;
    fixture_dir_ = nullptr;
  }

  void SetUp() override {
    if (!meeting_) GTEST_SKIP() << "espeak-ng and sox are needed to make the recording";
    // Settings from the developer's shell could move the models folder, change the mode or alter
    // the hangover; tests that need a value set it after this.
    env_.unset("TALVORA_MODELS_DIR");
    env_.unset("TALVORA_MEETING_CONTINUOUS");
    env_.unset("TALVORA_MEETING_MIN_REMOTE_SECONDS");
    env_.unset("TALVORA_SYSVAD_HANGOVER_MS");
    auto models = tl::models::models_dir(data_.path());
    ASSERT_TRUE(models.has_value()) << models.error();
    // The link's name is what counts: the pipeline looks up the file belonging to kModelId and
    // finds the base.en weights. The voice detector's link likewise has hyphens where the source
    // file has underscores.
    fs::create_symlink(talvora_test::deps_dir() / "models" / "ggml-base.en.bin", *models / kModelFile);
    fs::create_symlink(talvora_test::deps_dir() / "models" / "silero_vad_v5.onnx", *models / "silero-vad-v5.onnx");

    auto db = tl::db::open_library(data_.path());
    ASSERT_TRUE(db.has_value()) << db.error();
    ctx_.db = std::make_shared<tl::db::DbState>(std::move(*db));
    ctx_.events = events_;
    ctx_.stt = std::make_shared<pipeline::stt::SttState>();
    ctx_.vad = std::make_shared<pipeline::VadSlot>();
    ctx_.data_dir = data_.path();

    // The recording and its side-car in a folder of their own, as the recorder leaves them.
    media_ = data_ / "recording.wav";
    // A copy, because two tests delete and rewrite media_, while the shared recording must survive
    // for the rest of the suite.
    fs::copy_file(meeting_->recording, media_);
    // Must equal what sysvad_sidecar_path gives for media_: the crosstalk test writes its side-car
    // through that function and then hands sidecar_ to the pipeline.
    sidecar_ = data_ / "recording.sysvad.json";
    job_.job_id = "meeting-1";
    job_.path = media_.string();
    job_.model_id = kModelId;
    job_.source_kind = "audio";
    job_.language = "en";
    job_.whisper_threads = 4;
    // The pipeline is called directly and not through the queue, so the row it works on has to be
    // there first. Its id must match job_.job_id, by which the helpers below read the results
    // back.
    ASSERT_TRUE(ctx_.db->with([&](tl::db::Conn& c) {
                        tl::jobs::NewJob row;
                        row.id = *job_.job_id;
                        row.name = "recording.wav";
                        row.original_path = media_.string();
                        row.language = "en";
                        row.model_id = kModelId;
                        row.source_kind = "audio";
                        row.media_kind = "audio";
                        return tl::jobs::insert_job(c, row);
                      }).has_value());
  }

  // Writes the side-car afresh from the given intervals and leaves the recording alone, so a test
  // can pair the same audio with another far-side timeline.
  pipeline::RunResult<pipeline::RunReport> run(const std::vector<std::pair<double, double>>& intervals) {
    talvora_test::write_file(sidecar_, sidecar_json(intervals));
    return pipeline::run_meeting_path(ctx_, job_, pipeline::RunClock::now(), sidecar_);
  }

  // Reads the stored transcript in its position order. A failed query is recorded as a test
  // failure and gives an empty list, so callers that index or loop do not run on an error value.
  std::vector<Row> segments() {
    auto rows = ctx_.db->with([&](tl::db::Conn& c) -> tl::Result<std::vector<Row>> {
      std::vector<Row> out;
      auto st = TRY(c.prepare(
          "SELECT speaker_key, text, source, start_seconds, end_seconds FROM segments WHERE job_id = ?1 ORDER BY position"));
      TRY(st.bind_all(*job_.job_id));
      while (TRY(st.step())) {
        out.push_back({TRY(st.get<std::string>(0)), TRY(st.get<std::string>(1)), TRY(st.get<std::string>(2)),
                       TRY(st.get<double>(3)), TRY(st.get<double>(4))});
      }
      return out;
    });
    EXPECT_TRUE(rows.has_value()) << rows.error();
    return rows.value_or(std::vector<Row>{});
  }

  std::map<std::string, std::string> speakers() {
    auto rows = ctx_.db->with([&](tl::db::Conn& c) -> tl::Result<std::map<std::string, std::string>> {
      std::map<std::string, std::string> out;
      auto st = TRY(c.prepare("SELECT speaker_key, display_name FROM speakers WHERE job_id = ?1"));
      TRY(st.bind_all(*job_.job_id));
      while (TRY(st.step())) out[TRY(st.get<std::string>(0))] = TRY(st.get<std::string>(1));
      return out;
    });
    EXPECT_TRUE(rows.has_value()) << rows.error();
    return rows.value_or(std::map<std::string, std::string>{});
  }

  // A column name cannot be a bound parameter, so it is put into the statement text. NULL, a
  // missing row and a failed query come back as three different markers, which lets a check for
  // "<null>" mean just that.
  std::string job_text(const char* column) {
    auto v = ctx_.db->with([&](tl::db::Conn& c) -> tl::Result<std::string> {
      auto st = TRY(c.prepare(std::string("SELECT coalesce(") + column + ", '<null>') FROM jobs WHERE id = ?1"));
      TRY(st.bind_all(*job_.job_id));
      if (!TRY(st.step())) return std::string("<no row>");
      return st.get<std::string>(0);
    });
    return v.value_or("<error>");
  }

  std::vector<Json> payloads() {
    std::vector<Json> out;
    for (const auto& e : events_->events()) out.push_back(Json::parse(e.payload_json));
    return out;
  }

  // Compares by prefix, so a test can give the fixed beginning of a message. The type is checked
  // before get, which would throw on a field that is not a string.
  bool has_event(const std::string& kind, const std::string& field, const std::string& value) {
    auto p = payloads();
    return std::any_of(p.begin(), p.end(), [&](const Json& j) {
      return j.value("event", "") == kind && j.contains(field) && j[field].is_string() &&
             j[field].get<std::string>().starts_with(value);
    });
  }

  // Where the speech of the segment's side lies: the segment must sit inside one of its lines.
  bool inside_a_line_of_its_side(const Row& r) {
    // The middle must lie within a line spoken by the segment's own side, while the edges may
    // overshoot by 0.6 s. That is half of the 1.2 s pause between lines, so an edge cannot reach
    // past the middle of the pause.
    const double mid = (r.start + r.end) / 2;
    return std::any_of(meeting_->lines.begin(), meeting_->lines.end(), [&](const Line& l) {
      return l.remote == (r.source == "remote") && mid >= l.start && mid <= l.end && r.start >= l.start - 0.6 &&
             r.end <= l.end + 0.6;
    });
  }

  // The checks shared by both call modes. The ASSERT at the top leaves this function only, not the
  // test that called it.
  void expect_attributed_transcript() {
    const auto rows = segments();
    ASSERT_FALSE(rows.empty());
    std::string summary;
    for (const auto& r : rows) summary += "[" + r.source + "|" + r.speaker_key + "|" + r.text + "]\n";
    // Prints the whole attributed transcript beside any failure below.
    SCOPED_TRACE(summary);

    // Local speech is "You", the far side one remote speaker (no diarizer is installed).
    std::vector<std::string> sides;
    for (const auto& r : rows) {
      // Neighbouring segments of one side collapse into one entry, so local, local, remote counts
      // as local, remote. How many segments a line is cut into is left open; the turn order is
      // not.
      if (sides.empty() || sides.back() != r.source) sides.push_back(r.source);
      EXPECT_EQ(r.speaker_key, r.source == "local" ? "SPEAKER_ME" : "SPEAKER_00");
      EXPECT_TRUE(inside_a_line_of_its_side(r)) << r.text << " " << r.start << "-" << r.end;
      EXPECT_LT(r.start, r.end);
    }
    EXPECT_EQ(sides, (std::vector<std::string>{"local", "remote", "local", "remote"}));
    for (const auto& line : meeting_->lines) {
      const bool found = std::any_of(rows.begin(), rows.end(), [&](const Row& r) {
        // The keyword must turn up on its own side; a word recognised correctly but given to the
        // other speaker fails here.
        return (r.source == "remote") == line.remote && lower(r.text).find(line.keyword) != std::string::npos;
      });
      EXPECT_TRUE(found) << line.keyword;
    }
    EXPECT_EQ(speakers(), (std::map<std::string, std::string>{{"SPEAKER_00", "Speaker 1"}, {"SPEAKER_ME", "You"}}));
    EXPECT_EQ(job_text("status"), "done");
    // The job names its language, and the column for a detected one stays NULL.
    EXPECT_EQ(job_text("detected_language"), "<null>");
    // "You" and the far side are told apart without a speaker model: nothing to announce.
    EXPECT_FALSE(has_event("log", "message", "Transcribing without speaker labels"));
    // The stage is reported even though no diarizer is installed.
    EXPECT_TRUE(has_event("progress", "stage", "diarize"));
  }

  static inline talvora_test::TempDir* fixture_dir_ = nullptr;
  static inline Meeting* meeting_ = nullptr;

  // Members are destroyed in reverse order: ctx_, which holds the open library, goes before data_,
  // the folder the library lies in.
  talvora_test::EnvGuard env_;
  talvora_test::TempDir data_;
  std::shared_ptr<tl::app::RecordingEventSink> events_ = std::make_shared<tl::app::RecordingEventSink>();
  pipeline::RunContext ctx_;
  tl::jobs::QueuedJob job_;
  fs::path media_, sidecar_;
};

TEST_F(MeetingPath, TheFarSideAndTheMicrophoneAreToldApartClipByClip) {
  double remote_total = 0.0;
  // The sum includes the 0.25 s hangover of both remote lines, so 8.5 s here stands for at least
  // 8.0 s of voice.
  for (const auto& [a, b] : meeting_->sysvad) remote_total += b - a;
  ASSERT_GE(remote_total, 8.5) << "the fixture must hold enough far-side speech for a call";
  auto report = run(meeting_->sysvad);
  ASSERT_TRUE(report.has_value()) << report.error().text;
  EXPECT_EQ(report->model_id, kModelId);
  expect_attributed_transcript();
  EXPECT_TRUE(has_event("log", "message", "meeting transcription mode: per-VAD-clip chunks (default)"));
  EXPECT_FALSE(ctx_.stt->resident_model_id().has_value()) << "the speech model makes room for diarization";
}

TEST_F(MeetingPath, TheWholeRecordingInOneEngineCallIsAttributedTheSameWay) {
  // The recording, the side-car and the checks are those of the clip-by-clip test; the switch and
  // the logged mode are the difference.
  env_.set("TALVORA_MEETING_CONTINUOUS", "1");
  auto report = run(meeting_->sysvad);
  ASSERT_TRUE(report.has_value()) << report.error().text;
  expect_attributed_transcript();
  EXPECT_TRUE(has_event("log", "message", "meeting transcription mode: continuous"));
}

TEST_F(MeetingPath, AFarSideThatNeverSpokeIsAnInPersonMeetingOfOneMixedStream) {
  // The audio still holds both voices. The empty side-car alone makes it in-person, and the
  // segments then carry the source "mixed" instead of a side.
  auto report = run({});
  ASSERT_TRUE(report.has_value()) << report.error().text;
  const auto rows = segments();
  ASSERT_FALSE(rows.empty());
  std::string all;
  for (const auto& r : rows) {
    EXPECT_EQ(r.source, "mixed");
    EXPECT_NE(r.speaker_key, "SPEAKER_ME");
    all += lower(r.text) + " ";
  }
  // All four lines must be in the text, whichever segment or speaker they landed in, since no
  // sides exist here.
  for (const auto& line : meeting_->lines) EXPECT_NE(all.find(line.keyword), std::string::npos) << line.keyword;
  EXPECT_EQ(speakers().count("SPEAKER_ME"), 0u);
  EXPECT_EQ(job_text("status"), "done");
  EXPECT_TRUE(has_event("log", "message", "meeting: 0.0s system audio (no far-side speech) — in-person"));
  EXPECT_TRUE(has_event("progress", "stage", "diarize"));  // diarized although the job did not ask
}

TEST_F(MeetingPath, FailuresBeforeTranscriptionLeaveTheJobsSegmentsAlone) {
  struct Case {
    const char* name;
    std::string sidecar;
    const char* continuous;
    std::string model_id;
    std::string error;
  };
  // A null switch means unset. The model cases turn continuous mode on and use valid side-cars, so
  // that the run gets as far as the model; the first case has a usable model and fails on its
  // side-car.
  const Case cases[] = {
      {"side-car without sample_rate", R"({"version": 1, "intervals": []})", nullptr, kModelId,
       "parse sysvad: missing field `sample_rate`"},
      {"unknown model, continuous", sidecar_json(meeting_->sysvad), "on", "nope", "unknown model nope"},
      {"model not installed, continuous", sidecar_json(meeting_->sysvad), "on", "whisper-medium",
       "whisper-medium not downloaded (expected at " + (data_ / "models" / "ggml-medium-q5_0.bin").string() + ")"},
  };
  for (const auto& c : cases) {
    if (c.continuous) {
      env_.set("TALVORA_MEETING_CONTINUOUS", c.continuous);
    } else {
      env_.unset("TALVORA_MEETING_CONTINUOUS");
    }
    job_.model_id = c.model_id;
    talvora_test::write_file(sidecar_, c.sidecar);
    auto r = pipeline::run_meeting_path(ctx_, job_, pipeline::RunClock::now(), sidecar_);
    ASSERT_FALSE(r.has_value()) << c.name;
    // A prefix is enough, as the parser may add where it stopped.
    EXPECT_TRUE(r.error().text.starts_with(c.error)) << c.name << ": " << r.error().text;
    // The job starts without segments, so an empty list shows that nothing was stored, and
    // "queued" that the run did not touch the status.
    EXPECT_TRUE(segments().empty()) << c.name;
    EXPECT_EQ(job_text("status"), "queued") << c.name;
  }
  // A side-car that is not there at all.
  fs::remove(sidecar_);
  // job_ still names the model that is not installed and the switch is still on, yet the error is
  // about the side-car: it is read before the model is looked up.
  auto r = pipeline::run_meeting_path(ctx_, job_, pipeline::RunClock::now(), sidecar_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "read sysvad " + sidecar_.string() + ": No such file or directory");
}

}  // namespace

// The far side says hello, then the microphone says the whole jfk sentence, its "ask not" turned
// down on the way (the crosstalk gate reopening): the voice detector hears two clips with the quiet
// words in the pause between them. The pause is not silence, so it reaches the engine as it is.
TEST_F(MeetingPath, QuietWordsInThePauseBetweenTwoClipsAreHeard) {
  const fs::path jfk = talvora_test::deps_dir() / "samples" / "jfk.wav";
  if (!fs::exists(jfk)) GTEST_SKIP() << "no jfk.wav";
  const auto f32 = data_ / "jfk.f32";
  ASSERT_TRUE(seq_test::run_tool({"sox", jfk.string(), "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32",
                                  "-t", "raw", f32.string()}));
  std::vector<float> mic = read_f32(f32);
  // Samples 41600 to 70400 of the clip, which lie at 5.5 to 7.3 s of the mix once the microphone
  // starts at 2.9 s. The clip must run past 4.4 s.
  for (std::size_t i = static_cast<std::size_t>(2.6 * kRate); i < static_cast<std::size_t>(4.4 * kRate); ++i)
    mic[i] *= 0.05f;  // "-ns, ask not" 26 dB down
  const std::vector<float> far = speak(data_.path(), "en", "Hello, can you hear me?");
  const double far_at = 1.3, mic_at = 2.9;  // the far line ends before the microphone speaks
  std::vector<float> mix(static_cast<std::size_t>((mic_at + 12.0) * kRate), 0.0f);
  std::copy(far.begin(), far.end(), mix.begin() + static_cast<std::ptrdiff_t>(far_at * kRate));
  const auto at = static_cast<std::size_t>(mic_at * kRate);
  // Stops at whichever ends first, so a clip longer than the 12 s left for it is cut off and does
  // not write past the mix.
  for (std::size_t i = 0; i < mic.size() && at + i < mix.size(); ++i) mix[at + i] += mic[i];
  fs::remove(media_);
  seq_test::write_wav_f32(media_, mix, 16000);
  // One short far line makes a call: the microphone's words are "You".

  auto report = run({{far_at, far_at + static_cast<double>(far.size()) / kRate + 0.25}});
  ASSERT_TRUE(report.has_value()) << report.error().text;
  std::string local;
  // Far-side words do not count here. The space after each segment lets a phrase run on from one
  // segment into the next.
  for (const auto& r : segments())
    if (r.source == "local") local += lower(r.text) + " ";
  for (char& c : local)
    if (std::ispunct(static_cast<unsigned char>(c))) c = ' ';
  // Punctuation became spaces one for one, so a comma leaves two in a row. The phrases searched
  // for must therefore be ones the recogniser writes without marks inside.
  EXPECT_NE(local.find("americans"), std::string::npos) << local;
  EXPECT_NE(local.find("ask not"), std::string::npos) << local;
  EXPECT_NE(local.find("what you can do for your country"), std::string::npos) << local;
}

namespace {

// Returns an empty vector when the conversion fails, for instance because the clip is not there,
// and the caller skips on that.
std::vector<float> jfk_samples(const fs::path& work_dir) {
  const auto f32 = work_dir / "jfk.f32";
  if (!seq_test::run_tool({"sox", (talvora_test::deps_dir() / "samples" / "jfk.wav").string(), "-r", "16000", "-c",
                           "1", "-e", "floating-point", "-b", "32", "-t", "raw", f32.string()}))
    return {};
  return read_f32(f32);
}

// The two sides as the recorder takes them in, turn by turn of 100 ms: the real mix step (crosstalk
// gate and system-speech tracker), recording.wav in 16-bit samples and its side-car.
void record_like_the_recorder(const fs::path& wav, std::vector<float> mic, std::vector<float> sys) {
  // Both tracks must have the same length, as the system track is cut with the microphone's
  // bounds. The ASSERTs return from this function only, so the caller has to check for a fatal
  // failure itself.
  auto writer = tl::capture::WavWriter::create(wav, tl::capture::WavWriter::Kind::pcm16_mono);
  ASSERT_TRUE(writer.has_value()) << writer.error();
  tl::capture::TurnMixer mixer(true);
  std::vector<float> mic_buf, sys_buf;
  // 1600 samples are 100 ms; the last turn may be shorter. The turns must go in order through the
  // same mixer, whose tracker gathers the intervals across them.
  for (std::size_t at = 0; at < mic.size(); at += 1600) {
    const std::size_t end = std::min(at + 1600, mic.size());
    mic_buf.assign(mic.begin() + static_cast<std::ptrdiff_t>(at), mic.begin() + static_cast<std::ptrdiff_t>(end));
    sys_buf.assign(sys.begin() + static_cast<std::ptrdiff_t>(at), sys.begin() + static_cast<std::ptrdiff_t>(end));
    ASSERT_TRUE(mixer.mix(mic_buf, sys_buf, end - at, *writer).has_value());
  }
  ASSERT_TRUE(writer->finalize().has_value());
  // finish() consumes the tracker, so it comes after the last turn.
  const auto intervals = std::move(*mixer.tracker()).finish();
  ASSERT_TRUE(tl::capture::write_sysvad_intervals(pipeline::sysvad_sidecar_path(wav), intervals).has_value());
}

}  // namespace

// A call in which both sides talk at once: the far side asks whether it is heard, then jfk speaks
// into the microphone, and the far side starts its next sentence over jfk's last words. Every word
// of jfk is in the transcript, and so are the far side's question and the end of its sentence that
// nobody talks over, whether the microphone also hears the loudspeakers or not (a headset).
TEST_F(MeetingPath, WordsSaidWhileTheFarSideTalksAreKept) {
  const std::vector<float> jfk = jfk_samples(data_.path());
  if (jfk.empty()) GTEST_SKIP() << "no jfk.wav";
  const std::vector<float> hello = speak(data_.path(), "en-us+f3", "Hello, can you hear me?");
  const std::vector<float> far =
      speak(data_.path(), "en-us+f3", "The quarterly budget report is almost finished and it looks very good.");
  auto at = [](double seconds) { return static_cast<std::ptrdiff_t>(seconds * kRate); };
  // The far line starts at 11.5 s and is followed by one second of silence. The copies below do
  // not grow the tracks, so jfk, laid in from 2.5 s, has to end within this length.
  const std::size_t total = static_cast<std::size_t>(at(11.5)) + far.size() + static_cast<std::size_t>(kRate);
  std::vector<float> near(total, 0.0f), sys(total, 0.0f);
  std::copy(hello.begin(), hello.end(), sys.begin() + at(0.3));
  std::copy(jfk.begin(), jfk.end(), near.begin() + at(2.5));
  for (std::size_t i = 0; i < far.size(); ++i) sys[static_cast<std::size_t>(at(11.5)) + i] = 0.5f * far[i];
  // Two short far lines make a call.
  for (const char* v : {"TALVORA_CROSSTALK_MARGIN_DB", "TALVORA_CROSSTALK_HANGOVER_MS", "TALVORA_CROSSTALK_GATED_GAIN_DB",
                        "TALVORA_CROSSTALK_BARGEIN_DB", "TALVORA_CROSSTALK_ALIGN"})
    env_.unset(v);
  struct Case {
    const char* name;
    float echo;  // the loudspeakers in the microphone (20 dB down), 20 ms late
  };
  for (const Case& c : {Case{"headset", 0.0f}, Case{"loudspeakers", 0.1f}}) {
    SCOPED_TRACE(c.name);
    // Starts from the clean microphone track in each case, so the echo of one does not carry over
    // into the other.
    std::vector<float> mic = near;
    // 320 samples are 20 ms, and starting there keeps i - 320 from going below zero. The headset's
    // factor of 0 leaves the track as it was.
    for (std::size_t i = 320; i < total; ++i) mic[i] += c.echo * sys[i - 320];
    fs::remove(media_);
    ASSERT_NO_FATAL_FAILURE(record_like_the_recorder(media_, mic, sys));
    // Not through run(), which would replace the side-car just written by the recorder's own
    // steps.
    auto report = pipeline::run_meeting_path(ctx_, job_, pipeline::RunClock::now(), sidecar_);
    ASSERT_TRUE(report.has_value()) << report.error().text;
    std::string text;
    for (const auto& r : segments())
      for (char ch : lower(r.text) + " ") {
        // A run of punctuation and spaces becomes one space, so "Hello, can" reads "hello can" and
        // phrases match across commas and segment borders.
        if (std::ispunct(static_cast<unsigned char>(ch)) || ch == ' ') {
          if (!text.empty() && text.back() != ' ') text += ' ';
        } else {
          text += ch;
        }
      }
    // Sides are not checked, just the words. Each phrase must be unbroken, so far-side words
    // landing in the middle of one of jfk's phrases fail the test. The far sentence's beginning,
    // spoken over jfk, is not asked for.
    for (const char* words :
         {"hello can you hear me", "and so my fellow americans ask not what your country can do for you",
          "ask what you can do for your country", "finished and it looks very good"})
      EXPECT_NE(text.find(words), std::string::npos) << words << " not in: " << text;
  }
}

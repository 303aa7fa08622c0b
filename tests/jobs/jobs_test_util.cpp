/*
 * Gives each job test a running back end without a window, and the means to fill and inspect it.
 * SetUp starts the app in a temporary folder and builds a resource probe over a fake machine;
 * ctx() then joins the app's shared state with that probe and the test's own list of installed
 * models. The query helpers go straight to the app's database, past the job code under test, so
 * they can set up and observe rows independently of it. Media files are produced by running
 * ffmpeg, which has to be installed.
 */
#include "jobs_test_util.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "app/command_table.hpp"
#include "util/process.hpp"

namespace jobs_test {
namespace {

// Throws when ffmpeg can't be found, can't be started or exits with an error, so a test never goes
// on with a half-made fixture.
void run_ffmpeg(std::vector<std::string> args) {
  auto program = tl::util::find_program("ffmpeg");
  if (!program) throw std::runtime_error(program.error());
  // These options go in front of the caller's arguments. -nostdin stops ffmpeg from waiting for
  // input, and -y lets it overwrite an existing file instead of asking.
  args.insert(args.begin(), {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"});
  auto out = tl::util::run({.program = program->string(), .args = std::move(args)}, {.capture_stderr = true});
  if (!out || !out->status.success())
    throw std::runtime_error("ffmpeg failed: " + (out ? out->stderr_data : out.error()));
}

}  // namespace

std::filesystem::path make_media(const std::filesystem::path& dir, const std::string& kind, const std::string& name) {
  const std::vector<std::string> sine = {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000", "-t", "1"};
  const std::vector<std::string> video25 = {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25", "-t", "1"};
  std::vector<std::string> args;
  std::string file;
  // Sets the arguments and the file name together. The output path is added last, and ffmpeg
  // derives the container from its extension unless -f is given, so a custom name needs a fitting
  // one.
  auto with = [&](std::vector<std::string> input, std::vector<std::string> rest, std::string default_name) {
    args = std::move(input);
    args.insert(args.end(), rest.begin(), rest.end());
    file = name.empty() ? default_name : name;
  };
  // In the bwf case the time reference counts samples: 172800000 / 48000 = 3600 s. In mov_df the
  // semicolon marks drop-frame timecode, where ;02 is the first label of minute one because ;00
  // and ;01 are skipped.
  if (kind == "wav") with(sine, {}, "tone.wav");
  else if (kind == "mp3") with(sine, {"-c:a", "libmp3lame"}, "tone.mp3");
  else if (kind == "mp4") with(video25, {"-c:v", "mpeg4"}, "clip.mp4");
  else if (kind == "mov_tc") with(video25, {"-timecode", "01:00:00:00", "-c:v", "mpeg4"}, "tc.mov");
  else if (kind == "mov_tc0") with(video25, {"-timecode", "00:00:00:00", "-c:v", "mpeg4"}, "tc0.mov");
  else if (kind == "mov_df")
    with({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=30000/1001", "-t", "1"},
         {"-timecode", "00:01:00;02", "-c:v", "mpeg4"}, "df.mov");
  else if (kind == "bwf")
    with({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "1"},
         {"-write_bext", "1", "-metadata", "time_reference=172800000"}, "bwf.wav");
  else if (kind == "mjpeg") with(video25, {"-f", "mjpeg"}, "raw.mjpeg");
  else throw std::invalid_argument("unknown media kind " + kind);
  const auto path = dir / file;
  // The name may contain subfolders, and ffmpeg doesn't create them.
  std::filesystem::create_directories(path.parent_path());
  args.push_back(path.string());
  run_ffmpeg(std::move(args));
  return path;
}

void JobsApp::SetUp() {
  ASSERT_TRUE(start_app({.data_dir = dir_.path() / "data", .start_background_tasks = false}));
  auto machine = std::make_shared<tl::platform::FakeMachineInfo>();
  // machine_ owns nothing. The local shared pointer ends with SetUp, so the fake lives on through
  // the probe, and machine_ may be used only as long as probe_ exists.
  machine_ = machine.get();
  probe_ = std::make_unique<jobs::ResourceProbe>(machine);
}

jobs::JobContext JobsApp::ctx() {
  jobs::JobContext c;
  c.db = state().db;
  c.queue = state().queue;
  c.settings = state().settings;
  c.events = state().events;
  c.data_dir = state().data_dir;
  // The list is searched at the time of the call, so a test can change installed_models_ after
  // making the context. The lambda holds this, so the context must not outlive the fixture.
  c.model_installed = [this](std::string_view id) -> tl::Result<bool> {
    return std::find(installed_models_.begin(), installed_models_.end(), id) != installed_models_.end();
  };
  c.resources = probe_.get();
  return c;
}

std::vector<Json> JobsApp::take_events() {
  std::vector<Json> out;
  // Taking empties the sink, so events with other names are lost here as well.
  for (const auto& e : app_->events().take())
    if (e.name == "transcription-event") out.push_back(Json::parse(e.payload_json));
  return out;
}

std::string JobsApp::text(std::string_view sql) {
  auto r = dbs().with([&](db::Conn& c) -> tl::Result<std::string> {
    auto st = TRY(c.prepare(sql));
    if (!TRY(st.step())) return tl::err("no row");
    if (st.is_null(0)) return std::string("NULL");
    if (st.column_type(0) == db::ColumnType::text) return TRY(st.get<std::string>(0));
    if (st.column_type(0) == db::ColumnType::integer) return std::to_string(TRY(st.get<std::int64_t>(0)));
    return fmt::format("{}", TRY(st.get<double>(0)));
  });
  // A failed query, or one without rows, fails the test but returns an empty string, because
  // ASSERT can't be used in a function that returns a value.
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error()) << "\n" << sql;
  return r ? *r : std::string();
}

void JobsApp::insert_job(const std::string& id, const std::string& status, const std::string& path,
                         std::int64_t created_at) {
  auto r = dbs().with([&](db::Conn& c) {
    // ?1 serves as both id and name, and ?4 as both stamps.
    return c.execute(
        "INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, model_id, status, "
        "created_at, updated_at) VALUES (?1, ?1, ?2, 'auto', 0, 0, 'whisper-small', ?3, ?4, ?4)",
        id, path, status, created_at);
  });
  // ASSERT leaves only this helper; the calling test carries on after the failure.
  ASSERT_TRUE(r.has_value()) << r.error();
}

std::vector<jobs::QueuedJob> JobsApp::drain_queue() {
  std::vector<jobs::QueuedJob> out;
  while (auto j = queue().take_next()) {
    // Each record is finished before the next is taken, so none is left as the current job when
    // the loop ends.
    queue().finish_current();
    out.push_back(std::move(*j));
  }
  return out;
}

}  // namespace jobs_test

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/event_sink.hpp"
#include "jobs/resources.hpp"
#include "pipeline/diarization/commands.hpp"
#include "pipeline/diarization/models.hpp"
#include "pipeline/diarization/select.hpp"
#include "pipeline/diarization/sessions.hpp"
#include "settings/app_settings.hpp"
#include "settings/settings_state.hpp"
#include "startup/headless.hpp"
#include "support/env_guard.hpp"
#include "support/test_support.hpp"

namespace tl = talvora_offline_lib;
namespace dz = talvora_offline_lib::pipeline::diarization;
using talvora_test::TempDir;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kInt8 = "nemotron3-diar-int8.onnx";
constexpr const char* kInt8Data = "nemotron3-diar-int8.onnx.data";
constexpr const char* kLegacy = "nemotron3_diar_v3.onnx";
constexpr const char* kRetired = "diar_streaming_sortformer_4spk-v2.onnx";
constexpr const char* kSeg = "pyannote-segmentation-3.0.onnx";
constexpr const char* kEmb = "wespeaker-resnet34.onnx";

// A data folder whose models folder holds the named files: "name" with bytes, "name:empty" empty,
// "name:link" a symbolic link to a non-empty file outside the folder.
class ModelsFolder {
 public:
  // With this variable set, the models folder would not be the one under data(), so it is cleared
  // first. Tests that need it set do so through env_, which is public for that reason.
  ModelsFolder() { env_.unset("TALVORA_MODELS_DIR"); }
  std::filesystem::path data() const { return tmp_.path() / "data"; }
  std::filesystem::path models() const { return data() / "models"; }
  // Splits each entry at its first colon, so "a.onnx:empty" gives the name a.onnx and the kind
  // "empty". Any other kind, or none, writes a non-empty file. It may be called again to add files
  // later in a test, but a link can be placed only once, since create_symlink fails on an existing
  // name.
  void place(const std::vector<std::string>& files) {
    std::filesystem::create_directories(models());
    for (const std::string& spec : files) {
      const auto colon = spec.find(':');
      const std::string name = spec.substr(0, colon);
      const std::string how = colon == std::string::npos ? "" : spec.substr(colon + 1);
      if (how == "link") {
        talvora_test::write_file(tmp_.path() / ("target-" + name), "weights");
        std::filesystem::create_symlink(tmp_.path() / ("target-" + name), models() / name);
      } else {
        talvora_test::write_file(models() / name, how == "empty" ? "" : "weights");
      }
    }
  }
  bool has(const char* name) const { return std::filesystem::exists(models() / name); }
  talvora_test::EnvGuard env_;

 private:
  TempDir tmp_;
};

struct SituationCase {
  const char* name;
  const char* engine;
  std::vector<std::string> files;
  dz::ModelSituation situation;
  const char* state;
};

// With the engine set to exactly "sortformer" the files decide, in this order: int8 with its
// non-empty data file, a non-empty regular legacy file, both pyannote files, nothing. Any other
// engine value, the empty one included, gives pyannote_chosen without regard to the files.
const SituationCase kSituations[] = {
    {"int8 with its weights", "sortformer", {kInt8, kInt8Data, kLegacy}, dz::ModelSituation::int8_ready, "ready"},
    {"int8 without weights, legacy present", "sortformer", {kInt8, kLegacy}, dz::ModelSituation::legacy_only, "upgrade"},
    {"int8 weights empty", "sortformer", {kInt8, std::string(kInt8Data) + ":empty", kLegacy},
     dz::ModelSituation::legacy_only, "upgrade"},
    {"empty legacy does not count", "sortformer", {std::string(kLegacy) + ":empty", kSeg, kEmb},
     dz::ModelSituation::pyannote_only, "stand_in"},
    {"linked legacy does not count", "sortformer", {std::string(kLegacy) + ":link"}, dz::ModelSituation::nothing,
     "missing"},
    {"empty pyannote files still count", "sortformer", {std::string(kSeg) + ":empty", std::string(kEmb) + ":empty"},
     dz::ModelSituation::pyannote_only, "stand_in"},
    {"one pyannote file is not the pair", "sortformer", {kSeg}, dz::ModelSituation::nothing, "missing"},
    {"nothing", "sortformer", {}, dz::ModelSituation::nothing, "missing"},
    {"another engine on a fresh install", "pyannote", {}, dz::ModelSituation::pyannote_chosen, "ready"},
    {"empty engine means pyannote", "", {kInt8, kInt8Data}, dz::ModelSituation::pyannote_chosen, "ready"},
    {"only the exact value selects sortformer", "Sortformer", {}, dz::ModelSituation::pyannote_chosen, "ready"},
};

TEST(DiarizerModels, ModelSituationFromEngineAndFiles) {
  for (const auto& c : kSituations) {
    // A new folder for every row, so that no file of an earlier row can decide a later one.
    ModelsFolder folder;
    folder.place(c.files);
    const auto files = dz::check_diarizer_files(folder.data(), tl::util::runtime::CancellationToken::never());
    EXPECT_EQ(dz::classify_model_situation(c.engine, files), c.situation) << c.name;
    // Uses the expected situation, not the classified one, so a wrong classification fails only
    // the check above.
    EXPECT_EQ(dz::reported_state(c.situation), c.state) << c.name;
  }
}

TEST(DiarizerModels, SettingsAbsentMeansSortformer) {
  ModelsFolder folder;
  folder.place({kLegacy});
  // Without settings the engine falls back to sortformer, so the lone legacy file is reported as
  // an upgrade instead of being ignored.
  EXPECT_EQ(dz::current_diarization_engine(nullptr), "sortformer");
  EXPECT_EQ(dz::speaker_model_status(folder.data(), nullptr, tl::util::runtime::CancellationToken::never())["state"], "upgrade");
}

TEST(DiarizerModels, NoSpeakerModelTextIsTheFullSentence) {
  // No gap where a missing value would stand: the sentence reads whole.
  EXPECT_EQ(dz::kNoSpeakerModelText.find("  "), std::string_view::npos);
  EXPECT_NE(dz::kNoSpeakerModelText.find("Download it from the banner in your Library."), std::string_view::npos);
  EXPECT_NE(dz::kNoSpeakerModelText.find("to label this one, import it again."), std::string_view::npos);
}

TEST(DiarizerModels, SupersededFilesGoOnlyFromOurOwnModelsFolder) {
  struct Case {
    const char* name;
    std::optional<std::string> env;  // "<models>" stands for the folder itself
    bool remove_legacy;
    bool retired_left, legacy_left;
  };
  // The flag governs the legacy file only: the retired one goes after either kind of load. A
  // folder named by the environment is left alone even when it is the very same directory, while a
  // value of blanks counts as not set.
  const Case cases[] = {
      {"after an int8 load", std::nullopt, true, false, false},
      {"after a legacy load", std::nullopt, false, false, true},
      {"models folder set elsewhere", "<models>", true, true, true},
      {"blank setting is ignored", "   ", true, false, false},
  };
  for (const auto& c : cases) {
    ModelsFolder folder;
    folder.place({kRetired, kLegacy, kSeg});
    // The placeholder is resolved here because each row's folder gets its path only when it is
    // created.
    if (c.env) folder.env_.set("TALVORA_MODELS_DIR", *c.env == "<models>" ? folder.models().string() : *c.env);
    dz::diarizer_models_dir(folder.data(), c.remove_legacy);
    EXPECT_EQ(folder.has(kRetired), c.retired_left) << c.name;
    EXPECT_EQ(folder.has(kLegacy), c.legacy_left) << c.name;
    EXPECT_TRUE(folder.has(kSeg)) << c.name;
  }
}

TEST(DiarizerThreads, CoreCountAndShares) {
  struct CoreCase {
    std::uint64_t logical;
    std::optional<std::uint64_t> physical, perf;
    std::uint32_t cores;
  };
  // A non-zero performance core count wins (4 of 12, 6, 4), a zero one gives way to the physical
  // count (6), and with neither known the logical count stands (12). 32 physical cores come out as
  // 16, and all zeros still give 1.
  const CoreCase core_cases[] = {
      {12, 6, 4, 4}, {12, 6, 0, 6}, {12, std::nullopt, std::nullopt, 12}, {64, 32, std::nullopt, 16}, {0, 0, 0, 1},
  };
  for (const auto& c : core_cases) {
    tl::jobs::HardwareInfo hw;
    hw.n_cpus = c.logical;
    hw.n_physical_cpus = c.physical;
    hw.n_perf_cores = c.perf;
    EXPECT_EQ(dz::diarize_core_count(hw), c.cores) << c.logical;
  }
  struct ShareCase {
    std::uint32_t cores, whisper, parakeet, alone, pyannote;
  };
  // The figures match a third of the cores beside Whisper, half beside Parakeet and all but one
  // when alone, rounded down and at least 1. With 8 cores that is 2, 4 and 7. The pyannote count
  // follows the Whisper column.
  const ShareCase share_cases[] = {{1, 1, 1, 1, 1}, {2, 1, 1, 1, 1}, {8, 2, 4, 7, 2}, {16, 5, 8, 15, 5}};
  for (const auto& c : share_cases) {
    EXPECT_EQ(dz::sortformer_threads(dz::DiarizeShare::BesideWhisper, c.cores), c.whisper) << c.cores;
    EXPECT_EQ(dz::sortformer_threads(dz::DiarizeShare::BesideParakeet, c.cores), c.parakeet) << c.cores;
    EXPECT_EQ(dz::sortformer_threads(dz::DiarizeShare::Alone, c.cores), c.alone) << c.cores;
    EXPECT_EQ(dz::pyannote_threads(c.cores), c.pyannote) << c.cores;
  }
}

TEST(SelectDiarizer, ReuseReloadOrLoadAfresh) {
  const dz::DiarizerFiles int8{.int8 = "/m/int8.onnx", .legacy = "/m/legacy.onnx"};
  const dz::DiarizerFiles legacy_only{.legacy = "/m/legacy.onnx"};
  // The three kinds of loaded backend: int8, float32 from the legacy file, and the windowed
  // pyannote pair.
  const dz::LoadedShape engine4{.sortformer = true, .float32 = false, .threads = 4};
  const dz::LoadedShape float4{.sortformer = true, .float32 = true, .threads = 4};
  const dz::LoadedShape windowed{.sortformer = false, .threads = 2};
  struct Case {
    const char* name;
    std::optional<dz::LoadedShape> loaded;
    const char* engine;
    dz::DiarizerFiles files;
    double duration;
    std::uint32_t threads;
    dz::SlotUse use;
    // The file to reload from. It is set for a reload only and stays empty for reuse and for a
    // fresh load.
    std::optional<std::filesystem::path> from;
  };
  // Under the sortformer setting an installed int8 model replaces a float32 or windowed backend,
  // whatever the duration. Otherwise a loaded sortformer engine is reloaded only if the thread
  // count differs, the audio lasts at least 600 s and its file is still there: 599.9 s keeps 4
  // threads, 600.0 s moves to 7. The windowed pair is never reloaded for its threads.
  const Case cases[] = {
      {"empty slot", std::nullopt, "sortformer", int8, 10, 4, dz::SlotUse::fresh_load, {}},
      {"int8 engine, same threads", engine4, "sortformer", int8, 4000, 4, dz::SlotUse::reuse, {}},
      {"int8 engine, 599.9 s on other threads", engine4, "sortformer", int8, 599.9, 7, dz::SlotUse::reuse, {}},
      {"int8 engine, 600.0 s on other threads", engine4, "sortformer", int8, 600.0, 7, dz::SlotUse::reload,
       "/m/int8.onnx"},
      {"float32 engine once int8 is installed", float4, "sortformer", int8, 10, 4, dz::SlotUse::fresh_load, {}},
      {"float32 engine without int8 reloads from legacy", float4, "sortformer", legacy_only, 600, 7,
       dz::SlotUse::reload, "/m/legacy.onnx"},
      {"engine file gone: no reload", float4, "sortformer", dz::DiarizerFiles{}, 600, 7, dz::SlotUse::reuse, {}},
      {"windowed pair once int8 is installed", windowed, "sortformer", int8, 10, 4, dz::SlotUse::fresh_load, {}},
      {"windowed pair without int8", windowed, "sortformer", legacy_only, 900, 7, dz::SlotUse::reuse, {}},
      {"setting changed away from sortformer", engine4, "pyannote", int8, 900, 7, dz::SlotUse::reload, "/m/int8.onnx"},
      {"windowed pair, other setting", windowed, "pyannote", int8, 900, 7, dz::SlotUse::reuse, {}},
  };
  for (const auto& c : cases) {
    const auto d = dz::decide_slot_use(c.loaded, c.engine, c.files, c.duration, c.threads);
    EXPECT_EQ(d.use, c.use) << c.name;
    EXPECT_EQ(d.reload_from, c.from) << c.name;
  }
}

// select_diarizer with the loading step replaced: records what it was asked to load.
class SelectFlow : public ::testing::Test {
 protected:
  dz::SelectEnv env(const char* engine = "sortformer") {
    tl::settings::AppSettings s;
    s.diarization_engine = engine;
    // Each call replaces settings_, and the returned environment holds a bare pointer into it. An
    // environment from an earlier call must therefore not be used after the next one.
    settings_ = std::make_unique<tl::settings::SettingsState>(s, folder_.data());
    return {.events = events_,
            .settings = settings_.get(),
            .cores = 8,
            .download = {.app_data_dir = folder_.data()},
            .open = [this](const dz::LoadRequest& r) -> tl::Result<dz::DiarizationBackend> {
              // Recorded before the failure check, so that refused loads are counted as well.
              requests_.push_back(r);
              if (fail_) return tl::err(std::string("ort builder: boom"));
              // No session is opened. The backend carries just the two values that the tests read
              // back or that tell one engine from another.
              dz::DiarizationBackend b;
              b.threads = r.threads;
              b.float32 = r.float32;
              return b;
            }};
  }
  // Returns the messages at notice level that arrived since the previous call, because take()
  // empties the sink. Payloads without a level are passed over.
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    for (const auto& e : events_->take()) {
      const Json p = Json::parse(e.payload_json);
      if (p.value("level", "") == "notice") out.push_back(p["message"].get<std::string>());
    }
    return out;
  }

  ModelsFolder folder_;
  std::shared_ptr<tl::app::RecordingEventSink> events_ = std::make_shared<tl::app::RecordingEventSink>();
  std::unique_ptr<tl::settings::SettingsState> settings_;
  std::vector<dz::LoadRequest> requests_;
  bool fail_ = false;
  dz::DiarizerSlot slot_;
};

TEST_F(SelectFlow, Int8LoadUsesTheShareAndRemovesSupersededFiles) {
  folder_.place({kInt8, kInt8Data, kLegacy, kRetired});
  ASSERT_TRUE(dz::select_diarizer(env(), slot_, "j", 30.0, dz::DiarizeShare::Alone));
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].sortformer, folder_.models() / kInt8);
  // 8 cores with the diarizer running alone leave one free.
  EXPECT_EQ(requests_[0].threads, 7u);
  EXPECT_FALSE(requests_[0].float32);
  EXPECT_FALSE(folder_.has(kLegacy));
  EXPECT_FALSE(folder_.has(kRetired));
  EXPECT_TRUE(slot_.read()->has_value());
  EXPECT_TRUE(notices().empty());
}

TEST_F(SelectFlow, LegacyLoadKeepsItsFileAndExternalModelsFolderIsLeftAlone) {
  // With no int8 file the legacy model is the one being loaded, so only the retired file may go.
  folder_.place({kLegacy, kRetired});
  ASSERT_TRUE(dz::select_diarizer(env(), slot_, "j", 30.0, dz::DiarizeShare::BesideWhisper));
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].sortformer, folder_.models() / kLegacy);
  EXPECT_TRUE(requests_[0].float32);
  EXPECT_EQ(requests_[0].threads, 2u);
  EXPECT_TRUE(folder_.has(kLegacy));
  EXPECT_FALSE(folder_.has(kRetired));

  // An empty slot forces a second load, since the cleaning up comes with loading. The retired file
  // has to be placed again because the first load removed it.
  dz::DiarizerSlot other;
  folder_.place({kRetired});
  folder_.env_.set("TALVORA_MODELS_DIR", folder_.models().string());
  ASSERT_TRUE(dz::select_diarizer(env(), other, "j", 30.0, dz::DiarizeShare::BesideWhisper));
  EXPECT_TRUE(folder_.has(kRetired));
}

TEST_F(SelectFlow, WindowedPairLoadsFromItsFilesAndIsReusedAfterwards) {
  folder_.place({kSeg, kEmb});
  ASSERT_TRUE(dz::select_diarizer(env(), slot_, "j", 30.0, dz::DiarizeShare::BesideParakeet));
  // A longer recording and another share would ask for other threads, but the windowed pair is
  // reused as it is, so the request count below stays at one.
  ASSERT_TRUE(dz::select_diarizer(env(), slot_, "j", 3000.0, dz::DiarizeShare::Alone));
  ASSERT_EQ(requests_.size(), 1u);
  ASSERT_TRUE(requests_[0].pyannote.has_value());
  EXPECT_EQ(requests_[0].pyannote->first, folder_.models() / kSeg);
  EXPECT_EQ(requests_[0].pyannote->second, folder_.models() / kEmb);
  // The pair is handed the whole core count. Its thread share is worked out from that by
  // pyannote_threads, which gives 2 for 8 cores.
  EXPECT_EQ(requests_[0].cores, 8u);
}

TEST_F(SelectFlow, FailuresBecomeOneNoticeAndLeaveTheSlotAsItWas) {
  // The folder is empty, so selection fails before anything is loaded: one notice, no request, and
  // the slot still empty.
  ASSERT_FALSE(dz::select_diarizer(env(), slot_, "j", 30.0, dz::DiarizeShare::Alone));
  EXPECT_EQ(notices(), std::vector<std::string>{"Transcribing without speaker labels: " + std::string(dz::kNoSpeakerModelText)});
  EXPECT_TRUE(requests_.empty());
  EXPECT_FALSE(slot_.read()->has_value());

  folder_.place({kSeg, kEmb});
  ASSERT_TRUE(dz::select_diarizer(env(), slot_, "j", 30.0, dz::DiarizeShare::Alone));
  // No share of 8 cores gives 42, so finding it again at the end proves that this same backend is
  // still in the slot.
  slot_.write()->value().threads = 42;  // marks the kept backend
  // Installing int8 turns the next selection into a fresh load, which then fails. The pair loaded
  // earlier must survive that, so the slot may be overwritten only after a load has succeeded.
  folder_.place({kInt8, kInt8Data});
  fail_ = true;
  ASSERT_FALSE(dz::select_diarizer(env(), slot_, "j", 30.0, dz::DiarizeShare::Alone));
  EXPECT_EQ(notices(), std::vector<std::string>{"Transcribing without speaker labels: ort builder: boom"});
  EXPECT_EQ(slot_.read()->value().threads, 42u);
}

TEST_F(SelectFlow, LoadsThatThrowAreReportedAsJoinFailures) {
  folder_.place({kSeg, kEmb});
  auto e = env();
  // Replaces the loader in this local copy only. The exception must not leave select_diarizer: its
  // text ends up in the notice behind the "join diarize load: " prefix.
  e.open = [](const dz::LoadRequest&) -> tl::Result<dz::DiarizationBackend> { throw std::runtime_error("lost"); };
  ASSERT_FALSE(dz::select_diarizer(e, slot_, "j", 30.0, dz::DiarizeShare::Alone));
  EXPECT_EQ(notices(), std::vector<std::string>{"Transcribing without speaker labels: join diarize load: lost"});
}

TEST(SpeakerModelStatusCommand, ReportsTheStateThroughTheCommandTable) {
  talvora_test::EnvGuard env;
  env.unset("TALVORA_MODELS_DIR");
  TempDir tmp;
  // Background tasks stay off, so that nothing but this test changes the folder or the settings
  // between the status calls.
  auto started = tl::startup::headless_start({.data_dir = tmp.path() / "data", .start_background_tasks = false});
  ASSERT_TRUE(started) << started.error();
  auto& app = *started;
  // Asks anew on every use. A failed call is logged and returns an empty string, which matches no
  // expected state.
  const auto status = [&] {
    auto r = app.call("get_speaker_model_status");
    EXPECT_TRUE(r) << r.error().dump();
    return r ? r->dump() : std::string();
  };
  const auto expect = [](const char* state) {
    // Doubled braces are literal ones for fmt. The whole dumped text is compared, so the order of
    // the keys counts too.
    return fmt::format(R"({{"state":"{}","model_id":"nemotron-3-diarization-int8","size_bytes":106602824}})", state);
  };
  EXPECT_EQ(status(), expect("missing"));

  const auto models = tmp.path() / "data" / "models";
  // One byte is enough, as the legacy file has only to be non-empty.
  talvora_test::write_file(models / kLegacy, "w");
  EXPECT_EQ(status(), expect("upgrade"));

  // The state becomes "ready" although no pyannote file is on disk: choosing that engine settles
  // the answer by itself. The status call reads the changed setting without a restart.
  auto changed = app.state().settings->update([](tl::settings::AppSettings& s) { s.diarization_engine = "pyannote"; });
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(status(), expect("ready"));
  EXPECT_TRUE(std::filesystem::exists(models / kLegacy));  // the status never deletes
}

}  // namespace

/*
 * Runs diarizer selection against a local HTTPS server that plays the model host, then checks the
 * files on disk, the load requests and the notices sent. SetUp points the download's base URL at
 * that server, answer() serves two short byte strings with their checksums, and env() supplies a
 * loader that records requests instead of opening models. Changing emb_served_ makes the served
 * embedding bytes disagree with their published digest.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <string>

#include "app/event_sink.hpp"
#include "models/https_server.hpp"
#include "pipeline/diarization/models.hpp"
#include "pipeline/diarization/select.hpp"
#include "platform/fake/fake_system_probe.hpp"
#include "settings/app_settings.hpp"
#include "settings/settings_state.hpp"
#include "support/env_guard.hpp"
#include "support/test_support.hpp"
#include "util/sha256.hpp"

namespace tl = talvora_offline_lib;
namespace dz = talvora_offline_lib::pipeline::diarization;
using talvora_test::HttpsServer;
using talvora_test::ScriptedResponse;
using talvora_test::SeenRequest;
using talvora_test::TempDir;
using Json = nlohmann::ordered_json;

namespace {

const std::string kSegBytes = "segmentation weights";
const std::string kEmbBytes = "embedding weights";

// The windowed pair is fetched on first use through the verified model download.
class DiarizerDownload : public ::testing::Test {
 protected:
  // The server is started before TALVORA_MODEL_BASE_URL is set because the address comes from the
  // running server. The ample free disk keeps the space check out of these tests.
  void SetUp() override {
    env_.unset("TALVORA_MODELS_DIR");
    server_ = std::make_unique<HttpsServer>([this](const SeenRequest& r) { return answer(r); });
    env_.set("TALVORA_MODEL_BASE_URL", server_->base_url());
    probe_->free_disk = 100ull << 30;
    tl::settings::AppSettings s;
    s.diarization_engine = "pyannote";
    settings_ = std::make_unique<tl::settings::SettingsState>(s, data_);
  }

  // Called for each request the server receives. A known name answers with its bytes, the same
  // name plus ".sha256" with a checksum line, and any other path with 404.
  ScriptedResponse answer(const SeenRequest& r) {
    std::lock_guard lock(mutex_);
    const auto file = [&](const std::string& name, const std::string& bytes) -> std::optional<ScriptedResponse> {
      if (r.path == "/" + name) return ScriptedResponse{.body = bytes};
      if (r.path == "/" + name + ".sha256") return ScriptedResponse{.body = tl::util::sha256_hex(bytes) + "  " + name + "\n"};
      return std::nullopt;
    };
    if (auto a = file("pyannote-segmentation-3.0.onnx", kSegBytes)) return *a;
    // file() would hash whatever emb_served_ holds, so altered bytes would come with a matching
    // checksum. Overwriting the checksum body is what makes a mismatch possible.
    if (auto a = file("wespeaker-resnet34.onnx", emb_served_)) {
      if (r.path.ends_with(".sha256")) a->body = tl::util::sha256_hex(kEmbBytes) + "\n";  // always the true digest
      return *a;
    }
    return ScriptedResponse{.status = 404};
  }

  dz::SelectEnv env() {
    return {.events = events_,
            .settings = settings_.get(),
            .cores = 4,
            .download = {.app_data_dir = data_, .probe = probe_, .ca_file = server_->ca_file()},
            .open = [this](const dz::LoadRequest& r) -> tl::Result<dz::DiarizationBackend> {
              // Recording the request and reporting success with an empty backend lets selection
              // finish without real weights, which the short strings above are not.
              loaded_.push_back(r);
              return dz::DiarizationBackend{};
            }};
  }
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    for (const auto& e : events_->take()) {
      const Json p = Json::parse(e.payload_json);
      // The "" default lets events that carry no level pass through without an exception; they are
      // just not counted.
      if (p.value("level", "") == "notice") out.push_back(p["message"].get<std::string>());
    }
    return out;
  }
  std::filesystem::path models() const { return data_ / "models"; }

  talvora_test::EnvGuard env_;
  TempDir tmp_;
  std::filesystem::path data_ = tmp_.path() / "data";
  std::shared_ptr<tl::platform::FakeSystemProbe> probe_ = std::make_shared<tl::platform::FakeSystemProbe>();
  std::shared_ptr<tl::app::RecordingEventSink> events_ = std::make_shared<tl::app::RecordingEventSink>();
  std::unique_ptr<tl::settings::SettingsState> settings_;
  std::unique_ptr<HttpsServer> server_;
  std::mutex mutex_;
  std::string emb_served_ = kEmbBytes;
  std::vector<dz::LoadRequest> loaded_;
};

TEST_F(DiarizerDownload, FirstUseFetchesBothVerifiedFilesThenLoadsThem) {
  dz::DiarizerSlot slot;
  ASSERT_TRUE(dz::select_diarizer(env(), slot, "j", 30.0, dz::DiarizeShare::Alone));
  EXPECT_TRUE(notices().empty());
  EXPECT_EQ(talvora_test::read_file(models() / "pyannote-segmentation-3.0.onnx"), kSegBytes);
  EXPECT_EQ(talvora_test::read_file(models() / "wespeaker-resnet34.onnx"), kEmbBytes);
  // Exactly one load is expected, and the fatal check also guards the indexing that follows. In
  // the pair, first is the segmentation file and second the embedding file.
  ASSERT_EQ(loaded_.size(), 1u);
  ASSERT_TRUE(loaded_[0].pyannote.has_value());
  EXPECT_EQ(loaded_[0].pyannote->first, models() / "pyannote-segmentation-3.0.onnx");
  EXPECT_EQ(loaded_[0].pyannote->second, models() / "wespeaker-resnet34.onnx");

  // Present files are used as they are: nothing more is fetched.
  const auto fetched = server_->requests().size();
  // Comparing the total request count also rules out a repeated checksum request, not just a
  // repeated file.
  auto again = dz::ensure_diarizer_model(dz::kEmbeddingModelId, env().download);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(server_->requests().size(), fetched);
}

TEST_F(DiarizerDownload, AFileThatFailsItsDigestIsNotInstalledAndTheJobGoesOnWithoutLabels) {
  {
    // The lock pairs with the one in answer(), which reads emb_served_ while serving. The inner
    // scope releases it before the download starts; holding it longer would block every answer.
    std::lock_guard lock(mutex_);
    emb_served_ = "tampered weights";
  }
  dz::DiarizerSlot slot;
  ASSERT_FALSE(dz::select_diarizer(env(), slot, "j", 30.0, dz::DiarizeShare::Alone));
  const auto got = notices();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].starts_with("Transcribing without speaker labels: sha256 mismatch for wespeaker-resnet34.onnx"))
      << got[0];
  EXPECT_FALSE(std::filesystem::exists(models() / "wespeaker-resnet34.onnx"));
  // One bad file of the pair is enough: the loader is not called at all and the slot stays empty.
  EXPECT_TRUE(loaded_.empty());
  EXPECT_FALSE(slot.read()->has_value());
}

TEST_F(DiarizerDownload, UnknownIdIsMissingFromTheRegistry) {
  auto out = dz::ensure_diarizer_model("no-such-model", env().download);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "no-such-model missing from registry");
}

}  // namespace

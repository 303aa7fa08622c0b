#pragma once
// A dictation manager over fakes: the desktop edge, windows, a recorded event sink and a microphone
// the test feeds buffer by buffer; the real Silero VAD and (when placed) the real base.en model.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/event_sink.hpp"
#include "app/fake_windows.hpp"
#include "capture/capture_state.hpp"
#include "dictation/fn_key.hpp"
#include "dictation/hotkey.hpp"
#include "dictation/manager.hpp"
#include "dictation/transcribe.hpp"
#include "pipeline/stt/stt_state.hpp"
#include "platform/fake/fake_dictation_io.hpp"
#include "support/test_support.hpp"
#include "util/runtime/channel.hpp"

namespace dictation_test {

namespace tol = talvora_offline_lib;
namespace dict = talvora_offline_lib::dictation;
using Json = nlohmann::ordered_json;

// Waits for `pred`, polling; false after `limit`.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// The microphone the test speaks into.
struct FeedMic {
  using Buffers = tol::util::runtime::BoundedChannel<std::vector<float>>;
  std::shared_ptr<Buffers> buffers = std::make_shared<Buffers>(1 << 14);
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> opened{0};

  dict::OpenedMic open() {
    ++opened;
    buffers = std::make_shared<Buffers>(1 << 14);
    stop = std::make_shared<std::atomic<bool>>(false);
    return dict::OpenedMic{stop, [b = buffers](const tol::util::runtime::CancellationToken& cancel,
                                               tol::util::runtime::Deadline d) { return b->recv(cancel, d); }};
  }
  // Feeds `samples` in buffers of 480 (30 ms), as a microphone delivers them.
  void speak(const std::vector<float>& samples) {
    for (std::size_t i = 0; i < samples.size(); i += 480) {
      const auto end = std::min(samples.size(), i + 480);
      (void)buffers->send(std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(i),
                                             samples.begin() + static_cast<std::ptrdiff_t>(end)));
    }
  }
};

class Rig : public ::testing::Test {
 protected:
  void SetUp() override {
    services_ = std::make_shared<dict::DictationServices>();
    services_->events = events_;
    services_->windows = windows_;
    services_->stt = std::make_shared<tol::pipeline::stt::SttState>();
    services_->data_dir = dir_.path();
    services_->io = std::make_shared<tol::platform::DictationIo>(io_.io());
    services_->open_mic = [this](std::size_t) -> tol::Result<dict::OpenedMic> {
      if (open_mic_) return open_mic_();
      return mic_.open();
    };
    services_->mic_owner = std::make_shared<tol::capture::MicOwner>();
    services_->hotkeys = std::make_shared<dict::HotkeyState>();
    services_->fn_key = std::make_shared<dict::FnKeyListener>(io_.raw_keys);
    manager_ = std::make_shared<dict::DictationManager>(services_);
    widget_ = windows_->add("dictation-widget");
  }

  // Ends whatever session still runs and waits for its threads to let go of the manager, so
  // nothing outlives the test's fakes.
  void TearDown() override {
    if (!manager_) return;
    dict::dictation_manager_cancel(*manager_);
    mic_.buffers->close();
    eventually([&] { return manager_.use_count() == 1; }, std::chrono::seconds(20));
  }

  // The real Silero VAD under the models folder.
  void place_vad() {
    std::filesystem::create_directories(dir_.path() / "models");
    std::filesystem::create_symlink(talvora_test::deps_dir() / "models" / "silero_vad_v5.onnx",
                                    dir_.path() / "models" / "silero-vad-v5.onnx");
  }
  // The real whisper base.en in the place of the small model a new job would get.
  void place_whisper() {
    std::filesystem::create_symlink(talvora_test::deps_dir() / "models" / "ggml-base.en.bin",
                                    dir_.path() / "models" / "ggml-small-q5_1.bin");
  }

  dict::DictationPhase phase() { return dict::dictation_manager_snapshot(*manager_).phase; }
  // The record under its lock.
  template <typename F>
  auto with_record(F&& fn) {
    auto guard = manager_->lock();
    return fn(manager_->inner());
  }
  std::vector<Json> events_named(const std::string& name) {
    std::vector<Json> out;
    for (const auto& e : events_->events())
      if (e.name == name) out.push_back(Json::parse(e.payload_json));
    return out;
  }

  talvora_test::TempDir dir_;
  std::shared_ptr<tol::app::RecordingEventSink> events_ = std::make_shared<tol::app::RecordingEventSink>();
  std::shared_ptr<tol::app::FakeWindows> windows_ = std::make_shared<tol::app::FakeWindows>();
  std::shared_ptr<tol::app::FakeWindow> widget_;
  tol::platform::FakeDictationIo io_;
  FeedMic mic_;
  std::function<tol::Result<dict::OpenedMic>()> open_mic_;
  std::shared_ptr<dict::DictationServices> services_;
  std::shared_ptr<dict::DictationManager> manager_;
};

}  // namespace dictation_test

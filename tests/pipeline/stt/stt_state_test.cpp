// The resident engine's loading, replacement, unloading and hold discipline, with a counting loader
// and a hand-driven clock.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "pipeline/stt/dictation_error.hpp"
#include "pipeline/stt/idle_watchdog.hpp"
#include "pipeline/stt/parakeet/engine.hpp"
#include "pipeline/stt/stt_state.hpp"
#include "support/stopped_mount.hpp"
#include "support/test_support.hpp"
#include "util/runtime/thread_pool.hpp"

namespace {

using namespace talvora_offline_lib::pipeline::stt;
using namespace std::chrono_literals;
using talvora_offline_lib::Result;

// The tests drive SttState with a clock that moves only by hand and a loader that returns backends
// holding null pointers, so idle times and load counts come out exact without model files. Most go
// through the fixture's make(), which wires both into the engine; the tests of where a load runs
// and of a stopped mount build their own engine. Where threads must overlap, promises, futures and
// short delays set the order, and the locking is judged by which call returns first. The last
// tests check dictation error texts and language option parsing, with no engine involved.
struct FakeClock {
  // Atomic because the watchdog thread reads it while a test advances it. Signed, so a step back
  // works too: 1 s less 10 s reads as -9 s.
  std::atomic<std::int64_t> ns{1'000'000'000};
  MonotonicClock fn() {
    return [this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns.load())); };
  }
  void advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

// Builds fake backends (no model behind them) and counts the loads.
struct CountingLoader {
  std::atomic<int> loads{0};
  // Not atomic, so a test sets it before starting the thread whose load is to read it.
  std::chrono::milliseconds delay{0};
  std::vector<std::string> log;
  std::mutex mutex;

  BackendLoader fn() {
    return [this](const std::string& id, const std::filesystem::path& path,
                  std::optional<std::uint32_t> threads) -> Result<SpeechBackend> {
      // Counted before the delay and before the outcome is known, so loads still running and loads
      // that fail are included.
      ++loads;
      std::this_thread::sleep_for(delay);
      {
        std::lock_guard lock(mutex);
        log.push_back(id);
      }
      if (id == "broken") return talvora_offline_lib::err("no such model");
      // The thread count is settled here: an absent count becomes 4 and a count of 0 becomes 1, so
      // a parakeet backend records at least one thread.
      if (id.starts_with("parakeet-"))
        return SpeechBackend(ParakeetBackend{nullptr, id, path, std::max<std::uint32_t>(threads.value_or(4), 1)});
      return SpeechBackend(WhisperBackend{id, path, nullptr, nullptr});
    };
  }
};

class SttStateTest : public ::testing::Test {
 protected:
  // Replaces any clock or loader in the options passed in; the other settings, such as
  // before_decode, go through unchanged.
  std::shared_ptr<SttState> make(SttState::Options extra = {}) {
    extra.clock = clock.fn();
    extra.loader = loader.fn();
    return std::make_shared<SttState>(std::move(extra));
  }
  // The engine's clock and loader functions hold pointers to these two members. They outlive a
  // test's local engine because the fixture is destroyed after the test body returns.
  FakeClock clock;
  CountingLoader loader;
};

TEST_F(SttStateTest, LoadsOnceForConcurrentCallers) {
  // Long enough for the other callers to arrive while the first load is still running.
  loader.delay = 200ms;
  auto stt = make();
  std::vector<std::future<Result<bool>>> calls;
  for (int i = 0; i < 4; ++i)
    calls.push_back(
        std::async(std::launch::async, [&] { return stt->ensure_loaded("whisper-small", "/m/small.bin"); }));
  int fresh = 0;
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_TRUE(r) << r.error();
    // A value of false means that this call did the load, true that the model was already there.
    // Of the four callers one gets false and three get true.
    if (!*r) ++fresh;
  }
  EXPECT_EQ(loader.loads.load(), 1);
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(stt->resident_model_id(), "whisper-small");
  EXPECT_EQ(*stt->ensure_loaded("whisper-small", "/m//small.bin"), true);  // paths compare by component
}

TEST_F(SttStateTest, ResidentModelAnswersWhileAnotherLoadWaits) {
  auto stt = make();
  ASSERT_TRUE(stt->ensure_loaded("whisper-small", "/m/small.bin"));
  loader.delay = 500ms;
  auto other = std::async(std::launch::async, [&] { return stt->ensure_loaded("whisper-medium", "/m/medium.bin"); });
  while (loader.loads.load() == 0) std::this_thread::sleep_for(1ms);
  clock.advance(5s);
  EXPECT_EQ(*stt->ensure_loaded("whisper-small", "/m/small.bin"), true);
  // Answered while the other load still runs: it did not queue behind the load lock.
  EXPECT_EQ(other.wait_for(0s), std::future_status::timeout);
  // The clock has moved 5 s since the first load, so the two are equal only if the last use was
  // written after that step.
  EXPECT_EQ(stt->last_used(), clock.fn()());
  EXPECT_EQ(*other.get(), false);
  EXPECT_EQ(stt->resident_model_id(), "whisper-medium");
}

TEST_F(SttStateTest, ParakeetThreadCountIsPartOfTheMatch) {
  auto stt = make();
  ASSERT_EQ(*stt->load_speech_model(1, "parakeet-ultra", "/m/p-encoder.onnx"), false);
  EXPECT_EQ(*stt->load_speech_model(0, "parakeet-ultra", "/m/p-encoder.onnx"), true);   // 0 counts as 1
  EXPECT_EQ(*stt->ensure_loaded("parakeet-ultra", "/m/p-encoder.onnx"), true);          // no count: any
  EXPECT_EQ(*stt->load_speech_model(4, "parakeet-ultra", "/m/p-encoder.onnx"), false);  // rebuilt
  // Two of the four calls above load: the first with 1 thread and the last with 4. The request for
  // 0 threads and the one without a count both accept the resident model built with 1.
  EXPECT_EQ(loader.loads.load(), 2);
  // A whisper context serves any thread count.
  ASSERT_TRUE(stt->ensure_loaded("whisper-small", "/m/small.bin"));
  EXPECT_EQ(*stt->load_speech_model(8, "whisper-small", "/m/small.bin"), true);
}

TEST_F(SttStateTest, FailedLoadKeepsThePreviousModel) {
  auto stt = make();
  ASSERT_TRUE(stt->ensure_loaded("whisper-small", "/m/small.bin"));
  // The resident model may be given up only once its replacement exists; dropping it before the
  // load would leave nothing resident after this error.
  auto r = stt->ensure_loaded("broken", "/m/broken.bin");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no such model");
  EXPECT_EQ(stt->resident_model_id(), "whisper-small");
}

// A model's file may lie on a mount that stopped answering: its load runs on a thread of its own,
// never on a fixed pool, and its caller's token ends the wait; the model stays out.
TEST_F(SttStateTest, ALoadRunsOffTheFixedPools) {
  // Stays -1 if the loader never runs, so the final check for 0 also proves that the loader was
  // called.
  std::atomic<int> on_pool{-1};
  auto stt = std::make_shared<SttState>(SttState::Options{
      .loader = [&](const std::string& id, const std::filesystem::path& path,
                    std::optional<std::uint32_t>) -> Result<SpeechBackend> {
        on_pool = talvora_offline_lib::util::runtime::on_fixed_pool_thread() ? 1 : 0;
        return SpeechBackend(WhisperBackend{id, path, nullptr, nullptr});
      }});
  ASSERT_TRUE(stt->ensure_loaded("whisper-small", "/m/small.bin"));
  EXPECT_EQ(on_pool.load(), 0);
}

TEST(SttStateLoad, ALoadFromAStoppedMountEndsWithItsCallersToken) {
  // Declared before the mount so that it is destroyed after it: the mount point lies inside this
  // directory.
  talvora_test::TempDir dir;
  talvora_test::StoppedMount mount(dir.path() / "mount");
  ASSERT_TRUE(mount.mounted());
  auto stt = std::make_shared<SttState>();  // the real loader reads the file
  mount.stop();
  const talvora_offline_lib::util::runtime::CancellationToken cancel;
  // With no deadline given, the token is the one thing the caller has to end its wait.
  auto load = std::async(std::launch::async, [&] {
    return stt->ensure_loaded("whisper-small", mount.file(), {cancel, talvora_offline_lib::util::runtime::kNoDeadline});
  });
  // Cancelling before the load has reached the file would test only an early exit, not the end of
  // a wait in progress.
  ASSERT_TRUE(talvora_test::eventually([] { return talvora_test::StoppedMount::looks_waiting() >= 1; }));
  cancel.cancel();
  const bool ended = load.wait_for(60s) == std::future_status::ready;
  // Must come before the assertion. A failed ASSERT leaves the test, and the destructor of a
  // std::async future blocks until its thread ends, which a stopped mount could hold up for good.
  mount.resume();
  ASSERT_TRUE(ended) << "the load still waits for the file";
  const auto r = load.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "load the speech model: stopped: the wait for the speech model ended");
  EXPECT_EQ(stt->resident_model_id(), std::nullopt);
}

TEST_F(SttStateTest, IdleUnloadHonoursTtlAndPin) {
  auto stt = make();
  EXPECT_FALSE(stt->unload_if_idle(300s));  // nothing loaded, never used
  ASSERT_TRUE(stt->ensure_loaded("whisper-small", "/m/small.bin"));

  clock.advance(299s);
  EXPECT_FALSE(stt->unload_if_idle(300s));
  clock.advance(1s);  // exactly the TTL counts as idle
  stt->set_prewarm_pinned(true);
  EXPECT_FALSE(stt->unload_if_idle(300s));
  clock.advance(3600s);
  EXPECT_FALSE(stt->unload_if_idle(300s));
  EXPECT_EQ(stt->resident_model_id(), "whisper-small");
  stt->set_prewarm_pinned(false);
  // Clearing the pin is enough: the last use is 3900 s old by now, since neither the pin nor the
  // refused unloads refreshed it.
  EXPECT_TRUE(stt->unload_if_idle(300s));
  EXPECT_EQ(stt->resident_model_id(), std::nullopt);
  EXPECT_FALSE(stt->unload_if_idle(300s));  // last use stays old; nothing left to drop
}

TEST_F(SttStateTest, ClockReadingEarlierThanTheLastUseIsNotIdle) {
  auto stt = make();
  ASSERT_TRUE(stt->ensure_loaded("whisper-small", "/m/small.bin"));
  clock.advance(-10s);
  // A reading 10 s before the last use counts as no idle time, which is below a TTL of 1 s but
  // meets one of 0 s. Taken as an unsigned span it would look enormous and drop a model just used.
  EXPECT_FALSE(stt->unload_if_idle(1s));
  EXPECT_TRUE(stt->unload_if_idle(0s));
}

TEST_F(SttStateTest, UnloadWaitsForRunningDecodes) {
  auto stt = make();
  ASSERT_TRUE(stt->ensure_loaded("whisper-small", "/m/small.bin"));
  std::promise<void> decoding, finish;
  auto decode = std::async(std::launch::async, [&] {
    // The callback runs with the backend held for reading, so the unload below can't finish until
    // it returns.
    stt->with_backend([&](const SpeechBackend*) {  // a decode's read guard
      decoding.set_value();
      finish.get_future().wait();
    });
  });
  decoding.get_future().wait();
  auto unload = std::async(std::launch::async, [&] { stt->unload_backend(); });
  EXPECT_EQ(unload.wait_for(150ms), std::future_status::timeout);
  // Has to precede both get() calls: the unload waits for the decode, and the decode waits for
  // this promise.
  finish.set_value();
  unload.get();
  decode.get();
  EXPECT_EQ(stt->resident_model_id(), std::nullopt);
}

TEST_F(SttStateTest, DecodeEndingDuringTheUnloadersWaitKeepsTheModel) {
  auto stt = make();
  ASSERT_TRUE(stt->ensure_loaded("whisper-small", "/m/small.bin"));
  // Past the 300 s TTL, so the unloader finds the model idle at first and goes on to wait for the
  // lock.
  clock.advance(400s);
  std::promise<void> decoding, finish;
  auto decode = std::async(std::launch::async, [&] {
    stt->with_backend([&](const SpeechBackend*) {
      decoding.set_value();
      finish.get_future().wait();
      // Done inside the callback, before the read guard is released, so the unloader sees the new
      // time once it gets the lock.
      stt->touch_last_used();  // the decode ends and refreshes the last use
    });
  });
  decoding.get_future().wait();
  auto check = std::async(std::launch::async, [&] { return stt->unload_if_idle(300s); });
  EXPECT_EQ(check.wait_for(150ms), std::future_status::timeout);  // waiting for the write lock
  finish.set_value();
  // False requires the idle time to be measured again under the write lock: it is then 0 s, not
  // the 400 s seen before the wait.
  EXPECT_FALSE(check.get());
  decode.get();
  EXPECT_EQ(stt->resident_model_id(), "whisper-small");
}

TEST_F(SttStateTest, ModelSwappedOutBeforeTheDecodeIsReloadedThreeTimesAtMost) {
  // The hook needs the engine, but the options are moved into it before it exists. The pointer is
  // filled in after make() and before the first decode can call the hook.
  SttState* self = nullptr;
  int swaps = 0;
  SttState::Options options;
  options.before_decode = [&] {
    ++swaps;
    self->unload_backend();
  };
  auto stt = make(std::move(options));
  self = stt.get();
  auto r = stt->transcribe_resident("whisper-small", "/m/small.bin", {}, {}, std::nullopt, {}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "whisper-small, kept being replaced by another speech model");
  // Each round loads the model, then the hook unloads it before the decode can use it. After three
  // such rounds the call gives up with an error instead of looping.
  EXPECT_EQ(swaps, 3);
  EXPECT_EQ(loader.loads.load(), 3);
}

TEST_F(SttStateTest, HoldsAreKeptInOrderAndDroppedOneAtATime) {
  auto stt = make();
  EXPECT_EQ(stt->engine_holder(), std::nullopt);
  auto a1 = stt->hold_engine("A", "/m/a");
  auto b = stt->hold_engine("B", "/m/b");
  auto a2 = stt->hold_engine("A", "/m//a");
  EXPECT_EQ(stt->engine_holder()->model_id, "A");
  a1.release();
  // The holds were A, B, A. Releasing the first leaves B, A, so the oldest remaining hold is B's;
  // had both A holds gone together, the check after B's release would find no holder.
  EXPECT_EQ(stt->engine_holder()->model_id, "B");
  { auto moved = std::move(b); }
  EXPECT_EQ(stt->engine_holder()->model_id, "A");
  // Assigning an empty lease over a live one gives up the hold the old one had.
  a2 = SttState::JobEngineLease();
  EXPECT_EQ(stt->engine_holder(), std::nullopt);
}

TEST_F(SttStateTest, WatchdogChecksEveryPeriodUntilStopped) {
  auto stt = make();
  ASSERT_TRUE(stt->ensure_loaded("whisper-small", "/m/small.bin"));
  talvora_offline_lib::util::runtime::CancellationToken stop;
  std::thread watchdog([&] { run_stt_idle_watchdog(stt, 300s, stop, 5ms); });
  // Several 5 ms checks pass in real time while the engine's clock stands still, so none of them
  // may unload.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(stt->resident_model_id(), "whisper-small");
  clock.advance(300s);
  // Polls in real time, because the watchdog's period doesn't follow the fake clock, and stops
  // after 2000 tries so that a failure can't hang the test.
  for (int i = 0; i < 2000 && stt->resident_model_id(); ++i) std::this_thread::sleep_for(1ms);
  // EXPECT, not ASSERT: leaving the test before the join would destroy a joinable std::thread,
  // which ends the process.
  EXPECT_EQ(stt->resident_model_id(), std::nullopt);
  stop.cancel();
  watchdog.join();
}

TEST(DictationErrorText, EveryKind) {
  using E = DictationError;
  const std::vector<std::pair<E, std::string>> cases = {
      {E{E::AlreadyActive{}}, "dictation already active"},
      {E{E::MicBusy{}}, "mic is already in use by an active recording"},
      {E{E::VadMissing{""}}, "Silero VAD model not available: "},
      {E{E::WhisperMissing{"gone"}}, "Speech model not available: gone"},
      {E{E::MicSpawn{"no device"}}, "mic capture failed: no device"},
      {E{E::TooShort{320, 500}}, "not enough speech captured (320 ms < 500 ms minimum)"},
      {E{E::NotActive{}}, "no active dictation session"},
      {E{E::Internal{"x"}}, "internal dictation error: x"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.text(), text) << e.name();
  // The extra parentheses keep the comma in {1, 2} from splitting the macro's arguments.
  EXPECT_EQ((E{E::TooShort{1, 2}}.name()), "TooShort");
}

TEST(SttLanguageOption, BlankAndAutoMeanDetection) {
  // Blanks are trimmed and "auto" matches in any case; no value means that the language is to be
  // detected.
  for (const char* none : {"", "   ", "AUTO", " auto ", "Auto"})
    EXPECT_EQ(parse_language_option(none), std::nullopt) << none;
  // Only the surrounding blanks go; the case of the code itself is kept, as in "pt-BR".
  EXPECT_EQ(parse_language_option("de "), "de");
  EXPECT_EQ(parse_language_option(" pt-BR"), "pt-BR");
}

}  // namespace

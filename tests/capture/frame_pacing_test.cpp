// The screen recording's picture follows the clock: on a scripted clock whose turns come late by
// up to more than a second, with refused grabs and a writer that never reads, the frames queued
// for ffmpeg number elapsed time × 30, and late or refused turns repeat the last picture.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "capture/frame_pacing.hpp"

namespace capture = talvora_offline_lib::capture;
using namespace std::chrono_literals;

namespace {

// Every grab gives a one-byte picture numbered by the grab; every `fail_every`-th is refused.
class CountingGrabber : public talvora_offline_lib::platform::ScreenGrabber {
 public:
  explicit CountingGrabber(int fail_every) : fail_every_(fail_every) {}
  bool grab(std::vector<char>& frame) override {
    ++calls;
    if (calls % fail_every_ == 0) return false;
    frame.assign(1, static_cast<char>(calls));
    return true;
  }
  int calls = 0;

 private:
  int fail_every_;
};

}  // namespace

TEST(FramePacing, LateTurnsSendTheFramesTheyOweSoTheCountFollowsTheClock) {
  constexpr auto kPeriod = std::chrono::nanoseconds(1'000'000'000 / 30);
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> lateness;  // added to each sleep, in turn
    std::chrono::seconds length;
  };
  const std::vector<Case> cases = {
      {"on time", {0ms}, 10s},
      {"a little late now and then", {0ms, 5ms, 0ms, 40ms, 0ms, 0ms, 70ms}, 20s},
      {"stalls of up to 1.3 s", {0ms, 0ms, 400ms, 0ms, 1300ms, 10ms, 0ms, 0ms, 0ms, 0ms, 0ms, 0ms}, 30s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = capture::FrameClock::time_point{} + 1000s;
    auto now = start;
    std::size_t turn = 0;
    std::atomic<bool> stop{false};
    capture::PacingClock clock{[&] { return now; },
                               [&](capture::FrameClock::time_point t) {
                                 now = std::max(now, t) + c.lateness[turn++ % c.lateness.size()];
                                 if (now - start >= c.length) stop = true;
                               }};
    CountingGrabber grabber(7);
    capture::FrameQueue queue;  // nobody writes: it fills up and the last entry takes the rest
    capture::FramePacer pacer(start, kPeriod);
    capture::run_paced_grab(grabber, queue, pacer, clock, stop);

    // Frame k covers [k/30, (k+1)/30) of the scripted clock: the picture holds every frame period
    // begun by the time the grab stopped, no more and no fewer.
    const auto expected = static_cast<std::uint64_t>((now - start) / kPeriod) + 1;
    std::uint64_t frames = 0;
    std::size_t entries = 0;
    char previous = 0;
    while (auto f = queue.pop()) {
      ++entries;
      frames += f->copies;
      ASSERT_EQ(f->pixels->size(), 1u);
      EXPECT_NE((*f->pixels)[0] % 7, 0) << "a refused grab never gives a picture of its own";
      EXPECT_GE((*f->pixels)[0], previous);
      previous = (*f->pixels)[0];
    }
    EXPECT_EQ(frames, expected);
    EXPECT_EQ(entries, capture::FrameQueue::kCapacity);
    // One grab per turn, however many frames the turn owed.
    EXPECT_LT(static_cast<std::uint64_t>(grabber.calls), frames + 1);
  }
}

TEST(FramePacing, AWriterThatFallsBehindDelaysPicturesButLosesNoFrames) {
  capture::FrameQueue queue;
  auto picture = [](char v) { return std::make_shared<const std::vector<char>>(1, v); };
  for (char v = 1; v <= 12; ++v) ASSERT_TRUE(queue.push(picture(v), v == 12 ? 3 : 1));
  EXPECT_EQ(queue.pending_frames(), 14u);
  // The writer takes one picture; the next push has room of its own again.
  auto first = queue.pop();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first->pixels)[0], 1);
  ASSERT_TRUE(queue.push(picture(13), 2));
  queue.close();
  EXPECT_FALSE(queue.push(picture(14), 1));
  std::vector<std::pair<char, std::uint64_t>> rest;
  while (auto f = queue.pop()) rest.emplace_back((*f->pixels)[0], f->copies);
  const std::vector<std::pair<char, std::uint64_t>> expected = {{2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1},
                                                                {7, 1}, {8, 1 + 3 + 3}, {13, 2}};
  EXPECT_EQ(rest, expected);
}

#pragma once
// Pacing a screen recording's picture by the clock: frame k is due at start + k × period, and a grab
// turn that comes late sends every frame it owes (the newest picture, repeated), so the number of
// frames ffmpeg receives follows elapsed time × rate whatever the machine's pace. The frame queue
// between the grab loop and ffmpeg's writer holds pictures with repeat counts: when the writer falls
// behind, the last queued picture is sent more times instead of dropping frames.
//
//   FramePacer pacer(clock.now(), kFramePeriod);
//   run_paced_grab(*grabber, queue, pacer, clock, stop);  // until `stop`
//   while (auto f = queue.pop()) write(*f->pixels, f->copies);
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/screen_grab.hpp"

namespace talvora_offline_lib::capture {

using FrameClock = std::chrono::steady_clock;

class FramePacer {
 public:
  FramePacer(FrameClock::time_point start, FrameClock::duration period) : start_(start), period_(period) {}
  // The frames whose time has come by `now` and that were not counted yet; counts them.
  std::uint64_t take_due(FrameClock::time_point now);
  // When the next frame is due.
  FrameClock::time_point next_due() const { return start_ + period_ * static_cast<std::int64_t>(counted_); }
  std::uint64_t counted() const { return counted_; }

 private:
  FrameClock::time_point start_;
  FrameClock::duration period_;
  std::uint64_t counted_ = 0;
};

using FramePixels = std::shared_ptr<const std::vector<char>>;

struct QueuedFrame {
  FramePixels pixels;
  std::uint64_t copies = 1;
};

class FrameQueue {
 public:
  static constexpr std::size_t kCapacity = 8;
  // Queues `copies` sends of the picture. When the queue is full, the last queued picture is sent
  // that many more times instead (the picture lags, the frame count does not). False once closed.
  bool push(FramePixels pixels, std::uint64_t copies);
  // The next picture; none once closed and empty.
  std::optional<QueuedFrame> pop();
  void close();
  // Frames queued and not yet taken, repeats included.
  std::uint64_t pending_frames() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<QueuedFrame> frames_;
  bool closed_ = false;
};

// The grab loop's clock: the real one in the app, a scripted one in tests.
struct PacingClock {
  std::function<FrameClock::time_point()> now;
  std::function<void(FrameClock::time_point)> sleep_until;
};
PacingClock steady_pacing_clock();

// Until `stop`: waits for the next frame's time, grabs the screen once (a refused grab repeats the
// last picture; `on_grab_failed` hears of it) and queues the picture as many times as frames are
// due. At the stop it sends the frames owed up to that moment; then it closes the queue. Picture
// buffers are reused once the writer has let go of them.
void run_paced_grab(platform::ScreenGrabber& grabber, FrameQueue& queue, FramePacer& pacer, const PacingClock& clock,
                    const std::atomic<bool>& stop, const std::function<void()>& on_grab_failed = {});

}  // namespace talvora_offline_lib::capture

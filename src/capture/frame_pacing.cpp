#include "capture/frame_pacing.hpp"

#include <algorithm>
#include <thread>

namespace talvora_offline_lib::capture {

std::uint64_t FramePacer::take_due(FrameClock::time_point now) {
  if (now < start_) return 0;
  const auto due_total = static_cast<std::uint64_t>((now - start_) / period_) + 1;  // frame 0 is due at the start
  if (due_total <= counted_) return 0;
  const std::uint64_t owed = due_total - counted_;
  counted_ = due_total;
  return owed;
}

bool FrameQueue::push(FramePixels pixels, std::uint64_t copies) {
  if (copies == 0) return true;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (frames_.size() >= kCapacity)
      frames_.back().copies += copies;
    else
      frames_.push_back({std::move(pixels), copies});
  }
  cv_.notify_one();
  return true;
}

std::optional<QueuedFrame> FrameQueue::pop() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return !frames_.empty() || closed_; });
  if (frames_.empty()) return std::nullopt;
  auto f = std::move(frames_.front());
  frames_.pop_front();
  return f;
}

void FrameQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::uint64_t FrameQueue::pending_frames() const {
  std::lock_guard lock(mutex_);
  std::uint64_t n = 0;
  for (const auto& f : frames_) n += f.copies;
  return n;
}

PacingClock steady_pacing_clock() {
  return {[] { return FrameClock::now(); }, [](FrameClock::time_point t) { std::this_thread::sleep_until(t); }};
}

void run_paced_grab(platform::ScreenGrabber& grabber, FrameQueue& queue, FramePacer& pacer, const PacingClock& clock,
                    const std::atomic<bool>& stop, const std::function<void()>& on_grab_failed) {
  // Picture buffers: one the writer no longer holds is filled again (a screen's worth of fresh pages
  // on every frame would cost more than the copy itself).
  std::vector<std::shared_ptr<std::vector<char>>> pool;
  FramePixels last;
  auto free_buffer = [&]() -> std::shared_ptr<std::vector<char>> {
    for (auto& b : pool)
      if (b.use_count() == 1 && b != last) {
        std::atomic_thread_fence(std::memory_order_acquire);  // the writer's reads of it are over
        return b;
      }
    pool.push_back(std::make_shared<std::vector<char>>());
    return pool.back();
  };
  while (!stop.load(std::memory_order_acquire)) {
    const std::uint64_t due = pacer.take_due(clock.now());
    if (due > 0) {
      auto buffer = free_buffer();
      if (grabber.grab(*buffer)) {
        last = buffer;
      } else if (on_grab_failed) {
        on_grab_failed();
      }
      if (last) queue.push(last, due);
      // Buffers beyond what the queue can hold plus the one being written are not kept.
      if (pool.size() > FrameQueue::kCapacity + 2)
        std::erase_if(pool, [&](const auto& b) { return b.use_count() == 1 && b != last; });
    }
    clock.sleep_until(pacer.next_due());
  }
  // The frames owed up to the stop.
  if (const std::uint64_t owed = pacer.take_due(clock.now()); owed > 0 && last) queue.push(last, owed);
  queue.close();
}

}  // namespace talvora_offline_lib::capture

/*
 * Works out the encoded size, the grabbed size and the bitrate of a recording and turns them into
 * ffmpeg's argument list. The output of video_capture_size feeds video_grab_size, and
 * ffmpeg_video_args compares the two sizes to decide whether ffmpeg has to scale.
 */
#include "capture/video_args.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace talvora_offline_lib::capture {

PixelSize video_capture_size(std::uint32_t screen_w, std::uint32_t screen_h, std::uint32_t target_height) {
  const std::uint32_t box_h = std::max<std::uint32_t>(target_height, 2);
  const std::uint32_t box_w = static_cast<std::uint32_t>(std::uint64_t{box_h} * 16 / 9);
  std::uint32_t w = 0, h = 0;
  if (screen_w <= box_w && screen_h <= box_h) {
    w = std::max<std::uint32_t>(screen_w, 2);
    h = std::max<std::uint32_t>(screen_h, 2);
  } else {
    // The tighter of the two ratios wins, so neither side leaves the box: 1440x2160 for a 1080
    // target gives min(1.33, 0.5) and thus 720x1080.
    const double s = std::min(static_cast<double>(box_w) / screen_w, static_cast<double>(box_h) / screen_h);
    w = static_cast<std::uint32_t>(std::max(s * screen_w, 2.0));
    h = static_cast<std::uint32_t>(std::max(s * screen_h, 2.0));
  }
  return {w & ~1u, h & ~1u};
}

std::string_view video_bitrate(std::uint32_t capture_height) { return capture_height >= 721 ? "2500k" : "1500k"; }

PixelSize video_grab_size(PixelSize screen, PixelSize out) {
  // The one-pixel allowance covers what even rounding cuts off: a 1367x769 screen encoded at
  // 1366x768 is grabbed at 1366x768 and needs no scaling.
  if (screen.width <= out.width + 1 && screen.height <= out.height + 1) return out;
  return screen;
}

std::vector<std::string> ffmpeg_video_args(const VideoArgsInput& in) {
  // Input order matters: the frames are input 0 and the audio input 1, which the -map options
  // below rely on.
  std::vector<std::string> a = {
      "-hide_banner", "-loglevel", "warning",
      // The screen frames, 30 to the second of recording (the grab loop sends one per period by the
      // clock), so their count is their time.
      "-f", "rawvideo", "-pixel_format", "bgr0", "-video_size", fmt::format("{}x{}", in.grab.width, in.grab.height),
      "-framerate", "30", "-thread_queue_size", "64", "-i", "pipe:0",
      // The mixed meeting audio.
      "-f", "f32le", "-ar", "16000", "-ac", "1", "-thread_queue_size", "512", "-i", "file:" + in.fifo_path};
  if (in.grab != in.out) {
    a.insert(a.end(), {"-vf", fmt::format("scale={}:{}", in.out.width, in.out.height)});
  }
  a.insert(a.end(), {"-c:v", "libx264", "-preset", "veryfast", "-b:v", std::string(video_bitrate(in.out.height)),
                     "-pix_fmt", "yuv420p", "-map", "0:v", "-map", "1:a", "-c:a", "aac", "-b:a", "128k", "-movflags",
                     "+frag_keyframe+empty_moov+faststart", "-y", "file:" + in.output_path});
  return a;
}

}  // namespace talvora_offline_lib::capture

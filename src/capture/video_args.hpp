#pragma once
// The size a screen recording is encoded at and the ffmpeg command line that records it: raw screen
// frames (4 bytes a pixel, 30 to the second by the grab loop's clock) on ffmpeg's standard input, the
// mixed audio from a named pipe, H.264 and AAC into a fragmented .mov that stays playable when cut
// off. Pure functions, no system access.
//
//   auto size = video_capture_size(1920, 1080, full_hd ? 1080 : 720);
//   auto args = ffmpeg_video_args({...});
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talvora_offline_lib::capture {

struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PixelSize&) const = default;
};

// The screen's pixel size fitted into the 16:9 box of `target_height` (1080 or 720), aspect kept,
// never scaled up, then rounded down to even numbers (the H.264 encoder refuses odd sizes).
PixelSize video_capture_size(std::uint32_t screen_w, std::uint32_t screen_h, std::uint32_t target_height);

// "2500k" above 720 lines, else "1500k".
std::string_view video_bitrate(std::uint32_t capture_height);

struct VideoArgsInput {
  PixelSize grab;       // the size of the frames on standard input
  PixelSize out;        // the encoded size (ffmpeg scales when it differs from `grab`)
  std::string fifo_path;
  std::string output_path;
};

// The arguments after the ffmpeg executable. Paths are single arguments behind "file:", so a name
// with spaces or a colon is never read as a protocol or option.
std::vector<std::string> ffmpeg_video_args(const VideoArgsInput& in);

// The area to grab for a screen of `screen` pixels encoded at `out`: the screen itself when ffmpeg
// has to scale it down, else just `out` (the screen cut to even numbers).
PixelSize video_grab_size(PixelSize screen, PixelSize out);

}  // namespace talvora_offline_lib::capture

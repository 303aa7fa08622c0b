#pragma once
// What meeting detection asks of the system: the running processes (to recognise meeting apps), the
// processes recording from a microphone, whether a camera is open, and which process owns the active
// window. On Linux: /proc, the PulseAudio (or PipeWire-Pulse) server's source outputs, /dev/video*
// descriptors and the X11 _NET_ACTIVE_WINDOW.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvora_offline_lib::platform {

struct ProcessInfo {
  int pid = 0;
  int ppid = 0;
  std::string exe_name;  // file name of the executable (the command name when it cannot be read)
  std::string exe_path;  // absolute path of the executable; empty when it cannot be read
};

// One stream recording from an audio source.
struct AudioInput {
  int pid = 0;              // the recording process; 0 when the server does not know it
  std::string binary;       // the process's binary name as the client reported it
  bool from_monitor = false;  // records a sink's monitor (what is played), not a microphone
};

class MeetingProbe {
 public:
  virtual ~MeetingProbe() = default;
  // This user's processes.
  virtual std::vector<ProcessInfo> processes() = 0;
  // Calls `visit` for each of this user's processes, in the order `processes` gives them, without
  // copying them; a reference is valid only during its call. Probes that remember what they found
  // answer from memory here.
  virtual void for_each_process(const std::function<void(const ProcessInfo&)>& visit) {
    for (const auto& p : processes()) visit(p);
  }
  // One process (for attributing a recording stream); none when it is gone or unreadable.
  virtual std::optional<ProcessInfo> process(int pid) = 0;
  // The streams recording now; none when the sound server cannot be asked.
  virtual std::optional<std::vector<AudioInput>> audio_inputs() = 0;
  // Some process of this user holds a camera (a video capture device) open.
  virtual bool camera_in_use() = 0;
  // The process of the active window; none without a window system that tells.
  virtual std::optional<int> active_window_pid() = 0;
};

// The system's answers. The sound server and the display are connected on first use and again after
// a failure; without them the answers are none.
std::shared_ptr<MeetingProbe> make_meeting_probe();

}  // namespace talvora_offline_lib::platform

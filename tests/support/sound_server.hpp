#pragma once
// A private PulseAudio server without a sound card, for tests: a null sink "far" (the far side plays
// into it, its monitor is the system audio) and a pipe source "mic" fed through a FIFO (48 kHz
// stereo s16). HOME and XDG_RUNTIME_DIR point into the test's folder while it runs. Skips (start()
// false) where pulseaudio is not installed.
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "support/env_guard.hpp"

namespace talvora_test {

class SoundServer {
 public:
  explicit SoundServer(const std::filesystem::path& dir) : dir_(dir) {}
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  bool start();
  std::filesystem::path mic_fifo() const { return dir_ / "mic.fifo"; }
  // Runs a shell command line with this server's environment; answers its standard output.
  std::string run(const std::string& command) const;
  // Plays a sound file into `sink` to its end, as another program would: system audio leaves out
  // the sound of this process and of its children, so the player gives the process that started
  // this test as its own.
  std::string play_as_other_program(const std::filesystem::path& file, const std::string& sink = "far") const;
  // Stops the server process (SIGSTOP) and lets it go on (SIGCONT): a server that answers nothing.
  void pause();
  void resume();

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  EnvGuard env_;
};

}  // namespace talvora_test

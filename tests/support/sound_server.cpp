/*
 * Starts a private sound server as a child process and drives it through shell commands. start()
 * sets the environment before it forks, so the server and the later commands inherit the same
 * folders and find each other. The environment is put back after the destructor's body has run.
 */
#include "support/sound_server.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "support/child_end.hpp"

namespace talvora_test {

SoundServer::~SoundServer() {
  // A stopped server acts on SIGTERM only once it runs again; exited before its folder goes.
  if (pid_ > 0) {
    ::kill(pid_, SIGCONT);
    end_child(pid_);
  }
}

std::string SoundServer::run(const std::string& command) const {
  // Stays empty when the shell cannot be started; error output is not collected unless the command
  // redirects it.
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

std::string SoundServer::play_as_other_program(const std::filesystem::path& file, const std::string& sink) const {
  return run("PULSE_PROP='application.process.id=" + std::to_string(::getppid()) + "' paplay -d " + sink + " '" +
             file.string() + "' 2>&1");
}

void SoundServer::pause() {
  // pid_ is -1 without a server, and kill with -1 would signal every process the user may signal.
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void SoundServer::resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

bool SoundServer::start() {
  if (!std::filesystem::exists("/usr/bin/pulseaudio")) return false;
  std::filesystem::create_directories(dir_ / "run");
  std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
  env_.set("HOME", dir_.string());
  env_.set("XDG_RUNTIME_DIR", (dir_ / "run").string());
  // A value left here would send clients to another server than the one started below.
  env_.unset("PULSE_SERVER");
  const std::string pipe = "module-pipe-source source_name=mic file=" + mic_fifo().string() + " rate=48000 channels=2";
  pid_ = ::fork();
  if (pid_ == 0) {
    ::execl("/usr/bin/pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--log-level=error",
            "-L", "module-native-protocol-unix", "-L", "module-null-sink sink_name=far", "-L", pipe.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid_ < 0) return false;
  // Up to 500 tries with 20 ms after each: about 10 seconds plus the time the pactl calls take.
  for (int i = 0; i < 500; ++i) {
    if (run("pactl info 2>/dev/null").find("Server Name") != std::string::npos) {
      run("pactl set-default-source mic; pactl set-default-sink far");
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace talvora_test

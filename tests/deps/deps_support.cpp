/*
 * Runs ffmpeg as a child process and gathers its raw float output through a pipe, and swaps the
 * whisper.cpp and llama.cpp log callbacks for one that drops each message.
 */
#include "deps/deps_support.hpp"

#include <llama.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <whisper.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace deps_test {

std::vector<float> decode_16k_mono(const std::filesystem::path& media) {
  const std::string input = "file:" + media.string();
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-protocol_whitelist", "file,pipe",
                                   "-i", input, "-f", "f32le", "-ac", "1", "-ar", "16000", "-"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  // The child keeps the write end only as its stdout. The parent closes its own copy after the
  // spawn, because read() reports end of file only once no process holds a write end.
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // posix_spawnp returns the error number itself, so the message is built from rc and not from
  // errno.
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error(std::string("cannot start ffmpeg: ") + std::strerror(rc));
  }

  std::string bytes;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      bytes.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  // Reaping comes after the pipe is drained: a child blocked on a full pipe would never exit.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("ffmpeg failed on " + input);

  // The division drops a trailing partial sample: 10 bytes give 2 floats.
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

void silence_ggml_logs() {
  auto quiet = [](ggml_log_level, const char*, void*) {};
  whisper_log_set(quiet, nullptr);
  llama_log_set(quiet, nullptr);
}


}  // namespace deps_test

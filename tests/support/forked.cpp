/*
 * Runs a function or another program in a forked child and hands back its output with the raw wait
 * status. Both entry points meet in spawn, which makes the pipes, forks, reads until the child's
 * side is closed and only then reaps the child. The result's accessors decode the status
 * afterwards.
 */
#include "support/forked.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace talvora_test {
namespace {

// Polls both pipes together: reading one to its end first could leave the child blocked on the
// other once that one is full.
void read_both(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_count = err_fd >= 0 ? 2 : 1;
  if (err_fd < 0) fds[1].fd = -1;
  char buf[8192];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A closed pipe may report only POLLHUP, so that too leads to a read, whose 0 marks the end.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? out : err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips a negative descriptor, so a finished stream no longer wakes the loop.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

ChildResult spawn(const std::function<void()>& in_child, bool merge) {
  int out_pipe[2];
  int err_pipe[2] = {-1, -1};
  // Close-on-exec drops the original pipe ends in an executed program; the copies dup2 makes on 1
  // and 2 stay open.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (!merge && ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(merge ? out_pipe[1] : err_pipe[1], 2);
    // An exception escaping the body is uncaught in the child (not reported by the test framework
    // that forked it): the child terminates as a real program would.
    [&]() noexcept { in_child(); }();
    ::_exit(0);
  }
  ::close(out_pipe[1]);
  // While the parent kept a write end open, the read below would never see the end.
  if (!merge) ::close(err_pipe[1]);
  ChildResult r;
  read_both(out_pipe[0], merge ? -1 : err_pipe[0], r.out, r.err);
  while (::waitpid(pid, &r.wait_status, 0) < 0 && errno == EINTR) {
  }
  return r;
}

}  // namespace

bool ChildResult::exited() const { return WIFEXITED(wait_status); }
int ChildResult::exit_code() const { return exited() ? WEXITSTATUS(wait_status) : -1; }
bool ChildResult::signaled() const { return WIFSIGNALED(wait_status); }
int ChildResult::signal() const { return signaled() ? WTERMSIG(wait_status) : 0; }

ChildResult run_forked(const std::function<void()>& body, ChildOptions options) {
  return spawn(body, options.merge_stderr);
}

ChildResult run_program(const std::string& path, const std::vector<std::string>& argv,
                        const std::vector<std::pair<std::string, std::optional<std::string>>>& env) {
  return spawn(
      [&] {
        const int null_fd = ::open("/dev/null", O_RDONLY);
        ::dup2(null_fd, 0);
        for (const auto& [name, value] : env) {
          if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
          } else {
            ::unsetenv(name.c_str());
          }
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        // execv needs the null at the end and returns only on failure, which the parent then sees
        // as exit code 127.
        args.push_back(nullptr);
        ::execv(path.c_str(), args.data());
        ::_exit(127);
      },
      false);
}

}  // namespace talvora_test

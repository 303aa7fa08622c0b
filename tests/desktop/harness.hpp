#pragma once
// Running the real executable for the desktop host's tests: a private X server, child processes
// with their output in a file, and a look at the X windows they create.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace desktop_test {

using namespace std::chrono_literals;

// A child process whose standard output and error go to `log`.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const std::filesystem::path& log);
  ~Child();  // kills a child that is still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // The exit status, or none when it did not end in time (or was killed by a signal: -signal).
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void signal(int sig);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The environment of this process with `changes` applied (an empty value removes the variable).
std::map<std::string, std::string> environment_with(const std::map<std::string, std::string>& changes);

// Data, state, config, cache and runtime folders inside `dir`, as changes for environment_with: the
// executable and the GUI libraries it loads keep their files, settings and sockets there. The
// runtime folder is made, private to the user as it must be.
std::map<std::string, std::string> own_folders(const std::filesystem::path& dir);

// Writes the leak suppressions of a started host: GTK, GLib, WebKit and the X libraries keep
// allocations for the life of the process by design, and libXext may lose a first extension record
// when GDK's rendering and the X11 owner thread look an extension up for the first time at once. The
// back end's own leaks are what counts here (and the in-process tests check those fully).
void write_host_leak_suppressions(const std::filesystem::path& file);

// Waits until the file holds `count` lines containing `needle`.
bool wait_for_lines(const std::filesystem::path& file, const std::string& needle, std::size_t count = 1,
                    std::chrono::milliseconds timeout = 60s);
std::size_t count_lines(const std::filesystem::path& file, const std::string& needle);

// An Xvfb server on a free display number.
class Xvfb {
 public:
  static std::optional<std::filesystem::path> binary();
  explicit Xvfb(const std::filesystem::path& log);
  ~Xvfb();
  bool ready() const { return ready_; }
  const std::string& display() const { return display_; }

 private:
  std::string display_;
  std::optional<Child> server_;
  bool ready_ = false;
};

// A private session bus (dbus-daemon), for the tray item's menu.
class SessionBus {
 public:
  SessionBus();
  ~SessionBus();
  bool ready() const { return !address_.empty(); }
  const std::string& address() const { return address_; }
  // Runs gdbus on this bus with `args`; its standard output, or none when it failed.
  std::optional<std::string> gdbus(const std::string& args) const;
  // The unique name of the connection that process `pid` holds, if any.
  std::optional<std::string> name_of(pid_t pid) const;

 private:
  std::string address_;
  pid_t pid_ = -1;
};

// What the X server knows of one top-level window.
struct XWindowInfo {
  unsigned long id = 0;
  bool viewable = false;
  int x = 0, y = 0;
  int width = 0, height = 0;
  int depth = 0;
  std::string title;
};

// Top-level windows of the client whose WM_WINDOW_ROLE is `role` (the host sets it to the label).
std::optional<XWindowInfo> find_window(const std::string& display, const std::string& role);
// Asks the window to close the way a window manager does (WM_DELETE_WINDOW).
bool request_close(const std::string& display, unsigned long window);

}  // namespace desktop_test

/*
 * Runs programs for the desktop tests and observes them from outside, through their log files, the
 * X server and the session bus. A test builds an environment map, hands it to a Child together
 * with a log path, and then polls that log for the lines it expects. The X server is itself a
 * Child, so its end is handled by the same code, while the bus daemon detaches and is tracked by
 * process id alone. Window lookups and close requests each open their own short connection to the
 * display, so no X state is kept between calls.
 */
#include "harness.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/child_end.hpp"

extern char** environ;

namespace desktop_test {
namespace {

// Resolves a child's end once; later calls return the same answer.
std::optional<int> reap(pid_t pid, bool block) {
  int status = 0;
  // With WNOHANG waitpid returns 0 while the child still runs, so a result other than pid means
  // there is no status yet.
  const pid_t r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
  if (r != pid) return std::nullopt;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Negative, so that a signal can't be mistaken for an exit status: a child ended by SIGKILL (9)
  // gives -9.
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return std::nullopt;
}

}  // namespace

// The program must be given as a path in argv[0], since posix_spawn doesn't search PATH. If the
// spawn fails, pid_ stays -1: running() is then false and wait() returns none at once.
Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::filesystem::path& log) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once env_text is complete. A later push_back could move the strings
  // and leave earlier pointers dangling.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Appending keeps what an earlier process wrote to the same log, so line counts include those
  // older lines.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Must follow the open of descriptor 1, because it copies that descriptor to standard error.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

Child::~Child() {
  // A stored status means the child has been reaped and its id may belong to another process by
  // now, so it must not be signalled. The blocking reap after the kill leaves no zombie behind.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    reap(pid_, true);
  }
}

// Also collects the exit status, as a side effect that wait() and signal() depend on. After the
// status is stored, waitpid isn't called again for this child.
bool Child::running() {
  if (pid_ <= 0 || status_) return false;
  status_ = reap(pid_, false);
  return !status_;
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    // Tested after running(), so even a zero timeout looks at the child once. Running out of time
    // leaves the child alive.
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
  return status_;
}

void Child::signal(int sig) {
  if (running()) ::kill(pid_, sig);
}

std::map<std::string, std::string> environment_with(const std::map<std::string, std::string>& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    // Split at the first equals sign, since a value may hold more: A=b=c gives the name A and the
    // value b=c.
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : changes) {
    if (v.empty()) {
      env.erase(k);
    } else {
      env[k] = v;
    }
  }
  return env;
}

std::map<std::string, std::string> own_folders(const std::filesystem::path& dir) {
  const auto runtime = dir / "runtime";
  std::filesystem::create_directories(runtime);
  // Replacing the mode leaves 0700 whatever the umask allowed when the folder was made.
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  return {{"XDG_DATA_HOME", (dir / "data").string()},     {"XDG_STATE_HOME", (dir / "state").string()},
          {"XDG_CONFIG_HOME", (dir / "config").string()}, {"XDG_CACHE_HOME", (dir / "cache").string()},
          {"XDG_RUNTIME_DIR", runtime.string()}};
}

// Counts matching lines, not matches: two hits on one line add 1. A file that doesn't exist yet
// counts as 0, so polling may begin before the child has created its log.
std::size_t count_lines(const std::filesystem::path& file, const std::string& needle) {
  std::ifstream in(file);
  std::string line;
  std::size_t n = 0;
  while (std::getline(in, line)) n += line.find(needle) != std::string::npos;
  return n;
}

bool wait_for_lines(const std::filesystem::path& file, const std::string& needle, std::size_t count,
                    std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // Reads the whole file again each round and accepts more than count matches. For an exact
  // number, a test calls count_lines itself.
  while (count_lines(file, needle) < count) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

std::optional<std::filesystem::path> Xvfb::binary() {
  for (const char* p : {"/usr/bin/Xvfb", "/usr/local/bin/Xvfb"}) {
    if (::access(p, X_OK) == 0) return std::filesystem::path(p);
  }
  return std::nullopt;
}

Xvfb::Xvfb(const std::filesystem::path& log) {
  auto bin = binary();
  if (!bin) return;
  // A display number nobody holds; the lock file is how X servers claim one.
  for (int n = 140 + static_cast<int>(::getpid() % 200); n < 1000; ++n) {
    // Either the lock file or the socket marks the number as taken. The search starts at 140 plus
    // the process id modulo 200, so process 12345 begins at 285 and parallel test runs seldom
    // meet.
    if (std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock") ||
        std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n))) {
      continue;
    }
    display_ = ":" + std::to_string(n);
    server_.emplace(std::vector<std::string>{bin->string(), display_, "-screen", "0", "1920x1080x24", "-nolisten",
                                             "tcp"},
                    environment_with({}), log);
    // The server counts as ready once a client can connect. The wait ends early if the server
    // exits, and the loop then goes on to the next number.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end && server_->running()) {
      if (Display* d = XOpenDisplay(display_.c_str())) {
        XCloseDisplay(d);
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
    server_.reset();  // lost a race for this number; try the next
  }
}

Xvfb::~Xvfb() {
  if (server_) {
    // SIGTERM lets the server remove its lock file and socket. If it is still there after five
    // seconds, Child's destructor kills it.
    server_->signal(SIGTERM);
    server_->wait(5s);
  }
}

namespace {

// The command goes through the shell, so callers must quote their arguments. Output is returned
// only if the command exits with status 0.
std::optional<std::string> run_capture(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof(buf), pipe)) out.append(buf, n);
  return ::pclose(pipe) == 0 ? std::optional<std::string>(out) : std::nullopt;
}

}  // namespace

SessionBus::SessionBus() {
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0 || ::access("/usr/bin/gdbus", X_OK) != 0) return;
  // Forks into the background and prints its address and process id.
  auto out = run_capture("/usr/bin/dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null");
  // Any early return leaves address_ empty, which ready() reports as no bus.
  if (!out) return;
  std::istringstream lines(*out);
  std::string address;
  std::string pid;
  std::getline(lines, address);
  std::getline(lines, pid);
  if (address.empty() || pid.empty()) return;
  address_ = address;
  pid_ = static_cast<pid_t>(std::stol(pid));
}

SessionBus::~SessionBus() {
  // The bus forked away from us: waited for by its process id.
  if (pid_ > 0) talvora_test::end_process(pid_);
}

std::optional<std::string> SessionBus::gdbus(const std::string& args) const {
  return run_capture("DBUS_SESSION_BUS_ADDRESS='" + address_ + "' /usr/bin/gdbus " + args + " 2>/dev/null");
}

std::optional<std::string> SessionBus::name_of(pid_t pid) const {
  auto names = gdbus("call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                     "--method org.freedesktop.DBus.ListNames");
  if (!names) return std::nullopt;
  // Unique names start with a colon, so searching for a quote followed by a colon skips the
  // well-known names. In [':1.7'] at is the opening quote and end the closing one, which makes the
  // name :1.7.
  for (std::size_t at = names->find("':"); at != std::string::npos; at = names->find("':", at + 1)) {
    const auto end = names->find('\'', at + 1);
    const std::string name = names->substr(at + 1, end - at - 1);
    auto owner = gdbus("call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                       "--method org.freedesktop.DBus.GetConnectionUnixProcessID " + name);
    // The comma ends the number in the reply, so process 432 doesn't match a reply of uint32 4321.
    if (owner && owner->find("uint32 " + std::to_string(pid) + ",") != std::string::npos) return name;
  }
  return std::nullopt;
}

namespace {

std::string text_property(Display* d, Window w, Atom property) {
  XTextProperty prop{};
  if (!XGetTextProperty(d, w, &prop, property) || !prop.value) return {};
  std::string out(reinterpret_cast<char*>(prop.value), prop.nitems);
  XFree(prop.value);
  return out;
}

// Searches depth first and stops at the first window with the role. Windows that aren't mapped are
// found as well, which lets tests check that a window exists but is hidden.
std::optional<XWindowInfo> search(Display* d, Window w, Atom role_atom, const std::string& role) {
  if (text_property(d, w, role_atom) == role) {
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(d, w, &attrs)) return std::nullopt;
    XWindowInfo info;
    info.id = w;
    info.viewable = attrs.map_state == IsViewable;
    info.width = attrs.width;
    info.height = attrs.height;
    info.depth = attrs.depth;
    Window child = 0;
    // The attributes give a position relative to the parent window, so the window's own origin is
    // translated to root coordinates.
    XTranslateCoordinates(d, w, attrs.root, 0, 0, &info.x, &info.y, &child);
    info.title = text_property(d, w, XA_WM_NAME);
    return info;
  }
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return std::nullopt;
  std::optional<XWindowInfo> found;
  for (unsigned int i = 0; i < n && !found; ++i) found = search(d, children[i], role_atom, role);
  if (children) XFree(children);
  return found;
}

}  // namespace

std::optional<XWindowInfo> find_window(const std::string& display, const std::string& role) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return std::nullopt;
  auto found = search(d, DefaultRootWindow(d), XInternAtom(d, "WM_WINDOW_ROLE", False), role);
  XCloseDisplay(d);
  return found;
}

bool request_close(const std::string& display, unsigned long window) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // True means the request was sent, not that the window has closed. With an empty event mask it
  // goes to the client that created the window.
  const bool sent = XSendEvent(d, window, False, NoEventMask, &event) != 0;
  XFlush(d);
  XCloseDisplay(d);
  return sent;
}

void write_host_leak_suppressions(const std::filesystem::path& file) {
  std::ofstream out(file);
  for (const char* lib : {"libgtk-3", "libgdk-3", "libglib-2.0", "libgobject-2.0", "libgio-2.0", "libfontconfig",
                          "libwebkit2gtk-4.1", "libjavascriptcoregtk-4.1", "libayatana", "libdbusmenu", "libpango",
                          "libcairo", "libharfbuzz", "libatk", "libepoxy", "libX11", "libXext", "libgdk_pixbuf",
                          "libsoup-3.0", "libgmodule", "libxkbcommon", "libnotify"}) {
    out << "leak:" << lib << "\n";
  }
}

}  // namespace desktop_test

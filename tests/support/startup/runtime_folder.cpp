// Compiled into every test and benchmark executable (see tests/CMakeLists.txt and
// bench/CMakeLists.txt). The process keeps the runtime files of the libraries it loads (the sound
// library's socket folder, GTK's settings store and accessibility bus) in a folder of its own, made
// when it starts and removed when it exits: without a runtime folder those libraries fall back to
// folders in the home and temporary folders, and a session's own folder is the user's. A test that
// needs another sets it for its own time, as the sound server helper does.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace {

// Names the folder a test executable made, for the test executables it starts.
constexpr const char* kMadeFor = "TALVORA_TEST_RUNTIME_DIR";

class RuntimeFolder {
 public:
  RuntimeFolder() {
    std::error_code ec;
    // A test executable started by another (a death test in a fresh process) shares its folder: it
    // may end without running its destructors, and the folder is the starter's to remove.
    const char* shared = std::getenv(kMadeFor);
    const char* current = std::getenv("XDG_RUNTIME_DIR");
    if (shared && current && std::string_view(shared) == current && std::filesystem::is_directory(current, ec)) return;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    std::string name = ((ec ? std::filesystem::path("/tmp") : temp) / "talvora-runtime-XXXXXX").string();
    // mkdtemp makes it readable by its owner only, as the libraries require.
    if (::mkdtemp(name.data()) == nullptr) return;  // the environment stays as it was
    path_ = name;
    owner_ = ::getpid();
    ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
    ::setenv(kMadeFor, path_.c_str(), 1);
  }
  ~RuntimeFolder() {
    // A forked child that exits leaves the folder to the process that made it.
    if (path_.empty() || ::getpid() != owner_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  RuntimeFolder(const RuntimeFolder&) = delete;
  RuntimeFolder& operator=(const RuntimeFolder&) = delete;

 private:
  std::string path_;
  pid_t owner_ = 0;
};

const RuntimeFolder g_runtime_folder;

}  // namespace

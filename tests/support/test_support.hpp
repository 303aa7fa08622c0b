#pragma once
// Small helpers shared by the tests.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace talvora_test {

// Waits until `pred` holds, looking every 10 ms; false only once `limit` has passed without it. The
// limit is generous: it ends a failing run, it never decides a passing one.
template <typename F>
bool eventually(F&& pred, std::chrono::steady_clock::duration limit = std::chrono::minutes(2)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A fresh temporary folder, removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Runs the enclosed code in `dir` as the working folder, so anything that wrongly resolves a
// relative path lands inside the test's own folder; the previous working folder comes back after.
class InWorkingFolder {
 public:
  explicit InWorkingFolder(const std::filesystem::path& dir) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InWorkingFolder() { std::filesystem::current_path(previous_); }
  InWorkingFolder(const InWorkingFolder&) = delete;
  InWorkingFolder& operator=(const InWorkingFolder&) = delete;

 private:
  std::filesystem::path previous_;
};

// The dependency cache made by scripts/setup.sh (models, samples, shared libraries).
std::filesystem::path deps_dir();
// A committed fixture below tests/fixtures.
std::filesystem::path fixture(const std::string& name);

std::string read_file(const std::filesystem::path& p);
// The types of a movie's top-level boxes ("ftyp", "moov", "moof", "mdat" ...), in file order.
std::vector<std::string> top_level_boxes(const std::filesystem::path& movie);
// Writes a 20-s movie as the recorder leaves one cut off by a crash: fragments behind an empty
// index (a key frame, and so a fragment, every 250 frames). False when ffmpeg failed.
bool write_fragmented_movie(const std::filesystem::path& movie);
// Whole: its index before its data, and no fragments.
bool movie_is_whole(const std::filesystem::path& movie);
void write_file(const std::filesystem::path& p, const std::string& content);

// The first bytes of a published whisper model's file ("tiny.en", "base.en", "small", "medium",
// "large-v3-turbo"): what the install check reads of a file. Not a loadable model.
std::string whisper_header(std::string_view published);
// whisper_header of the model a catalog whisper id stands for (whisper-small: "small", …).
std::string whisper_header_for(std::string_view model_id);

// What the jfk sample says.
inline constexpr const char* kJfkText =
    "And so my fellow Americans, ask not what your country can do for you, ask what you can do for your country.";

// Lower-case words with punctuation removed, for comparing transcripts.
std::vector<std::string> words_of(const std::string& text);

}  // namespace talvora_test

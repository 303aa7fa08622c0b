// Which entries of a dropped uri-list reach the page, and the shape of the drag events.
#include "desktop/file_drop.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using namespace talvora_offline_lib::desktop;
namespace fs = std::filesystem;

class FileDrop : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("file-drop-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "a folder");
    for (const char* name : {"talk one.wav", "100%.wav", "naïve.mp3", "plain.wav"}) std::ofstream(dir_ / name) << "x";
    fs::create_symlink(dir_ / "plain.wav", dir_ / "link.wav");
    fs::create_symlink(dir_ / "gone.wav", dir_ / "dangling.wav");
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  std::string uri(const std::string& escaped_name) const { return "file://" + dir_.string() + "/" + escaped_name; }

  fs::path dir_;
};

TEST_F(FileDrop, KeepsOnlyExistingLocalRegularFiles) {
  struct Case {
    std::string list;
    std::vector<std::string> paths;
  };
  const std::string missing = uri("missing.wav");
  const Case cases[] = {
      // Escapes decoded: a space, a percent sign, UTF-8.
      {uri("talk%20one.wav") + "\r\n", {path("talk one.wav")}},
      {uri("100%25.wav"), {path("100%.wav")}},
      {uri("na%C3%AFve.mp3"), {path("naïve.mp3")}},
      // "localhost" is this machine; any other host is not.
      {"file://localhost" + dir_.string() + "/plain.wav", {path("plain.wav")}},
      {"file://otherhost" + dir_.string() + "/plain.wav", {}},
      // Other schemes, relative or malformed addresses, bare paths.
      {"https://example.org/a.wav\r\nsmb://server/share/a.wav\r\nfile:plain.wav", {}},
      {dir_.string() + "/plain.wav", {}},
      {uri("bad%zzescape.wav"), {}},
      {uri("plain.wav%00.txt"), {}},
      // Folders, missing files and dangling links are not files; a link to a file is.
      {uri("a%20folder") + "\r\n" + missing + "\r\n" + uri("dangling.wav"), {}},
      {uri("link.wav"), {path("link.wav")}},
      // Comments and blank lines skipped, LF-only lines accepted, duplicates kept once in order,
      // the good entries of a mixed list kept.
      {"# from a file manager\r\n\r\n" + uri("plain.wav") + "\n" + uri("talk%20one.wav") + "\n" + uri("plain.wav") +
           "\nhttps://example.org/x.wav\n",
       {path("plain.wav"), path("talk one.wav")}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dropped_file_paths(c.list), c.paths) << c.list;
  }
}

TEST(FileDropPayload, PositionsInDevicePixelsAndPathsOnlyWhenGiven) {
  const std::vector<std::string> paths{"/tmp/a.wav"};
  EXPECT_EQ(drag_payload(&paths, 10.4, 20.6, 2).dump(), R"({"paths":["/tmp/a.wav"],"position":{"x":21,"y":41}})");
  EXPECT_EQ(drag_payload(nullptr, 3, 4, 1).dump(), R"({"position":{"x":3,"y":4}})");
}

}  // namespace

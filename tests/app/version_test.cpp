// The application's version is one value: the CMake project version, compiled in as TALVORA_VERSION
// and answered by `plugin:app|version`, sent in the download user agent and written into the
// diagnostics. The front end asks the back end for it, so its package files must not carry another.
#include <gtest/gtest.h>
#include "test_paths.h"

#include <nlohmann/json.hpp>

#include <regex>
#include <string>

#include "support/test_support.hpp"

namespace {

using Json = nlohmann::json;
const std::filesystem::path kSource = TALVORA_SOURCE_DIR;

TEST(Version, TheBuildTheBackEndAndTheFrontEndShareOneValue) {
  const std::string cmake = talvora_test::read_file(kSource / "CMakeLists.txt");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(cmake, m, std::regex(R"(project\(talvora_offline VERSION ([0-9]+\.[0-9]+\.[0-9]+))")));
  EXPECT_EQ(m[1].str(), TALVORA_VERSION);

  // A version in the front end's package files would be a second value that can drift.
  const Json package = Json::parse(talvora_test::read_file(kSource / "ui" / "package.json"));
  const Json lock = Json::parse(talvora_test::read_file(kSource / "ui" / "package-lock.json"));
  for (const Json* j : {&package, &lock, &lock["packages"][""]}) {
    EXPECT_FALSE(j->contains("version")) << "ui declares version " << (*j)["version"];
  }
  // The page takes it from the back end.
  const std::string framework = talvora_test::read_file(kSource / "ui" / "src" / "ipc" / "framework.ts");
  EXPECT_NE(framework.find(R"(call<string>("plugin:app|version"))"), std::string::npos);
}

}  // namespace

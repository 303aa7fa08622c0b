// Speech-model choice.
#include <gtest/gtest.h>

#include <algorithm>

#include "models/engine_choice.hpp"

namespace {

namespace models = talvora_offline_lib::models;
using talvora_offline_lib::Result;

// The list is moved into the returned function, which therefore stays usable after the caller's
// vector is gone. An id that is absent gives false, while an error stands for a look that could
// not be made.
models::ModelInstalledFn installed(std::vector<std::string> ids) {
  return [ids = std::move(ids)](std::string_view id) -> Result<bool> {
    if (id == "broken") return talvora_offline_lib::err("models dir unavailable");
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
}

TEST(ModelChoice, FollowsEngineLanguagesAndInstalledModels) {
  struct Case {
    std::string engine;
    std::vector<std::string> languages;
    std::vector<std::string> installed;
    std::string expected;
  };
  // Expected ids pin three rules. An engine's name and its language codes match by exact case, so
  // "EN" and "Parakeet" both lead to a whisper model. An installed whisper model is taken before
  // one that would need a download: "sv" with whisper-medium present gives whisper-medium. With
  // nothing usable installed, the engine's default comes back anyway, as in the two rows with
  // empty lists.
  const std::vector<Case> cases = {
      {"parakeet", {"de", "fr"}, {"parakeet-ultra", "whisper-small"}, "parakeet-ultra"},
      {"parakeet", {"sv"}, {"parakeet-ultra", "whisper-medium"}, "whisper-medium"},
      {"parakeet", {"sv"}, {"parakeet-ultra"}, "whisper-large-v3-turbo"},
      {"parakeet", {"ja"}, {"parakeet-ultra"}, "whisper-large-v3-turbo"},
      {"parakeet", {"EN"}, {"parakeet-ultra"}, "whisper-large-v3-turbo"},
      {"parakeet", {}, {"whisper-medium"}, "whisper-medium"},
      {"parakeet", {}, {}, "parakeet-ultra"},
      {"whisper", {}, {"whisper-small"}, "whisper-small"},
      {"whisper", {}, {"whisper-small", "whisper-large-v3-turbo"}, "whisper-large-v3-turbo"},
      {"whisper", {}, {}, "whisper-large-v3-turbo"},
      {"Parakeet", {"de"}, {"parakeet-ultra"}, "whisper-large-v3-turbo"},
      {"whisper", {"de"}, {"parakeet-ultra", "whisper-small"}, "whisper-small"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine + " " + std::to_string(c.languages.size()) + " -> " + c.expected);
    EXPECT_EQ(models::choose_model(c.engine, c.languages, installed(c.installed)), c.expected);
  }
  // A check that fails counts as not installed.
  auto failing = [](std::string_view) -> Result<bool> { return talvora_offline_lib::err("no models folder"); };
  EXPECT_EQ(models::choose_model("parakeet", {}, failing), "parakeet-ultra");
  // With a null first argument the whisper default is expected, even though parakeet-ultra is the
  // installed model.
  EXPECT_EQ(models::resolve_job_engine(nullptr, installed({"parakeet-ultra"}), {}), "whisper-large-v3-turbo");
}

}  // namespace

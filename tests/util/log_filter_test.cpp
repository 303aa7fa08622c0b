#include <gtest/gtest.h>

#include "onnx/env.hpp"
#include "util/log_filter.hpp"

namespace {

namespace log = talvora_offline_lib::log;
using log::Level;
constexpr const char* kOnnx = talvora_offline_lib::onnx::kOnnxLogTarget.data();

struct Case {
  Level level;
  const char* target;
  bool passes;
};

void expect_cases(const log::Filter& filter, std::initializer_list<Case> cases, const char* context) {
  for (const auto& c : cases) {
    EXPECT_EQ(filter.enabled(c.level, c.target), c.passes)
        << context << ": level " << static_cast<int>(c.level) << " target " << c.target;
  }
}

TEST(LogFilter, DefaultsLetOurDebugThroughAndHoldOthersBack) {
  expect_cases(log::Filter::defaults(),
               {
                   {Level::debug, "talvora_offline_lib::pipeline", true},
                   {Level::debug, "talvora_offline_lib", true},
                   {Level::trace, "talvora_offline_lib::pipeline", false},
                   {Level::debug, "hyper", false},
                   {Level::info, "hyper", true},
                   // ONNX Runtime's lines: from warn on, although they sit below our own modules.
                   {Level::debug, kOnnx, false},
                   {Level::info, kOnnx, false},
                   {Level::warn, kOnnx, true},
                   {Level::error, kOnnx, true},
                   {Level::debug, "talvora_offline_lib::onnxruntime", true},
                   // Prefixes count only at "::" boundaries.
                   {Level::debug, "talvora_offline_lib_tools", false},
                   {Level::error, "talvora_panic", true},
               },
               "defaults");
}

TEST(LogFilter, DirectivesReplaceTheDefaults) {
  struct Spec {
    const char* directives;
    std::initializer_list<Case> cases;
  };
  const Spec specs[] = {
      {"warn", {{Level::info, "talvora_offline_lib", false}, {Level::warn, "anything", true}}},
      {"info,talvora_offline_lib::db=trace",
       {{Level::trace, "talvora_offline_lib::db::migrations", true},
        {Level::debug, "talvora_offline_lib::jobs", false},
        {Level::info, "ort", true}}},
      // The longest matching target wins, whatever the order.
      {"talvora_offline_lib::pipeline=trace, debug ,talvora_offline_lib=warn",
       {{Level::info, "talvora_offline_lib::jobs", false},
        {Level::trace, "talvora_offline_lib::pipeline::vad", true},
        {Level::debug, "other", true}}},
      // Level words in any case; a later directive for a target replaces the earlier one.
      {"ort=ERROR,ort=Warn", {{Level::warn, "ort", true}, {Level::info, "ort", false}}},
      // A bare target enables all of it; other targets keep errors.
      {"whisper", {{Level::trace, "whisper", true}, {Level::warn, "other", false}, {Level::error, "other", true}}},
      {"off", {{Level::error, "talvora_panic", false}}},
      {"info,,", {{Level::info, "x", true}, {Level::debug, "x", false}}},
  };
  for (const auto& spec : specs) {
    auto filter = log::Filter::parse(spec.directives);
    ASSERT_TRUE(filter) << spec.directives << ": " << filter.error();
    expect_cases(*filter, spec.cases, spec.directives);
  }
}

TEST(LogFilter, EnvValueFallsBackToDefaultsWithOneReason) {
  const auto unset = log::filter_from_env_value(nullptr);
  EXPECT_TRUE(unset.warning.empty());
  EXPECT_TRUE(unset.filter.enabled(Level::debug, "talvora_offline_lib::pipeline"));

  const auto good = log::filter_from_env_value("error");
  EXPECT_TRUE(good.warning.empty());
  EXPECT_FALSE(good.filter.enabled(Level::warn, "talvora_offline_lib"));

  for (const char* bad : {"", " , ", "info,=debug", "talvora_offline_lib=loud", "a b=info", "db[span]=debug",
                          "x=info=debug", "\xff\xfe"}) {
    const auto choice = log::filter_from_env_value(bad);
    EXPECT_NE(choice.warning.find("TALVORA_LOG"), std::string::npos) << bad;
    EXPECT_NE(choice.warning.find("using the default log filter"), std::string::npos) << bad;
    EXPECT_EQ(choice.warning.find('\xff'), std::string::npos) << "raw bytes echoed";
    EXPECT_TRUE(choice.filter.enabled(Level::debug, "talvora_offline_lib::pipeline")) << bad;
    EXPECT_FALSE(choice.filter.enabled(Level::info, kOnnx)) << bad;
  }
}

}  // namespace

#pragma once
// A headless back end over a fresh temporary folder, driven through the real command table, for the
// fixtures that test commands end to end.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "startup/headless.hpp"
#include "support/test_support.hpp"

namespace talvora_test {

// A command's error value as text: a string as it is, any other value as its JSON.
std::string error_text(const nlohmann::ordered_json& error);
// A command's answer as text: the JSON of the value, or the error text.
std::string answer_text(const talvora_offline_lib::app::CommandResult& r);

class CommandHarness : public ::testing::Test {
 protected:
  using Json = nlohmann::ordered_json;

  // A back end that does not start fails the test; the caller asserts on the answer.
  [[nodiscard]] bool start_app(talvora_offline_lib::startup::HeadlessOptions options);
  void TearDown() override;

  talvora_offline_lib::app::CommandResult call(std::string_view name, const Json& payload = Json::object());
  // The answer of a command expected to succeed (null after a failure, which fails the test).
  Json ok(std::string_view name, const Json& payload = Json::object());
  // The error text of a command expected to fail (empty after a success, which fails the test).
  std::string error(std::string_view name, const Json& payload = Json::object());
  // One call per payload, each on a thread of its own, all let go at the same moment; the answers
  // in the order of the payloads.
  std::vector<talvora_offline_lib::app::CommandResult> call_at_once(std::string_view name,
                                                                    const std::vector<Json>& payloads);

  // SQL on the running back end's library; an error fails the test.
  void exec(std::string_view sql);
  // The first column of the first row (-1 after a failure, which fails the test).
  std::int64_t integer(std::string_view sql);

  // Declared before the back end, so the folder outlives it.
  TempDir dir_;
  std::optional<talvora_offline_lib::startup::HeadlessApp> app_;
};

}  // namespace talvora_test

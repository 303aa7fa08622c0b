#pragma once
// A headless back end over a fresh folder for the meeting tests, with helpers that read the library.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "db/db_state.hpp"
#include "support/app_harness.hpp"

namespace meeting_test {

class MeetingFixture : public talvora_test::CommandHarness {
 protected:
  void SetUp() override;
  talvora_offline_lib::app::AppState& state() { return app_->state(); }
  // The first column of the first row as text; none for no row or NULL.
  std::optional<std::string> text(std::string_view sql);
};

}  // namespace meeting_test

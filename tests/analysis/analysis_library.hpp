#pragma once
// A headless back end over a fresh library for the analysis tests: short-hand rows written with
// plain SQL, a scripted provider installed as the current one, and calls through the real command
// table.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/db_state.hpp"
#include "support/app_harness.hpp"
#include "support/scripted_llm.hpp"

namespace analysis_test {

namespace tl = talvora_offline_lib;
namespace db = talvora_offline_lib::db;
using talvora_test::ScriptedLlm;

class AnalysisLibrary : public talvora_test::CommandHarness {
 protected:
  void SetUp() override;

  void restart();
  db::DbState& dbs();
  void add_job(const std::string& id, const std::string& language = "auto");
  void add_speaker(const std::string& job_id, const std::string& key, const std::string& name);
  // Gives the new segment's id.
  std::int64_t add_segment(const std::string& job_id, std::int64_t position, const std::string& speaker_key,
                           const std::string& text);
  // First column of the first row as text; "NULL" for NULL, "<no row>" without a row.
  std::string text(std::string_view sql);

  // A scripted provider installed as the current one (an offline one unless told otherwise).
  std::shared_ptr<ScriptedLlm> install(std::string id = "local_llama", bool offline = true,
                                       std::uint32_t context = 16384);
  void install(std::shared_ptr<tl::llm::LlmProvider> provider);
  void consent(const std::string& provider_id);
  bool permit_free();
};

}  // namespace analysis_test

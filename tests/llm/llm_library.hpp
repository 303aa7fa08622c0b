#pragma once
// A headless back end over a fresh library for the language-model task tests, with short-hand rows:
// jobs, speakers, segments and meeting notes written with plain SQL, and a scripted provider
// installed as the current one.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/db_state.hpp"
#include "llm/scripted_provider.hpp"
#include "support/app_harness.hpp"

namespace llm_test {

namespace tl = talvora_offline_lib;
namespace db = talvora_offline_lib::db;

class LlmLibrary : public talvora_test::CommandHarness {
 protected:
  void SetUp() override;

  db::DbState& dbs();
  void add_job(const std::string& id, const std::string& origin = "meeting",
               const std::optional<std::string>& folder_id = std::nullopt);
  void add_folder(const std::string& id, const std::string& name);
  void add_speaker(const std::string& job_id, const std::string& key, const std::string& name);
  // Gives the new segment's id.
  std::int64_t add_segment(const std::string& job_id, std::int64_t position, const std::string& speaker_key,
                           const std::string& text);
  void set_notes(const std::string& job_id, const std::string& notes);
  // First column of the first row as text; "NULL" for NULL, "<no row>" without a row.
  std::string text(std::string_view sql);

  // Installs the provider as the current one of the dispatch.
  void install(std::shared_ptr<ScriptedProvider> provider);
  // Consents to sending transcripts to `provider_id`.
  void consent(const std::string& provider_id);
};

}  // namespace llm_test

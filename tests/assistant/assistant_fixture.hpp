#pragma once
// A headless back end with a small library in folders for the assistant tool tests, and the tool
// call entry driven exactly as the bridge calls it: tool name, JSON arguments, client name.
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "assistant/call_tool.hpp"
#include "settings/app_settings.hpp"
#include "support/app_harness.hpp"

namespace assistant_test {

struct Answer {
  bool is_error = false;
  std::string text;
};

class AssistantApp : public talvora_test::CommandHarness {
 protected:
  using Json = nlohmann::ordered_json;

  void SetUp() override;

  // Access on, with these folders shared.
  void share(std::vector<std::string> folder_ids, bool unfiled = false, bool all_folders = false);
  void set_access(const talvora_offline_lib::settings::AssistantAccess& access);

  Answer tool(const std::string& name, const Json& arguments);
  // The raw entry: a JSON-RPC error comes back as its code and message in `text`.
  Answer raw(std::string_view method, std::string_view params_json);

  // Rows: a folder, a job (done unless said otherwise) with segments, a meeting job, a prep.
  void add_folder(const std::string& id, const std::string& name, const std::string& parent = "");
  void add_job(const std::string& id, const std::string& name, const std::string& folder,
               const std::vector<std::string>& texts, const std::string& origin = "batch",
               const std::string& speaker_name = "");
  void add_prep(const std::string& id, const std::string& title, const std::string& folder);

  std::vector<std::string> activity_lines() const;

  // Folders "Clients" (f_clients) with "Acme" (f_acme) below it, and "Private" (f_private); jobs in
  // each and one unfiled; a meeting recording in Clients and one in Private.
  void seed_library();

  bool start_worker_ = false;
};

}  // namespace assistant_test

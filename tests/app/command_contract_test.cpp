// The command table against the contract the front end's wrappers are checked against
// (ui/test/command_contract.json): its "back_end" section is exactly the table, name for name and
// key for key. A command added, removed or changed here fails until the contract says so; the
// front end's own test then holds its wrappers to the same file. Its "events" section is, in the
// same way, every kind of `transcription-event` with the keys its payload carries ("key?" for a key
// that may be left out), which the front end's event type is held to.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include "test_paths.h"

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/command_table.hpp"
#include "app/transcription_events.hpp"
#include "startup/register_commands.hpp"

namespace app = talvora_offline_lib::app;
namespace startup = talvora_offline_lib::startup;
using Json = nlohmann::json;

namespace {

constexpr const char* kContractPath = TALVORA_SOURCE_DIR "/ui/test/command_contract.json";

using Signatures = std::map<std::string, std::set<std::string>>;

Signatures table_signatures() {
  app::CommandTable table;
  startup::register_all_commands(table);
  Signatures out;
  for (const auto& [name, keys] : table.signatures()) out[name] = {keys.begin(), keys.end()};
  return out;
}

// The table in the contract's own layout, ready to paste into its "back_end" section.
std::string as_contract_section(const Signatures& signatures) {
  std::string out = "  \"back_end\": {\n";
  for (auto it = signatures.begin(); it != signatures.end(); ++it) {
    out += "    " + Json(it->first).dump() + ": " + Json(it->second).dump();
    out += std::next(it) == signatures.end() ? "\n" : ",\n";
  }
  return out + "  },";
}

TEST(CommandContract, BackEndSectionIsTheRegisteredTable) {
  std::ifstream in(kContractPath);
  ASSERT_TRUE(in) << "cannot read " << kContractPath;
  const Json contract = Json::parse(in);
  ASSERT_TRUE(contract.contains("back_end") && contract["back_end"].is_object());
  ASSERT_TRUE(contract.contains("front_end_only") && contract["front_end_only"].is_object());

  Signatures listed;
  for (const auto& [name, keys] : contract["back_end"].items()) {
    listed[name] = keys.get<std::set<std::string>>();
  }
  const Signatures registered = table_signatures();

  // Each difference by name, so a failure says what moved.
  for (const auto& [name, keys] : registered) {
    const auto it = listed.find(name);
    if (it == listed.end()) {
      ADD_FAILURE() << "command " << name << " is registered but not in the contract's back_end section";
    } else {
      EXPECT_EQ(it->second, keys) << "argument keys of " << name;
    }
  }
  for (const auto& [name, keys] : listed) {
    EXPECT_TRUE(registered.contains(name)) << "command " << name << " is in back_end but not registered";
  }
  for (const auto& [name, keys] : contract["front_end_only"].items()) {
    EXPECT_FALSE(registered.contains(name)) << "command " << name << " is registered: move it to back_end";
  }
  if (HasFailure()) {
    ADD_FAILURE() << "the registered table, for " << kContractPath << ":\n" << as_contract_section(registered);
  }
}

// The keys of each kind of `transcription-event`, from its payload written once with every optional
// field set and once with none: a key of the first only is optional.
Signatures transcription_event_fields() {
  namespace ev = app::event;
  using Pair = std::pair<nlohmann::ordered_json, nlohmann::ordered_json>;
  const std::vector<std::pair<app::TranscriptionEvent, app::TranscriptionEvent>> job_kinds = {
      {ev::Progress{"s", 1, "j"}, ev::Progress{"s", 1, std::nullopt}},
      {ev::DownloadProgress{"m", 1}, ev::DownloadProgress{"m", 1}},
      {ev::Log{"info", "m", "j"}, ev::Log{"info", "m", std::nullopt}},
      {ev::Done{"j"}, ev::Done{std::nullopt}},
      {ev::Cancelled{"j"}, ev::Cancelled{std::nullopt}},
      {ev::Error{"c", "m", "j"}, ev::Error{"c", "m", std::nullopt}},
      {ev::Exported{"p", "j"}, ev::Exported{"p", std::nullopt}},
      {ev::Cancelling{"j"}, ev::Cancelling{std::nullopt}},
  };
  std::vector<Pair> payloads;
  std::set<std::size_t> alternatives;
  for (const auto& [full, bare] : job_kinds) {
    alternatives.insert(full.index());
    payloads.emplace_back(app::to_json(full), app::to_json(bare));
  }
  // A kind added to the channel needs its line above.
  EXPECT_EQ(alternatives.size(), std::variant_size_v<app::TranscriptionEvent>) << "a job event kind has no sample";
  payloads.emplace_back(app::to_json(app::RecordingTick{"r", 1, 0.5f, 0.5f, 7, true}),
                        app::to_json(app::RecordingTick{"r", 1, 0.5f, 0.5f, std::nullopt, false}));
  payloads.emplace_back(app::to_json(app::RecordingStopped{"r", "stopped", "/m.wav", 7}),
                        app::to_json(app::RecordingStopped{"r", "cancelled", std::nullopt, std::nullopt}));
  payloads.emplace_back(app::to_json(app::RecordingAutoStopped{"r", "disk full"}),
                        app::to_json(app::RecordingAutoStopped{"r", "disk full"}));

  Signatures out;
  for (const auto& [full, bare] : payloads) {
    std::set<std::string> keys;
    for (const auto& [key, value] : full.items()) {
      if (key == "event") continue;
      keys.insert(bare.contains(key) ? key : key + "?");
    }
    const std::string kind = full.at("event").get<std::string>();
    EXPECT_FALSE(out.contains(kind)) << "kind " << kind << " sampled twice";
    out[kind] = std::move(keys);
  }
  return out;
}

std::string as_events_section(const Signatures& kinds) {
  std::string out = "  \"events\": {\n    \"transcription-event\": {\n";
  for (auto it = kinds.begin(); it != kinds.end(); ++it) {
    out += "      " + Json(it->first).dump() + ": " + Json(it->second).dump();
    out += std::next(it) == kinds.end() ? "\n" : ",\n";
  }
  return out + "    }\n  }";
}

TEST(CommandContract, EventsSectionIsWhatTheBackEndEmits) {
  std::ifstream in(kContractPath);
  ASSERT_TRUE(in) << "cannot read " << kContractPath;
  const Json contract = Json::parse(in);
  ASSERT_TRUE(contract.contains("events") && contract["events"].contains("transcription-event"));
  Signatures listed;
  for (const auto& [kind, keys] : contract["events"]["transcription-event"].items()) {
    listed[kind] = keys.get<std::set<std::string>>();
  }
  const Signatures emitted = transcription_event_fields();
  EXPECT_EQ(listed, emitted) << "the emitted kinds, for " << kContractPath << ":\n" << as_events_section(emitted);
}

}  // namespace

// The command table against the contract the front end's wrappers are checked against
// (ui/test/command_contract.json): its "back_end" section is exactly the table, name for name and
// key for key. A command added, removed or changed here fails until the contract says so; the
// front end's own test then holds its wrappers to the same file.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include "test_paths.h"

#include <fstream>
#include <map>
#include <set>
#include <string>

#include "app/command_table.hpp"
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

}  // namespace

#include "assistant/commands.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "assistant/activity_log.hpp"
#include "assistant/call_tool.hpp"
#include "settings/settings_state.hpp"

namespace talvora_offline_lib::assistant {

void register_commands(app::CommandTable& table) {
  // A snapshot of the record; without a settings state yet, the defaults (access off).
  table.add("get_assistant_access", app::Dispatch::task, {}, [](const app::CommandArgs&, app::AppState& s) -> Result<app::Json> {
    const settings::AssistantAccess access = s.settings ? s.settings->read().assistant_access : settings::AssistantAccess{};
    return serialize_assistant_access(access);
  });

  // The activity log, newest first: 100 entries unless asked, never more than 500.
  table.add("list_assistant_activity", app::Dispatch::task, {"limit"}, [](const app::CommandArgs& a, app::AppState& s) -> Result<app::Json> {
    const auto limit = TRY(a.get_optional<std::uint64_t>("limit"));
    const std::size_t effective = limit ? static_cast<std::size_t>(std::min<std::uint64_t>(*limit, 500)) : 100;
    app::Json out = app::Json::array();
    if (!s.assistant_activity) return out;
    for (const auto& entry : TRY(list_activity(*s.assistant_activity, effective)))
      out.push_back(TRY(util::json::parse_to_json(serialize_activity_entry(entry))));
    return out;
  });
}

}  // namespace talvora_offline_lib::assistant

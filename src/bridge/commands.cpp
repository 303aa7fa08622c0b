#include "bridge/commands.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <system_error>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "assistant/call_tool.hpp"
#include "bridge/server.hpp"
#include "library/browser_host.hpp"
#include "settings/settings_state.hpp"
#include "settings/setters.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::bridge {
namespace {

namespace fs = std::filesystem;

Result<app::Json> set_access(const app::CommandArgs& args, app::AppState& state) {
  auto access = TRY(args.get<settings::AssistantAccess>("access"));
  if (!state.settings) return err("settings are not loaded");
  TRY(settings::set_assistant_access(*state.settings, std::move(access)));
  // Only a saved record reaches the bridge: after a failed save the file still says what it said,
  // and the bridge keeps following the file.
  if (state.bridge) sync_bridge(*state.bridge);
  return assistant::serialize_assistant_access(state.settings->read().assistant_access);
}

Result<app::Json> extension_path(const app::CommandArgs&, app::AppState&) {
  auto exe = TRY_CTX(library::current_executable(), "cannot locate the Claude desktop extension");
  const fs::path file = exe.parent_path() / "resources" / kExtensionFileName;
  std::error_code ec;
  // The executable's own install folder, never a user's.
  if (fs::is_regular_file(file, ec)) return util::text::lossy_path_text(file);  // our own folder
  return err(fmt::format("the Claude desktop extension is missing from this build ({})", file.string()));
}

Result<app::Json> server_path(const app::CommandArgs&, app::AppState&) {
  auto exe = TRY(library::current_executable());
  return util::text::lossy_path_text(exe);
}

}  // namespace

void register_commands(app::CommandTable& table) {
  table.add("set_assistant_access", app::Dispatch::task, {"access"}, set_access);
  table.add("assistant_extension_path", app::Dispatch::sync, {}, extension_path);
  table.add("assistant_server_path", app::Dispatch::sync, {}, server_path);
}

}  // namespace talvora_offline_lib::bridge

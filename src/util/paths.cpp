#include "util/paths.hpp"

#include <cstdlib>

namespace talvora_offline_lib::util {
namespace {

// An unset or empty variable counts as absent, as the XDG rules say.
const char* env_path(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

std::filesystem::path xdg_base(const char* xdg_var, const char* home_suffix) {
  if (const char* xdg = env_path(xdg_var)) return std::filesystem::path(xdg);
  if (const char* home = env_path("HOME")) return std::filesystem::path(home) / home_suffix;
  return {};
}

}  // namespace

std::filesystem::path app_data_dir() {
  auto base = xdg_base("XDG_DATA_HOME", ".local/share");
  if (base.empty()) return std::filesystem::temp_directory_path() / kAppIdentifier;
  return base / kAppIdentifier;
}

std::filesystem::path app_support_dir() { return app_data_dir(); }

std::filesystem::path log_dir() {
  auto base = xdg_base("XDG_STATE_HOME", ".local/state");
  if (base.empty()) return std::filesystem::temp_directory_path() / kAppIdentifier / "logs";
  return base / kAppIdentifier / "logs";
}

bool create_private_dir(const std::filesystem::path& dir, std::error_code& ec) {
  ec.clear();
  if (std::filesystem::is_directory(dir, ec)) return true;
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (!create_private_dir(dir.parent_path(), ec)) return false;
  }
  if (std::filesystem::create_directory(dir, ec)) {
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  }
  return !ec && std::filesystem::is_directory(dir, ec);
}

}  // namespace talvora_offline_lib::util

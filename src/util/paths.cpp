/*
 * Turns the environment, and behind it the password database, into the folders the application
 * uses, and makes such a folder private. The path functions create nothing; an empty path means
 * that no home is known, and it travels up through the callers until one replaces it or refuses
 * it. The folder functions work on the disk: one creates what is missing, another checks type and
 * owner before it narrows the mode.
 */
#include "util/paths.hpp"

#include <fmt/format.h>

#include "util/log.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace talvora_offline_lib::util {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::util";

// An unset or empty variable counts as absent, as the XDG rules say.
const char* env_path(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

std::filesystem::path xdg_base(const char* xdg_var, const char* home_suffix) {
  if (const char* xdg = env_path(xdg_var)) return std::filesystem::path(xdg);
  auto home = home_dir();
  // Joining an empty home with the suffix would give a relative path, which would then depend on
  // the current folder.
  if (home.empty()) return {};
  return home / home_suffix;
}

}  // namespace

std::filesystem::path home_dir() {
  if (const char* home = env_path("HOME")) return std::filesystem::path(home);
  // Without HOME the password database still knows the user's home; a shared temporary folder is
  // never a stand-in, since another user could create the folder there first.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // ERANGE means the entry did not fit, so the buffer doubles and the lookup repeats. From 16384
  // bytes that is at most six doublings, up to 1 MiB, where the loop gives up with `found` still
  // null.
  while (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (!found || !found->pw_dir || !*found->pw_dir) return {};
  return std::filesystem::path(found->pw_dir);
}

std::filesystem::path app_data_dir() {
  auto base = xdg_base("XDG_DATA_HOME", ".local/share");
  if (base.empty()) return {};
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
  // Parents are made first, below the nearest folder that exists; the comparison with its own
  // parent ends the recursion at the root.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (!create_private_dir(dir.parent_path(), ec)) return false;
  }
  // True only when this call made the folder, so one that another process created in the meantime
  // keeps its mode here.
  if (std::filesystem::create_directory(dir, ec)) {
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  }
  return !ec && std::filesystem::is_directory(dir, ec);
}

Status ensure_owned_private_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return err("no folder for the application's files");
  std::error_code ec;
  if (!create_private_dir(dir, ec)) {
    return err(fmt::format("create {}: {}", dir.string(), ec ? ec.message() : "not a folder"));
  }
  return secure_private_dir(dir);
}

Status secure_private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  // lstat looks at the name itself, so a link to a folder fails the folder test below.
  if (::lstat(dir.c_str(), &st) != 0) {
    return err(fmt::format("{}: {}", dir.string(), std::error_code(errno, std::system_category()).message()));
  }
  if (!S_ISDIR(st.st_mode)) return err(fmt::format("{} is not a folder", dir.string()));
  if (st.st_uid != ::geteuid()) return err(fmt::format("{} belongs to another user", dir.string()));
  if ((st.st_mode & 077) == 0) return {};
  // Drops the bits of group and others and keeps the owner's: 0755 becomes 0700, 0570 becomes
  // 0500.
  const mode_t closed = st.st_mode & 07700;
  if (::chmod(dir.c_str(), closed) != 0) {
    return err(fmt::format("{} is open to other users and could not be closed: {}", dir.string(),
                           std::error_code(errno, std::system_category()).message()));
  }
  TLOG_INFO(kLogTarget, "closed the application folder to other users", {"path", dir.string()},
            {"mode_was", fmt::format("{:o}", st.st_mode & 07777)});
  return {};
}

}  // namespace talvora_offline_lib::util

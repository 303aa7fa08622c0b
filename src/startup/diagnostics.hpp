#pragma once
// The diagnostics archive a user sends with a problem report: a ZIP holding system_info.txt (a
// short description of the machine and the application) and a copy of every log file under
// logs/. The archive says in itself that log lines may contain private details.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/os_info.hpp"
#include "util/user_file.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace talvora_offline_lib::startup {

inline constexpr std::string_view kDiagnosticsLogTarget = "talvora_offline_lib::util::diagnostics";

// Where an archive went and how large it is.
struct DiagnosticsArchive {
  std::filesystem::path path;
  std::uint64_t size = 0;
};

// Writes the archive with the log files of `log_dir` into a temporary file beside `dest`, then
// publishes it at `dest` as `taken` says: a name in use gets the first free "name (n).zip" unless
// the user confirmed replacing the file there in a save dialog. Answers the path written and the
// size in bytes. A missing log folder gives an archive with system_info.txt alone. The first
// failure ends the export with one of: "diagnostics file must be an absolute path: {}", (confirmed
// replacement only) "diagnostics file {} is a symbolic link; choose another name", "diagnostics
// file {} is not a regular file"; "create {}: {}", "zip start system_info: {}", "zip write
// system_info: {}", "read_dir {}: {}", "dir entry: {}", "open {}: {}", "zip start {}: {}", "zip copy
// {}: {}", "zip finish: {}", "write {}: {}", and util::TempFile::publish's texts. A failure leaves nothing.
Result<DiagnosticsArchive> export_diagnostics(const std::filesystem::path& dest, util::TakenName taken,
                                              const std::filesystem::path& log_dir);
// The same with the application's log folder (util::log_dir()).
Result<DiagnosticsArchive> export_diagnostics(const std::filesystem::path& dest, util::TakenName taken);

// The text of system_info.txt, every line ended by a line feed.
std::string system_info_text(const platform::OsInfo& os, std::string_view arch, util::SystemTime now);

// Bytes as GiB with exactly one decimal: 2^34 -> "16.0".
std::string format_gib(std::uint64_t bytes);

}  // namespace talvora_offline_lib::startup

#include <fmt/format.h>

#include <system_error>

#include "export/writers.hpp"
#include "util/user_file.hpp"

namespace talvora_offline_lib::export_ {

std::string write_failure_text(const std::filesystem::path& path, const util::WriteFailure& f) {
  const std::string cause = std::system_category().message(f.error);
  switch (f.step) {
    case util::WriteStep::open:
      return fmt::format("create temp file in {}: {}", path.parent_path().string(), cause);
    case util::WriteStep::write:
    case util::WriteStep::sync:
      return fmt::format("write {}: {}", path.string(), cause);
    case util::WriteStep::rename:
      return fmt::format("finalize {}: {}", path.string(), cause);
  }
  return fmt::format("write {}: {}", path.string(), cause);
}

Result<std::filesystem::path> write_export_file(const std::filesystem::path& path, std::string_view bytes,
                                                util::TakenName taken) {
  const std::filesystem::path folder = path.parent_path();
  if (folder.empty()) return err(fmt::format("no parent directory for {}", path.string()));
  // Only a regular file may be replaced, and only when the user said so: a link or a special file
  // there is refused with its own sentence.
  if (taken == util::TakenName::replace_confirmed) TRY(util::check_write_target("export file", path));
  auto written = util::write_user_file(path, bytes, taken);
  if (!written) return err(write_failure_text(path, written.error()));
  return std::move(*written);
}

}  // namespace talvora_offline_lib::export_

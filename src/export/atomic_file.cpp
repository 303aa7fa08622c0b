#include <fmt/format.h>

#include <system_error>

#include "export/writers.hpp"
#include "util/fs.hpp"

namespace talvora_offline_lib::export_ {

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path folder = path.parent_path();
  if (folder.empty()) return err(fmt::format("no parent directory for {}", path.string()));
  // The rename below would replace a link or a special file with the export: refuse instead.
  TRY(util::check_write_target("export file", path));
  auto written = util::atomic_write_user_file(path, bytes);
  if (written) return {};
  const util::WriteFailure& f = written.error();
  const std::string cause = std::system_category().message(f.error);
  switch (f.step) {
    case util::WriteStep::open:
      return err(fmt::format("create temp file in {}: {}", folder.string(), cause));
    case util::WriteStep::write:
    case util::WriteStep::sync:
      return err(fmt::format("write {}: {}", path.string(), cause));
    case util::WriteStep::rename:
      return err(fmt::format("finalize {}: {}", path.string(), cause));
  }
  return err(fmt::format("write {}: {}", path.string(), cause));
}

}  // namespace talvora_offline_lib::export_

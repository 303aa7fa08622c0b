#include "models/models_folder.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "models/catalog.hpp"
#include "util/paths.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::models {
namespace {

std::string_view trim_ascii_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

bool non_empty_regular_file(const std::filesystem::path& p) {
  std::error_code ec;
  const auto st = std::filesystem::status(p, ec);  // follows links
  if (ec || !std::filesystem::is_regular_file(st)) return false;
  const auto size = std::filesystem::file_size(p, ec);
  return !ec && size > 0;
}

}  // namespace

Result<std::filesystem::path> models_dir(const std::filesystem::path& app_data_dir) {
  std::filesystem::path dir = app_data_dir / "models";
  if (const char* env = std::getenv(std::string(kModelsDirEnv).c_str())) {
    const std::string_view value(env);
    const std::string_view trimmed = trim_ascii_space(value);
    if (util::is_valid_utf8(value) && !trimmed.empty()) dir = std::filesystem::path(std::string(trimmed));
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return err(fmt::format("create models dir: {}", ec.message()));
  return dir;
}

Result<std::filesystem::path> models_dir() { return models_dir(util::app_data_dir()); }

bool model_files_present(const std::filesystem::path& folder, std::string_view model_id) {
  for (const ModelEntry* e : model_files(model_id)) {
    if (!non_empty_regular_file(folder / std::string(e->filename))) return false;
  }
  return true;
}

Result<bool> model_installed(const std::filesystem::path& app_data_dir, std::string_view model_id) {
  const auto files = model_files(model_id);
  if (files.empty()) return true;
  const std::filesystem::path folder = TRY(models_dir(app_data_dir));
  return model_files_present(folder, model_id);
}

std::string lossy_path_text(const std::filesystem::path& path) {
  const std::string raw = path.string();
  if (util::is_valid_utf8(raw)) return raw;
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    const std::size_t n = util::utf8_sequence_length(std::string_view(raw).substr(i));
    if (n == 0) {
      out += "\uFFFD";
      ++i;
    } else {
      out.append(raw, i, n);
      i += n;
    }
  }
  return out;
}

}  // namespace talvora_offline_lib::models

#pragma once
// The model manager's commands: `list_models`, `download_model` and `get_speech_models`.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "models/download.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::app {
class CommandTable;
}

namespace talvora_offline_lib::models {

void register_commands(app::CommandTable& table);

struct DownloadModelRequest {
  std::string model_id;
};
Status decode_json(const util::json::Value& v, DownloadModelRequest& out);

// Fetches one file of a model, reporting progress for the whole model.
using FetchModelFile = std::function<Result<DownloadOutcome>(std::string_view file_id, const DownloadProgressGroup&)>;

// Downloads the model's files in order, stopping at the first failure (files done before stay), and
// describes the first file: {model_id, path, size_bytes, sha256, wall_ms}.
Result<nlohmann::ordered_json> download_model(std::string_view model_id, const FetchModelFile& fetch);

}  // namespace talvora_offline_lib::models

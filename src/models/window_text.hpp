#pragma once
// Error texts as the window shows them: the catalog's display names in place of its internal ids
// (the ids stay in the log), and a missing model named with the folder and file a copy goes in.
#include <filesystem>
#include <string>
#include <string_view>

namespace talvora_offline_lib::models {

// `text` with every catalog id that stands as a word of its own ("whisper-medium", but not the
// "silero-vad" inside "silero-vad-v5.onnx" or a path) replaced by that row's label, and the voice
// detector's "silero-vad model not downloaded" turned into "Silero VAD v5 is not downloaded
// (expected at {models_folder}/silero-vad-v5.onnx)".
std::string with_model_labels(std::string_view text, const std::filesystem::path& models_folder);

}  // namespace talvora_offline_lib::models

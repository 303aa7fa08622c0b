#pragma once
// The header check a whisper model file passes before whisper.cpp loads it. A file placed by hand
// under a catalog name may be anything: whisper.cpp trusts the header it reads, and a file that is
// not a whisper model, or one whose decoder lacks the alignment heads the name implies, brings the
// process down while the library tears the half-built context down again.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace talvora_offline_lib::models {

// The header fields in file order (after the 4-byte magic "ggml", little-endian int32 each).
struct WhisperHeader {
  std::int32_t n_vocab = 0;
  std::int32_t n_audio_ctx = 0;
  std::int32_t n_audio_state = 0;
  std::int32_t n_audio_head = 0;
  std::int32_t n_audio_layer = 0;
  std::int32_t n_text_ctx = 0;
  std::int32_t n_text_state = 0;
  std::int32_t n_text_head = 0;
  std::int32_t n_text_layer = 0;
  std::int32_t n_mels = 0;
  std::int32_t ftype = 0;
};

// The header of the bytes read from the start of a file; none when they are too short or do not
// start with the whisper magic.
std::optional<WhisperHeader> parse_whisper_header(std::string_view bytes);

// What the model id needs of a file: the mel bins of its audio front end, and the decoder layers
// and heads its alignment heads sit in.
struct ExpectedShape {
  std::int32_t n_mels = 80;
  std::int32_t min_text_layers = 1;
  std::int32_t min_text_heads = 1;
};
ExpectedShape expected_shape(std::string_view model_id);

// The catalog file names of the whisper models a job can run on (Turbo, Medium, Small, in that order)
// whose shape the header fits.
std::vector<std::string_view> whisper_files_fitting(const WhisperHeader& header);

// Reads the file's header and refuses a file that would not load safely as `model_id`, naming the
// file: "model file {path} is not a whisper model", "model file {path} has a damaged whisper header
// ({field} {value})", "model file {path} does not fit {model_id}: {what it has}, the model needs
// {what it needs}" followed by "; it would load under the name {file} or {file}" naming the catalog files of
// whisper_files_fitting when there are any. A file that cannot be opened is left to the loader's own error.
Status check_whisper_model_file(std::string_view model_id, const std::filesystem::path& path);

// The same check, with the header it read: none when the file cannot be opened.
Result<std::optional<WhisperHeader>> checked_whisper_header(std::string_view model_id,
                                                           const std::filesystem::path& path);

// For a whisper model id ("whisper-..."), the refusal of check_whisper_model_file for its catalog
// file in `models_folder`; none for a file that fits, cannot be opened, or another model.
std::optional<std::string> whisper_file_refusal(std::string_view model_id, const std::filesystem::path& models_folder);

}  // namespace talvora_offline_lib::models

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
// The header at the start of the file; none when it cannot be read or holds no whisper header.
std::optional<WhisperHeader> read_whisper_header(const std::filesystem::path& path);

// What a header says a file is: one of the published model sizes ("tiny", "base", "small",
// "medium", "large" for large-v1 and -v2, which share one shape, "large-v3", "large-v3-turbo"),
// or no size when its shape is none of theirs; English only when its vocabulary is the English one.
struct WhisperIdentity {
  std::string_view size;
  bool english_only = false;
  bool operator==(const WhisperIdentity&) const = default;
};
WhisperIdentity identify_whisper(const WhisperHeader& header);

// The name a file is shown under: "Whisper base.en (English only)", "Whisper small
// (multilingual)"; for a shape no published model has, "a whisper model of {a} encoder and {t}
// decoder layers (English only)" or "(multilingual)".
std::string whisper_file_label(const WhisperHeader& header);

// The model a catalog whisper id stands for (tiny.en, small, medium, large-v3-turbo); none for
// another id.
std::optional<WhisperIdentity> catalog_whisper_identity(std::string_view model_id);

// For a catalog whisper id whose file in `models_folder` is a whisper model other than the one
// its name stands for (base.en placed as ggml-small-q5_1.bin): the file's label. None when the file
// is that model, is missing, cannot be read or is no whisper model at all.
std::optional<std::string> whisper_file_stand_in(std::string_view model_id, const std::filesystem::path& models_folder);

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

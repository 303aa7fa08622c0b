/*
 * Reads the first 48 bytes of a ggml whisper file and answers two separate questions from them.
 * identify_whisper compares the shape exactly with the published models, to tell what a file
 * really is; checked_whisper_header applies looser minimums, to tell whether it can be loaded
 * under a given model id. A file can therefore pass the check and still be reported by
 * whisper_file_stand_in as a different model. Both paths go through parse_whisper_header, which
 * tests length and magic but not the field values.
 */
#include "models/whisper_file.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <cstring>
#include <fstream>

#include "models/catalog.hpp"
#include "models/model_ids.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::models {
namespace {

constexpr std::uint32_t kGgmlMagic = 0x67676d6c;  // "lmgg" on disk: ggml's file magic, little-endian
// The magic and eleven 32-bit fields: 4 + 44 = 48 bytes.
constexpr std::size_t kHeaderBytes = 4 + 11 * 4;
// ggml keeps the quantisation version in the thousands of the type field.
constexpr std::int32_t kQuantVersionFactor = 1000;
// Compared with the remainder after the version is taken off: ftype 2009 leaves 9 and passes, 1031
// leaves 31 and is refused.
constexpr std::int32_t kLargestFileType = 30;

std::int32_t read_le_i32(const char* p) {
  std::uint32_t v = 0;
  // Builds the value from the highest byte down, so the result does not depend on the host's byte
  // order. The cast matters where char is signed: a byte from 0x80 up would otherwise extend its
  // sign over the bits already gathered.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  std::int32_t out;
  std::memcpy(&out, &v, sizeof out);
  return out;
}

// Mel bins must match exactly, while layers and heads are only lower bounds, so a larger decoder
// also fits.
bool fits(const WhisperHeader& h, const ExpectedShape& want) {
  return h.n_mels == want.n_mels && h.n_text_layer >= want.min_text_layers && h.n_text_head >= want.min_text_heads;
}

// One header field with the name a refusal shows and the largest value accepted; the smallest is 1
// for each of them.
struct Bound {
  std::string_view name;
  std::int32_t value;
  std::int32_t max;
};

// The shapes of the published models, as their headers give them.
struct PublishedShape {
  std::string_view size;
  std::int32_t n_mels, n_audio_layer, n_text_state, n_text_layer, n_text_head;
};
// No two rows are equal, so their order does not affect a match. "large" and "large-v3" differ
// only in mel bins, "large-v3" and "large-v3-turbo" only in decoder layers (32 against 4).
constexpr PublishedShape kPublishedShapes[] = {
    {"tiny", 80, 4, 384, 4, 6},
    {"base", 80, 6, 512, 6, 8},
    {"small", 80, 12, 768, 12, 12},
    {"medium", 80, 24, 1024, 24, 16},
    {"large", 80, 32, 1280, 32, 20},
    {"large-v3", 128, 32, 1280, 32, 20},
    {"large-v3-turbo", 128, 32, 1280, 4, 20},
};
// whisper.cpp counts a vocabulary this large or larger as multilingual.
constexpr std::int32_t kMultilingualVocab = 51865;

std::optional<WhisperHeader> header_of(std::istream& in) {
  std::array<char, kHeaderBytes> buffer{};
  in.read(buffer.data(), buffer.size());
  // gcount passes on only the bytes really read, so a truncated or empty file is rejected by its
  // length and not parsed from the zeroed rest of the buffer.
  return parse_whisper_header(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
}

}  // namespace

WhisperIdentity identify_whisper(const WhisperHeader& h) {
  // A vocabulary of 51864 counts as English only, 51865 as multilingual. This is decided even when
  // no shape matches and size stays empty.
  WhisperIdentity id{.size = {}, .english_only = h.n_vocab < kMultilingualVocab};
  for (const PublishedShape& k : kPublishedShapes) {
    if (h.n_mels == k.n_mels && h.n_audio_layer == k.n_audio_layer && h.n_text_state == k.n_text_state &&
        h.n_text_layer == k.n_text_layer && h.n_text_head == k.n_text_head) {
      id.size = k.size;
      break;
    }
  }
  return id;
}

std::string whisper_file_label(const WhisperHeader& h) {
  const WhisperIdentity id = identify_whisper(h);
  const std::string_view languages = id.english_only ? "English only" : "multilingual";
  if (id.size.empty()) {
    return fmt::format("a whisper model of {} encoder and {} decoder layers ({})", h.n_audio_layer, h.n_text_layer,
                       languages);
  }
  return fmt::format("Whisper {}{} ({})", id.size, id.english_only ? ".en" : "", languages);
}

// The sizes must be spelled as in kPublishedShapes, because whisper_file_stand_in compares the two
// identities with ==. They view string literals, so they stay valid for the whole run.
std::optional<WhisperIdentity> catalog_whisper_identity(std::string_view model_id) {
  if (model_id == "whisper-tiny-en") return WhisperIdentity{"tiny", true};
  if (model_id == kWhisperSmall) return WhisperIdentity{"small", false};
  if (model_id == kWhisperMedium) return WhisperIdentity{"medium", false};
  if (model_id == kWhisperTurbo) return WhisperIdentity{"large-v3-turbo", false};
  return std::nullopt;
}

std::optional<WhisperHeader> read_whisper_header(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return header_of(in);
}

std::optional<std::string> whisper_file_stand_in(std::string_view model_id,
                                                 const std::filesystem::path& models_folder) {
  const auto wanted = catalog_whisper_identity(model_id);
  const ModelEntry* entry = catalog_entry(model_id);
  if (!wanted || !entry) return std::nullopt;
  const auto header = read_whisper_header(models_folder / std::string(entry->filename));
  // Language counts as well as size: an English-only small model under the multilingual one's name
  // is reported, and so is a shape that matches no published model.
  if (!header || identify_whisper(*header) == *wanted) return std::nullopt;
  return whisper_file_label(*header);
}

std::optional<WhisperHeader> parse_whisper_header(std::string_view bytes) {
  if (bytes.size() < kHeaderBytes) return std::nullopt;
  if (static_cast<std::uint32_t>(read_le_i32(bytes.data())) != kGgmlMagic) return std::nullopt;
  const char* p = bytes.data() + 4;
  WhisperHeader h;
  // The list must keep the file's order, since each field is read at the next 4 bytes: n_vocab at
  // offset 4, ftype at offset 44.
  for (std::int32_t* field : {&h.n_vocab, &h.n_audio_ctx, &h.n_audio_state, &h.n_audio_head, &h.n_audio_layer,
                              &h.n_text_ctx, &h.n_text_state, &h.n_text_head, &h.n_text_layer, &h.n_mels, &h.ftype}) {
    *field = read_le_i32(p);
    p += 4;
  }
  return h;
}

ExpectedShape expected_shape(std::string_view model_id) {
  // The published alignment heads of tiny.en reach layer 4 head 6, those of large-v3-turbo layer 4
  // head 15; every other model aligns on its four top-most decoder layers.
  if (model_id == "whisper-tiny-en") return {.n_mels = 80, .min_text_layers = 4, .min_text_heads = 6};
  if (model_id == kWhisperTurbo) return {.n_mels = 128, .min_text_layers = 4, .min_text_heads = 15};
  // Ids not named above, even unknown ones, get this shape too.
  return {.n_mels = 80, .min_text_layers = 4, .min_text_heads = 1};
}

std::vector<std::string_view> whisper_files_fitting(const WhisperHeader& header) {
  std::vector<std::string_view> out;
  // A header with 80 mel bins, 6 decoder layers and 8 heads gives the Medium and Small file names;
  // one with 128, 4 and 20 gives Turbo's alone.
  for (std::string_view id : {kWhisperTurbo, kWhisperMedium, kWhisperSmall}) {
    const ModelEntry* entry = catalog_entry(id);
    if (entry && fits(header, expected_shape(id))) out.push_back(entry->filename);
  }
  return out;
}

Status check_whisper_model_file(std::string_view model_id, const std::filesystem::path& path) {
  TRY(checked_whisper_header(model_id, path));
  return {};
}

// Has three outcomes: an error for a refused file, an empty optional for one that cannot be
// opened, and the header for one that fits. Damage is checked before fit, so a corrupt header is
// named as such and not as a mismatch.
Result<std::optional<WhisperHeader>> checked_whisper_header(std::string_view model_id,
                                                           const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::optional<WhisperHeader>{};  // the loader names a missing or unreadable file itself
  const std::string path_text = util::text::lossy_path_text(path);
  const auto header = header_of(in);
  if (!header) return err(fmt::format("model file {} is not a whisper model", path_text));

  const WhisperHeader& h = *header;
  // These bounds must come before the divisions below: they ensure that both head counts are at
  // least 1, so the remainders never divide by zero. ftype is left out because 0 is valid there.
  const Bound bounds[] = {
      {"n_vocab", h.n_vocab, 1 << 20},         {"n_audio_ctx", h.n_audio_ctx, 1 << 16},
      {"n_audio_state", h.n_audio_state, 1 << 15}, {"n_audio_head", h.n_audio_head, 1024},
      {"n_audio_layer", h.n_audio_layer, 1024}, {"n_text_ctx", h.n_text_ctx, 1 << 16},
      {"n_text_state", h.n_text_state, 1 << 15}, {"n_text_head", h.n_text_head, 1024},
      {"n_text_layer", h.n_text_layer, 1024},   {"n_mels", h.n_mels, 1024},
  };
  for (const Bound& b : bounds) {
    if (b.value <= 0 || b.value > b.max)
      return err(fmt::format("model file {} has a damaged whisper header ({} {})", path_text, b.name, b.value));
  }
  if (h.ftype < 0 || h.ftype % kQuantVersionFactor > kLargestFileType)
    return err(fmt::format("model file {} has a damaged whisper header (ftype {})", path_text, h.ftype));
  // The encoder and decoder widths must agree, and the heads must split them evenly, as 6 heads
  // split 384 into 64 each.
  if (h.n_text_state != h.n_audio_state || h.n_audio_state % h.n_audio_head != 0 || h.n_text_state % h.n_text_head != 0)
    return err(fmt::format("model file {} has a damaged whisper header (n_audio_state {}, n_text_state {})", path_text,
                           h.n_audio_state, h.n_text_state));

  const ExpectedShape want = expected_shape(model_id);
  if (!fits(h, want)) {
    std::string refusal = fmt::format(
        "model file {} does not fit {}: it has {} mel bins and {} decoder layers of {} heads, the model needs {} mel "
        "bins and at least {} decoder layers of {} heads",
        path_text, model_id, h.n_mels, h.n_text_layer, h.n_text_head, want.n_mels, want.min_text_layers,
        want.min_text_heads);
    // The refused id's own file name cannot appear here, as its shape has just failed the same
    // test. A Turbo file placed under the small model's name is refused for its 128 mel bins and
    // pointed to Turbo's name.
    const auto elsewhere = whisper_files_fitting(h);
    if (!elsewhere.empty())
      refusal += fmt::format("; it would load under the name {}", fmt::join(elsewhere, " or "));
    return err(std::move(refusal));
  }
  return header;
}

std::optional<std::string> whisper_file_refusal(std::string_view model_id, const std::filesystem::path& models_folder) {
  if (!model_id.starts_with("whisper-")) return std::nullopt;
  const ModelEntry* entry = catalog_entry(model_id);
  if (!entry) return std::nullopt;
  auto checked = checked_whisper_header(model_id, models_folder / std::string(entry->filename));
  // True also for a file that could not be opened, so no refusal does not mean that the file is
  // there; model_file_present answers that.
  if (checked) return std::nullopt;
  return std::move(checked).error();
}

}  // namespace talvora_offline_lib::models

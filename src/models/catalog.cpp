/*
 * Holds the fixed table of model files and answers questions about it: which files a model
 * consists of, how large they are together, and how to name them in messages. Rows are joined into
 * models by id through a small companion table, and model_files is the one place that does the
 * joining. File names, download totals and the "not downloaded" texts all go through it, so a new
 * companion shows up in them together. The data is constant and static, so the pointers and views
 * handed out stay valid for the whole run and need no lock.
 */
#include "models/catalog.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

// The model server is a build-time choice: pass -DTALVORA_MODEL_SERVER="https://host" to build
// against another one. At run time TALVORA_MODEL_BASE_URL overrides it.
#ifndef TALVORA_MODEL_SERVER
#define TALVORA_MODEL_SERVER "https://models.talvora.app"
#endif

namespace talvora_offline_lib::models {
namespace {

// Works by joining adjacent string literals, so `file` must be a literal and not a variable. The
// slash is added here, which is why the server address must not end in one.
#define TALVORA_MODEL_URL(file) TALVORA_MODEL_SERVER "/" file

// Digests are filled in for the files whose published bytes this build knows. A row without one is
// verified against the digest file the model server publishes beside it; without that it is not
// downloaded, since an unverified file would otherwise count as installed forever.
constexpr std::array<ModelEntry, 18> kCatalog{{
    {"whisper-tiny-en", "Whisper tiny.en (testing only)", "ggml-tiny.en.bin", TALVORA_MODEL_URL("ggml-tiny.en.bin"),
     77700000, "", "asr",
     "Tiny English-only model. Fast, low accuracy. Kept for dev/testing only \u2014 the onboarding recommender never "
     "selects it, and production picks small / medium / turbo by hardware tier."},
    {"whisper-small", "Whisper Small (multilingual)", "ggml-small-q5_1.bin", TALVORA_MODEL_URL("ggml-small-q5_1.bin"),
     190000000, "", "asr",
     "Low-end tier. Q5_1 quantization of small; multilingual, ~3\u00d7 faster than turbo on CPU at the cost of some "
     "WER. Picked when RAM <8 GB."},
    {"whisper-medium", "Whisper Medium (multilingual)", "ggml-medium-q5_0.bin",
     TALVORA_MODEL_URL("ggml-medium-q5_0.bin"), 540000000, "", "asr",
     "Mid tier. Q5_0 quantization of medium; multilingual. Picked when RAM 8-12 GB."},
    {"whisper-large-v3-turbo", "Whisper Turbo (multilingual)", "ggml-large-v3-turbo-q5_0.bin",
     TALVORA_MODEL_URL("ggml-large-v3-turbo-q5_0.bin"), 547000000, "", "asr",
     "High tier. Q5_0 quantization of large-v3-turbo; near-identical accuracy to fp16, multilingual, ~5\u00d7 faster "
     "than large-v3. Picked when RAM 12+ GB."},
    {"parakeet-ultra", "Vizudavo Vurer (25 European languages)", "parakeet-ultra-encoder.onnx",
     TALVORA_MODEL_URL("parakeet-ultra-encoder.onnx"), 42307135, "", "asr",
     "Fast speech recognition on the processor for 25 European languages. Its weights, decoder and tokenizer "
     "download with it."},
    {"parakeet-ultra-encoder-data", "Vizudavo Vurer encoder weights", "parakeet-ultra-encoder.onnx.data",
     TALVORA_MODEL_URL("parakeet-ultra-encoder.onnx.data"), 837390336, "", "asr-part",
     "A required part of Vizudavo Vurer."},
    {"parakeet-ultra-decoder", "Vizudavo Vurer decoder", "parakeet-ultra-decoder.onnx",
     TALVORA_MODEL_URL("parakeet-ultra-decoder.onnx"), 72520893, "", "asr-part", "A required part of Vizudavo Vurer."},
    {"parakeet-ultra-tokenizer", "Vizudavo Vurer tokenizer", "parakeet-ultra-tokenizer.json",
     TALVORA_MODEL_URL("parakeet-ultra-tokenizer.json"), 1159960, "", "tokenizer",
     "A required part of Vizudavo Vurer."},
    {"silero-vad", "Silero VAD v5", "silero-vad-v5.onnx", TALVORA_MODEL_URL("silero-vad-v5.onnx"), 2243022,
     "2623a2953f6ff3d2c1e61740c6cdb7168133479b267dfef114a4a3cc5bdd788f", "vad",
     "Detects silence in your audio and skips it, so transcription is faster."},
    {"pyannote-segmentation-3.0", "Pyannote segmentation 3.0", "pyannote-segmentation-3.0.onnx",
     TALVORA_MODEL_URL("pyannote-segmentation-3.0.onnx"), 5986908, "", "diarize",
     "Diarization stage 1: per-frame powerset speaker activity over 10s windows. No auth required."},
    {"wespeaker-resnet34", "WeSpeaker ResNet34 (VoxCeleb LM)", "wespeaker-resnet34.onnx",
     TALVORA_MODEL_URL("wespeaker-resnet34.onnx"), 26530309, "", "diarize",
     "Diarization stage 2: 256-d speaker embedding from 80-dim Kaldi log-mel features. Feeds the clustering step."},
    {"nemotron-3-diarization-int8", "Nemotron-3 speaker diarizer (Sortformer v3)", "nemotron3-diar-int8.onnx",
     TALVORA_MODEL_URL("nemotron3-diar-int8.onnx"), 4236104, "", "diarize",
     "Identifies who's speaking, so your transcript labels each speaker separately. Its weights download with it."},
    {"nemotron-3-diarization-int8-data", "Nemotron-3 speaker diarizer weights", "nemotron3-diar-int8.onnx.data",
     TALVORA_MODEL_URL("nemotron3-diar-int8.onnx.data"), 102366720, "", "diarize-part",
     "A required part of the speaker diarizer."},
    {"eu-pii-ner", "Personal-data detector (XLM-R, int8)", "eu-pii-xlmr-int8.onnx",
     TALVORA_MODEL_URL("eu-pii-xlmr-int8.onnx"), 278736360, "", "ner",
     "Finds people, organisations and places for Find personal data, on-device, in every EU language. Optional: "
     "without it the local AI model reads the transcript instead (slower, weaker on names). "
     "bardsai/eu-pii-anonimization-multilang, Apache 2.0."},
    {"eu-pii-tokenizer", "Personal-data detector tokenizer", "eu-pii-tokenizer.json",
     TALVORA_MODEL_URL("eu-pii-tokenizer.json"), 16781584, "", "tokenizer",
     "Tokenizer for the personal-data detector. Downloaded with it."},
    {"qwen3-4b-instruct-q4", "Qwen3 4B Instruct (Q4_K_M)", "Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf",
     TALVORA_MODEL_URL("Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf"), 2497280736, "", "llm",
     "Phase 12 AI features (Summarize / Translate / context-aware PII). Optional; the regex PII detectors run "
     "without it."},
    {"bge-m3-int8", "BGE-M3 int8 (multilingual sentence embeddings)", "bge-m3-int8.onnx",
     TALVORA_MODEL_URL("bge-m3-int8.onnx"), 568456694, "", "embed", "Powers search across all your transcripts."},
    {"bge-m3-tokenizer", "BGE-M3 tokenizer", "bge-m3-tokenizer.json", TALVORA_MODEL_URL("bge-m3-tokenizer.json"),
     17082821, "", "tokenizer", "A required companion file for the search feature above."},
}};

#undef TALVORA_MODEL_URL

// Links a model's id to the ids of the further rows it needs. Unused slots are empty views, and a
// model with more than three companions needs a larger array.
struct Companions {
  std::string_view model;
  std::array<std::string_view, 3> parts;
};
// A model not listed here counts as a single file. The ids have to match catalog rows exactly,
// since model_files leaves out a part it cannot find without reporting it.
constexpr std::array<Companions, 2> kCompanions{{
    {"parakeet-ultra", {"parakeet-ultra-encoder-data", "parakeet-ultra-decoder", "parakeet-ultra-tokenizer"}},
    {"nemotron-3-diarization-int8", {"nemotron-3-diarization-int8-data", {}, {}}},
}};

}  // namespace

std::string_view builtin_model_server() { return TALVORA_MODEL_SERVER; }

std::span<const ModelEntry> catalog() { return kCatalog; }

// A plain scan is enough for a table this small. The pointer refers into the static table, so
// callers must not free it.
const ModelEntry* catalog_entry(std::string_view id) {
  for (const ModelEntry& e : kCatalog) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

std::vector<const ModelEntry*> model_files(std::string_view id) {
  std::vector<const ModelEntry*> out;
  const ModelEntry* own = catalog_entry(id);
  if (!own) return out;
  // The model's own row has to lead: download_model reports the path, size and digest of the first
  // file as those of the whole model. Asking for a companion's id gives just that one row, as with
  // "parakeet-ultra-decoder".
  out.push_back(own);
  for (const Companions& c : kCompanions) {
    if (c.model != id) continue;
    for (std::string_view part : c.parts) {
      if (part.empty()) continue;
      if (const ModelEntry* e = catalog_entry(part)) out.push_back(e);
    }
  }
  return out;
}

// The views point at the catalog's static text, so they outlive the temporary list they are read
// from.
std::vector<std::string_view> model_file_names(std::string_view id) {
  std::vector<std::string_view> out;
  for (const ModelEntry* e : model_files(id)) out.push_back(e->filename);
  return out;
}

std::string names_text(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The separator goes before each name but the first, and the last one gets " and ". With three
    // names, i = 1 compares 2 with 3 and adds ", ", then i = 2 compares 3 with 3 and adds " and ",
    // giving "a, b and c".
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

std::string expected_files_text(std::string_view id, const std::filesystem::path& folder) {
  const auto names = model_file_names(id);
  if (names.size() <= 1) {
    // An id outside the catalog has no file names, so the id itself stands in and the message
    // still names something. For "foo" in /m the text is "expected at /m/foo".
    const std::string file = names.empty() ? std::string(id) : std::string(names.front());
    return fmt::format("expected at {}", (folder / file).string());
  }
  return fmt::format("expected in {}: {}", folder.string(), names_text(names));
}

// For "silero-vad" in /m this gives "silero-vad not downloaded (expected at
// /m/silero-vad-v5.onnx)".
std::string not_downloaded_text(std::string_view id, const std::filesystem::path& folder) {
  return fmt::format("{} not downloaded ({})", id, expected_files_text(id, folder));
}

// Zero for an unknown id. For "nemotron-3-diarization-int8" the two rows add up to 4236104 +
// 102366720 = 106602824 bytes. The 64-bit total matters, as one language model row alone is beyond
// the range of a signed 32-bit number.
std::uint64_t download_bytes(std::string_view id) {
  std::uint64_t total = 0;
  for (const ModelEntry* e : model_files(id)) total += e->size_bytes;
  return total;
}

std::string format_size(std::uint64_t bytes) {
  // Small sizes stay whole numbers: 1023 gives "1023 B", while 1024 moves on to "1.0 KB".
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr std::array<std::string_view, 4> kUnits{"KB", "MB", "GB", "TB"};
  // The first division has already reached KB, which is why the unit index starts at 0 for "KB"
  // and not for bytes.
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // The index test stops the loop at TB, so larger values grow in TB instead of reading past the
  // array. For 2497280736 bytes the value goes from about 2438750.7 KB to 2381.6 MB to 2.33 GB,
  // printed as "2.3 GB".
  while (value >= 1024.0 && unit + 1 < kUnits.size()) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

nlohmann::ordered_json entry_to_json(const ModelEntry& e) {
  // The ordered type keeps the keys in the order they are set here; plain nlohmann::json would
  // sort them by name.
  nlohmann::ordered_json j;
  j["id"] = e.id;
  j["label"] = e.label;
  j["filename"] = e.filename;
  j["url"] = e.url;
  j["size_bytes"] = e.size_bytes;
  // A row without a known digest sends an empty string here, not null, so the reader has to test
  // for emptiness.
  j["sha256"] = e.sha256;
  j["kind"] = e.kind;
  j["note"] = e.note;
  return j;
}

}  // namespace talvora_offline_lib::models

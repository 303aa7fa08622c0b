#pragma once
// The meeting side-car: the recorder's list of stretches in which the system audio carried voice,
// written beside a meeting recording (recording.wav -> recording.sysvad.json).
//
//   SysVadFile sidecar = TRY(read_sysvad_file(path));
//   auto timeline = prepare_remote_intervals(sidecar.intervals, sysvad_hangover_ms());
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::pipeline {

// One stretch of system-audio voice, seconds from the start of the recording, as the file lists it.
struct SysVadInterval {
  double start = 0.0;
  double end = 0.0;
};

struct SysVadFile {
  std::uint32_t version = 0;
  std::uint32_t sample_rate = 0;
  std::vector<SysVadInterval> intervals;  // in file order, neither sorted nor merged
};

// A two-element array of numbers, `[start, end]`: "invalid length {n}, expected a tuple of size 2"
// when shorter, "invalid length {n}, expected fewer elements in array" when longer.
Status decode_json(const json::Value& v, SysVadInterval& out);

// An object with `version`, `sample_rate` and `intervals` (each interval a two-element array of
// numbers), all required, none repeated; other members are skipped.
Status decode_json(const json::Value& v, SysVadFile& out);

// Errors: "read sysvad {path}: {cause}" (unreadable, or not UTF-8), "parse sysvad: {reader's text}".
Result<SysVadFile> read_sysvad_file(const std::filesystem::path& path);

// The compact JSON text of the file: {"version":1,"sample_rate":16000,"intervals":[[1.25,3.5]]},
// bounds in shortest round-trip form with ".0" for whole numbers, non-finite ones as null.
std::string encode_sysvad_file(const SysVadFile& file);

// Writes the file under a temporary name, fsyncs and renames it into place (mode 0600), so a reader
// never sees half a file. Errors: "write sysvad {path}: {cause}".
Status write_sysvad_file(const std::filesystem::path& path, const SysVadFile& file);

// The side-car of a media file: its extension replaced by "sysvad.json" (appended after a dot when
// the name has none).
std::filesystem::path sysvad_sidecar_path(const std::filesystem::path& media);

// TALVORA_SYSVAD_HANGOVER_MS, how long the recorder's detection stays open after the voice stopped,
// in seconds (250 ms when unset or unparsable; no range check).
double sysvad_hangover_ms();

}  // namespace talvora_offline_lib::pipeline

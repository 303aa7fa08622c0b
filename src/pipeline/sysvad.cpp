/*
 * Converts the voice side-car between SysVadFile and JSON text, and moves that text to and from
 * disk. Writing encodes the whole document before the atomic write begins. Reading goes from raw
 * bytes through a UTF-8 check to the field decoder, which calls the interval decoder for the array
 * elements. Failures come back as error texts that tell reading from parsing.
 */
#include "pipeline/sysvad.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <system_error>

#include "pipeline/stt/tuning.hpp"
#include "util/fs.hpp"
#include "util/json_fields.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::pipeline {
namespace {

constexpr double kDefaultHangoverMs = 250.0;

}  // namespace

std::string encode_sysvad_file(const SysVadFile& file) {
  // The ordered variant keeps members in insertion order, so the order of these assignments is the
  // order in the file.
  nlohmann::ordered_json j;
  j["version"] = file.version;
  j["sample_rate"] = file.sample_rate;
  auto intervals = nlohmann::ordered_json::array();
  for (const auto& iv : file.intervals) intervals.push_back(nlohmann::ordered_json::array({iv.start, iv.end}));
  j["intervals"] = std::move(intervals);
  return j.dump();
}

Status write_sysvad_file(const std::filesystem::path& path, const SysVadFile& file) {
  TRY_CTX(util::atomic_write(path, encode_sysvad_file(file)), "write sysvad {}", path.string());
  return {};
}

// The length is checked before the elements are indexed. The bounds are decoded one after the
// other, so out.start may already be changed when the second one fails.
Status decode_json(const json::Value& v, SysVadInterval& out) {
  TRY(json::expect_array(v));
  const auto& items = v.items();
  if (items.size() < 2)
    return err(json::at(fmt::format("invalid length {}, expected a tuple of size 2", items.size()), v.begin()));
  if (items.size() > 2)
    return err(json::at(fmt::format("invalid length {}, expected fewer elements in array", items.size()), v.begin()));
  TRY(json::decode_json(items[0], out.start));
  TRY(json::decode_json(items[1], out.end));
  return {};
}

namespace {

constexpr auto kSysVadFileFields =
    json::fields<SysVadFile>("struct SysVadFile", json::required("version", &SysVadFile::version),
                             json::required("sample_rate", &SysVadFile::sample_rate),
                             json::required("intervals", &SysVadFile::intervals));

}  // namespace

Status decode_json(const json::Value& v, SysVadFile& out) { return json::decode_fields(v, out, kSysVadFileFields); }

Result<SysVadFile> read_sysvad_file(const std::filesystem::path& path) {
  std::error_code ec;
  auto text = util::read_file(path, ec);
  if (!text) return err(fmt::format("read sysvad {}: {}", path.string(), ec.message()));
  // Checked ahead of the parser so that bad encoding is reported as a read error and not as a
  // parse error.
  if (!util::is_valid_utf8(*text))
    return err(fmt::format("read sysvad {}: stream did not contain valid UTF-8", path.string()));
  auto parsed = json::decode_text<SysVadFile>(*text);
  if (!parsed) return err("parse sysvad: " + parsed.error());
  return parsed;
}

std::filesystem::path sysvad_sidecar_path(const std::filesystem::path& media) {
  std::filesystem::path out = media;
  // Only the last extension is replaced, and the dot is added by the call: talk.final.wav becomes
  // talk.final.sysvad.json.
  out.replace_extension("sysvad.json");
  return out;
}

double sysvad_hangover_ms() {
  // The variable is in milliseconds and the result in seconds, so the default of 250 comes back as
  // 0.25.
  return stt::tuning::read_f64("TALVORA_SYSVAD_HANGOVER_MS").value_or(kDefaultHangoverMs) / 1000.0;
}

}  // namespace talvora_offline_lib::pipeline

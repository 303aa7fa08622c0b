/*
 * Gathers what a detection run starts from and enters the named speakers into the registry.
 * load_detection_inputs reads lines, speaker names and registry under one database lock;
 * seed_speakers then works in memory alone.
 */
#include "pii_detect/seeding.hpp"

#include <algorithm>
#include <charconv>

#include "jobs/listing.hpp"
#include "pii/registry_ops.hpp"
#include "pipeline/speaker_names.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::pii_detect {
namespace {

namespace reg = talvora_offline_lib::pii;

std::string_view trim_white_space(std::string_view s) {
  while (!s.empty()) {
    const auto d = util::text::first_code_point(s);
    if (!util::text::is_white_space(d.cp)) break;
    s.remove_prefix(std::max<std::size_t>(1, d.len));
  }
  while (!s.empty()) {
    // Steps back over UTF-8 continuation bytes to the start of the last character, so white space
    // of several bytes is removed whole.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const auto d = util::text::first_code_point(s.substr(start));
    if (!util::text::is_white_space(d.cp)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

bool is_u32_number(std::string_view digits) {
  // std::from_chars accepts no plus sign, so one is removed first.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  std::uint32_t n = 0;
  const char* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, n);
  // The whole text must be consumed: "12a" fails, and so does 4294967296, which is one too large.
  return ec == std::errc() && ptr == end;
}

}  // namespace

// "Speaker 12" is a placeholder, "Speaker Two" counts as a real name. The comparison is
// case-sensitive.
bool is_placeholder_speaker_name(std::string_view name) {
  const std::string_view t = trim_white_space(name);
  if (t.empty() || t == "Author" || t == "You" || t.starts_with("SPEAKER_")) return true;
  return t.starts_with("Speaker ") && is_u32_number(t.substr(8));
}

Result<DetectionInputs> load_detection_inputs(const db::DbState& db, std::string_view job_id,
                                              const settings::Profile& settings_profile) {
  auto guard = db.lock();
  if (!guard) return err("db mutex: " + guard.error());
  db::Conn& conn = guard->conn();
  DetectionInputs out;
  for (auto& row : TRY(jobs::list_segments(conn, job_id))) {
    // A negative position becomes 0; cast directly, it would turn into a huge line number.
    out.lines.push_back({std::move(row.text), row.position < 0 ? 0 : static_cast<std::uint64_t>(row.position)});
  }
  for (const auto& speaker : TRY(jobs::list_speakers(conn, job_id))) {
    // A speaker still carrying the default name for its key was never named and gives no seed.
    if (speaker.display_name != pipeline::default_speaker_display_name(speaker.speaker_key)) {
      out.seed_names.push_back(speaker.display_name);
    }
  }
  if (auto registry = TRY(reg::import_legacy_redactions(conn, job_id, settings_profile))) {
    out.registry = std::move(*registry);
  } else {
    // Without a registry to import, the run starts from an empty one that holds just the
    // normalized profile.
    out.registry.profile = settings::normalize_pii_profile(settings_profile);
  }
  return out;
}

std::uint64_t seed_speakers(reg::PiiRegistry& registry, std::span<const std::string> seed_names,
                            std::span<const settings::CategoryConfig> categories, std::int64_t now) {
  // With the person category switched off no speaker is entered.
  if (!reg::category_config_or_default(categories, reg::PiiCategory::person).enabled) return 0;
  std::uint64_t created = 0;
  for (const auto& name : seed_names) {
    if (is_placeholder_speaker_name(name)) continue;
    reg::UpsertInput in;
    in.category = reg::PiiCategory::person;
    in.surface = name;
    in.source = reg::EntitySource::seed;
    in.status = reg::EntityStatus::coded;
    in.is_participant = true;
    in.created_at = now;
    if (reg::upsert_pii_entity(registry, in, categories).second == reg::UpsertOutcome::created) ++created;
  }
  return created;
}

}  // namespace talvora_offline_lib::pii_detect

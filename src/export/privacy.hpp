#pragma once
// The privacy step of every transcript export: mentions of coded personal-data entities become
// their codes (or labels), or runs of blocks, in segment texts, word lists and speaker names.
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/conn.hpp"
#include "export/export_options.hpp"
#include "export/pii_source.hpp"
#include "export/redaction_step.hpp"
#include "jobs/listing.hpp"
#include "pii/recompose.hpp"
#include "pii/types.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::export_ {

using pii::recompose_unicode_string;

// What an export loads of a job's registry; both lists empty when the job has none.
struct ExportPii {
  std::vector<pii::PiiEntity> entities;
  std::vector<pii::OccurrenceOverride> overrides;
  // The sweep over `entities`; none finds nothing.
  std::shared_ptr<const PiiSweep> sweep;
};

// Entity id -> mentions replaced in segment texts (speaker names are not counted).
using MentionCounts = std::map<std::string, std::int64_t, std::less<>>;

// Called inside the command's database closure. The overrides are read only when the job has a
// registry. Errors: the registry reader's, unchanged.
Result<ExportPii> load_export_pii(db::Conn& conn, std::string_view job_id,
                                  const PiiRegistryReader& reader = default_pii_registry_reader());

// Rewrites `text` and `words_json` of the segments whose text mentions a coded entity exactly
// (the sweep's confidence `exact`), each mention through cut_segment. Original mode changes
// nothing. Never fails: words that do not parse stay as stored, offsets out of the text leave it
// unchanged.
MentionCounts apply_privacy_to_segments(std::vector<jobs::SegmentRow>& segments, const ExportPii& pii,
                                        PrivacyMode mode);

using SegmentEdits = std::vector<std::vector<TextEdit>>;  // per segment, in the order applied

// As above, and appends to edits[i] (resized to the segments) each replacement made in the text of
// segments[i], in the order applied.
MentionCounts apply_privacy_to_segments(std::vector<jobs::SegmentRow>& segments, const ExportPii& pii,
                                        PrivacyMode mode, SegmentEdits& edits);

// A copy of the speakers in which a display name that normalises to a variant of a coded PERSON
// entity becomes that entity's replacement (the first such entity in list order).
std::vector<jobs::SpeakerRow> apply_privacy_to_speakers(std::span<const jobs::SpeakerRow> speakers,
                                                        std::span<const pii::PiiEntity> entities, PrivacyMode mode);

// The job's title (or any text outside the segments) with every mention of a coded entity the sweep
// finds replaced, lower-case and inflected forms included (nobody decides on single mentions of a
// title). Dots, underscores and hyphens count as spaces for the sweep, so a file extension or a
// file name's joined words are set apart: "Anna Berg.wav" and "anna_berg.final.m4a" are found.
// Original mode, or a job without registry, gives the title unchanged.
std::string apply_privacy_to_title(std::string_view title, const ExportPii& pii, PrivacyMode mode);

// The label when it holds a non-blank character (as stored), else the code; in blocked mode one
// U+2588 per character of that text, at least one.
std::string pii_replacement(const pii::PiiEntity& entity, PrivacyMode mode);

}  // namespace talvora_offline_lib::export_

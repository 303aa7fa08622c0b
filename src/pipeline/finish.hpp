#pragma once
// The end of every audio path: sentence-final marks on segments that stop on a letter or digit, and
// the result transaction that stores speakers, segments, the detected language and the done mark of
// the job together. (finish_transcript, declared in run_context.hpp, runs both.)
//
// The four row steps below start no transaction of their own: store_result runs them inside one, so
// a failure in any of them leaves the job's earlier transcript and status exactly as they were.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/conn.hpp"
#include "db/segments.hpp"
#include "pipeline/run_error.hpp"
#include "util/result.hpp"
#include "util/runtime/cancellation.hpp"

namespace talvora_offline_lib::pipeline {

inline constexpr std::string_view kTerminalPunctEnv = "TALVORA_TERMINAL_PUNCT";

// Read on every call: off when the value is "false" in any ASCII letter case or "0"; on otherwise
// (unset, empty, anything else, not UTF-8).
bool terminal_punctuation_enabled();

// Appends "." (or "。" after a character of the CJK set) to each segment whose text, without trailing
// white space, ends in a letter or digit, cutting that trailing white space; the last word gets the
// same mark when it too ends in a letter or digit. Other segments are left untouched.
void apply_terminal_punctuation(std::vector<db::Segment>& segments);

// ---- the row steps of the result

// New speaker rows with their default display names; existing rows keep name and colour.
// Errors: "prepare speaker insert: {}", "insert speaker {key}: {}".
Status ensure_speakers(db::Conn& conn, std::string_view job_id, const std::vector<std::string>& speaker_keys);
// The job's segments (and word reviews) replaced by these. Errors: write_segments's.
Status replace_segments(db::Conn& conn, std::string_view job_id, const std::vector<db::Segment>& segments);
// Error: "set_detected_language {id}: {}".
Status set_detected_language(db::Conn& conn, std::string_view job_id, std::string_view language);
// Status `done`, `updated_at` = `finished_at` = now; the duration and profile replace the stored ones
// only when given. Error: "mark job done {id}: {}".
Status mark_job_done(db::Conn& conn, std::string_view job_id, std::optional<double> duration_s,
                     const std::optional<std::string>& profile_json);

struct [[nodiscard]] TranscriptResult {
  std::string job_id;
  std::vector<std::string> speaker_keys;
  std::vector<db::Segment> segments;
  std::optional<std::string> detected_language;
  double duration_s = 0.0;
  std::optional<std::string> profile_json;
};

// The result transaction, on a connection the caller holds. It ends cancelled and writes nothing
// when the job's row is gone (deleted while the job ran) or `cancel` fired before the commit.
// Errors: "begin result tx: {}", "commit result tx: {}", the row steps' texts.
RunStatus store_result(db::Conn& conn, const TranscriptResult& result,
                       const util::runtime::CancellationToken& cancel = util::runtime::CancellationToken::never());

}  // namespace talvora_offline_lib::pipeline

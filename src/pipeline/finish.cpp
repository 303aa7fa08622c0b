/*
 * Finishes a transcript: adds missing end marks to the segments, then stores speakers, segments,
 * language and the done mark in one transaction. finish_transcript is the entry and takes the
 * database lock; store_result does the writing on the locked connection. The smaller database
 * helpers open no transaction of their own, so they join whichever one the caller has begun.
 */
#include "pipeline/finish.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "db/db_state.hpp"
#include "db/tx.hpp"
#include "jobs/queue.hpp"
#include "pipeline/run_context.hpp"
#include "pipeline/speaker_names.hpp"
#include "pipeline/status.hpp"
#include "util/text.hpp"
#include "util/log.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::pipeline {
namespace {

namespace text = util::text;

constexpr std::string_view kTarget = "talvora_offline_lib::pipeline";

// Hiragana, Katakana, CJK ideographs and symbols, half-width and full-width forms (Hangul is not in
// it): after these a sentence ends in "。".
bool in_cjk_set(char32_t c) {
  return (c >= 0x3000 && c <= 0x303F) || (c >= 0x3040 && c <= 0x309F) || (c >= 0x30A0 && c <= 0x30FF) ||
         (c >= 0x31F0 && c <= 0x31FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF);
}

// Decides whether a text still needs a mark: only a letter or digit qualifies, so text ending in a
// mark, bracket or quote is left alone. The two bounds are the first letter and the first number
// beyond ASCII, so they spare lookups without losing any.
bool ends_sentence_worthy(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return (c >= 0xAA && text::is_alphabetic(c)) || (c >= 0xB2 && text::is_numeric(c));
}

// Start of the last code point of a non-empty text.
std::size_t last_start(std::string_view s) {
  // An empty text would wrap this index. The walk back passes over UTF-8 continuation bytes and
  // looks at no more than four bytes: in "a。" it goes from byte 3 to byte 1.
  std::size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && s.size() - i < 4) --i;
  return i;
}

char32_t last_char(std::string_view s) {
  const std::size_t i = last_start(s);
  auto d = text::first_code_point(s.substr(i));
  // A code point that does not fill the tail exactly means broken UTF-8, which gives the
  // replacement character.
  return d.len == s.size() - i ? d.cp : text::kReplacement;
}

// The text without trailing Unicode White_Space.
std::string_view trim_end(std::string_view s) {
  while (!s.empty()) {
    const std::size_t i = last_start(s);
    if (!text::is_white_space(last_char(s))) break;
    s = s.substr(0, i);
  }
  return s;
}

// The mark to append after `s`, or none when it does not end in a letter or digit.
std::optional<std::string_view> mark_for(std::string_view trimmed) {
  if (trimmed.empty()) return std::nullopt;
  const char32_t c = last_char(trimmed);
  if (!ends_sentence_worthy(c)) return std::nullopt;
  // Only the last character decides, so a mixed text ending in a Latin word gets "." even if the
  // rest is Japanese.
  return in_cjk_set(c) ? std::string_view("\u3002") : std::string_view(".");
}

}  // namespace

// On unless the variable is "0" or "false" in any ASCII case; other values, such as "no" or
// invalid UTF-8, leave it on.
bool terminal_punctuation_enabled() {
  const char* raw = std::getenv(std::string(kTerminalPunctEnv).c_str());
  if (!raw) return true;
  const std::string_view value(raw);
  if (value == "0") return false;
  if (!util::is_valid_utf8(value)) return true;
  return !text::iequals_ascii(value, "false");
}

// "Hello world " becomes "Hello world." and its last word "world" becomes "world.". A second pass
// changes nothing, because the text then ends in a mark.
void apply_terminal_punctuation(std::vector<db::Segment>& segments) {
  for (auto& seg : segments) {
    const std::string_view trimmed = trim_end(seg.text);
    const auto mark = mark_for(trimmed);
    if (!mark) continue;
    // Trailing white space is cut only when a mark follows; a segment that needs none keeps its
    // text as it was. The view trimmed must not be used after this.
    seg.text.resize(trimmed.size());
    seg.text.append(*mark);
    if (seg.words.empty()) continue;
    auto& last = seg.words.back().word;
    const std::string_view word_trimmed = trim_end(last);
    // The last word is judged on its own and skipped if it already ends in a mark, but it gets the
    // segment's mark so that both agree.
    if (!mark_for(word_trimmed)) continue;
    last.resize(word_trimmed.size());
    last.append(*mark);
  }
}

// An existing row is left alone, so a display name changed earlier survives a new run, and a key
// listed twice does no harm.
Status ensure_speakers(db::Conn& conn, std::string_view job_id, const std::vector<std::string>& speaker_keys) {
  constexpr std::string_view kInsert =
      "INSERT INTO speakers (job_id, speaker_key, display_name) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(job_id, speaker_key) DO NOTHING";
  for (const auto& key : speaker_keys) {
    auto st = conn.prepare(kInsert);
    if (!st) return err("prepare speaker insert: " + st.error());
    auto done = st->bind_all(job_id, key, default_speaker_display_name(key));
    // A failed exec is folded into the bind result so that both errors leave through one place
    // with the speaker key in their text.
    if (done) {
      auto ran = st->exec();
      if (!ran) done = std::unexpected(ran.error());
    }
    TRY_CTX(done, "insert speaker {}", key);
  }
  return {};
}

Status replace_segments(db::Conn& conn, std::string_view job_id, const std::vector<db::Segment>& segments) {
  return db::write_segments(conn, job_id, segments);
}

Status set_detected_language(db::Conn& conn, std::string_view job_id, std::string_view language) {
  TRY_CTX(conn.execute("UPDATE jobs SET detected_language = ?2 WHERE id = ?1", job_id, language),
          "set_detected_language {}", job_id);
  return {};
}

// An empty duration or profile keeps the stored value through COALESCE. Both time columns share
// one parameter and so are equal. An UPDATE that matches no row is no error, which is why the
// storing functions check first that the job exists.
Status mark_job_done(db::Conn& conn, std::string_view job_id, std::optional<double> duration_s,
                     const std::optional<std::string>& profile_json) {
  TRY_CTX(conn.execute("UPDATE jobs SET status = 'done', duration_seconds = COALESCE(?2, duration_seconds), "
                       "pipeline_profile_json = COALESCE(?3, pipeline_profile_json), updated_at = ?4, finished_at = ?4 "
                       "WHERE id = ?1",
                       job_id, duration_s, profile_json, util::now_ms()),
          "mark job done {}", job_id);
  return {};
}

RunStatus store_result(db::Conn& conn, const TranscriptResult& r, const util::runtime::CancellationToken& cancel) {
  auto tx = db::Tx::begin(conn, db::TxKind::immediate);
  if (!tx) return err("begin result tx: " + tx.error());
  // Checked inside the transaction: a delete waits for the connection, so the row cannot go between
  // this check and the commit.
  auto present = conn.prepare("SELECT 1 FROM jobs WHERE id = ?1");
  if (!present) return err("begin result tx: " + present.error());
  TRY(present->bind_all(r.job_id));
  const bool row_exists = TRY(present->step());
  if (!row_exists) {
    TLOG_INFO(kTarget, "job row gone before the result was stored; nothing written", {"job_id", r.job_id});
    return cancelled_run();
  }
  // Ends the SELECT before the writes and the commit.
  present->reset();
  TRY(ensure_speakers(conn, r.job_id, r.speaker_keys));
  TRY(replace_segments(conn, r.job_id, r.segments));
  // Without a detected language the column keeps what it had.
  if (r.detected_language) TRY(set_detected_language(conn, r.job_id, *r.detected_language));
  TRY(mark_job_done(conn, r.job_id, r.duration_s, r.profile_json));
  // The last check that can still drop the writes; after it the result is committed even if a
  // cancel arrives.
  if (cancel.is_cancelled()) return cancelled_run();
  if (auto committed = tx->commit(); !committed) return err("commit result tx: " + committed.error());
  return {};
}

RunStatus finish_transcript(RunContext& ctx, const jobs::QueuedJob& job, std::vector<db::Segment> segments,
                            const std::vector<std::string>& speakers, std::optional<std::string> language,
                            std::optional<std::string> profile_json, double duration_s) {
  // Comes before the id check, so a cancelled run without an id is also reported as cancelled and
  // not as a success.
  if (job.cancel.is_cancelled()) return cancelled_run();
  // A run without an id has no row to store under and succeeds with nothing written.
  if (!job.job_id) return {};
  // Works on this function's own copy of the segments and has to run before they are moved into
  // the result.
  if (terminal_punctuation_enabled()) apply_terminal_punctuation(segments);
  TranscriptResult result{
      .job_id = *job.job_id,
      .speaker_keys = speakers,
      .segments = std::move(segments),
      .detected_language = std::move(language),
      .duration_s = duration_s,
      .profile_json = std::move(profile_json),
  };
  return run_blocking_stage("db work", [&]() -> RunStatus {
    // Held until the lambda returns, so no other user of this lock can get in between the
    // existence check and the commit.
    auto guard = ctx.db->lock();
    if (!guard) return err("db mutex poisoned: " + guard.error());
    return store_result(guard->conn(), result, job.cancel);
  });
}

}  // namespace talvora_offline_lib::pipeline

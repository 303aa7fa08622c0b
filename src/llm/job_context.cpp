/*
 * Gathers one job's transcript and metadata from the database for use in prompts, and derives the
 * digests that reveal when stored text is stale. Loading reads segments and speakers first, builds
 * the digest, version map and prompt lines from those same rows, and then adds what the job row
 * offers. The rendered lines feed transcript_digest_key, whose hash is stored beside a condensed
 * transcript and later read back with it. Comparing the stored hash with a fresh one is left to
 * the caller, since the reader returns the pair as it stands.
 */
#include "llm/job_context.hpp"

#include <fmt/format.h>

#include "jobs/job.hpp"
#include "preps/meeting_notes.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace talvora_offline_lib::llm {

namespace {

// Expects hex digits, since no character is checked. "a7" gives 10 << 4 | 7 = 167; with a short
// string the remaining bytes stay zero, and an unpaired last digit is dropped.
Digest digest_from_hex(const std::string& hex) {
  Digest out{};
  auto nibble = [](char c) -> std::uint8_t {
    // Digits sort before letters in ASCII, so one comparison separates them; setting bit 0x20
    // folds upper case into lower, so 'A' and 'a' both give 10.
    return static_cast<std::uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  };
  for (std::size_t i = 0; i < out.size() && 2 * i + 1 < hex.size(); ++i)
    out[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return out;
}

// Best effort: a failing statement or a missing folder row both give none.
std::optional<std::string> folder_name(db::Conn& conn, const std::string& folder_id) {
  // The lambda gives TRY a Result to return early into, so a database error ends up in `name`
  // instead of leaving folder_name.
  auto read = [&]() -> Result<std::optional<std::string>> {
    auto st = TRY(conn.prepare("SELECT name FROM folders WHERE id = ?1"));
    TRY(st.bind_all(folder_id));
    if (!TRY(st.step())) return std::optional<std::string>{};
    return std::optional<std::string>(TRY(st.get<std::string>(0)));
  };
  auto name = read();
  return name ? *name : std::nullopt;
}

std::optional<std::string> meeting_notes(db::Conn& conn, std::string_view job_id) {
  auto notes = preps::get_notes(conn, job_id);
  // The order matters: the read must have succeeded and hold notes before the text is
  // dereferenced. Trimming serves the blank test alone.
  if (!notes || !*notes || util::text::trim(**notes).empty()) return std::nullopt;
  return std::move(**notes);
}

}  // namespace

Digest segments_digest_sha256(std::span<const SegmentRow> segments) {
  util::Sha256 sha;
  for (const SegmentRow& s : segments) {
    sha.update(s.text);
    // The line feed marks where a segment ends: "ab" and "c" hash differently from "a" and "bc",
    // though the joined words are equal.
    sha.update("\n");
  }
  return digest_from_hex(sha.finish_hex());
}

std::string to_hex_string(std::span<const std::uint8_t> bytes, std::string_view alphabet) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // The indexes run from 0 to 15, so a shorter alphabet would be read past its end. Byte 0xA7
    // picks characters 10 and 7, "a7" by default.
    out += alphabet[b >> 4];
    out += alphabet[b & 0x0F];
  }
  return out;
}

std::string render_transcript_line(const TranscriptLine& line) {
  // Because of the trim, an edit that only adds outer spaces leaves transcript_digest_key
  // unchanged, while segments_digest_sha256 does change.
  return fmt::format("{} {}: {}", line.segment_id, line.speaker, util::text::trim(line.text));
}

std::vector<std::string> render_transcript_lines(std::span<const TranscriptLine> lines) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const TranscriptLine& line : lines) out.push_back(render_transcript_line(line));
  return out;
}

std::string transcript_digest_key(std::span<const std::string> rendered_lines) {
  util::Sha256 sha;
  for (const std::string& line : rendered_lines) {
    sha.update(line);
    sha.update("\n");
  }
  return sha.finish_hex();
}

Result<std::optional<std::pair<std::string, std::string>>> get_transcript_digest(db::Conn& conn,
                                                                                 std::string_view job_id) {
  using Pair = std::pair<std::string, std::string>;
  auto read = [&]() -> Result<std::optional<Pair>> {
    auto st = TRY(conn.prepare("SELECT transcript_digest_md, transcript_digest_hash FROM jobs WHERE id = ?1"));
    TRY(st.bind_all(job_id));
    if (!TRY(st.step())) return std::optional<Pair>{};
    auto md = TRY(st.get<std::optional<std::string>>(0));
    auto hash = TRY(st.get<std::optional<std::string>>(1));
    // The text is useless without the hash that proves its freshness, so a half-filled pair counts
    // as no digest.
    if (!md || !hash) return std::optional<Pair>{};
    return std::optional<Pair>(Pair{std::move(*md), std::move(*hash)});
  };
  auto digest = TRY_CTX(read(), "get transcript digest {}", job_id);
  return digest;
}

Status set_transcript_digest(db::Conn& conn, std::string_view job_id, std::string_view digest_md,
                             std::string_view hash) {
  auto changed = TRY_CTX(
      conn.execute(
          "UPDATE jobs SET transcript_digest_md = ?2, transcript_digest_hash = ?3, updated_at = ?4 WHERE id = ?1",
          job_id, digest_md, hash, util::now_ms()),
      "set transcript digest {}", job_id);
  // An UPDATE that matches no row succeeds in SQL, so the changed-row count is what exposes a
  // missing job.
  if (changed == 0) return err(fmt::format("job not found: {}", job_id));
  return {};
}

Result<JobLlmContext> load_job_llm_context(db::Conn& conn, std::string_view job_id) {
  JobLlmContext ctx;
  ctx.job_id = std::string(job_id);
  ctx.segments = TRY(list_segments(conn, job_id));
  ctx.speakers = TRY(list_speakers(conn, job_id));
  ctx.segments_digest = segments_digest_sha256(ctx.segments);
  ctx.segment_versions.reserve(ctx.segments.size());
  ctx.lines.reserve(ctx.segments.size());
  for (const SegmentRow& s : ctx.segments) {
    ctx.segment_versions.insert_or_assign(s.id, s.edit_version);
    ctx.lines.push_back({s.speaker, s.text, s.id});
  }
  for (const SpeakerRow& sp : ctx.speakers) ctx.speaker_names.emplace_back(sp.speaker_key, sp.display_name);

  auto job = TRY(jobs::load_job(conn, job_id));
  // A missing job row is not an error here: the context goes back with its segments, speakers and
  // digest already filled.
  if (!job) return ctx;
  ctx.job_name = std::move(job->name);
  if (job->folder_id) ctx.folder_name = folder_name(conn, *job->folder_id);
  if (job->origin == "meeting") ctx.meeting_notes = meeting_notes(conn, job_id);
  return ctx;
}

}  // namespace talvora_offline_lib::llm

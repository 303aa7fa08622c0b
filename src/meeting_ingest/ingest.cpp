/*
 * Builds a job request for a finished recording, queues it, and then attaches the recording's
 * leftovers to the new job. ingest_meeting_recording drives the order: build_request, enqueue,
 * promote_recording_link, mark_for_follow_up, then the notification title. Until the job exists an
 * error ends the run; after that, errors are logged and the job id is still returned. The three
 * database steps take the lock separately, so no step here holds it while the job is being queued.
 * The link step has to come before the follow-up step, because it writes metadata that the scope
 * check reads.
 */
#include "meeting_ingest/ingest.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <ctime>
#include <set>

#include "app/app_state.hpp"
#include "db/db_state.hpp"
#include "db/tx.hpp"
#include "jobs/commands.hpp"
#include "jobs/job.hpp"
#include "library/folders.hpp"
#include "meeting_ingest/scope.hpp"
#include "pipeline/job_run.hpp"
#include "preps/meeting_notes.hpp"
#include "preps/store.hpp"
#include "settings/settings_state.hpp"
#include "util/log.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/text.hpp"

namespace talvora_offline_lib::meeting_ingest {
namespace {

// Counted in Unicode scalar values, not bytes: 60 of them can take up to 240 bytes of UTF-8.
constexpr std::size_t kHeadingMaxChars = 60;

// The first `n` Unicode scalar values of valid UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so they are passed over and the cut falls
    // on a lead byte. For "éa" with n = 1, the two bytes of "é" count once, and the lead byte of
    // "a" ends the result at length 2.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (count == n) return s.substr(0, i);
    ++count;
  }
  return s;
}

// Tries the sources from most to least specific: prep title, draft heading, first non-blank app
// label, then the date alone. A prep whose title is blank does not end the search; it falls
// through to the draft. With no prep, no heading and the labels "" and "Zoom", the result is
// "2026/10/16 14:00 - Meeting - Zoom".
std::string choose_title(const std::string& date, const std::optional<preps::MeetingPrep>& prep,
                         const std::optional<std::string>& draft, const std::vector<std::string>& apps) {
  if (prep) {
    auto title = util::text::trim(prep->title);
    if (!title.empty()) return fmt::format("{} - {}", date, title);
  }
  if (draft) {
    if (auto heading = draft_heading(*draft)) return fmt::format("{} - {}", date, *heading);
  }
  for (const auto& app : apps) {
    if (!util::text::trim(app).empty()) return fmt::format("{} - Meeting - {}", date, app);
  }
  return fmt::format("{} - Meeting", date);
}

// People, then ticked terms: trimmed, without empty or comma-holding values, each exact text once.
std::optional<std::string> prep_vocabulary(const preps::MeetingPrep& prep) {
  std::vector<std::string> taken;
  // The vector keeps the order in which values were taken, while the set just answers whether a
  // text was seen. Comparison is exact, so "Ana" and "ana" both stay, but " Ana " after "Ana" is
  // dropped because trimming comes first.
  std::set<std::string, std::less<>> seen;
  auto take = [&](std::string_view value) {
    value = util::text::trim(value);
    // The values are joined with commas below, so one that holds a comma could not be told apart
    // from two entries.
    if (value.empty() || value.find(',') != std::string_view::npos) return;
    if (seen.emplace(value).second) taken.emplace_back(value);
  };
  for (const auto& person : prep.people) take(person);
  for (const auto& term : prep.vocabulary) {
    if (term.ticked) take(term.term);
  }
  // No usable value gives nullopt instead of an empty string, the same as a recording without a
  // prep.
  if (taken.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(taken, ", "));
}

// After the link moved: a job in no folder whose prep an assistant made keeps that assistant's name.
Status mark_made_by_assistant(db::Conn& conn, const std::string& job_id) {
  // Expects the caller to hold the database lock. The prep is looked up through the job, so this
  // has to run after the link has reached the jobs row.
  auto job = TRY(jobs::load_job(conn, job_id));
  if (!job || job->folder_id) return {};
  auto prep = TRY(preps::prep_for_job(conn, job_id));
  if (!prep || !prep->made_by) return {};
  // With exceptions off, malformed text parses to a discarded value, which is not an object. It is
  // then replaced by an empty object, as valid JSON of another type would be.
  auto meta = nlohmann::json::parse(job->metadata_json, nullptr, false);
  if (!meta.is_object()) meta = nlohmann::json::object();
  // A name already recorded stays, so running the ingest again for the same job does not overwrite
  // it.
  if (meta.contains("made_by_assistant")) return {};
  meta["made_by_assistant"] = *prep->made_by;
  TRY_CTX(conn.execute("UPDATE jobs SET metadata_json = ?2 WHERE id = ?1", job_id, meta.dump()), "mark recording {}",
          job_id);
  return {};
}

}  // namespace

LocalDateTime to_local(util::SystemTime instant) {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(instant));
  std::tm tm{};
  // If the C library cannot convert the time, the offset falls back to zero and the time is shown
  // as UTC. Otherwise tm_gmtoff is the offset in force at that instant, daylight saving included.
  if (!localtime_r(&t, &tm)) return {instant, std::chrono::seconds(0)};
  return {instant, std::chrono::seconds(tm.tm_gmtoff)};
}

std::string format_meeting_date(const LocalDateTime& at) {
  // The offset is added first and the sum is then formatted as if it were UTC, so the process's
  // time zone plays no part. An instant of 12:00 UTC with an offset of 7200 seconds prints as
  // 14:00.
  const auto wall = std::chrono::floor<std::chrono::seconds>(at.instant) + at.utc_offset;
  const std::time_t t = std::chrono::system_clock::to_time_t(wall);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M", &tm);
  return buf;
}

std::optional<std::string> draft_heading(std::string_view notes) {
  while (!notes.empty()) {
    const auto end = notes.find('\n');
    std::string_view line = notes.substr(0, end);
    // The remainder is cut before the line is judged, so every turn shortens the text and the loop
    // ends. A last line without a newline leaves an empty remainder.
    notes = end == std::string_view::npos ? std::string_view() : notes.substr(end + 1);
    if (util::text::trim(line).empty()) continue;
    // The first non-blank line decides.
    std::size_t hashes = 0;
    while (hashes < line.size() && line[hashes] == '#') ++hashes;
    // The length test comes before line[hashes] is read, which keeps a line of nothing but '#'
    // from being indexed past its end. "#Plan" and "####### Plan" are refused, and so is " #
    // Plan", since the count starts at the line's first character.
    if (hashes < 1 || hashes > 6 || hashes == line.size() || (line[hashes] != ' ' && line[hashes] != '\t')) {
      return std::nullopt;
    }
    auto text = util::text::trim(line.substr(hashes));
    if (text.empty()) return std::nullopt;
    // Trimmed a second time because the cut can land right after a space inside the heading.
    return std::string(util::text::trim(first_chars(text, kHeadingMaxChars)));
  }
  return std::nullopt;
}

Result<jobs::EnqueueJobRequest> build_request(const db::DbState& db, const std::string& path,
                                              const std::string& recording_id, const std::vector<std::string>& apps,
                                              const std::optional<std::string>& folder_id,
                                              const LocalDateTime& started) {
  auto guard = db.lock();
  if (!guard) return err("db mutex: " + guard.error());
  db::Conn& conn = guard->conn();

  std::optional<std::string> draft;
  // The draft feeds nothing but the title, so going without one just leaves the choice to the app
  // labels or the plain date.
  if (auto d = preps::get_draft(conn, recording_id)) draft = std::move(*d);
  std::optional<preps::MeetingPrep> prep;
  if (auto p = preps::prep_for_recording(conn, recording_id)) {
    prep = std::move(*p);
  } else {
    TLOG_WARN(kLogTarget, "ingest: reading the prep failed", {"recording_id", recording_id}, {"error", p.error()});
  }

  jobs::EnqueueJobRequest request;
  request.path = path;
  request.language = prep ? prep->language : std::nullopt;
  request.hotwords = prep ? prep_vocabulary(*prep) : std::nullopt;
  request.verbatim = false;
  request.use_vad = true;
  request.enable_diarization = true;
  request.max_speakers = 6;
  request.parallel = false;
  request.performance_mode = jobs::PerformanceMode::auto_;
  request.name = choose_title(format_meeting_date(started), prep, draft, apps);
  // The caller's folder wins over the prep's. With neither, the job stays unfiled, which is the
  // case mark_made_by_assistant handles.
  request.folder_id = folder_id ? folder_id : (prep ? prep->folder_id : std::nullopt);
  // Lets a second ingest of the same media file find the existing job, so the steps after queuing
  // must cope with a job that has been through them before.
  request.dedupe_by_path = true;
  request.global_vocab_resolved = false;
  // load_follow_up_job compares against this exact text; a different value would keep the job from
  // qualifying for follow-up.
  request.origin = "meeting";
  request.session_id = recording_id;
  return request;
}

Status promote_recording_link(const db::DbState& db, const std::string& recording_id, const std::string& job_id) {
  auto guard = db.lock();
  if (!guard) return err("db mutex: " + guard.error());
  db::Conn& conn = guard->conn();
  {
    // The inner block ends the transaction before the marking below starts. A failed mark
    // therefore leaves the moved link in place.
    auto tx = TRY_CTX(db::Tx::begin(conn), "promote link begin");
    // Without the EXISTS test, a recording with no link would set prep_id to NULL and wipe a prep
    // the job already had. A repeated call finds no link row, so it changes nothing here and
    // deletes nothing below.
    TRY_CTX(conn.execute("UPDATE jobs SET prep_id = (SELECT prep_id FROM recording_preps WHERE recording_id = ?1)\n"
                         "         WHERE id = ?2\n"
                         "           AND EXISTS (SELECT 1 FROM recording_preps WHERE recording_id = ?1 AND prep_id "
                         "IS NOT NULL)",
                         recording_id, job_id),
            "promote link to job {}", job_id);
    TRY_CTX(conn.execute("DELETE FROM recording_preps WHERE recording_id = ?1", recording_id), "promote link delete");
    TRY_CTX(tx.commit(), "promote link commit");
  }
  return mark_made_by_assistant(conn, job_id);
}

Status mark_for_follow_up(const db::DbState& db, const std::string& job_id, settings::AssistantAccess access) {
  auto guard = db.lock();
  if (!guard) return err("db mutex: " + guard.error());
  db::Conn& conn = guard->conn();
  auto job = TRY(jobs::load_job(conn, job_id));
  if (!job) return {};
  auto folders = TRY(library::db_list_folders(conn));
  // Any existing value blocks the change, so a job that is ingested again is not put back to
  // "waiting" after its follow-up has moved on.
  if (job->follow_up) return {};
  if (!access.enabled || !access.meeting_follow_up) return {};
  if (!job_in_scope(folders_in_scope(access, folders), *job)) return {};
  return jobs::set_follow_up(conn, job_id, std::string("waiting"));
}

Result<std::string> ingest_meeting_recording(std::string path, std::string recording_id, std::vector<std::string> apps,
                                             std::optional<std::string> folder_id, const app::AppState& app,
                                             LocalDateTime started) {
  // This copy of the shared pointer keeps the database state alive for the closures below, which
  // use it by reference.
  std::shared_ptr<db::DbState> db = app.db;
  if (!db) return err("ingest: no library database");
  auto request = util::runtime::run_blocking(
      "build_request", [&] { return build_request(*db, path, recording_id, apps, folder_id, started); });
  if (!request) return err(request.error());
  // Copied now because the request is moved into the queue call below, and the notification needs
  // the title afterwards.
  const std::string title = request->name.value_or("");

  auto job_id = jobs::create_and_enqueue_job(jobs::job_context(app), std::move(*request));
  if (!job_id) return err(job_id.error());

  // Must come before the follow-up step. An unfiled job may be in scope only through its
  // "made_by_assistant" mark, which this step writes; in the reverse order such a job would be
  // judged out of scope and not set to "waiting".
  if (auto linked = util::runtime::run_blocking("promote_recording_link",
                                                [&] { return promote_recording_link(*db, recording_id, *job_id); });
      !linked) {
    TLOG_WARN(kLogTarget, "ingest: linking the job to its prep failed", {"job_id", *job_id}, {"error", linked.error()});
  }

  const auto access = app.settings ? app.settings->read().assistant_access : settings::AssistantAccess{};
  // Tested here to spare a trip to the blocking pool when the feature is off; mark_for_follow_up
  // tests the same switches for itself.
  if (access.enabled && access.meeting_follow_up) {
    if (auto marked = util::runtime::run_blocking("mark_for_follow_up",
                                                  [&] { return mark_for_follow_up(*db, *job_id, access); });
        !marked) {
      TLOG_WARN(kLogTarget, "ingest: marking the meeting for follow-up failed", {"job_id", *job_id},
                {"error", marked.error()});
    }
  }

  // Reached even when linking or marking failed, so the notification does not depend on either.
  if (app.meeting_notifications) app.meeting_notifications->insert(*job_id, title);
  return *job_id;
}

}  // namespace talvora_offline_lib::meeting_ingest

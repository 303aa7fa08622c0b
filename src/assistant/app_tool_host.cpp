/*
 * Carries out the assistant's tool calls on the library: it reads jobs, transcripts and meetings,
 * queues jobs, and changes highlights, speakers, edits, preps and notes. need turns a part of the
 * app state that is not there yet into an error, and the SQL here runs in blocking tasks inside
 * db->with. Writers take write_hold and keep it until they return. Saves of notes and existing
 * preps compare the caller's base version in the transaction that writes, so a stale call gets an
 * outcome instead of overwriting newer content. Change events follow a successful write.
 */
#include "assistant/app_tool_host.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "app/app_state.hpp"
#include "app/event_sink.hpp"
#include "app/indexing_hooks.hpp"
#include "assistant/edit_store.hpp"
#include "assistant/job_title_cache.hpp"
#include "assistant/text_safety.hpp"
#include "assistant/versions.hpp"
#include "compute/gate.hpp"
#include "db/db_state.hpp"
#include "db/tx.hpp"
#include "editing/highlights.hpp"
#include "jobs/commands.hpp"
#include "jobs/listing.hpp"
#include "jobs/vocabulary.hpp"
#include "llm/enhanced_notes.hpp"
#include "meeting/prep_commands.hpp"
#include "models/models_folder.hpp"
#include "pipeline/decode.hpp"
#include "pipeline/stt/parakeet/engine.hpp"
#include "pipeline/stt/stt_state.hpp"
#include "preps/meeting_notes.hpp"
#include "search/library_search.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/outside_path.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"
#include "util/uuid.hpp"

namespace talvora_offline_lib::assistant {
namespace {

using Json = nlohmann::ordered_json;
using util::runtime::run_blocking;

constexpr std::string_view kNotAMeeting = "this is not a meeting recorded in Morvane";
constexpr std::string_view kMeetingRecorded = "this meeting has been recorded; its prep can no longer change";

template <typename T>
Result<std::shared_ptr<T>> need(const std::shared_ptr<T>& state) {
  // Success hands back a copy of the shared_ptr, so the state stays alive for the call even if the
  // app drops its own reference meanwhile.
  if (!state) return err(std::string(kStillStarting));
  return state;
}

bool is_meeting(const jobs::Job& job) { return job.origin == "meeting"; }

// The newest job linked to the prep. Error: "job of prep {id}: {}".
Result<std::optional<std::string>> newest_job_of_prep(db::Conn& conn, const std::string& prep_id) {
  // The steps sit in a lambda so that TRY_CTX can put the prep's id on a failure from any of them.
  // No linked job is nullopt, not an error. Jobs with equal created_at come in no defined order.
  auto read = [&]() -> Result<std::optional<std::string>> {
    auto st = TRY(conn.prepare("SELECT id FROM jobs WHERE prep_id = ?1 ORDER BY created_at DESC LIMIT 1"));
    TRY(st.bind(1, prep_id));
    if (!TRY(st.step())) return std::optional<std::string>{};
    return std::optional<std::string>(TRY(st.get<std::string>(0)));
  };
  return TRY_CTX(read(), "job of prep {}", prep_id);
}

Result<MeetingRecord> build_record(db::Conn& conn, std::optional<jobs::Job> job,
                                   std::optional<preps::MeetingPrep> prep) {
  // Either side may be missing: a prep without a recording has files but no notes or count, and a
  // job without a prep the reverse. The ids are read from `prep` and `job` along the way, so both
  // are moved into the record only at the end.
  MeetingRecord r;
  if (prep) r.files = TRY(preps::list_files(conn, prep->id));
  if (job) {
    r.user_notes = TRY(preps::get_notes(conn, job->id));
    auto count = [&]() -> Result<std::int64_t> {
      auto st = TRY(conn.prepare("SELECT COUNT(*) FROM segments WHERE job_id = ?1"));
      TRY(st.bind(1, job->id));
      TRY(st.step());
      return st.get<std::int64_t>(0);
    };
    r.segment_count = TRY_CTX(count(), "count segments of {}", job->id);
  }
  r.prep = std::move(prep);
  r.job = std::move(job);
  return r;
}

// Whether a recording uses the prep: a linked job, or the prep was made for one.
Result<bool> prep_recorded(db::Conn& conn, const std::string& prep_id) {
  // The second look covers preps made by create_prep_for_job: with made_for_job set they count as
  // recorded even when no job points at them. An id without a row gives false.
  if (TRY(newest_job_of_prep(conn, prep_id))) return true;
  auto read = [&]() -> Result<bool> {
    auto st = TRY(conn.prepare("SELECT made_for_job IS NOT NULL FROM meeting_preps WHERE id = ?1"));
    TRY(st.bind(1, prep_id));
    if (!TRY(st.step())) return false;
    return st.get<bool>(0);
  };
  return TRY_CTX(read(), "read prep {}", prep_id);
}

}  // namespace

// ---- row steps

std::vector<std::string> merge_job_vocabulary(const std::optional<std::string>& hotwords_json,
                                              const std::vector<std::string>& terms) {
  // The job's own words come first, then the vocabulary terms, each trimmed and kept once by
  // exact, case-sensitive comparison. The stored text is split as plain text at commas, semicolons
  // and newlines: "beta, gamma;beta" with the terms "gamma" and "delta" gives beta, gamma, delta.
  // A term that contains a comma stays whole, since the terms are not split.
  std::vector<std::string> out;
  auto add = [&](std::string_view piece) {
    piece = util::text::trim(piece);
    if (piece.empty()) return;
    if (std::find(out.begin(), out.end(), piece) != out.end()) return;
    out.emplace_back(piece);
  };
  if (hotwords_json) {
    std::string_view rest = *hotwords_json;
    while (true) {
      const auto cut = rest.find_first_of(",;\n");
      add(rest.substr(0, cut));
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  }
  for (const auto& t : terms) add(t);
  return out;
}

Status mark_job_made_by_assistant(db::Conn& conn, const std::string& job_id, const std::string& client) {
  auto read = [&]() -> Result<std::string> {
    auto st = TRY(conn.prepare("SELECT metadata_json FROM jobs WHERE id = ?1"));
    TRY(st.bind(1, job_id));
    if (!TRY(st.step())) return err("no such job");
    auto text = TRY(st.get<std::optional<std::string>>(0));
    return text.value_or("");
  };
  const std::string text = TRY_CTX(read(), "read metadata of {}", job_id);
  Json meta = Json::object();
  // Other members of the stored metadata are kept. NULL, text that does not parse and JSON that is
  // not an object are replaced by an object holding the mark alone. A second call overwrites the
  // client of the first.
  if (auto parsed = json::parse_to_json(text); parsed && parsed->is_object()) meta = std::move(*parsed);
  meta["made_by_assistant"] = client;
  TRY_CTX(conn.execute("UPDATE jobs SET metadata_json = ?1 WHERE id = ?2", json::to_compact(meta), job_id), "mark {}",
          job_id);
  return {};
}

Result<std::string> create_prep_for_job(db::Conn& conn, const jobs::Job& job) {
  const std::string id = util::new_uuid_v4();
  const std::int64_t now = util::now_ms();
  // Two writes that belong together, so the caller should have a transaction open: the prep points
  // at the job through made_for_job, and the job at the prep through prep_id. ?5 fills both
  // created_at and updated_at, and the planned time is the job's creation time.
  TRY_CTX(conn.execute("INSERT INTO meeting_preps (id, title, planned_at, folder_id, created_at, updated_at, "
                       "made_for_job) VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6)",
                       id, job.name, job.created_at, job.folder_id, now, job.id),
          "create prep for job {}", job.id);
  TRY_CTX(conn.execute("UPDATE jobs SET prep_id = ?2 WHERE id = ?1", job.id, id), "set prep of job {}", job.id);
  return id;
}

// ---- events

void AppToolHost::emit_meeting_changed(const std::optional<std::string>& job_id,
                                       const std::optional<std::string>& prep_id) const {
  if (!state_.events) return;
  Json payload = Json::object();
  // Both keys are present in each payload, with null for the one not given; this differs from the
  // transcription events, which leave absent keys out.
  payload["job_id"] = job_id ? Json(*job_id) : Json(nullptr);
  payload["prep_id"] = prep_id ? Json(*prep_id) : Json(nullptr);
  state_.events->emit("assistant-meeting-changed", payload);
}

void AppToolHost::emit_edits_changed(const std::string& job_id) const {
  if (!state_.events) return;
  state_.events->emit("assistant-edits-changed", Json{{"job_id", job_id}});
}

// ---- library

Result<std::vector<library::Folder>> AppToolHost::list_folders() {
  auto db = TRY(need(state_.db));
  return library::list_folders_body(*db);
}

Result<std::vector<jobs::JobListItem>> AppToolHost::list_jobs() {
  auto db = TRY(need(state_.db));
  return run_blocking("list_jobs", [db] {
    return db->with([](db::Conn& c) -> Result<std::vector<jobs::JobListItem>> { return jobs::list_job_items(c); });
  });
}

Result<JobTitleList> AppToolHost::list_job_titles(const std::vector<std::string>& folder_ids, UnfiledJobs unfiled) {
  auto db = TRY(need(state_.db));
  // The titles come from the cache when there is one and are read afresh otherwise. Both ways give
  // a shared, constant vector, which the filter below points into without copying titles.
  auto all = TRY(run_blocking("list_job_titles", [db, cache = state_.job_titles] {
    return db->with([&](db::Conn& c) -> Result<JobTitleCache::Titles> {
      if (cache) return cache->titles(c);
      return std::make_shared<const std::vector<TitleEntry>>(TRY(read_job_titles(c)));
    });
  }));
  std::vector<std::string_view> folders(folder_ids.begin(), folder_ids.end());
  // binary_search needs this order. The views point into folder_ids, which outlives them.
  std::sort(folders.begin(), folders.end());
  JobTitleList out;
  for (const auto& entry : *all) {
    const JobTitle& t = entry.title;
    // A filed job is admitted by its folder alone, a job without a folder by `unfiled` alone. An
    // assistant-made job in a folder that is not listed is therefore left out in spite of its
    // mark.
    const bool admitted = t.folder_id ? std::binary_search(folders.begin(), folders.end(), std::string_view(*t.folder_id))
                                      : unfiled == UnfiledJobs::all ||
                                            (unfiled == UnfiledJobs::made_by_assistant && entry.assistant_mark);
    if (admitted) out.jobs.push_back(&t);
  }
  // The pointers in out.jobs lead into this vector, so the list has to own it. Moving the
  // shared_ptr leaves the titles where they are, and the pointers stay valid.
  out.owner = std::move(all);
  return out;
}

Result<std::map<std::string, std::int64_t>> AppToolHost::segment_counts(const std::vector<std::string>& job_ids) {
  auto db = TRY(need(state_.db));
  if (job_ids.empty()) return std::map<std::string, std::int64_t>{};
  return run_blocking("segment_counts", [db, ids = json::to_compact(Json(job_ids))] {
    return db->with([&](db::Conn& c) -> Result<std::map<std::string, std::int64_t>> {
      // The ids travel as one JSON array in a single bind, so the SQL is the same for any number
      // of them. GROUP BY yields no row for a job without segments: such an id is missing from the
      // map, and the caller has to read that as zero.
      auto st = TRY_CTX(c.prepare("SELECT job_id, COUNT(*) FROM segments WHERE job_id IN "
                                  "(SELECT value FROM json_each(?1)) GROUP BY job_id"),
                        "prepare segment_counts");
      TRY_CTX(st.bind(1, ids), "query segment_counts");
      std::map<std::string, std::int64_t> out;
      while (TRY_CTX(st.step(), "query segment_counts"))
        out.emplace(TRY_CTX(st.get<std::string>(0), "decode segment_counts row"),
                    TRY_CTX(st.get<std::int64_t>(1), "decode segment_counts row"));
      return out;
    });
  });
}

Result<std::optional<jobs::Job>> AppToolHost::find_job(const std::string& job_id) {
  auto db = TRY(need(state_.db));
  return run_blocking("find_job", [db, job_id] { return db->with([&](db::Conn& c) { return jobs::load_job(c, job_id); }); });
}

Result<SegmentWindow> AppToolHost::read_segments(const std::string& job_id, std::optional<std::int64_t> from_segment,
                                                 const std::function<bool(const jobs::SegmentRow&)>& take) {
  auto db = TRY(need(state_.db));
  return run_blocking("read_segments", [&, db] {
    return db->with([&](db::Conn& c) -> Result<SegmentWindow> {
      // One COUNT over the job's rows, the binds being the job id and, when given, a segment's place.
      auto count = [&](const char* sql, std::optional<std::pair<std::int64_t, std::int64_t>> place) -> Result<std::int64_t> {
        auto st = TRY(c.prepare(sql));
        TRY(st.bind(1, job_id));
        if (place) {
          TRY(st.bind(2, place->first));
          TRY(st.bind(3, place->second));
        }
        TRY(st.step());
        return st.get<std::int64_t>(0);
      };
      SegmentWindow window;
      window.total = TRY_CTX(count("SELECT COUNT(*) FROM segments WHERE job_id = ?1", std::nullopt), "count segments of {}",
                             job_id);
      // Transcript order is position order; rows sharing a position follow their ids, as the
      // position index hands them out.
      std::int64_t from_position = 0, from_id = 0;
      if (from_segment) {
        auto st = TRY_CTX(c.prepare("SELECT position FROM segments WHERE id = ?1 AND job_id = ?2"), "find segment");
        TRY_CTX(st.bind(1, *from_segment), "find segment");
        TRY_CTX(st.bind(2, job_id), "find segment");
        if (!TRY_CTX(st.step(), "find segment")) {
          // The segment does not exist or belongs to another job. The total is already filled in,
          // and `take` is not called.
          window.from_found = false;
          return window;
        }
        from_position = TRY_CTX(st.get<std::int64_t>(0), "find segment");
        from_id = *from_segment;
        // Counts in the same (position, id) order as the read below; the two conditions must
        // change together. With rows (0, 7), (1, 4), (1, 9) and a start at id 9, the position is
        // 1, two rows come earlier, first_index is 2 and the read begins at (1, 9).
        window.first_index = TRY_CTX(count("SELECT COUNT(*) FROM segments WHERE job_id = ?1 AND (position < ?2 OR "
                                           "(position = ?2 AND id < ?3))",
                                           std::pair{from_position, from_id}),
                                     "count segments of {}", job_id);
      }
      // The LEFT JOIN keeps segments whose speaker has no row and shows the key as their name. The
      // order of the columns is a contract with jobs::read_segment_row.
      const std::string sql = fmt::format(
          "SELECT s.id, s.job_id, s.position, s.start_seconds, s.end_seconds, s.speaker_key, "
          "COALESCE(sp.display_name, s.speaker_key), s.text, s.edited, s.words_json, s.edit_version, s.source "
          "FROM segments s LEFT JOIN speakers sp ON sp.job_id = s.job_id AND sp.speaker_key = s.speaker_key "
          "WHERE s.job_id = ?1 {} ORDER BY s.position ASC, s.id ASC",
          from_segment ? "AND (s.position > ?2 OR (s.position = ?2 AND s.id >= ?3))" : "");
      auto st = TRY_CTX(c.prepare(sql), "prepare read_segments");
      TRY_CTX(st.bind(1, job_id), "query read_segments");
      if (from_segment) {
        TRY_CTX(st.bind(2, from_position), "query read_segments");
        TRY_CTX(st.bind(3, from_id), "query read_segments");
      }
      while (TRY_CTX(st.step(), "query read_segments")) {
        auto row = TRY_CTX(jobs::read_segment_row(st), "decode read_segments row");
        // Rows are handed over one at a time, so a long transcript need not be collected first.
        // Returning false ends the read after the row just given.
        if (!take(row)) break;
      }
      return window;
    });
  });
}

Result<std::optional<jobs::JobDetail>> AppToolHost::get_job(const std::string& job_id) {
  auto db = TRY(need(state_.db));
  return run_blocking("get_job",
                      [db, job_id] { return db->with([&](db::Conn& c) { return jobs::load_job_detail(c, job_id); }); });
}

Result<std::vector<search::SearchHit>> AppToolHost::library_search(const search::LibrarySearchRequest& request) {
  search::SearchContext ctx;
  ctx.db = TRY(need(state_.db));
  ctx.embed = TRY(need(state_.embed));
  ctx.llm = TRY(need(state_.llm_dispatch));
  ctx.load = {.app_data_dir = state_.data_dir, .events = state_.events, .probe = state_.system_probe};
  ctx.settings = state_.settings;
  // Quit, access off and the relay's giving up end the search and its hold of the library.
  const CallToken call = call_token();
  // `call` has to live until the search returns: it holds the subscriptions that pass a cancel on
  // to this token.
  ctx.cancel = call.token;
  return search::library_search_with_judge(ctx, request);
}

Result<std::string> AppToolHost::enqueue_job(const jobs::EnqueueJobRequest& request) {
  // An early refusal that saves probing the media. It does not replace claim_answer, since the
  // call can still be abandoned during the probe.
  if (guard_ && guard_->abandoned()) return err(std::string(kAbandonedWriteText));
  TRY(need(state_.db));
  TRY(need(state_.queue));
  TRY(need(state_.settings));
  // The media is probed with the call's token and without the write hold, so access-off and quit
  // never wait for a file that does not answer; the hold is taken for the job's row alone and kept
  // until the job is queued.
  const CallToken call = call_token();
  jobs::JobContext ctx = jobs::job_context(state_);
  ctx.cancel = call.token;
  // The models folder may lie on a mount that stopped answering: its one look takes the call's token.
  ctx.model_installed = models::looked_once(state_.data_dir, call.token, util::runtime::kNoDeadline);
  // Declared outside the lambda so that a hold taken in the callback outlives it and lasts until
  // this method returns.
  std::optional<CallGuard::WriteHold> hold;
  // Returns false when the call was cancelled or the guard grants no hold. Without a guard
  // write_hold succeeds with an empty optional, and the job goes on with no hold.
  ctx.claim_answer = [&] {
    if (call.token.is_cancelled()) return false;
    auto taken = write_hold();
    if (!taken) return false;
    if (*taken) hold = std::move(**taken);
    return true;
  };
  auto queued = jobs::create_and_enqueue_job(ctx, request);
  // A refused claim comes back in the wording of the jobs code and is exchanged for the
  // assistant's own; other errors pass through unchanged.
  if (!queued && queued.error() == jobs::kAnsweredAlreadyText) return err(std::string(kAbandonedWriteText));
  return queued;
}

Result<bool> AppToolHost::is_regular_file(const std::string& path) {
  // There is no deadline on this look, so the call's token is what can end the wait for a path
  // that does not answer.
  const CallToken call = call_token();
  return util::outside::is_regular_file(path, call.token, util::runtime::kNoDeadline, "the assistant's call ended");
}

AppToolHost::CallToken AppToolHost::call_token() const {
  // Joins up to three reasons to stop into one token: shutdown, the guard's abandonment when there
  // is a guard, and the caller hanging up. The callbacks hold copies of the token and not the
  // address of `call`, because the object is returned by value. The subscriptions live in it, so
  // users must keep the whole CallToken and not just its token.
  CallToken call;
  call.on_shutdown = state_.shutdown.on_cancel([cancel = call.token] { cancel.cancel(); });
  if (guard_) call.on_abandon = guard_->token().on_cancel([cancel = call.token] { cancel.cancel(); });
  call.on_hang_up = caller_gone_.on_cancel([cancel = call.token] { cancel.cancel(); });
  return call;
}

Result<std::vector<std::string>> AppToolHost::job_vocabulary(const jobs::Job& job) {
  auto db = TRY(need(state_.db));
  auto rows = TRY(run_blocking("job_vocabulary", [db, id = job.id, folder = job.folder_id] {
    return db->with([&](db::Conn& c) { return jobs::vocabulary_for_job(c, id, folder); });
  }));
  std::vector<std::string> terms;
  terms.reserve(rows.size());
  for (auto& r : rows) terms.push_back(std::move(r.term));
  return merge_job_vocabulary(job.hotwords_json, terms);
}

// ---- transcript marks

Status AppToolHost::mark_made_by_assistant(const std::string& job_id, const std::string& client) {
  // The variable is not read; it exists to keep the guard's hold until the method returns. When
  // the guard grants none, TRY leaves with its error before anything is written.
  const auto hold = TRY(write_hold());
  auto db = TRY(need(state_.db));
  return run_blocking("mark_made_by_assistant", [db, job_id, client] {
    return db->with([&](db::Conn& c) { return mark_job_made_by_assistant(c, job_id, client); });
  });
}

Result<HighlightOutcome> AppToolHost::add_highlights(const std::string& job_id, const std::string& base_version,
                                                     const std::string& color, const std::optional<std::string>& note,
                                                     const std::vector<HighlightSpan>& spans) {
  const auto hold = TRY(write_hold());
  auto db = TRY(need(state_.db));
  auto outcome = TRY(run_blocking("add_highlights", [&, db]() -> Result<HighlightOutcome> {
    return db->with([&](db::Conn& c) -> Result<HighlightOutcome> {
      auto tx = TRY_CTX(db::Tx::begin(c), "begin");
      // The spans count characters in the transcript the caller saw and fit only that version.
      // Computing the version inside the transaction makes the check and the inserts one unit; on
      // a mismatch the current version goes back to the caller.
      const std::string current = transcript_version(TRY(jobs::list_segments(c, job_id)));
      if (current != base_version) return HighlightsStale{current};
      for (const auto& s : spans)
        TRY(editing::insert_highlight(c, {job_id, s.segment_id, s.start_char, s.end_char, color, note}));
      TRY_CTX(tx.commit(), "commit");
      return HighlightsAdded{};
    });
  }));
  if (std::holds_alternative<HighlightsAdded>(outcome)) emit_edits_changed(job_id);
  return outcome;
}

Result<bool> AppToolHost::rename_speakers(const std::string& job_id, const std::vector<SpeakerRename>& renames,
                                          const std::string& new_name) {
  const auto hold = TRY(write_hold());
  auto db = TRY(need(state_.db));
  const bool renamed = TRY(run_blocking("db task", [&, db]() -> Result<bool> {
    return db->with([&](db::Conn& c) -> Result<bool> {
      auto tx = TRY_CTX(db::Tx::begin(c), "begin rename_speakers tx");
      for (const auto& r : renames) {
        // The old name in the WHERE clause acts as the version check: a speaker renamed meanwhile
        // matches no row, and the method returns false before the commit that the earlier updates
        // of the loop need. A key listed twice with the same old name fails in this way too,
        // unless the new name equals the old.
        const auto changed = TRY_CTX(c.execute("UPDATE speakers SET display_name = ?4 WHERE job_id = ?1 AND "
                                               "speaker_key = ?2 AND display_name = ?3",
                                               job_id, r.speaker_key, r.display_name, new_name),
                                     "update speaker display name {}", r.speaker_key);
        if (changed == 0) return false;
      }
      TRY_CTX(tx.commit(), "commit rename_speakers tx");
      return true;
    });
  }));
  if (renamed) emit_edits_changed(job_id);
  return renamed;
}

// ---- the assistant's corrections

Result<CommitOutcome> AppToolHost::commit_edits(const CommitRequest& request) {
  const auto hold = TRY(write_hold());
  auto db = TRY(need(state_.db));
  auto outcome = TRY(run_blocking("commit_edits", [&, db] {
    return db->with([&](db::Conn& c) { return commit_edits_in(c, request); });
  }));
  if (std::holds_alternative<EditsCommitted>(outcome)) {
    // The job is indexed again only if at least one edit was decided as kApply; a commit without
    // any still sends the event below.
    if (state_.indexing && std::any_of(request.edits.begin(), request.edits.end(),
                                       [](const StoredEdit& e) { return e.decision == kApply; }))
      state_.indexing->reindex_job(request.job_id);
    emit_edits_changed(request.job_id);
  }
  return outcome;
}

Result<std::optional<CallGuard::WriteHold>> AppToolHost::write_hold() const {
  // Having no guard is a success with an empty optional, while an error means that the guard
  // refused. Callers must test the Result before the optional.
  if (!guard_) return std::optional<CallGuard::WriteHold>{};
  return std::optional<CallGuard::WriteHold>(TRY(guard_->begin_write()));
}

std::optional<std::string> AppToolHost::stopped() const {
  // Shutdown is named first when both apply. A caller that hung up is not covered here; only the
  // token from call_token shows that.
  if (state_.shutdown.is_cancelled()) return "Morvane is shutting down";
  if (guard_ && guard_->abandoned()) return "the assistant's access ended";
  return std::nullopt;
}

Result<std::vector<std::string>> AppToolHost::recheck_edits_audio(const jobs::Job& job,
                                                                  const std::vector<AudioCheckItem>& items) {
  auto stt = TRY(need(state_.stt));
  auto gate = TRY(need(state_.compute_gate));
  std::filesystem::path media;
  // The local copy is preferred, and the original serves when there is no copy or the copy is not
  // a regular file. An error from the look itself ends the check instead of falling back.
  if (job.local_copy_path && TRY(is_regular_file(*job.local_copy_path)))
    media = *job.local_copy_path;
  else if (TRY(is_regular_file(job.original_path)))
    media = job.original_path;
  else
    return err("the job's media file is missing");
  // The models folder, the spans and the model's load are each waited for with the call's token:
  // abandoning the call never waits for a file that does not answer (the models folder may lie on
  // a mount of its own).
  const CallToken call = call_token();
  const std::string model(kRecheckModel);
  // Checking the installation, finding the path and looking up the model's files share one task,
  // so a single cancellable wait covers all three.
  const std::filesystem::path encoder = TRY(util::outside::run_result(
      "look at the models folder",
      [data_dir = state_.data_dir, model, token = call.token]() -> Result<std::filesystem::path> {
        if (!TRY(models::model_installed(data_dir, model, token))) return err("Vizudavo Vurer is not installed");
        std::filesystem::path found = TRY(models::installed_model_path(data_dir, model, token));
        TRY(pipeline::stt::parakeet::parakeet_model_files(found));
        return found;
      },
      call.token, util::runtime::kNoDeadline, util::outside::kLookWait, "the assistant's call ended"));

  std::vector<std::vector<float>> spans;
  spans.reserve(items.size());
  // The spans are decoded before the compute permit is asked for, so slow media does not hold up
  // other heavy work. They keep the order of `items`, on which the pairing of spans[i] with
  // items[i] below relies.
  for (const auto& item : items) {
    if (!TRY(is_regular_file(media.string())))
      return err(fmt::format("read the audio: input file not found: {}", media.string()));
    // Path and times are captured by copy, so the task does not lean on this frame should the wait
    // end before the read does.
    auto audio = TRY_CTX(
        util::outside::run_result(
            "wait for the media",
            [media, start = item.start, end = item.end] { return pipeline::decode_media_span(media, start, end); },
            call.token, util::runtime::kNoDeadline, kRecheckPermitWait, "the assistant's call ended"),
        "read the audio");
    spans.push_back(std::move(audio.samples));
  }

  // The shared engine, and only while no job or other heavy task holds the compute permit. The
  // wait ends at shutdown, when the bridge abandons the call, or at its deadline.
  auto permit = compute::take_permit(gate.get(), call.token, util::runtime::deadline_in(kRecheckPermitWait));
  if (!permit) {
    // The cause is looked up in order: shutdown or ended access by name, then a cancelled token,
    // which is how a caller that hung up shows, and the passed deadline as what remains.
    if (auto why = stopped()) return err(fmt::format("audio check task: the wait for the compute permit ended: {}", *why));
    if (call.token.is_cancelled())
      return err(fmt::format("audio check task: the wait for the compute permit ended: {}",
                             util::runtime::to_string(util::runtime::WaitError::cancelled)));
    return err(fmt::format("audio check task: the compute permit was not free within {} s", kRecheckPermitWait.count()));
  }
  // The permit may come free just as the call is abandoned: the call ends all the same.
  if (auto why = stopped()) return err(fmt::format("audio check task: the wait for the compute permit ended: {}", *why));
  const auto started = std::chrono::steady_clock::now();
  const pipeline::stt::LoadLimits load{call.token, util::runtime::kNoDeadline};
  TRY(stt->ensure_loaded(model, encoder, load));
  std::vector<std::string> heard;
  heard.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The samples are moved out, so a span can be transcribed only once. The terms of items[i] are
    // hints for this span alone.
    auto t = TRY(stt->stt_transcribe(model, encoder, std::move(spans[i]), std::nullopt, std::nullopt,
                                     pipeline::stt::HotwordHint{items[i].terms, kRecheckRootBonus, kRecheckContinuationBonus},
                                     false, {}, load));
    std::string joined;
    // Joins the words with single spaces: "  foo \n bar " becomes "foo bar". `end` is 0 when
    // nothing but white space was left before the trim, and the break then also stops a loop that
    // would make no progress.
    for (std::string_view rest = t.text; !rest.empty();) {
      rest = util::text::trim(rest);
      std::size_t end = 0;
      while (end < rest.size() && rest[end] != ' ' && rest[end] != '\t' && rest[end] != '\n') ++end;
      if (end == 0) break;
      if (!joined.empty()) joined += ' ';
      joined.append(rest.substr(0, end));
      rest.remove_prefix(end);
    }
    // Pushed even when empty, so heard[i] answers items[i].
    heard.push_back(std::move(joined));
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  TLOG_INFO(kLogTarget, "assistant edit audio check done", {"spans", static_cast<std::uint64_t>(items.size())},
            {"elapsed_ms", static_cast<std::uint64_t>(elapsed.count())}, {"model_id", model});
  return heard;
}

// ---- meetings

Result<MeetingLists> AppToolHost::list_meeting_jobs(bool waiting_only, std::uint64_t limit) {
  auto db = TRY(need(state_.db));
  return run_blocking("db task", [db, waiting_only, limit] {
    return db->with([&](db::Conn& c) -> Result<MeetingLists> {
      MeetingLists lists;
      // Neither `waiting_only` nor `limit` applies to the upcoming preps. One that is listed but
      // no longer found by its id is skipped.
      for (const auto& summary : TRY(preps::list_upcoming(c))) {
        auto prep = TRY(preps::get_prep(c, summary.id));
        if (!prep) continue;
        const auto files = TRY(preps::list_files(c, prep->id));
        lists.upcoming.push_back({std::move(*prep), files.size()});
      }
      const std::string sql =
          fmt::format("SELECT {} FROM jobs WHERE origin = 'meeting' {} ORDER BY created_at DESC, rowid DESC LIMIT ?1",
                      jobs::job_column_list(), waiting_only ? "AND follow_up = 'waiting'" : "");
      auto st = TRY_CTX(c.prepare(sql), "prepare list_meeting_jobs");
      // SQLite reads a negative LIMIT as no limit. A plain cast would turn the largest uint64 into
      // -1, so values above INT64_MAX are clamped to it.
      TRY_CTX(st.bind(1, static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX))),
              "query list_meeting_jobs");
      std::vector<jobs::Job> found;
      while (TRY_CTX(st.step(), "query list_meeting_jobs")) found.push_back(TRY_CTX(jobs::map_job_row(st), "decode meeting job"));
      // The rows are all in `found` by now, so the listing statement is finished with before the
      // queries for each job start on the same connection.
      st.reset();
      for (auto& job : found) {
        auto prep_of = [&]() -> Result<std::optional<std::string>> {
          auto q = TRY(c.prepare("SELECT prep_id FROM jobs WHERE id = ?1"));
          TRY(q.bind(1, job.id));
          if (!TRY(q.step())) return std::optional<std::string>{};
          return q.get<std::optional<std::string>>(0);
        };
        auto prep_id = TRY_CTX(prep_of(), "prep of job {}", job.id);
        auto notes = TRY(preps::get_notes(c, job.id));
        // Notes made of white space alone count as none.
        const bool has_notes = notes && !util::text::trim(*notes).empty();
        lists.meetings.push_back({std::move(job), std::move(prep_id), has_notes});
      }
      return lists;
    });
  });
}

Result<MeetingLookup> AppToolHost::lookup_meeting(const std::string& id) {
  auto db = TRY(need(state_.db));
  return run_blocking("db task", [db, id] {
    return db->with([&](db::Conn& c) -> Result<MeetingLookup> {
      // The id may name a job or a prep, and the job is tried first. A job that is not a meeting
      // is reported as such, without trying the id as a prep.
      auto job = TRY(jobs::load_job(c, id));
      if (job) {
        if (!is_meeting(*job)) return NotAMeeting{std::move(*job)};
        auto prep = TRY(preps::prep_for_job(c, job->id));
        return MeetingFound{TRY(build_record(c, std::move(job), std::move(prep)))};
      }
      auto prep = TRY(preps::get_prep(c, id));
      if (!prep) return MeetingNotFound{};
      std::optional<jobs::Job> linked;
      if (auto linked_id = TRY(newest_job_of_prep(c, prep->id))) {
        linked = TRY(jobs::load_job(c, *linked_id));
        // A linked job of another origin is dropped, so the record shows the prep without a
        // recording.
        if (linked && !is_meeting(*linked)) linked.reset();
      }
      return MeetingFound{TRY(build_record(c, std::move(linked), std::move(prep)))};
    });
  });
}

Result<PrepSaveOutcome> AppToolHost::save_assistant_prep(const preps::SavePrep& prep,
                                                         const std::optional<std::string>& base_version,
                                                         const std::string& made_by) {
  const auto hold = TRY(write_hold());
  auto db = TRY(need(state_.db));
  auto outcome = TRY(run_blocking("db task", [&, db]() -> Result<PrepSaveOutcome> {
    return db->with([&](db::Conn& c) -> Result<PrepSaveOutcome> {
      auto tx = TRY_CTX(db::Tx::begin(c), "begin");
      // These checks concern an existing prep only. The recorded check comes before the version,
      // so a recorded prep is refused even with the right version, and a missing base version
      // counts as stale.
      if (prep.id) {
        auto stored = TRY(preps::get_prep(c, *prep.id));
        if (!stored) return SaveNotFound{};
        if (TRY(prep_recorded(c, *prep.id))) return SaveRefused{std::string(kMeetingRecorded)};
        if (!base_version || *base_version != prep_version(*stored)) return SaveStale{};
      }
      auto saved = TRY(preps::save_prep(c, prep));
      // Only a new prep gets the mark here. The copy in memory is set as well, so that the prep
      // returned to the caller agrees with its row.
      if (!prep.id && !made_by.empty()) {
        TRY_CTX(c.execute("UPDATE meeting_preps SET made_by = ?2 WHERE id = ?1", saved.id, made_by), "mark prep {}",
                saved.id);
        saved.made_by = made_by;
      }
      TRY_CTX(tx.commit(), "commit");
      return PrepSaved{std::move(saved)};
    });
  }));
  if (auto* saved = std::get_if<PrepSaved>(&outcome)) emit_meeting_changed(std::nullopt, saved->prep.id);
  return outcome;
}

Result<std::uint64_t> AppToolHost::attach_prep_file(const std::string& prep_id, const std::string& path) {
  // Unlike in enqueue_job, this hold spans the read of a file, so the read has to be one that the
  // call's token can end.
  const auto hold = TRY(write_hold());
  TRY(need(state_.db));
  // The read of the user's file ends when the call is abandoned, so abandoning never waits for it.
  const CallToken call = call_token();
  auto file = TRY(meeting::attach_prep_file_inner(state_, prep_id, path, call.token));
  emit_meeting_changed(std::nullopt, prep_id);
  return file.terms.size();
}

Result<NotesSaveOutcome> AppToolHost::save_enhanced_notes(const std::string& job_id, const std::string& markdown,
                                                          const std::string& base_version, const std::string& author) {
  const auto hold = TRY(write_hold());
  auto db = TRY(need(state_.db));
  auto outcome = TRY(run_blocking("db task", [&, db]() -> Result<NotesSaveOutcome> {
    return db->with([&](db::Conn& c) -> Result<NotesSaveOutcome> {
      auto tx = TRY_CTX(db::Tx::begin(c), "begin");
      auto job = TRY(jobs::load_job(c, job_id));
      if (!job) return SaveNotFound{};
      if (!is_meeting(*job)) return SaveRefused{std::string(kNotAMeeting)};
      if (job->status != "done") return SaveRefused{fmt::format("the recording is {}, not transcribed yet", job->status)};
      // Missing notes are versioned as an empty text, so a first save must carry the version of an
      // empty text and not leave the base out.
      if (text_version(job->enhanced_notes_md.value_or("")) != base_version) return SaveStale{};
      TRY(preps::set_enhanced_notes(c, job_id, markdown));
      TRY(llm::set_enhanced_notes_by(c, job_id, author));
      // Text, author and follow-up state share the transaction, so a meeting does not leave the
      // waiting list of list_meeting_jobs without its notes being stored.
      TRY(jobs::set_follow_up(c, job_id, std::string("done")));
      TRY_CTX(tx.commit(), "commit");
      // The version of the new text goes back so that the caller can use it as the base of its
      // next save.
      return NotesSaved{text_version(markdown), std::nullopt};
    });
  }));
  if (std::holds_alternative<NotesSaved>(outcome)) emit_meeting_changed(job_id, std::nullopt);
  return outcome;
}

Result<NotesSaveOutcome> AppToolHost::write_user_notes(const std::string& job_id, const std::string& markdown,
                                                       const std::string& base_version, bool append) {
  const auto hold = TRY(write_hold());
  auto db = TRY(need(state_.db));
  auto outcome = TRY(run_blocking("db task", [&, db]() -> Result<NotesSaveOutcome> {
    return db->with([&](db::Conn& c) -> Result<NotesSaveOutcome> {
      auto tx = TRY_CTX(db::Tx::begin(c), "begin");
      auto job = TRY(jobs::load_job(c, job_id));
      if (!job) return SaveNotFound{};
      if (!is_meeting(*job)) return SaveRefused{std::string(kNotAMeeting)};
      const std::string current = TRY(preps::get_notes(c, job_id)).value_or("");
      if (text_version(current) != base_version) return SaveStale{};
      std::string next = markdown;
      // Appending keeps the stored notes up to their last visible character. With "  a\n\n" stored
      // and "b" added, trim gives "a" at offset 2, the first 3 bytes stay, and the result is "
      // a\n\nb". The offset is a pointer difference, so trim has to return a view into `current`.
      // Notes that are blank are replaced outright.
      if (append && !util::text::trim(current).empty()) {
        const std::string_view kept = util::text::trim(current);
        // Trailing white space only: the stored notes keep their leading lines.
        next = std::string(current.substr(0, static_cast<std::size_t>(kept.data() - current.data()) + kept.size()));
        next += "\n\n";
        next += markdown;
      }
      // Measured on the joined text and in characters, not bytes, so a short addition can be
      // refused because of what is already stored.
      if (char_count(next) > kSectionChars)
        return SaveRefused{fmt::format("the notes would be over {} characters", kSectionChars)};
      TRY(preps::upsert_notes(c, job_id, next));
      TRY_CTX(tx.commit(), "commit");
      return NotesSaved{text_version(next), std::nullopt};
    });
  }));
  if (std::holds_alternative<NotesSaved>(outcome)) emit_meeting_changed(job_id, std::nullopt);
  return outcome;
}

Result<NotesSaveOutcome> AppToolHost::save_context_note(const std::string& id, const std::string& markdown,
                                                        const std::string& base_version, const std::string& author) {
  const auto hold = TRY(write_hold());
  auto db = TRY(need(state_.db));
  auto outcome = TRY(run_blocking("db task", [&, db]() -> Result<NotesSaveOutcome> {
    return db->with([&](db::Conn& c) -> Result<NotesSaveOutcome> {
      auto tx = TRY_CTX(db::Tx::begin(c), "begin");
      std::optional<preps::MeetingPrep> prep;
      // A meeting without a prep gets one in this same transaction, so a stale answer below
      // returns before the new prep is committed. prep_recorded is not asked: unlike what
      // save_assistant_prep changes, the context can still be written after the recording.
      if (auto job = TRY(jobs::load_job(c, id))) {
        if (!is_meeting(*job)) return SaveRefused{std::string(kNotAMeeting)};
        prep = TRY(preps::prep_for_job(c, job->id));
        if (!prep) {
          const std::string prep_id = TRY(create_prep_for_job(c, *job));
          prep = TRY(preps::get_prep(c, prep_id));
          if (!prep) return SaveNotFound{};
        }
      } else {
        prep = TRY(preps::get_prep(c, id));
        if (!prep) return SaveNotFound{};
      }
      if (text_version(prep->context_md) != base_version) return SaveStale{};
      TRY(preps::save_context(c, prep->id, markdown, author));
      TRY_CTX(tx.commit(), "commit");
      // The prep's id goes along because the caller may have passed a job's id, and the event
      // below names the prep, not the job.
      return NotesSaved{text_version(markdown), prep->id};
    });
  }));
  if (auto* saved = std::get_if<NotesSaved>(&outcome)) emit_meeting_changed(std::nullopt, saved->prep_id);
  return outcome;
}

}  // namespace talvora_offline_lib::assistant

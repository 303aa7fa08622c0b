/*
 * Keeps the assistant's edits as rows of assistant_edits and changes the transcript words they
 * stand for. A batch enters through commit_edits_in, which writes the edits that apply into the
 * segments and stores the others as pending for the user. Accepting or undoing one edit later
 * finds its words again near the stored word number, swaps them and sets the new status in one
 * transaction. The link between a row and the text is word_start, so code that changes a segment's
 * word count also has to move the numbers behind the change; follow_segment_save re-anchors
 * applied edits after a segment was saved.
 */
#include "assistant/edit_store.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "assistant/edit_words.hpp"
#include "assistant/versions.hpp"
#include "db/tx.hpp"
#include "jobs/listing.hpp"
#include "util/time.hpp"

namespace talvora_offline_lib::assistant {
namespace {

using Json = nlohmann::ordered_json;

// read_row reads these columns by index, so a column added, removed or moved here needs the same
// change there.
constexpr std::string_view kColumns =
    "id, job_id, segment_id, word_start, old_text, new_text, class, reason, audio_check, status, client, batch_id, "
    "created_at, resolved_at, left_before, left_after";

constexpr std::string_view kStatuses[] = {"pending", "applied", "accepted", "kept", "rejected", "undone", "stale"};

// An unknown stored status is read as pending. This affects the loaded struct alone: SQL
// conditions on status still see the stored text.
std::string status_text(std::string stored) {
  if (std::find(std::begin(kStatuses), std::end(kStatuses), stored) == std::end(kStatuses)) return "pending";
  return stored;
}

Result<AssistantEdit> read_row(const db::Stmt& st) {
  AssistantEdit e;
  e.id = TRY(st.get<std::int64_t>(0));
  e.job_id = TRY(st.get<std::string>(1));
  e.segment_id = TRY(st.get<std::int64_t>(2));
  e.word_start = TRY(st.get<std::int64_t>(3));
  e.old_text = TRY(st.get<std::string>(4));
  e.new_text = TRY(st.get<std::string>(5));
  e.edit_class = TRY(st.get<std::string>(6));
  e.reason = TRY(st.get<std::optional<std::string>>(7));
  e.audio_check = TRY(st.get<std::optional<std::string>>(8));
  e.status = status_text(TRY(st.get<std::string>(9)));
  e.client = TRY(st.get<std::string>(10));
  e.batch_id = TRY(st.get<std::string>(11));
  e.created_at = TRY(st.get<std::int64_t>(12));
  e.resolved_at = TRY(st.get<std::optional<std::int64_t>>(13));
  e.left_before = TRY(st.get<std::optional<std::string>>(14));
  e.left_after = TRY(st.get<std::optional<std::string>>(15));
  return e;
}

std::vector<std::string> texts_of(const std::vector<EditWord>& words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const auto& w : words) out.push_back(w.text);
  return out;
}

// Leaves the spacing rule to join_edit_words: if the joined text is longer than both parts
// together, a separator was put between them. "a" and "b" joined as "a b" give 3 > 2, so true;
// joined as "ab" they give 2 > 2, so false.
bool joins_with_space(const std::string& a, const std::string& b) {
  return join_edit_words({a, b}).size() > a.size() + b.size();
}

// The words either side of position `at` of a word list (empty at an edge).
std::pair<std::string, std::string> neighbours(const std::vector<transcript::Word>& words, std::size_t at) {
  // At the position after the last word the left side is that last word and the right side is
  // empty; past that, both are empty.
  return {at > 0 && at <= words.size() ? words[at - 1].word : std::string(),
          at < words.size() ? words[at].word : std::string()};
}

// Puts `inserted` in front of word `at` (or after the last word), with the time between its
// neighbours shared out equally.
Spliced insert_words(std::string_view text, const std::vector<EditWord>& words, std::size_t at,
                     const std::vector<std::string>& inserted, double seg_start, double seg_end) {
  // Requires `at` <= words.size(), since the word before `at` is read below without a further
  // check. Callers test this first.
  const std::string rep = join_edit_words(inserted);
  Spliced out;
  if (at < words.size()) {
    // The text in front of word `at` already ends with whatever separated it from the word before,
    // so a separator can be needed only after the inserted words.
    const std::string sep = joins_with_space(rep, words[at].text) ? " " : "";
    out.text = std::string(text.substr(0, words[at].byte_start)) + rep + sep + std::string(text.substr(words[at].byte_start));
  } else if (!words.empty()) {
    // Behind the last word the separator goes in front instead, and what follows the last word in
    // the text, such as trailing white space, stays at the end.
    const std::size_t be = words.back().byte_end;
    const std::string sep = joins_with_space(words.back().text, rep) ? " " : "";
    out.text = std::string(text.substr(0, be)) + sep + rep + std::string(text.substr(be));
  } else {
    out.text = std::string(text) + rep;
  }
  // The joined text is split again so that the timed words added below are counted by the same
  // splitting as the text they stand in.
  const std::vector<std::string> parts = split_words(rep);
  const double from = at > 0 ? words[at - 1].end : seg_start;
  // The max keeps the gap from turning negative when the next word starts before the previous one
  // ends; the inserted words then get zero length. For a gap from 2.0 to 3.0 and two words, the
  // share is 0.5 and they get 2.0 to 2.5 and 2.5 to 3.0.
  const double to = std::max(from, at < words.size() ? words[at].start : seg_end);
  const double share = parts.empty() ? 0.0 : (to - from) / static_cast<double>(parts.size());
  std::vector<transcript::Word> all = to_words(words);
  std::vector<transcript::Word> added;
  for (std::size_t i = 0; i < parts.size(); ++i)
    added.push_back({parts[i], from + static_cast<double>(i) * share, from + static_cast<double>(i + 1) * share, std::nullopt});
  all.insert(all.begin() + static_cast<std::ptrdiff_t>(at), added.begin(), added.end());
  out.words = std::move(all);
  return out;
}

// Sets resolved_at with whatever status is given, so an edit that went stale carries a time as
// well. The current status is not checked here; callers do that beforehand.
Status set_status(db::Conn& conn, std::int64_t id, std::string_view status, std::int64_t now) {
  TRY_CTX(conn.execute("UPDATE assistant_edits SET status = ?2, resolved_at = ?3 WHERE id = ?1", id, status, now),
          "set assistant edit {} status", id);
  return {};
}

// The detected language wins over the one set on the job. Null or empty falls through to the next,
// and a job that has neither, or doesn't exist, gives an empty string and no error.
Result<std::string> job_match_language(db::Conn& conn, std::string_view job_id) {
  auto st = TRY(conn.prepare("SELECT detected_language, language FROM jobs WHERE id = ?1"));
  TRY(st.bind(1, job_id));
  if (!TRY(st.step())) return std::string();
  auto detected = TRY(st.get<std::optional<std::string>>(0));
  if (detected && !detected->empty()) return *detected;
  return TRY(st.get<std::optional<std::string>>(1)).value_or("");
}

// Replaces the edit's `from` words near its word number by its `to` words. False when they cannot
// be found (the edit is stale). A deletion's undo has no words to find: it puts the old words back
// at the remembered number only when the words the deletion left either side are still there.
Result<bool> apply_edit_to_segment(db::Conn& conn, const AssistantEdit& edit, const std::string& from,
                                   const std::string& to, std::string_view language) {
  // The segment is read afresh because its text may have changed since the edit was stored;
  // word_start serves as a hint for the search below, not as a fixed place.
  const auto segments = TRY(jobs::list_segments(conn, edit.job_id));
  const auto seg = std::find_if(segments.begin(), segments.end(),
                                [&](const jobs::SegmentRow& s) { return s.id == edit.segment_id; });
  if (seg == segments.end()) return false;
  const auto words = split_edit_words(seg->text, seg->words_json, seg->start_seconds, seg->end_seconds);
  const auto from_words = split_words(from);
  const auto to_words_list = split_words(to);
  const std::size_t hint = edit.word_start < 0 ? 0 : static_cast<std::size_t>(edit.word_start);

  std::size_t position = 0;
  Spliced spliced;
  bool inserted = false;
  if (from_words.empty()) {
    if (to_words_list.empty() || !edit.left_before || !edit.left_after || hint > words.size()) return false;
    // An edge of the segment counts as an empty string, just as neighbours() stored it. A deletion
    // of the first word can therefore be undone only while its place is still the start of the
    // segment.
    const std::string before = hint > 0 ? words[hint - 1].text : std::string();
    const std::string after = hint < words.size() ? words[hint].text : std::string();
    if (before != *edit.left_before || after != *edit.left_after) return false;
    position = hint;
    spliced = insert_words(seg->text, words, position, to_words_list, seg->start_seconds, seg->end_seconds);
    inserted = true;
  } else {
    // The words may have moved since the edit was stored, so the match nearest to the remembered
    // number is what gets replaced, and its position becomes the edit's new number.
    const auto found = locate_words_near(texts_of(words), from_words, hint, language);
    if (!found) return false;
    position = *found;
    spliced = splice_edit_words(seg->text, words, position, position + from_words.size(), to_words_list);
  }
  // The segment's highlights and redactions keep marking the words they marked.
  TRY(write_assistant_text(conn, edit.job_id, edit.segment_id, spliced.text, words_to_json(spliced.words)));

  // Later edits in the segment move by the change in word count. Replacing one word at 5 by three
  // gives a delta of 2, and an edit at 8 moves to 10. Inserting two words at 5 also moves an edit
  // at 5, to 7, because the bound drops to 4.
  const auto delta = static_cast<std::int64_t>(to_words_list.size()) - static_cast<std::int64_t>(from_words.size());
  if (delta != 0) {
    // Words put in front of `position` move the edits that start there as well.
    const std::int64_t after = static_cast<std::int64_t>(position) - (inserted ? 1 : 0);
    // Limited to pending and applied edits, since these are the two statuses from which accept and
    // undo still look for words. The edit itself is left out because its own position is set next.
    TRY_CTX(conn.execute("UPDATE assistant_edits SET word_start = word_start + ?4 WHERE job_id = ?1 AND segment_id = ?2 "
                         "AND word_start > ?3 AND id != ?5 AND status IN ('pending', 'applied')",
                         edit.job_id, edit.segment_id, after, delta, edit.id),
            "move edits");
  }
  TRY_CTX(conn.execute("UPDATE assistant_edits SET word_start = ?2 WHERE id = ?1", edit.id,
                       static_cast<std::int64_t>(position)),
          "set assistant edit {} position", edit.id);
  // With nothing left in the text to search for, the two words that now meet are stored to mark
  // the place. Removing "b" at 1 from "a b c" stores "a" and "c".
  if (to_words_list.empty()) {
    const auto [before, after] = neighbours(spliced.words, position);
    TRY_CTX(conn.execute("UPDATE assistant_edits SET left_before = ?2, left_after = ?3 WHERE id = ?1", edit.id, before,
                         after),
            "set assistant edit {} position", edit.id);
  }
  return true;
}

// Accept starts from a pending edit and puts the new text in; undo starts from an applied edit and
// puts the old text back.
enum class Direction { accept, undo };

// The status check, the text change and the new status share one transaction, so an error before
// the commit leaves none of them half done. Words that can't be found are no error: the edit is
// committed as stale and the result is false.
Result<bool> apply_or_undo(db::Conn& conn, std::int64_t id, Direction direction) {
  auto tx = TRY_CTX(db::Tx::begin(conn), "begin");
  const bool accept = direction == Direction::accept;
  const AssistantEdit edit = TRY(get_assistant_edit(conn, id, accept ? "pending" : "applied"));
  const std::string language = TRY_CTX(job_match_language(conn, edit.job_id), "read job {}", edit.job_id);
  const bool applied = accept ? TRY(apply_edit_to_segment(conn, edit, edit.old_text, edit.new_text, language))
                              : TRY(apply_edit_to_segment(conn, edit, edit.new_text, edit.old_text, language));
  // An accepted edit ends as "accepted", not "applied", so undo refuses it afterwards.
  TRY(set_status(conn, id, applied ? (accept ? "accepted" : "undone") : "stale", util::now_ms()));
  TRY_CTX(tx.commit(), "commit");
  return applied;
}

// Returns the edits from the back of each segment to the front, so resolving one that changes the
// word count doesn't move those still waiting. With edits at words 3 and 10, the one at 10 comes
// first.
Result<std::vector<std::int64_t>> ids_with_status(db::Conn& conn, std::string_view job_id, std::string_view status) {
  auto edits = TRY(load_job_assistant_edits(conn, job_id));
  std::erase_if(edits, [&](const AssistantEdit& e) { return e.status != status; });
  std::stable_sort(edits.begin(), edits.end(), [](const AssistantEdit& a, const AssistantEdit& b) {
    if (a.segment_id != b.segment_id) return a.segment_id < b.segment_id;
    return a.word_start > b.word_start;
  });
  std::vector<std::int64_t> ids;
  for (const auto& e : edits) ids.push_back(e.id);
  return ids;
}

}  // namespace

// To be called once the segment's new text is stored, because it reads the text back. Pending
// edits are not checked here; they are searched for when accepted. No transaction is opened, so a
// caller that needs the save and these updates to succeed together must provide one.
Status follow_segment_save(db::Conn& conn, std::string_view job_id, std::int64_t segment_id) {
  std::vector<AssistantEdit> applied;
  {
    // The rows are collected in a scope of their own, which ends the read statement before the
    // same table is updated below.
    auto st = TRY(conn.prepare(fmt::format(
        "SELECT {} FROM assistant_edits WHERE job_id = ?1 AND segment_id = ?2 AND status = 'applied' ORDER BY id",
        kColumns)));
    TRY(st.bind_all(job_id, segment_id));
    while (TRY(st.step())) applied.push_back(TRY(read_row(st)));
  }
  if (applied.empty()) return {};
  const auto segments = TRY(jobs::list_segments(conn, job_id));
  const auto seg = std::find_if(segments.begin(), segments.end(),
                                [&](const jobs::SegmentRow& s) { return s.id == segment_id; });
  const std::string language = TRY_CTX(job_match_language(conn, job_id), "read job {}", job_id);
  std::vector<EditWord> words;
  if (seg != segments.end()) words = split_edit_words(seg->text, seg->words_json, seg->start_seconds, seg->end_seconds);
  const std::vector<std::string> texts = texts_of(words);
  const std::int64_t now = util::now_ms();
  for (const auto& e : applied) {
    const std::size_t hint = e.word_start < 0 ? 0 : static_cast<std::size_t>(e.word_start);
    const auto new_words = split_words(e.new_text);
    std::optional<std::size_t> at;
    if (seg == segments.end()) {
      // The segment no longer exists, so all its applied edits become stale.
      at.reset();
    } else if (new_words.empty()) {
      // A deletion is still there while the words it left either side still meet.
      const bool meet = e.left_before && e.left_after && hint <= words.size() &&
                        (hint > 0 ? words[hint - 1].text : std::string()) == *e.left_before &&
                        (hint < words.size() ? words[hint].text : std::string()) == *e.left_after;
      if (meet) at = hint;
    } else {
      // A word typed in front of the edit moves it: new words stored at 4 are found at 5, and 5 is
      // saved below. If they were overwritten, nothing is found and the edit becomes stale.
      at = locate_words_near(texts, new_words, hint, language);
    }
    if (!at) {
      TRY(set_status(conn, e.id, "stale", now));
    } else if (*at != hint) {
      TRY_CTX(conn.execute("UPDATE assistant_edits SET word_start = ?2 WHERE id = ?1", e.id,
                           static_cast<std::int64_t>(*at)),
              "set assistant edit {} position", e.id);
    }
  }
  return {};
}

// ---- the batch

Result<CommitOutcome> commit_edits_in(db::Conn& conn, const CommitRequest& request) {
  auto tx = TRY_CTX(db::Tx::begin(conn), "begin");
  // The segments are read and their version compared inside the transaction, so the text that was
  // checked is the text that gets changed. A different version is a normal outcome, not an error:
  // nothing is written and the caller receives the current version.
  const auto segments = TRY(jobs::list_segments(conn, request.job_id));
  const std::string current = transcript_version(segments);
  if (current != request.base_version) return EditsStale{current};

  struct Working {
    std::string text;
    std::vector<EditWord> words;
    bool changed = false;
  };
  // Working copies run parallel to `segments`, so a plan's segment_index is valid for both. Edits
  // build up here, and the database is written once per changed segment.
  std::vector<Working> work;
  work.reserve(segments.size());
  for (const auto& s : segments)
    work.push_back({s.text, split_edit_words(s.text, s.words_json, s.start_seconds, s.end_seconds), false});

  std::vector<const StoredEdit*> applied;
  for (const auto& e : request.edits)
    if (e.decision == kApply) applied.push_back(&e);
  // Planned word numbers refer to the base text. Going from the last word to the first keeps them
  // valid: changing word 10 first leaves word 3 where it was.
  std::stable_sort(applied.begin(), applied.end(), [](const StoredEdit* a, const StoredEdit* b) {
    if (a->plan.segment_index != b->plan.segment_index) return a->plan.segment_index < b->plan.segment_index;
    return a->plan.word_start > b->plan.word_start;
  });
  for (const StoredEdit* e : applied) {
    const auto& p = e->plan;
    // One mismatch gives up the whole batch, as the error returns before any segment is written.
    auto mismatch = [&] { return err(fmt::format("edit {} no longer matches segment {}", p.number, p.segment_id)); };
    if (p.segment_index >= segments.size() || segments[p.segment_index].id != p.segment_id) return mismatch();
    Working& w = work[p.segment_index];
    // The end is cut to the word count, so old words that run over it show up as a wrong length:
    // start 9 with two old words in a ten-word segment gives 1, not 2. The start must be tested
    // first, because the unsigned subtraction would wrap for a start past the end.
    const std::size_t end = std::min(w.words.size(), p.word_start + p.old_words.size());
    if (p.word_start > w.words.size() || end - p.word_start != p.old_words.size()) return mismatch();
    for (std::size_t i = 0; i < p.old_words.size(); ++i)
      if (w.words[p.word_start + i].text != p.old_words[i]) return mismatch();
    const auto& seg = segments[p.segment_index];
    Spliced spliced = p.old_words.empty()
                          ? insert_words(w.text, w.words, p.word_start, p.new_words, seg.start_seconds, seg.end_seconds)
                          : splice_edit_words(w.text, w.words, p.word_start, end, p.new_words);
    // The next edit in this segment needs byte offsets into the new text, and the spliced words
    // carry only text and times, so the words are split again from the result.
    w.words = split_edit_words(spliced.text, words_to_json(spliced.words), seg.start_seconds, seg.end_seconds);
    w.text = std::move(spliced.text);
    w.changed = true;
  }
  for (std::size_t i = 0; i < segments.size(); ++i)
    if (work[i].changed) {
      TRY(write_assistant_text(conn, request.job_id, segments[i].id, work[i].text,
                               words_to_json(to_words(work[i].words))));
    }

  const std::int64_t now = util::now_ms();
  EditsCommitted committed;
  committed.entries.reserve(request.edits.size());
  for (const auto& e : request.edits) {
    const auto& p = e.plan;
    // Stored numbers refer to the text after the batch, so each applied edit further forward in
    // the segment shifts this one by its change in word count. If word 2 became three words, an
    // edit planned at 7 is stored at 9. Edits at the same number, this one included, don't count.
    std::int64_t start = static_cast<std::int64_t>(p.word_start);
    for (const StoredEdit* a : applied)
      if (a->plan.segment_index == p.segment_index && a->plan.word_start < p.word_start)
        start += static_cast<std::int64_t>(a->plan.new_words.size()) - static_cast<std::int64_t>(a->plan.old_words.size());
    const std::string old_text = join_edit_words(p.old_words);
    const std::string new_text = join_edit_words(p.new_words);
    const bool is_applied = e.decision == kApply;
    if (!is_applied) {
      // A retried call must not store its waiting edits a second time.
      auto open = [&]() -> Result<bool> {
        // Compares the shifted start, as that is what the stored rows hold. Rows inserted earlier
        // in this loop are seen too, so the same waiting edit given twice in one request is stored
        // once.
        auto st = TRY(conn.prepare("SELECT 1 FROM assistant_edits WHERE job_id = ?1 AND segment_id = ?2 AND "
                                   "word_start = ?3 AND old_text = ?4 AND new_text = ?5 AND status IN ('pending', "
                                   "'applied') LIMIT 1"));
        TRY(st.bind(1, request.job_id));
        TRY(st.bind(2, p.segment_id));
        TRY(st.bind(3, start));
        TRY(st.bind(4, old_text));
        TRY(st.bind(5, new_text));
        return st.step();
      };
      if (TRY_CTX(open(), "insert assistant edit")) {
        // The entry has no row id and is marked as a duplicate. It is still added, which keeps the
        // entries in the order of the request's edits.
        committed.entries.push_back({std::nullopt, true});
        continue;
      }
    }
    std::optional<std::string> left_before, left_after;
    // Undoing an applied deletion needs the words on either side of the gap. They come from the
    // finished text at the shifted number, so other edits in the batch are already reflected in
    // them.
    if (is_applied && p.new_words.empty() && p.segment_index < work.size()) {
      const auto [before, after] = neighbours(to_words(work[p.segment_index].words), static_cast<std::size_t>(start));
      left_before = before;
      left_after = after;
    }
    // Any decision other than kApply is cast to a Reason, which covers 0 to 7. Refused edits
    // (kRefuse, 10) must therefore be left out of the request by the caller.
    const std::optional<std::string> reason =
        is_applied ? std::nullopt : std::optional<std::string>(review_reason_label(static_cast<Reason>(e.decision)));
    TRY_CTX(conn.execute("INSERT INTO assistant_edits (job_id, segment_id, word_start, old_text, new_text, class, reason, "
                         "audio_check, status, client, batch_id, created_at, left_before, left_after) VALUES (?1, ?2, ?3, "
                         "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
                         request.job_id, p.segment_id, start, old_text, new_text, edit_class_label(p.cls), reason,
                         e.audio_check, is_applied ? "applied" : "pending", request.client, request.batch_id, now,
                         left_before, left_after),
            "insert assistant edit");
    committed.entries.push_back({conn.last_insert_rowid(), false});
  }

  // The rows read at the start take on the new texts, so the version is worked out without reading
  // the segments again.
  std::vector<jobs::SegmentRow> after = segments;
  for (std::size_t i = 0; i < after.size(); ++i) after[i].text = work[i].text;
  committed.version = transcript_version(after);
  TRY_CTX(tx.commit(), "commit");
  return committed;
}

// ---- the user's decisions

Json assistant_edit_json(const AssistantEdit& e) {
  // An unset optional becomes JSON null, so the key is present either way.
  auto opt = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  Json o = Json::object();
  o["id"] = e.id;
  o["job_id"] = e.job_id;
  o["segment_id"] = e.segment_id;
  o["word_start"] = e.word_start;
  o["old_text"] = e.old_text;
  o["new_text"] = e.new_text;
  o["class"] = e.edit_class;
  o["reason"] = opt(e.reason);
  o["audio_check"] = opt(e.audio_check);
  o["status"] = e.status;
  o["client"] = e.client;
  o["batch_id"] = e.batch_id;
  o["created_at"] = e.created_at;
  o["resolved_at"] = opt(e.resolved_at);
  return o;
}

// The order by id matters to ids_with_status, whose stable sort keeps it for edits at the same
// word.
Result<std::vector<AssistantEdit>> load_job_assistant_edits(db::Conn& conn, std::string_view job_id) {
  auto st = TRY_CTX(conn.prepare(fmt::format("SELECT {} FROM assistant_edits WHERE job_id = ?1 ORDER BY id", kColumns)),
                    "prepare list assistant edits");
  TRY_CTX(st.bind(1, job_id), "list assistant edits");
  std::vector<AssistantEdit> out;
  while (TRY_CTX(st.step(), "list assistant edits")) out.push_back(TRY_CTX(read_row(st), "read assistant edit"));
  return out;
}

// A missing edit and one in another status are both errors. This is what stops an edit from being
// decided twice: a second accept finds "accepted" where it expects "pending".
Result<AssistantEdit> get_assistant_edit(db::Conn& conn, std::int64_t id, std::string_view expected_status) {
  auto read = [&]() -> Result<std::optional<AssistantEdit>> {
    auto st = TRY(conn.prepare(fmt::format("SELECT {} FROM assistant_edits WHERE id = ?1", kColumns)));
    TRY(st.bind(1, id));
    if (!TRY(st.step())) return std::optional<AssistantEdit>{};
    return std::optional<AssistantEdit>(TRY(read_row(st)));
  };
  auto edit = TRY_CTX(read(), "get assistant edit {}", id);
  if (!edit) return err(fmt::format("edit {} not found", id));
  if (edit->status != expected_status) return err(fmt::format("edit {} is {}, not {}", id, edit->status, expected_status));
  return std::move(*edit);
}

Result<bool> accept_assistant_edit(db::Conn& conn, std::int64_t id) { return apply_or_undo(conn, id, Direction::accept); }
Result<bool> undo_assistant_edit(db::Conn& conn, std::int64_t id) { return apply_or_undo(conn, id, Direction::undo); }

// A pending edit was never written into the transcript, so the status is all that changes.
Status reject_assistant_edit(db::Conn& conn, std::int64_t id) {
  TRY(get_assistant_edit(conn, id, "pending"));
  return set_status(conn, id, "rejected", util::now_ms());
}

// The new text stays as it is; leaving "applied" also ends the chance to undo the edit and stops
// later segment saves from checking it.
Status keep_assistant_edit(db::Conn& conn, std::int64_t id) {
  TRY(get_assistant_edit(conn, id, "applied"));
  return set_status(conn, id, "kept", util::now_ms());
}

// "stale" is returned as a result, not an error: the edit's words could not be found, the text is
// unchanged and the edit is closed as stale.
Result<std::string> resolve_assistant_edit(db::Conn& conn, std::int64_t id, std::string_view action) {
  if (action == "accept") return std::string(TRY(accept_assistant_edit(conn, id)) ? "done" : "stale");
  if (action == "undo") return std::string(TRY(undo_assistant_edit(conn, id)) ? "done" : "stale");
  if (action == "reject") {
    TRY(reject_assistant_edit(conn, id));
    return std::string("done");
  }
  if (action == "keep") {
    TRY(keep_assistant_edit(conn, id));
    return std::string("done");
  }
  return err(fmt::format("unknown action {}", action));
}

// Edits are resolved one by one, and each accept commits by itself, so an error part way returns
// no counts but leaves the earlier edits resolved. Undo is not offered for a whole job and is
// answered as an unknown action.
Result<ResolveCounts> resolve_all_assistant_edits(db::Conn& conn, std::string_view job_id, std::string_view action) {
  ResolveCounts counts;
  if (action == "accept") {
    // The ids are collected before the first accept. Each edit is then loaded again by id, so it
    // is applied with the word number that earlier accepts may have moved.
    for (auto id : TRY(ids_with_status(conn, job_id, "pending"))) {
      if (TRY(accept_assistant_edit(conn, id))) ++counts.done;
      else ++counts.stale;
    }
  } else if (action == "reject") {
    for (auto id : TRY(ids_with_status(conn, job_id, "pending"))) {
      TRY(reject_assistant_edit(conn, id));
      ++counts.done;
    }
  } else if (action == "keep") {
    for (auto id : TRY(ids_with_status(conn, job_id, "applied"))) {
      TRY(keep_assistant_edit(conn, id));
      ++counts.done;
    }
  } else {
    return err(fmt::format("unknown action {}", action));
  }
  return counts;
}

}  // namespace talvora_offline_lib::assistant

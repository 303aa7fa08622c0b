/*
 * Keeps a log of tool calls as one JSON object per line: new_activity_entry builds a bounded
 * entry, append_activity_log writes it and trims a file that has grown too large, and
 * list_activity reads back from the end. Both file operations take the log's mutex, which is not
 * recursive, so neither may be called with it held. A stored line is judged in two ways: a loose
 * check decides what a trim keeps, a strict one what a listing returns. serialize_activity_entry
 * and read_activity_entry have to agree on member names and status words.
 */
#include "assistant/activity_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "assistant/text_safety.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"
#include "util/unique_fd.hpp"

namespace talvora_offline_lib::assistant {
namespace {

// Control characters removed, then the first `max` characters.
std::string clean_capped(std::string_view in, std::size_t max) {
  // Only kept characters count towards `max`: with max 3, "a\nbcd" gives "abc".
  std::string out;
  std::size_t taken = 0;
  std::size_t i = 0;
  while (i < in.size() && taken < max) {
    auto d = util::text::first_code_point(in.substr(i));
    // A step of at least one byte keeps the loop moving if the decoder reports a length of zero.
    const std::size_t len = std::max<std::size_t>(d.len, 1);
    const char32_t c = d.cp;
    if (!(c <= 0x1F || (c >= 0x7F && c <= 0x9F))) {
      out.append(in.substr(i, len));
      ++taken;
    }
    i += len;
  }
  return out;
}

std::string capped(std::string_view in, std::size_t max) { return std::string(first_chars(in, max)); }

// Whether a stored line reads as an entry: a JSON object with the log's leading members.
bool reads_as_entry(std::string_view line) {
  // Looser than read_activity_entry: a line with an unknown status word passes here, so a trim can
  // keep it although list_activity skips it.
  auto v = json::parse(line, {.positions = false});
  if (!v || !v->is_object()) return false;
  const auto* at = v->find("at_ms");
  const auto* tool = v->find("tool");
  return at && at->is_number() && tool && tool->is_string();
}

Status decode_edit(const json::Value& v, EditRecord& out) {
  if (!v.is_object()) return err("not an object");
  json::RecordReader r(v, "struct EditRecord", {"segment_id", "old", "new", "class", "outcome", "reason"});
  TRY(r.required("segment_id", out.segment_id));
  TRY(r.required("old", out.old_text));
  TRY(r.required("new", out.new_text));
  TRY(r.required("class", out.edit_class));
  TRY(r.required("outcome", out.outcome));
  TRY(r.optional("reason", out.reason));
  return r.finish();
}

}  // namespace

std::optional<ActivityEntry> read_activity_entry(std::string_view line) {
  auto v = json::parse(line, {.positions = false});
  if (!v || !v->is_object()) return std::nullopt;
  json::RecordReader r(*v, "struct ActivityEntry", {"at_ms", "client", "tool", "status", "job_ids", "chars", "note", "edits"});
  ActivityEntry e;
  std::string status;
  std::vector<json::Value> edits;
  const bool ok = r.required("at_ms", e.at_ms) && r.required("client", e.client) && r.required("tool", e.tool) &&
                  r.required("status", status) && r.required("job_ids", e.job_ids) && r.required("chars", e.chars) &&
                  r.optional("note", e.note) && r.defaulted("edits", edits) && r.finish();
  if (!ok) return std::nullopt;
  // These have to be the words status_label gives to serialize_activity_entry, or written entries
  // would be skipped on reading.
  if (status == "ok") {
    e.status = ToolStatus::ok;
  } else if (status == "refused") {
    e.status = ToolStatus::refused;
  } else if (status == "error") {
    e.status = ToolStatus::error;
  } else {
    return std::nullopt;
  }
  for (const auto& item : edits) {
    EditRecord record;
    // One edit that does not decode rejects the whole line, so no entry comes back with part of
    // its edits.
    if (!decode_edit(item, record)) return std::nullopt;
    e.edits.push_back(std::move(record));
  }
  return e;
}

Result<std::vector<ActivityEntry>> list_activity(ActivityLog& log, std::size_t limit) {
  std::lock_guard<std::mutex> hold(log.lock());
  std::vector<ActivityEntry> out;
  std::error_code ec;
  // An absent file is an empty log. When exists itself fails, ec is set and the read below reports
  // the problem.
  if (!std::filesystem::exists(log.path(), ec) && !ec) return out;
  auto content = TRY_CTX(util::read_file(log.path()), "read {}", log.path().string());
  // The whole text is checked, so one bad byte fails the listing and not just its own line.
  if (!util::is_valid_utf8(content))
    return err(fmt::format("read {}: stream did not contain valid UTF-8", log.path().string()));
  std::string_view rest(content);
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  // Cuts the last line off `rest` each time, so parsing stops as soon as `limit` entries are
  // found. Blank or unreadable lines are skipped and do not count towards the limit.
  while (out.size() < limit && !rest.empty()) {
    const auto nl = rest.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto entry = read_activity_entry(line)) out.push_back(std::move(*entry));
  }
  return out;
}

namespace {

// Used for measuring only. It must write the same members as the edit loop in
// serialize_activity_entry, otherwise the byte budget in fit_to_line is wrong.
std::string edit_record_json(const EditRecord& e) {
  json::Writer w(json::Writer::Style::compact);
  w.begin_object();
  w.key("segment_id").integer(e.segment_id);
  w.field_str("old", e.old_text);
  w.field_str("new", e.new_text);
  w.field_str("class", e.edit_class);
  w.field_str("outcome", e.outcome);
  if (e.reason) w.field_str("reason", *e.reason);
  w.end_object();
  return w.take();
}

std::size_t written_string_bytes(std::string_view text) {
  json::Writer w(json::Writer::Style::compact);
  w.string(text);
  return w.take().size();
}

// Room kept for the note that counts what was left out.
constexpr std::size_t kLeftOutNoteBytes = 128;

// Cuts the entry's ids and edits to the line budget, in written bytes, and says in the note how
// many went.
void fit_to_line(ActivityEntry& e, std::vector<std::string> ids, std::vector<EditRecord> edits) {
  // Emptied first because the size taken further down has to cover the kept ids and no edits.
  e.job_ids.clear();
  e.edits.clear();
  std::size_t id_bytes = 0;
  std::size_t ids_left_out = 0;
  for (auto& id : ids) {
    const std::size_t size = written_string_bytes(id) + 1;
    // An id counts with its quotes, escapes and a comma. A plain 36-character id takes 38 + 1 = 39
    // bytes, so 420 of them fit (16380) and the next would reach 16419, over 16384. After the
    // first miss all later ids go too, so the kept ones are the leading part of the list.
    if (ids_left_out > 0 || id_bytes + size > kJobIdBytesPerEntry) {
      ++ids_left_out;
      continue;
    }
    id_bytes += size;
    e.job_ids.push_back(std::move(id));
  }
  // The budget for edits starts from what the entry already takes, plus the syntax of the `edits`
  // member and room for the note text added at the end.
  std::size_t bytes = serialize_activity_entry(e).size() + std::string_view(",\"edits\":[]").size() + kLeftOutNoteBytes;
  std::size_t edits_left_out = 0;
  for (auto& r : edits) {
    const std::size_t size = edit_record_json(r).size() + 1;
    // Unlike the ids, a large edit is skipped on its own, and a smaller one after it can still
    // fit.
    if (bytes + size > kActivityLineBytes) {
      ++edits_left_out;
      continue;
    }
    bytes += size;
    e.edits.push_back(std::move(r));
  }
  std::vector<std::string> more;
  if (ids_left_out > 0) more.push_back(fmt::format("{} more job(s) not logged", ids_left_out));
  if (edits_left_out > 0) more.push_back(fmt::format("{} more edit(s) not logged", edits_left_out));
  // Added after the note was capped, so a finished note may be longer than kNoteChars.
  for (const auto& m : more) e.note = e.note ? fmt::format("{} · {}", *e.note, m) : m;
}

}  // namespace

ActivityEntry new_activity_entry(std::string_view client, std::string_view tool, const ToolOutcome& outcome) {
  ActivityEntry e;
  e.at_ms = util::now_ms();
  e.client = clean_capped(client, kClientChars);
  e.tool = clean_capped(tool, kToolNameChars);
  e.status = outcome.status;
  // Only the length of the answer is logged, not its text.
  e.chars = char_count(outcome.text);
  if (outcome.note) e.note = capped(*outcome.note, kNoteChars);
  std::vector<EditRecord> edits;
  edits.reserve(outcome.edits.size());
  for (const auto& edit : outcome.edits) {
    edits.push_back({edit.segment_id, capped(edit.old_text, kEditTextChars), capped(edit.new_text, kEditTextChars),
                     capped(edit.edit_class, kEditLabelChars), capped(edit.outcome, kEditLabelChars),
                     edit.reason ? std::optional(capped(*edit.reason, kEditLabelChars)) : std::nullopt});
  }
  fit_to_line(e, outcome.job_ids, std::move(edits));
  return e;
}

ActivityEntry after_meeting_activity_entry(bool succeeded, std::string_view note) {
  ToolOutcome outcome = succeeded ? ok_outcome("") : error_outcome("");
  outcome.note = std::string(note);
  return new_activity_entry("morvane", "after_meeting_command", outcome);
}

std::string serialize_activity_entry(const ActivityEntry& entry) {
  json::Writer w(json::Writer::Style::compact);
  w.begin_object();
  w.key("at_ms").integer(entry.at_ms);
  w.field_str("client", entry.client);
  w.field_str("tool", entry.tool);
  w.field_str("status", status_label(entry.status));
  w.key("job_ids").begin_array();
  for (const auto& id : entry.job_ids) w.string(id);
  w.end_array();
  w.key("chars").unsigned_integer(entry.chars);
  if (entry.note) w.field_str("note", *entry.note);
  if (!entry.edits.empty()) {
    w.key("edits").begin_array();
    for (const auto& e : entry.edits) {
      w.begin_object();
      w.key("segment_id").integer(e.segment_id);
      w.field_str("old", e.old_text);
      w.field_str("new", e.new_text);
      w.field_str("class", e.edit_class);
      w.field_str("outcome", e.outcome);
      if (e.reason) w.field_str("reason", *e.reason);
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
  return w.take();
}

std::string trim_activity_text(std::string_view content) {
  // Lines end at "\n"; an empty remainder after the last one is no line.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    auto nl = content.find('\n', start);
    if (nl == std::string_view::npos) nl = content.size();
    std::string_view line = content.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  std::vector<std::string_view> kept;
  std::uint64_t total = 0;
  // Goes from the newest line to the oldest. The newest is taken without a look at its content,
  // older ones must read as entries. Lines of kActivityLineBytes take 65537 bytes with their
  // break, so three of them (196611) fit into 262144 and a fourth ends the walk.
  for (std::size_t i = lines.size(); i-- > 0 && kept.size() < kActivityKeepLines;) {
    const bool newest = i + 1 == lines.size();
    if (!newest && !reads_as_entry(lines[i])) continue;
    const std::uint64_t size = lines[i].size() + 1;
    if (total + size > kActivityKeepBytes) {
      // The entry just written fits whenever it was cut to its line budget; one that does not
      // (written by something else) goes alone instead of taking every other line with it.
      if (newest) continue;
      // Stopping here, instead of trying smaller lines further back, means no older entry outlives
      // a newer one that was dropped for size.
      break;
    }
    total += size;
    kept.push_back(lines[i]);
  }
  std::string out;
  out.reserve(total);
  // The lines were collected newest first, so they are written in reverse to restore the file's
  // order.
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    out.append(*it);
    out += '\n';
  }
  return out;
}

Status append_activity_log(ActivityLog& log, const ActivityEntry& entry) {
  // Held until return: an append by another thread between the read and the replacement below
  // would be lost.
  std::lock_guard<std::mutex> hold(log.lock());
  std::string line = serialize_activity_entry(entry);
  if (line.size() > kActivityLineBytes) {
    // Built without new_activity_entry: cut to the budget as it would have been.
    ActivityEntry fitted = entry;
    if (fitted.note) fitted.note = capped(*fitted.note, kNoteChars);
    fit_to_line(fitted, entry.job_ids, entry.edits);
    line = serialize_activity_entry(fitted);
  }
  line += '\n';

  const auto& path = log.path();
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return err(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  std::size_t written = 0;
  // write may take only part of the line or be interrupted by a signal; the loop goes on from the
  // first unwritten byte.
  while (written < line.size()) {
    const ssize_t n = ::write(fd.get(), line.data() + written, line.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(fmt::format("write activity: {}", std::strerror(errno)));
    }
    written += static_cast<std::size_t>(n);
  }
  struct stat st {};
  // The entry is already in the file, so a failing size check only skips the trim.
  if (::fstat(fd.get(), &st) != 0) return {};
  fd.reset();
  if (static_cast<std::uint64_t>(st.st_size) <= kActivityTrimAbove) return {};

  // An error from here on concerns the trim alone; the new entry has been written.
  auto content = TRY_CTX(util::read_file(path), "read activity");
  if (!path.has_parent_path()) return err("activity log has no parent dir");
  TRY_CTX(util::atomic_write(path, trim_activity_text(content), 0600), "replace activity log");
  return {};
}

}  // namespace talvora_offline_lib::assistant

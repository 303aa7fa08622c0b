/*
 * Seeds a headless app with jobs whose hidden texts are known, collects what the job's outputs
 * show and searches that for pieces of the hidden texts. seed_job writes the job straight into the
 * database, then goes through commands for highlights and redactions; detect_and_confirm records
 * every covered text in hidden_. outputs runs the export commands and reads the results back, and
 * leaks compares them with hidden_ through fragments_of and shown_fragments. SetUp has to run
 * before all of this, as it starts the app and creates the folder that outputs writes below.
 * Offsets into segment texts count UTF-16 units, so texts are converted with utf16 before a
 * search.
 */
#include "redaction/walk_app.hpp"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "app/app_state.hpp"
#include "db/db_state.hpp"
#include "db/segments.hpp"
#include "jobs/job.hpp"
#include "redact_export/records.hpp"
#include "settings/app_settings.hpp"
#include "settings/setters.hpp"
#include "transcript/word.hpp"
#include "util/process.hpp"

namespace redaction_test {
namespace {

namespace tl = talvora_offline_lib;
namespace fs = std::filesystem;

// Letters are ASCII plus U+00C0 to U+024F without the multiplication and division signs. Any other
// character, such as an apostrophe, ends a chunk in fragments_of and counts as a word boundary in
// shown_fragments.
bool is_alnum(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
         (c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7);
}
bool is_digit(char16_t c) { return c >= u'0' && c <= u'9'; }

// One unit gives one unit, so a folded text keeps its length and an offset found in it also fits
// the text as written. shown_fragments relies on that when it cuts the context.
char16_t fold(char16_t c) {
  if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 32);
  // Latin-1 capitals lie 32 below their small letters: 0xC9 becomes 0xE9. 0xD7 is left out because
  // it is the multiplication sign and would turn into the division sign.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 32);
  return c;
}
// Context of a hit for the failure message. With at = 30 and n = 3 it starts at 6 and takes 51
// units: 24 before the hit, the hit, 24 after. Nearer the start there is less before and more
// after.
std::string around(std::u16string_view text, std::size_t at, std::size_t n) {
  const std::size_t from = at > 24 ? at - 24 : 0;
  return utf8(text.substr(from, std::min(text.size() - from, n + 48)));
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Replaces each UUID (a copied job's id) by "#": its digits are no one's phone number.
std::string without_uuids(std::string s) {
  // 32 hex digits and the four hyphens between the groups make the 36 characters the loop asks
  // for, so s[p] stays inside the string.
  constexpr std::size_t kGroups[] = {8, 4, 4, 4, 12};
  for (std::size_t at = 0; at + 36 <= s.size(); ++at) {
    std::size_t p = at;
    // A hex digit just before would make this the tail of a longer run, not the start of an id.
    bool uuid = at == 0 || !is_hex(s[at - 1]);
    for (std::size_t g = 0; uuid && g < 5; ++g) {
      for (std::size_t k = 0; k < kGroups[g]; ++k, ++p) uuid = uuid && is_hex(s[p]);
      if (g < 4) uuid = uuid && s[p++] == '-';
    }
    // The string shrinks by 35 and "#" now stands at `at`, so the next pass goes on right behind
    // it; the loop condition reads the new size.
    if (uuid) s.replace(at, 36, "#");
  }
  return s;
}

// Replaces each time ("0:05", "00:00:01,320", "00:01:32.5") by "#".
std::string without_times(std::string_view s) {
  std::string out;
  // False past the end, so the scans below need no bounds check of their own.
  const auto digit = [&](std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
  for (std::size_t i = 0; i < s.size();) {
    if (!digit(i)) {
      out += s[i++];
      continue;
    }
    std::size_t j = i;
    while (digit(j)) ++j;
    bool time = false;
    // A colon counts only with a digit behind it: "at 5: yes" keeps its 5, while "0:05" and
    // "00:01:32" are taken whole.
    while (j + 1 < s.size() && s[j] == ':' && digit(j + 1)) {
      time = true;
      ++j;
      while (digit(j)) ++j;
    }
    // A fraction belongs to a time only after a colon was seen. "3.14" is kept, and the full stop
    // of "at 1:30." stays because no digit follows it.
    if (time && j + 1 < s.size() && (s[j] == '.' || s[j] == ',') && digit(j + 1)) {
      ++j;
      while (digit(j)) ++j;
    }
    if (time) {
      out += '#';
    } else {
      // Digits that are no time have to stay, or a phone number in an output would go unnoticed.
      out.append(s.substr(i, j - i));
    }
    i = j;
  }
  return out;
}

// Collects string values in document order; object keys, numbers, booleans and nulls are left out.
// The newline after each value keeps two neighbours from forming a fragment together.
void strings_of(const Json& j, std::string& out) {
  if (j.is_string()) {
    out += j.get<std::string>();
    out += '\n';
  } else if (j.is_structured()) {
    for (const auto& v : j) strings_of(v, out);
  }
}

// A DOCX file's text as python-docx reads it: paragraphs, then table cells.
constexpr const char* kDocxText = R"(
import docx, sys
d = docx.Document(sys.argv[1])
print('\n'.join(p.text for p in d.paragraphs))
for t in d.tables:
    for r in t.rows:
        print('\t'.join(c.text for c in r.cells))
)";

// Runs a reader program and returns what it printed. `failure` is written only when the program
// could not run or ended without success, so the caller has to pass it in empty and look at it
// before using the text.
std::string judged(const std::string& program, std::vector<std::string> args, std::string& failure) {
  auto out = tl::util::run({.program = program, .args = std::move(args)}, {.capture_stdout = true, .capture_stderr = true});
  if (!out) {
    failure = out.error();
    return {};
  }
  if (!out->status.success()) failure = out->stderr_data + out->status.describe();
  return out->stdout_data;
}

}  // namespace

std::u16string folded(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out) c = fold(c);
  return out;
}

// The pointer leads into `segments`, so it holds only as long as this view lives and its list is
// unchanged; nullptr when no segment has the id.
const SegmentView* JobView::find(std::int64_t id) const {
  for (const auto& s : segments)
    if (s.id == id) return &s;
  return nullptr;
}

std::int64_t JobView::index_of(std::int64_t id) const {
  for (std::size_t i = 0; i < segments.size(); ++i)
    if (segments[i].id == id) return static_cast<std::int64_t>(i);
  return -1;
}

// Two passes: one over the folded text by chunks of letters and digits, one over the text as
// written for digits with their surroundings. "Jo Smith" gives the whole words "jo" and "smith"
// and the grams "smi", "mit" and "ith".
Fragments fragments_of(std::u16string_view hidden) {
  Fragments f;
  const std::u16string low = folded(hidden);
  for (std::size_t i = 0; i < low.size();) {
    if (!is_alnum(low[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < low.size() && is_alnum(low[j])) ++j;
    const std::u16string chunk = low.substr(i, j - i);
    // A single character is no fragment, since the "J" of "J. Smith" would turn up in almost any
    // text. A chunk of two has no gram, so the whole word is its only trace; longer chunks go into
    // both lists.
    if (chunk.size() >= 2) f.whole_words.push_back(chunk);
    // Written as k + 3 <= size because size() - 3 would wrap around for a chunk of one or two.
    for (std::size_t k = 0; k + 3 <= chunk.size(); ++k) f.grams.push_back(chunk.substr(k, 3));
    i = j;
  }
  // Spaces and signs stay in here: "+1 415" gives "+1 ", "1 4", " 41" and "415", which catches a
  // number cut at a place where the chunks are too short.
  for (std::size_t k = 0; k + 3 <= hidden.size(); ++k) {
    const std::u16string_view g = hidden.substr(k, 3);
    if (std::any_of(g.begin(), g.end(), is_digit)) f.digit_grams.emplace_back(g);
  }
  // std::unique drops only equal neighbours, hence the sort. "banana" holds "ana" twice and keeps
  // it once, so a fragment is reported once per list.
  const auto unique = [](std::vector<std::u16string>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
  };
  unique(f.grams);
  unique(f.whole_words);
  unique(f.digit_grams);
  return f;
}

// Returns pairs of the fragment and its surroundings; an empty result means that no fragment
// occurs.
std::vector<std::pair<std::string, std::string>> shown_fragments(std::u16string_view text, const Fragments& f) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::u16string low = folded(text);
  // A gram counts anywhere, even inside an unrelated word: the "mit" of "Smith" is also found in
  // "submitted". Kept texts that share three letters with a hidden one are therefore reported as
  // well.
  for (const auto& g : f.grams)
    if (const auto at = low.find(g); at != std::u16string::npos) out.emplace_back(utf8(g), around(text, at, 3));
  for (const auto& g : f.digit_grams)
    if (const auto at = text.find(g); at != std::u16string::npos) out.emplace_back(utf8(g), around(text, at, 3));
  for (const auto& w : f.whole_words) {
    // A hit inside a longer word does not end the search. For "jo" in "major jo" the hit at 2
    // fails the boundary test and the one at 6 passes.
    for (std::size_t at = low.find(w); at != std::u16string::npos; at = low.find(w, at + 1)) {
      const bool starts = at == 0 || !is_alnum(low[at - 1]);
      // The comparison with the size comes first, so the unit behind the word is read only when
      // there is one.
      const bool ends = at + w.size() == low.size() || !is_alnum(low[at + w.size()]);
      if (starts && ends) {
        out.emplace_back(utf8(w), around(text, at, w.size()));
        break;
      }
    }
  }
  // Shortens the report, not the verdict. Grams were added first, so with many hits the digit
  // grams and whole words may not be listed.
  if (out.size() > 4) out.resize(4);
  return out;
}

// Ids go first in every format. Formats without a branch of their own, such as the plain text and
// the text read from DOCX and PDF, lose only ids and times.
std::string readable_text(std::string_view format, const std::string& raw) {
  const std::string bytes = without_uuids(raw);
  if (format == "json") {
    // With exceptions turned off, broken JSON comes back as a discarded value. Its raw text is
    // then returned behind a note, so it is still searched.
    const Json j = Json::parse(bytes, nullptr, false);
    if (j.is_discarded()) return "<unreadable JSON>\n" + bytes;
    std::string out;
    strings_of(j, out);
    return without_times(out);
  }
  if (format == "csv" || format == "nvivo_csv") {
    // Without the column names ("Timestamp" holds the "amp" of "example") and the rows' numbers.
    std::string out;
    // Everything up to the first newline is the header row; a file without a newline gives an
    // empty text.
    std::size_t at = bytes.find('\n');
    while (at != std::string::npos && at + 1 < bytes.size()) {
      std::size_t from = at + 1;
      // A csv row "12,Host" becomes ",Host". Rows of nvivo_csv keep their leading digits.
      if (format == "csv")
        while (from < bytes.size() && bytes[from] >= '0' && bytes[from] <= '9') ++from;
      at = bytes.find('\n', from);
      // Takes the row with its newline. For a last row without one, npos appends the rest and ends
      // the loop.
      out.append(bytes, from, at == std::string::npos ? std::string::npos : at + 1 - from);
    }
    return without_times(out);
  }
  if (format == "srt" || format == "vtt") {
    std::string out;
    std::size_t at = 0;
    while (at <= bytes.size()) {
      // std::min turns npos into the size, so a last line without a newline is handled too; `at`
      // then moves past the size and the loop ends.
      const std::size_t end = std::min(bytes.find('\n', at), bytes.size());
      const std::string_view line(bytes.data() + at, end - at);
      // A cue number may still carry the carriage return of a CRLF file, since lines are cut at
      // the newline alone.
      const bool numbering = !line.empty() && std::all_of(line.begin(), line.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == '\r';
      });
      // The arrow marks a cue's timing line, which is dropped whole.
      if (line.find("-->") == std::string_view::npos && !numbering) {
        out.append(line);
        out += '\n';
      }
      at = end + 1;
    }
    return without_times(out);
  }
  return without_times(bytes);
}

// Falls back to the given path when /dev/shm is missing or no folder can be made there; own_ then
// stays false and the destructor leaves the path alone.
WalkApp::ExportFolder::ExportFolder(const fs::path& fallback) : path_(fallback) {
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec)) {
    std::string tmpl = "/dev/shm/talvora-walk-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable buffer, and `tmpl` holds
    // the real path afterwards.
    if (::mkdtemp(tmpl.data())) {
      path_ = tmpl;
      own_ = true;
    }
  }
}

WalkApp::ExportFolder::~ExportFolder() {
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (own_) fs::remove_all(path_, ec);
}

void WalkApp::SetUp() {
  // Built in place, since an ExportFolder can be neither copied nor moved.
  exports_.emplace(dir_.path() / "exports");
  ASSERT_TRUE(start_app({.data_dir = dir_.path() / "data", .start_background_tasks = false}));
  // The assistant sees unfiled jobs and every change it proposes waits for the user.
  tl::settings::AssistantAccess access;
  access.enabled = true;
  access.unfiled = true;
  access.edit_profile = tl::settings::EditProfile::verbatim;
  ASSERT_TRUE(tl::settings::set_assistant_access(*app_->state().settings, access));
}

// Rows go in first, then highlights, names and the redaction pass. The order matters: highlights
// need the stored segment ids, and names must be rows before detect_and_confirm reads the list of
// what to confirm.
void WalkApp::seed_job(const std::string& job_id, const std::vector<SeedSegment>& segments,
                       const std::vector<std::string>& names, const std::vector<std::string>& highlighted,
                       bool document) {
  const fs::path source = dir_.path() / "sources" / (job_id + ".txt");
  std::vector<tl::db::DocumentChunkRow> chunks;
  if (document) {
    std::string file;
    for (const auto& s : segments) {
      // Offsets count bytes of the file, and the newline lies outside the chunk: "Hello" and "Hi
      // all" get 0 to 5 and 6 to 12. The segment ids are filled in once the rows exist.
      chunks.push_back({0, 1, static_cast<std::int64_t>(file.size()),
                        static_cast<std::int64_t>(file.size() + s.text.size()), std::nullopt});
      file += s.text + "\n";
    }
    fs::create_directories(source.parent_path());
    talvora_test::write_file(source, file);
  }
  auto stored = app_->state().db->with([&](tl::db::Conn& c) -> tl::Status {
    tl::jobs::NewJob row;
    row.id = job_id;
    row.name = "Weekly call";
    row.original_path = document ? source.string() : "/recordings/" + job_id + ".wav";
    row.language = "en";
    row.model_id = document ? "" : "whisper-small";
    row.source_kind = document ? "document" : "audio";
    row.source_format = document ? std::optional<std::string>("txt") : std::nullopt;
    row.media_kind = "audio";  // as the document ingest stores it
    TRY(tl::jobs::insert_job(c, row));
    // Six seconds a segment, in step with the start times below: three segments make 18 seconds.
    TRY(c.execute("UPDATE jobs SET status = 'done', duration_seconds = ?2 WHERE id = ?1", job_id,
                  6.0 * static_cast<double>(segments.size())));
    std::vector<tl::db::Segment> rows;
    std::set<std::string> keys;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      tl::db::Segment s;
      s.speaker_key = segments[i].speaker_key;
      keys.insert(s.speaker_key);
      s.text = segments[i].text;
      s.source = "mixed";
      // Segment i runs from 6i to 6i + 5, so segment 2 covers 12 to 17 and a second of silence
      // separates neighbours.
      s.start_seconds = 6.0 * static_cast<double>(i);
      s.end_seconds = s.start_seconds + 5.0;
      const auto tokens = tokenize(utf16(s.text));
      // The words share the five seconds evenly: four tokens get 1.25 seconds each. The maximum of
      // 1 avoids a division by zero for a text without tokens.
      const double step = 5.0 / static_cast<double>(std::max<std::size_t>(1, tokens.size()));
      for (std::size_t k = 0; k < tokens.size(); ++k) {
        const double t = s.start_seconds + step * static_cast<double>(k);
        // A word fills nine tenths of its step, so the second of four lasts from 1.25 to 2.375 and
        // does not touch the third.
        s.words.push_back({utf8(tokens[k].text), t, t + step * 0.9, 0.9});
      }
      rows.push_back(std::move(s));
    }
    TRY(tl::db::write_segments(c, job_id, rows));
    if (document) {
      // Position order is the order of `segments` and so of `chunks`, which lets the two be paired
      // row by row.
      auto st = TRY(c.prepare("SELECT id FROM segments WHERE job_id = ?1 ORDER BY position"));
      TRY(st.bind_all(job_id));
      for (auto& chunk : chunks) {
        if (!TRY(st.step())) return tl::err(std::string("a document segment is missing"));
        chunk.segment_id = TRY(st.get<std::int64_t>(0));
      }
      TRY(tl::db::insert_document_chunks(c, chunks));
    }
    int n = 0;
    // The set is sorted, so names follow the order of the keys, not of speaking. n has already
    // been raised when the letter is computed: the second key has n = 2 and becomes "Guest A".
    for (const auto& key : keys)
      TRY(c.execute("INSERT INTO speakers (job_id, speaker_key, display_name) VALUES (?1, ?2, ?3)", job_id, key,
                    n++ == 0 ? std::string("Host") : "Guest " + std::string(1, static_cast<char>('A' + n - 2))));
    return {};
  });
  ASSERT_TRUE(stored) << stored.error();

  const JobView job = read_job(job_id);
  for (const auto& word : highlighted) {
    const std::u16string w = utf16(word);
    for (const auto& s : job.segments) {
      // Found in UTF-16 units, as the stored offsets count. Only the first occurrence is
      // highlighted, and a word that occurs nowhere is passed over without a failure.
      const auto at = s.text.find(w);
      if (at == std::u16string::npos) continue;
      ok("add_highlight", {{"request",
                            {{"job_id", job_id},
                             {"segment_id", s.id},
                             {"start_char", at},
                             {"end_char", at + w.size()},
                             {"color", "#fef08a"}}}});
      break;
    }
  }
  store_names(job_id, names);
  detect_and_confirm(job_id);
}

// Gives an empty view when the answer is not an object. A null speaker key is read as an empty
// string and null words as an empty list, so callers can parse words_json as it is.
JobView WalkApp::read_job(const std::string& job_id) {
  JobView v;
  const Json d = ok("get_job", {{"jobId", job_id}});
  if (!d.is_object()) return v;
  std::set<std::string> keys;
  for (const auto& s : d["segments"]) {
    SegmentView seg;
    seg.id = s["id"].get<std::int64_t>();
    seg.speaker_key = s["speaker_key"].is_string() ? s["speaker_key"].get<std::string>() : "";
    seg.text = utf16(s["text"].get<std::string>());
    seg.words_json = s["words_json"].is_string() ? s["words_json"].get<std::string>() : "[]";
    seg.start = s["start_seconds"].get<double>();
    seg.end = s["end_seconds"].get<double>();
    seg.edit_version = s["edit_version"].get<std::int64_t>();
    v.segments.push_back(std::move(seg));
  }
  // Highlights arrive as one list for the whole job and are sorted to their segments by id.
  for (const auto& h : d["highlights"]) {
    for (auto& seg : v.segments)
      if (seg.id == h["segment_id"].get<std::int64_t>())
        seg.highlights.push_back({h["id"].get<std::int64_t>(), h["start_char"].get<std::int64_t>(),
                                  h["end_char"].get<std::int64_t>()});
  }
  for (const auto& r : d["redactions"])
    v.redactions.push_back({r["id"].get<std::int64_t>(), r["segment_id"].get<std::int64_t>(),
                            r["start_char"].get<std::int64_t>(), r["end_char"].get<std::int64_t>(),
                            r["entity_type"].get<std::string>(), r["user_confirmed"].get<bool>()});
  for (const auto& s : d["speakers"]) v.speaker_keys.push_back(s["speaker_key"].get<std::string>());
  return v;
}

void WalkApp::store_names(const std::string& job_id, const std::vector<std::string>& names) {
  // Longer names claim their characters first. With "Anna" and "Anna Smith", the text "Anna Smith
  // met Anna" gives the spans 0 to 10 and 15 to 19, not a second "Anna" inside the first.
  std::vector<std::u16string> longest_first;
  for (const auto& n : names) longest_first.push_back(utf16(n));
  std::sort(longest_first.begin(), longest_first.end(),
            [](const auto& a, const auto& b) { return a.size() > b.size(); });
  const JobView job = read_job(job_id);
  std::vector<tl::redact_export::DetectedSegment> found;
  for (const auto& s : job.segments) {
    std::vector<tl::redact_export::PiiSpan> spans;
    // One flag per UTF-16 unit of the segment, kept across all names, so the stored spans of a
    // segment do not overlap.
    std::vector<bool> taken(s.text.size(), false);
    for (const auto& name : longest_first) {
      // Compares exact case and asks for no word boundary, so a name is also found inside a longer
      // word.
      for (auto at = s.text.find(name); at != std::u16string::npos; at = s.text.find(name, at + 1)) {
        if (std::any_of(taken.begin() + static_cast<std::ptrdiff_t>(at),
                        taken.begin() + static_cast<std::ptrdiff_t>(at + name.size()), [](bool t) { return t; }))
          continue;
        std::fill(taken.begin() + static_cast<std::ptrdiff_t>(at),
                  taken.begin() + static_cast<std::ptrdiff_t>(at + name.size()), true);
        spans.push_back({"person", at, at + name.size(), 0.9f});
      }
    }
    if (spans.empty()) continue;
    tl::redact_export::DetectedSegment d;
    d.segment_id = s.id;
    d.text = utf8(s.text);
    d.start_seconds = s.start;
    d.end_seconds = s.end;
    d.words = tl::transcript::parse_word_array(s.words_json);
    d.spans = std::move(spans);
    // Version, text and offsets come from the same read, so they describe the same state of the
    // segment.
    d.edit_version = s.edit_version;
    found.push_back(std::move(d));
  }
  auto r = app_->state().db->with([&](tl::db::Conn& c) { return tl::redact_export::insert_redactions(c, job_id, found); });
  ASSERT_TRUE(r) << r.error();
}

void WalkApp::detect_and_confirm(const std::string& job_id) {
  ok("detect_redactions", {{"request", {{"job_id", job_id}}}});
  // Read after the pass so that its new rows are in the list, along with those store_names
  // inserted.
  const JobView job = read_job(job_id);
  for (const auto& r : job.redactions) {
    if (!r.confirmed) ok("confirm_redaction", {{"request", {{"redaction_id", r.id}, {"job_id", job_id}}}});
    const SegmentView* s = job.find(r.segment_id);
    // Offsets outside the text or an empty span are passed over; substr would throw on a start
    // beyond the end.
    if (!s || r.start < 0 || r.end <= r.start || static_cast<std::size_t>(r.end) > s->text.size()) continue;
    // emplace keeps the first entity type of a text that is already known. The map grows over
    // calls and jobs, so later checks also look for earlier hidden texts.
    hidden_.emplace(s->text.substr(static_cast<std::size_t>(r.start), static_cast<std::size_t>(r.end - r.start)),
                    r.entity_type);
  }
}

// A refused export becomes an entry with `refused` set and does not stop the others, so one call
// reports on everything asked for.
std::vector<WalkApp::Output> WalkApp::outputs(const std::string& job_id, const Json& options,
                                              const std::vector<std::string>& formats, bool chat,
                                              bool redacted_copies) {
  std::vector<Output> out;
  // The counter gives each call a folder of its own, so no file of an earlier round can be read by
  // mistake.
  const fs::path folder = exports_->path() / std::to_string(++export_round_);
  {
    auto copied = call("export_job_text", {{"request", {{"job_id", job_id}, {"options", options}}}});
    if (copied && copied->is_string())
      out.push_back({"copied text", readable_text("txt", copied->get<std::string>()), ""});
    else
      out.push_back({"copied text", "", copied ? copied->dump() : talvora_test::error_text(copied.error())});
  }
  for (const auto& format : formats) {
    auto written = call("export_job", {{"request",
                                        {{"job_id", job_id},
                                         {"format", format},
                                         {"options", options},
                                         {"dest_dir", (folder / format).string()}}}});
    if (!written || !written->is_object() || !(*written)["path"].is_string()) {
      out.push_back({format, "", written ? written->dump() : talvora_test::error_text(written.error())});
      continue;
    }
    const std::string path = (*written)["path"].get<std::string>();
    std::string failure;
    std::string text;
    // DOCX and PDF hold their text in packed form, where a search of the raw bytes would find
    // nothing.
    if (format == "docx" || format == "maxqda_docx") {
      text = judged("/usr/bin/python3", {"-c", kDocxText, path}, failure);
    } else if (format == "pdf") {
      text = judged("pdftotext", {"-enc", "UTF-8", path, "-"}, failure);
    } else {
      text = talvora_test::read_file(path);
    }
    // The export itself succeeded here, so the reader's trouble goes into the text and `refused`
    // stays empty.
    if (!failure.empty()) text = "<the reader failed: " + failure + ">";
    out.push_back({format, readable_text(format, text), ""});
  }
  if (chat) {
    // The chat document of an answer that quotes the transcript.
    const JobView job = read_job(job_id);
    std::string answer = "They said:\n\n";
    // Quotes the segment text as stored, hidden parts included; detect_and_confirm cuts the hidden
    // texts from this same field. The export has to take them out.
    for (const auto& seg : job.segments) answer += "> " + utf8(seg.text) + "\n>\n";
    auto written = call("export_chat_to_docx", {{"request",
                                                 {{"job_id", job_id},
                                                  {"job_name", "Weekly call"},
                                                  {"question", "What did they agree on?"},
                                                  {"answer_markdown", answer},
                                                  {"dest_dir", (folder / "chat").string()}}}});
    if (written && written->is_object() && (*written)["path"].is_string()) {
      std::string failure;
      std::string text = judged("/usr/bin/python3", {"-c", kDocxText, (*written)["path"].get<std::string>()}, failure);
      if (!failure.empty()) text = "<the reader failed: " + failure + ">";
      out.push_back({"chat document", readable_text("docx", text), ""});
    } else {
      out.push_back({"chat document", "", written ? written->dump() : talvora_test::error_text(written.error())});
    }
  }
  if (redacted_copies) {
    // The texts of both redacted copies are searched as they stand in the file, without
    // readable_text, so times and leading digits of the source stay in.
    const fs::path single = folder / "redacted" / "copy.txt";
    auto written = call("export_redacted_job", {{"request",
                                                 {{"job_id", job_id},
                                                  {"output_path", single.string()},
                                                  {"marker_style", "labeled_bracket"}}}});
    if (written && written->is_object() && (*written)["output_path"].is_string())
      // A skipped redaction is a refusal that wrote a file.
      out.push_back({"redacted copy", talvora_test::read_file((*written)["output_path"].get<std::string>()),
                     (*written)["warnings"].empty() ? "" : "answered with warnings " + (*written)["warnings"].dump()});
    else
      out.push_back({"redacted copy", "", written ? written->dump() : talvora_test::error_text(written.error())});
    const fs::path bulk = folder / "bulk";
    fs::create_directories(bulk);
    auto many = call("bulk_export_redacted_jobs", {{"request",
                                                    {{"job_ids", {job_id}},
                                                     {"output_folder", bulk.string()},
                                                     {"suffix", "_redacted"},
                                                     {"marker_style", "black_box"},
                                                     {"skip_clean", false}}}});
    std::string text, refused;
    if (!many) {
      refused = talvora_test::error_text(many.error());
    } else {
      // An answer that is no object is treated as one without results and ends in the refusal
      // below.
      for (const auto& o : many->is_object() ? (*many)["results"] : Json::array()) {
        if (o["status"] != "ok" || !o["output_path"].is_string()) {
          refused = o.dump();
          continue;
        }
        text += talvora_test::read_file(o["output_path"].get<std::string>());
        // Text and refusal can both be set: the file was written and is searched, and the warning
        // is still reported.
        if (!o["warnings"].empty()) refused = "answered with warnings " + o["warnings"].dump();
      }
      // Neither a text nor a reason would look like a clean result, so it is recorded as a
      // refusal.
      if (text.empty() && refused.empty()) refused = "no redacted copy: " + many->dump();
    }
    out.push_back({"bulk redacted copy", text, refused});
  }
  std::error_code ec;
  // Every file has been read into `out` by now.
  fs::remove_all(folder, ec);
  return out;
}

// Compares each hidden text, of whatever job, with each output. Only `text` is searched, so a
// refused output with an empty text gives no leak and a test has to look at `refused` itself.
std::vector<Leak> WalkApp::leaks(const std::vector<Output>& outs) const {
  std::vector<Leak> found;
  for (const auto& [hidden, type] : hidden_) {
    const Fragments f = fragments_of(hidden);
    for (const auto& o : outs) {
      for (const auto& [fragment, context] : shown_fragments(utf16(o.text), f))
        found.push_back({o.name, utf8(hidden), fragment, context});
    }
  }
  return found;
}

}  // namespace redaction_test

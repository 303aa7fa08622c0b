// Seeded random walks of the window's edits through the command table over a transcript with
// confirmed redactions: saves with several separate changes, Replace all, splits and merges with a
// word typed just before, deleting across paragraphs, accepted corrections, an assistant's edits,
// undo, speaker changes and merges, detection run again, and a bundle copy carried on with. None
// of the edits touches the hidden words, except the step kinds that say so, whose redaction must
// keep covering the edited span. After every step every output is read as its reader sees it: no
// output may show any part of a hidden text, refuse, black out the words beside it, or move a
// highlight off its words.
//
// TALVORA_REDACTION_WALK_SEEDS="1,2,3" and TALVORA_REDACTION_WALK_STEPS=N run other seeds or
// longer walks, TALVORA_REDACTION_WALK_KINDS="save,undo" only these step kinds, and
// TALVORA_REDACTION_WALK_TRACE=1 prints every step as it is sent. A failing walk is cut down to the
// steps it needs and printed with its seed.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "app/app_state.hpp"
#include "assistant/call_tool.hpp"
#include "redaction/walk_app.hpp"
#include "redaction/window_words.hpp"

namespace redaction_test {
namespace {

// The transcript every walk starts from: the address and number twice, names alone, in a pair and
// beside other words, an "é" (one UTF-16 unit, two bytes) before a redaction.
const std::vector<std::pair<std::string, std::string>> kSegments = {
    {"SPEAKER_00", "Write to anna.berg@example.com and call +1 415 555 0132 on Friday. And so my fellow Americans"},
    {"SPEAKER_01", "Hi Anna, Mr. Ivo Lund called to say the caf\u00e9 budget is fine."},
    {"SPEAKER_00", "Anna Berg said she will call Mr. Ivo Lund tomorrow to talk it over."},
    {"SPEAKER_01", "Good, then we are done for today."},
    {"SPEAKER_00", "Send it to anna.berg@example.com by Friday or ring +1 415 555 0132 at night."},
};
const std::vector<std::string> kNames = {"Anna Berg", "Ivo Lund", "Anna"};
const std::vector<std::string> kHighlighted = {"budget", "tomorrow", "Americans"};

// Words the walks type. Each is checked against the hidden texts before a walk starts.
const std::vector<std::string> kTyped = {"then", "really", "soon", "quickly", "again", "later", "maybe",
                                         "here", "indeed", "truly", "also", "dear", "kind", "friend",
                                         "now", "well", "so", "today", "first", "still"};
// Replace all, as the editor's find and replace does it (any case, inside words too).
const std::vector<std::pair<std::string, std::string>> kReplacements = {
    {"to", "unto"}, {"unto", "to"}, {"Mr.", "Mr"},      {"Mr", "Mr."},    {"the", "a"},
    {"call", "ring"}, {"ring", "call"}, {"Friday", "Monday"}, {"Monday", "Friday"}, {"said", "told"}};

// Step kinds the walks choose from, with their weights.
enum class Kind {
  save,
  replace_all,
  split,
  split_typed,
  merge,
  merge_typed,
  delete_across,
  correction,
  assistant,
  undo,
  speaker,
  merge_speakers,
  redetect,
  bundle,
  // Labelled kinds that do touch a hidden text: its redaction must keep covering it.
  edit_inside,
  split_inside,
};
struct KindInfo {
  Kind kind;
  const char* name;
  int weight;
};
constexpr KindInfo kKinds[] = {
    {Kind::save, "save", 18},
    {Kind::replace_all, "replace all", 6},
    {Kind::split, "split", 8},
    {Kind::split_typed, "split with a word typed just before", 6},
    {Kind::merge, "merge", 8},
    {Kind::merge_typed, "merge with a word typed just before", 6},
    {Kind::delete_across, "delete across paragraphs", 4},
    {Kind::correction, "accept a correction", 4},
    {Kind::assistant, "assistant edit", 1},
    {Kind::undo, "undo", 8},
    {Kind::speaker, "speaker change", 6},
    {Kind::merge_speakers, "merge speakers", 3},
    {Kind::redetect, "detect and confirm again", 3},
    {Kind::bundle, "bundle round trip", 1},
    {Kind::edit_inside, "edit inside a redaction", 3},
    {Kind::split_inside, "split through a redaction", 2},
};

// Seeds run in CI, and how long each walk is.
constexpr std::uint64_t kSeeds[] = {1, 2, 3, 4, 5, 6, 7, 8};
constexpr int kStepsPerWalk = 80;
// The document job walks the first of them, shorter.
constexpr std::size_t kDocumentSeeds = 3;
constexpr int kDocumentStepsPerWalk = 50;
// After every step the copied text, the JSON file (text and word lists) and one of the other text
// formats in turn, every few steps all of them, and every this many steps and at the end of each
// walk the DOCX, MAXQDA and PDF files (read by python-docx and pdftotext) and the chat document too.
// Each export costs about as much as a step; one step hides alike in every output, and a leak a
// step leaves stays until an output that shows it is read.
constexpr const char* kRotated[] = {"txt", "srt", "vtt", "csv", "nvivo_csv"};
constexpr int kAllTextFormatsEvery = 5;
constexpr int kDocumentsEvery = 80;
// A failing walk is run again at most this many times to cut it down.
constexpr int kMaxShrinkRuns = 24;

std::vector<std::uint64_t> seeds() {
  std::vector<std::uint64_t> out;
  if (const char* env = std::getenv("TALVORA_REDACTION_WALK_SEEDS"); env && *env) {
    std::stringstream in(env);
    std::string item;
    while (std::getline(in, item, ','))
      if (!item.empty()) out.push_back(std::stoull(item));
    return out;
  }
  return {std::begin(kSeeds), std::end(kSeeds)};
}

// TALVORA_REDACTION_WALK_KINDS="save,undo" walks with these kinds only (by the names above).
bool kind_chosen(const KindInfo& k) {
  const char* env = std::getenv("TALVORA_REDACTION_WALK_KINDS");
  if (!env || !*env) return true;
  std::stringstream in(env);
  std::string item;
  while (std::getline(in, item, ','))
    if (item == k.name) return true;
  return false;
}

int steps_per_walk(int fixed) {
  if (const char* env = std::getenv("TALVORA_REDACTION_WALK_STEPS"); env && *env) return std::atoi(env);
  return fixed;
}

using Range = std::pair<std::int64_t, std::int64_t>;

bool strictly_inside(std::int64_t p, const std::vector<Range>& ranges) {
  return std::any_of(ranges.begin(), ranges.end(), [&](const Range& r) { return p > r.first && p < r.second; });
}
bool overlaps(std::int64_t a, std::int64_t b, const std::vector<Range>& ranges) {
  return std::any_of(ranges.begin(), ranges.end(), [&](const Range& r) { return a < r.second && b > r.first; });
}

// One change of a paragraph's text as the editor applies it: `removed` units at `at`, then
// `inserted` there.
struct Op {
  std::int64_t at = 0;
  std::int64_t removed = 0;
  std::u16string inserted;
};

std::u16string applied(std::u16string text, const Op& op) {
  return text.replace(static_cast<std::size_t>(op.at), static_cast<std::size_t>(op.removed), op.inserted);
}

// The highlights after the op, as the editor's followText moves them.
std::vector<Span> moved(std::vector<Span> spans, const Op& op) {
  if (op.removed > 0) spans = shift_for_remove(spans, op.at, op.removed);
  if (!op.inserted.empty()) spans = shift_for_insert(spans, op.at, static_cast<std::int64_t>(op.inserted.size()));
  return spans;
}

// What Control-Z takes back, newest last.
struct UndoStep {
  enum { text, split, merge } kind = text;
  std::int64_t segment = 0;  // text, split (left), merge (left)
  std::u16string before, after;  // text
  std::vector<Op> ops;           // text: the ops that made `after`
  std::int64_t right = 0;        // split
  std::int64_t left_length = 0;  // merge
  std::u16string join;           // merge
  std::string right_speaker;     // merge
};

struct Failure {
  int step = 0;
  std::string message;
};

// What kind of failure a message tells, for cutting a walk down to the same failure: the message
// up to the first quoted text or number ("leak\n  json shows ", "highlight ").
std::string failure_class(const std::string& message) {
  return message.substr(0, message.find_first_of("\"0123456789"));
}

class RedactionWalk : public WalkApp {
 protected:
  void SetUp() override {
    WalkApp::SetUp();
    if (HasFatalFailure()) return;
    check_fixture();
  }

  // The fixture stays honest: no part of a hidden text occurs anywhere else (beside the hidden
  // words, in the words typed, in the markers or the speakers' names), or a leak check could not
  // tell a leak from a word.
  void check_fixture() {
    seed_walk_job("probe");
    ASSERT_FALSE(HasFailure());
    std::vector<std::string> names;
    for (const auto& [hidden, type] : hidden_) names.push_back(utf8(hidden) + " (" + type + ")");
    ASSERT_EQ(hidden_.size(), 5u) << testing::PrintToString(names);
    std::u16string rest;
    for (const auto& [speaker, text] : kSegments) rest += utf16(text) + u"\n";
    std::vector<std::u16string> longest_first;
    for (const auto& [hidden, type] : hidden_) longest_first.push_back(hidden);
    std::sort(longest_first.begin(), longest_first.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const auto& hidden : longest_first)
      for (auto at = rest.find(hidden); at != std::u16string::npos; at = rest.find(hidden)) rest.replace(at, hidden.size(), u"\n");
    for (const auto& w : kTyped) rest += utf16(w) + u"\n";
    for (const auto& [find, replace] : kReplacements) rest += utf16(replace) + u"\n";
    rest += u"[REDACTED email] [REDACTED phone] [REDACTED person] Host Guest A Guest B Weekly call x q Chat Question "
            u"Answer They said: What did and say?";
    for (const auto& [hidden, type] : hidden_)
      EXPECT_EQ(shown_fragments(rest, fragments_of(hidden)), (std::vector<std::pair<std::string, std::string>>{}))
          << utf8(hidden);
  }

  void seed_walk_job(const std::string& job) {
    hidden_.clear();
    std::vector<SeedSegment> segments;
    for (const auto& [speaker, text] : kSegments) segments.push_back({speaker, text});
    seed_job(job, segments, kNames, kHighlighted, document_);
  }

  // ---- one walk

  struct Walk {
    std::string job;
    std::vector<std::string> log;
    std::vector<UndoStep> undo;
    std::map<std::int64_t, std::u16string> highlight_text;  // what each highlight marked when first seen
    std::map<std::int64_t, std::u16string> sent_texts;      // this step's texts as the window sent them
    int speakers_added = 0;
    int bundles = 0;
    std::optional<Failure> failure;
  };

  // A document job: its redacted copies are outputs too, and the assistant (which corrects
  // speech only) and the edits inside redactions (which a copy of the unedited source cannot
  // follow) are not among its steps.
  bool document_ = false;
  std::mt19937_64 rng_;
  Walk* w_ = nullptr;
  JobView job_;  // the job as the window holds it: read after every step, kept up by the answers within one
  int step_ = 0;

  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  template <typename T>
  const T& any(const std::vector<T>& v) {
    return v[pick(v.size())];
  }
  std::u16string typed_word() { return utf16(any(kTyped)); }

  void fail(const std::string& message) {
    if (!w_->failure) w_->failure = Failure{step_, message};
  }
  void note(const std::string& what) {
    w_->log.push_back(fmt::format("{:>3} {}", step_, what));
    if (std::getenv("TALVORA_REDACTION_WALK_TRACE")) std::fprintf(stderr, "%s\n", w_->log.back().c_str());
  }

  // A command the window expects to succeed; a refusal fails the walk.
  std::optional<Json> send(const std::string& name, const Json& payload) {
    note("  " + name + " " + payload.dump());
    auto r = call(name, payload);
    if (!r) {
      fail(name + " refused: " + talvora_test::error_text(r.error()));
      return std::nullopt;
    }
    return *r;
  }

  // Where the hidden texts and the highlights sit in a paragraph: no edit of the walk may cut into
  // them.
  std::vector<Range> hidden_ranges(const std::u16string& text) const {
    std::vector<Range> out;
    for (const auto& [hidden, type] : hidden_)
      for (auto at = text.find(hidden); at != std::u16string::npos; at = text.find(hidden, at + 1))
        out.emplace_back(static_cast<std::int64_t>(at), static_cast<std::int64_t>(at + hidden.size()));
    return out;
  }
  std::vector<Range> protected_ranges(const SegmentView& s) const {
    auto out = hidden_ranges(s.text);
    for (const auto& h : s.highlights) out.emplace_back(h.start, h.end);
    return out;
  }

  // One change a person types: a word inserted between words, a word deleted or replaced, a comma
  // after a word or an exclamation mark at the end. None reaches into `keep`.
  std::optional<Op> random_op(const std::u16string& text, const std::vector<Range>& keep) {
    const auto tokens = tokenize(text);
    std::vector<const Token*> free;
    for (const auto& t : tokens)
      if (!overlaps(t.start, t.end, keep)) free.push_back(&t);
    switch (pick(4)) {
      case 0: {  // insert a word
        std::vector<std::int64_t> gaps = {0, static_cast<std::int64_t>(text.size())};
        for (std::size_t i = 0; i < text.size(); ++i)
          if (text[i] == u' ') gaps.push_back(static_cast<std::int64_t>(i));
        std::vector<std::int64_t> ok;
        for (auto g : gaps)
          if (!strictly_inside(g, keep)) ok.push_back(g);
        if (ok.empty()) return std::nullopt;
        const std::int64_t at = any(ok);
        return at == 0 ? Op{0, 0, typed_word() + u" "} : Op{at, 0, u" " + typed_word()};
      }
      case 1: {  // delete a word and the blank before it
        if (free.size() < 2) return std::nullopt;
        const Token& t = *any(free);
        if (t.start > 0) return Op{t.start - 1, t.end - t.start + 1, u""};
        if (t.end < static_cast<std::int64_t>(text.size())) return Op{t.start, t.end - t.start + 1, u""};
        return std::nullopt;
      }
      case 2: {  // replace a word
        if (free.empty()) return std::nullopt;
        const Token& t = *any(free);
        return Op{t.start, t.end - t.start, typed_word()};
      }
      default: {  // punctuation
        if (chance(0.4)) {
          const auto end = static_cast<std::int64_t>(text.size());
          if (strictly_inside(end, keep)) return std::nullopt;
          return Op{end, 0, u"!"};
        }
        if (free.empty()) return std::nullopt;
        return Op{any(free)->end, 0, u","};
      }
    }
  }

  // ---- the window's requests

  std::optional<double> last_end(const JobView& job, std::int64_t index) const {
    if (index < 0 || index >= static_cast<std::int64_t>(job.segments.size())) return std::nullopt;
    const auto& s = job.segments[static_cast<std::size_t>(index)];
    const auto words = read_stored_words(s.words_json, s.text);
    if (words.empty()) return std::nullopt;
    return words.back().end;
  }
  std::optional<double> first_start(const JobView& job, std::int64_t index) const {
    if (index < 0 || index >= static_cast<std::int64_t>(job.segments.size())) return std::nullopt;
    const auto& s = job.segments[static_cast<std::size_t>(index)];
    const auto words = read_stored_words(s.words_json, s.text);
    if (words.empty()) return std::nullopt;
    return words.front().start;
  }

  // The editor's save of one paragraph: its text, its words realigned, the stored highlights it
  // holds (moved by the typing), the version it last saw. The editor's view takes in the answer.
  bool save(std::size_t index, const std::u16string& text, const std::vector<Span>& spans, bool leave_one_out = false) {
    SegmentView& s = job_.segments[index];
    const auto i = static_cast<std::int64_t>(index);
    const auto words = realign(read_stored_words(s.words_json, s.text), text, last_end(job_, i - 1), first_start(job_, i + 1));
    Json highlights = Json::array();
    for (std::size_t k = 0; k < spans.size(); ++k) {
      // A highlight another writer made since the editor read the job: the editor does not send it.
      if (leave_one_out && k == 0) continue;
      highlights.push_back({{"id", spans[k].id}, {"start_char", spans[k].start}, {"end_char", spans[k].end}});
    }
    auto r = send("update_segment", {{"request",
                                      {{"job_id", w_->job},
                                       {"segment_id", s.id},
                                       {"text", utf8(text)},
                                       {"words_json", words_json(words)},
                                       {"highlights", highlights},
                                       {"expected_edit_version", s.edit_version}}}});
    if (!r) return false;
    s.text = text;
    s.words_json = words_json(words);
    s.highlights = spans;
    s.edit_version = (*r)["edit_version"].get<std::int64_t>();
    expect_text(s.id, text);
    return true;
  }

  // A save after `ops` typed into paragraph `index`.
  bool save_ops(std::size_t index, const std::vector<Op>& ops, bool undoable, bool leave_one_out) {
    const SegmentView s = job_.segments[index];
    std::u16string text = s.text;
    std::vector<Span> spans = s.highlights;
    for (const auto& op : ops) {
      text = applied(text, op);
      spans = moved(spans, op);
    }
    if (!save(index, text, spans, leave_one_out)) return false;
    if (undoable) w_->undo.push_back({UndoStep::text, s.id, s.text, text, ops, 0, 0, u"", ""});
    return true;
  }

  // What the window sent for a segment's text: checked against the stored text after the step.
  void expect_text(std::int64_t id, const std::u16string& text) { w_->sent_texts[id] = text; }

  // The editor's split of paragraph `index` at `offset` of `text` (its text with anything typed
  // and not yet saved), then the save of the left half it schedules.
  std::optional<std::int64_t> split(std::size_t index, const std::u16string& text, std::int64_t offset,
                                    std::optional<std::vector<Span>> typed_spans = std::nullopt,
                                    std::optional<std::u16string> saved_left = std::nullopt) {
    const SegmentView s = job_.segments[index];
    // The editor's highlights of the paragraph, moved by anything typed.
    const std::vector<Span> spans = typed_spans ? *typed_spans : s.highlights;
    const auto i = static_cast<std::int64_t>(index);
    const auto parts = split_words(read_stored_words(s.words_json, s.text), text, offset, s.start, s.end,
                                   last_end(job_, i - 1), first_start(job_, i + 1));
    const std::u16string left = text.substr(0, static_cast<std::size_t>(offset));
    const std::u16string right = text.substr(static_cast<std::size_t>(offset));
    // A cut through a hidden text (on purpose, or where Control-Z splits a merge again after the
    // text before its seam changed) leaves each part hidden.
    std::vector<std::pair<std::u16string, std::string>> parts_hidden;
    for (const auto& [hidden, type] : hidden_)
      for (auto at = text.find(hidden); at != std::u16string::npos; at = text.find(hidden, at + 1))
        if (static_cast<std::int64_t>(at) < offset && offset < static_cast<std::int64_t>(at + hidden.size())) {
          parts_hidden.emplace_back(hidden.substr(0, static_cast<std::size_t>(offset) - at), type);
          parts_hidden.emplace_back(hidden.substr(static_cast<std::size_t>(offset) - at), type);
        }
    for (const auto& [part, type] : parts_hidden) hidden_.emplace(part, type);
    auto r = send("split_segment", {{"request",
                                     {{"job_id", w_->job},
                                      {"left_id", s.id},
                                      {"left_text", utf8(left)},
                                      {"left_words_json", words_json(parts.left)},
                                      {"left_end_seconds", parts.left_end},
                                      {"right_text", utf8(right)},
                                      {"right_words_json", words_json(parts.right)},
                                      {"right_start_seconds", parts.right_start},
                                      {"right_end_seconds", s.end},
                                      {"right_speaker_key", s.speaker_key},
                                      {"expected_edit_version", s.edit_version}}}});
    if (!r) return std::nullopt;
    const std::int64_t right_id = (*r)["right_id"].get<std::int64_t>();
    expect_text(s.id, left);
    expect_text(right_id, right);
    SegmentView l = s, rs = s;
    l.text = left;
    l.words_json = words_json(parts.left);
    l.end = parts.left_end;
    l.edit_version = (*r)["left_edit_version"].get<std::int64_t>();
    l.highlights.clear();
    rs.id = right_id;
    rs.text = right;
    rs.words_json = words_json(parts.right);
    rs.start = parts.right_start;
    rs.edit_version = (*r)["right_edit_version"].get<std::int64_t>();
    rs.highlights.clear();
    for (const auto& h : spans)
      if (h.end <= offset) l.highlights.push_back(h);
    job_.segments[index] = l;
    job_.segments.insert(job_.segments.begin() + static_cast<std::ptrdiff_t>(index) + 1, rs);
    if (!save(index, saved_left ? *saved_left : left, l.highlights)) return std::nullopt;
    return right_id;
  }

  // The editor's merge of paragraphs `index` and `index + 1` holding `left` and `right` (with
  // anything typed), joined by `join`, then the save it schedules.
  bool merge(std::size_t index, const std::u16string& left, const std::u16string& right, const std::u16string& join,
             std::optional<std::pair<std::vector<Span>, std::vector<Span>>> typed_spans = std::nullopt) {
    const SegmentView l = job_.segments[index];
    const SegmentView r = job_.segments[index + 1];
    // The editor's highlights of both paragraphs, moved by anything typed.
    const auto [left_spans, right_spans] = typed_spans ? *typed_spans : std::pair(l.highlights, r.highlights);
    const auto i = static_cast<std::int64_t>(index);
    const std::u16string merged = left + join + right;
    const auto words = merge_words(read_stored_words(l.words_json, l.text), left, read_stored_words(r.words_json, r.text),
                                   right, merged, last_end(job_, i - 1), first_start(job_, i + 2));
    auto answer = send("merge_segments", {{"request",
                                           {{"job_id", w_->job},
                                            {"left_id", l.id},
                                            {"right_id", r.id},
                                            {"merged_text", utf8(merged)},
                                            {"merged_words_json", words_json(words)},
                                            {"merged_end_seconds", r.end},
                                            {"left_text_len", left.size()},
                                            {"joiner_len", join.size()},
                                            {"expected_edit_version", l.edit_version},
                                            {"expected_right_edit_version", r.edit_version}}}});
    if (!answer) return false;
    expect_text(l.id, merged);
    std::vector<Span> spans = left_spans;
    for (const auto& h : right_spans)
      spans.push_back({h.id, h.start + static_cast<std::int64_t>(left.size() + join.size()),
                       h.end + static_cast<std::int64_t>(left.size() + join.size())});
    SegmentView& m = job_.segments[index];
    m.text = merged;
    m.words_json = words_json(words);
    m.end = r.end;
    m.edit_version = (*answer)["edit_version"].get<std::int64_t>();
    m.highlights = spans;
    job_.segments.erase(job_.segments.begin() + static_cast<std::ptrdiff_t>(index) + 1);
    return save(index, merged, spans);
  }

  // ---- steps

  std::optional<std::size_t> any_segment(const JobView& job) {
    if (job.segments.empty()) return std::nullopt;
    return pick(job.segments.size());
  }

  void step_save(const JobView& job) {
    const auto index = any_segment(job);
    if (!index) return;
    const SegmentView& s = job.segments[*index];
    std::u16string text = s.text;
    std::vector<Op> ops;
    const std::size_t n = 1 + pick(4);
    for (std::size_t k = 0; k < n; ++k) {
      SegmentView probe = s;
      probe.text = text;
      probe.highlights = s.highlights;
      for (const auto& op : ops) probe.highlights = moved(probe.highlights, op);
      const auto op = random_op(text, protected_ranges(probe));
      if (!op) continue;
      text = applied(text, *op);
      ops.push_back(*op);
    }
    if (ops.empty()) return;
    note(fmt::format("save of {} with {} change(s)", s.id, ops.size()));
    save_ops(*index, ops, true, !s.highlights.empty() && chance(0.2));
  }

  void step_replace_all(const JobView& job) {
    const auto& [find, replace] = any(kReplacements);
    const std::u16string needle = folded(utf16(find));
    std::vector<std::pair<std::size_t, std::vector<Op>>> paragraphs;
    for (std::size_t i = 0; i < job.segments.size(); ++i) {
      const auto& s = job.segments[i];
      const std::u16string low = folded(s.text);
      std::vector<std::int64_t> hits;
      for (auto at = low.find(needle); at != std::u16string::npos; at = low.find(needle, at + needle.size()))
        hits.push_back(static_cast<std::int64_t>(at));
      if (hits.empty()) continue;
      const auto keep = protected_ranges(s);
      for (auto at : hits)
        if (overlaps(at, at + static_cast<std::int64_t>(needle.size()), keep)) return;
      // From the last hit back, so each op's offset holds in the text it applies to.
      std::vector<Op> ops;
      for (auto it = hits.rbegin(); it != hits.rend(); ++it)
        ops.push_back({*it, static_cast<std::int64_t>(needle.size()), utf16(replace)});
      paragraphs.emplace_back(i, std::move(ops));
    }
    if (paragraphs.empty()) return;
    note(fmt::format("replace all \"{}\" with \"{}\" in {} paragraph(s)", find, replace, paragraphs.size()));
    for (const auto& [index, ops] : paragraphs)
      if (!save_ops(index, ops, true, false)) return;
  }

  void step_split(const JobView& job, bool typed) {
    const auto index = any_segment(job);
    if (!index) return;
    const SegmentView& s = job.segments[*index];
    std::u16string text = s.text;
    std::vector<Range> keep = protected_ranges(s);
    std::vector<Span> spans = s.highlights;
    if (typed) {
      const auto op = random_op(text, keep);
      if (!op) return;
      text = applied(text, *op);
      spans = moved(s.highlights, *op);
      SegmentView probe = s;
      probe.text = text;
      probe.highlights = spans;
      keep = protected_ranges(probe);
    }
    std::vector<std::int64_t> cuts;
    for (std::int64_t p = 1; p < static_cast<std::int64_t>(text.size()); ++p) {
      if (strictly_inside(p, keep)) continue;
      const bool boundary = text[static_cast<std::size_t>(p)] == u' ' || text[static_cast<std::size_t>(p - 1)] == u' ';
      if (boundary || chance(0.1)) cuts.push_back(p);
    }
    if (cuts.empty()) return;
    const std::int64_t at = any(cuts);
    note(fmt::format("split of {} at {}{}", s.id, at, typed ? " after typing" : ""));
    if (const auto right = split(*index, text, at, spans)) w_->undo.push_back({UndoStep::split, s.id, u"", u"", {}, *right, 0, u"", ""});
  }

  void step_merge(const JobView& job, bool typed) {
    if (job.segments.size() < 2) return;
    const std::size_t index = pick(job.segments.size() - 1);
    std::u16string left = job.segments[index].text;
    std::u16string right = job.segments[index + 1].text;
    std::pair<std::vector<Span>, std::vector<Span>> spans{job.segments[index].highlights, job.segments[index + 1].highlights};
    if (typed) {
      const bool on_left = chance(0.5);
      const SegmentView& s = job.segments[index + (on_left ? 0 : 1)];
      const auto op = random_op(s.text, protected_ranges(s));
      if (!op) return;
      (on_left ? left : right) = applied(s.text, *op);
      (on_left ? spans.first : spans.second) = moved(s.highlights, *op);
    }
    const std::u16string join = joiner(left, right);
    note(fmt::format("merge of {} and {}{}", job.segments[index].id, job.segments[index + 1].id,
                     typed ? " after typing" : ""));
    if (merge(index, left, right, join, spans))
      w_->undo.push_back({UndoStep::merge, job.segments[index].id, u"", u"", {}, 0,
                          static_cast<std::int64_t>(left.size()), join, job.segments[index + 1].speaker_key});
  }

  void step_delete_across(const JobView& job) {
    if (job.segments.size() < 2) return;
    const std::size_t head = pick(job.segments.size() - 1);
    const std::size_t tail = std::min(job.segments.size() - 1, head + 1 + pick(2));
    for (std::size_t k = head + 1; k < tail; ++k)
      if (!hidden_ranges(job.segments[k].text).empty()) return;
    const SegmentView& h = job.segments[head];
    const SegmentView& t = job.segments[tail];
    std::int64_t first_from = 0;
    for (const auto& r : hidden_ranges(h.text)) first_from = std::max(first_from, r.second);
    std::int64_t last_to = static_cast<std::int64_t>(t.text.size());
    for (const auto& r : hidden_ranges(t.text)) last_to = std::min(last_to, r.first);
    std::vector<Range> head_marks, tail_marks;
    for (const auto& m : h.highlights) head_marks.emplace_back(m.start, m.end);
    for (const auto& m : t.highlights) tail_marks.emplace_back(m.start, m.end);
    std::vector<std::int64_t> froms, tos;
    // From the start of a word (or the end of the paragraph) to the start of a word.
    for (std::int64_t p = first_from; p <= static_cast<std::int64_t>(h.text.size()); ++p)
      if ((p == 0 || p == static_cast<std::int64_t>(h.text.size()) || h.text[static_cast<std::size_t>(p - 1)] == u' ') &&
          !strictly_inside(p, head_marks))
        froms.push_back(p);
    for (std::int64_t q = 0; q <= last_to; ++q)
      if ((q == 0 || t.text[static_cast<std::size_t>(q - 1)] == u' ') && !strictly_inside(q, tail_marks)) tos.push_back(q);
    if (froms.empty() || tos.empty()) return;
    const std::int64_t from = any(froms);
    const std::int64_t to = any(tos);
    const std::u16string prefix = h.text.substr(0, static_cast<std::size_t>(from));
    const std::u16string suffix = t.text.substr(static_cast<std::size_t>(to));
    // Words glued together at the seam make one word: the words of a hidden address glued to a
    // word before it are a longer address, which detection then rightly finds.
    if (!prefix.empty() && !suffix.empty() && !is_space(prefix.back()) && !is_space(suffix.front())) return;
    const std::u16string merged = prefix + suffix;
    const auto hi = static_cast<std::int64_t>(head);
    const auto prev = last_end(job, hi - 1);
    const auto next = first_start(job, static_cast<std::int64_t>(tail) + 1);
    auto words = realign(read_stored_words(h.words_json, h.text), prefix, prev, next);
    const auto more = realign(read_stored_words(t.words_json, t.text), suffix, prev, next);
    words.insert(words.end(), more.begin(), more.end());
    words = with_offsets(words, merged);
    note(fmt::format("delete from {} of {} to {} of {}", from, h.id, to, t.id));
    // The head's highlights after the cut go; the editor deletes them.
    const auto kept = shift_for_remove(h.highlights, from, static_cast<std::int64_t>(h.text.size()) - from);
    for (const auto& m : h.highlights)
      if (std::none_of(kept.begin(), kept.end(), [&](const Span& k) { return k.id == m.id; }))
        if (!send("delete_highlight", {{"request", {{"highlight_id", m.id}, {"job_id", w_->job}}}})) return;
    Json removed = Json::array(), versions = Json::array();
    for (std::size_t k = head + 1; k <= tail; ++k) {
      removed.push_back(job.segments[k].id);
      versions.push_back(job.segments[k].edit_version);
    }
    if (!send("delete_across_segments", {{"request",
                                          {{"job_id", w_->job},
                                           {"head_id", h.id},
                                           {"removed_ids", removed},
                                           {"merged_text", utf8(merged)},
                                           {"merged_words_json", words_json(words)},
                                           {"merged_end_seconds", t.end},
                                           {"expected_edit_version", h.edit_version},
                                           {"expected_removed_edit_versions", versions}}}}))
      return;
    expect_text(h.id, merged);
  }

  // A word the walk may change everywhere: it occurs, and nowhere inside a hidden text or a
  // highlight.
  std::optional<std::u16string> free_word(const JobView& job) {
    std::set<std::u16string> words;
    for (const auto& s : job.segments)
      for (const auto& t : tokenize(s.text)) {
        std::u16string core = t.text;
        while (!core.empty() && !std::isalpha(core.back() < 0x80 ? static_cast<int>(core.back()) : 0)) core.pop_back();
        if (core.size() >= 3 && std::all_of(core.begin(), core.end(), [](char16_t c) { return c < 0x80 && std::isalpha(c); }))
          words.insert(core);
      }
    std::vector<std::u16string> free;
    for (const auto& word : words) {
      const std::u16string low = folded(word);
      bool touches = false;
      for (const auto& s : job.segments) {
        const std::u16string text = folded(s.text);
        const auto keep = protected_ranges(s);
        for (auto at = text.find(low); at != std::u16string::npos && !touches; at = text.find(low, at + 1))
          touches = overlaps(static_cast<std::int64_t>(at), static_cast<std::int64_t>(at + low.size()), keep);
      }
      if (!touches) free.push_back(word);
    }
    if (free.empty()) return std::nullopt;
    return any(free);
  }

  void step_correction(const JobView& job) {
    const auto word = free_word(job);
    if (!word) return;
    const std::u16string correction = typed_word();
    if (folded(correction) == folded(*word)) return;
    note(fmt::format("accept the correction of \"{}\" to \"{}\"", utf8(*word), utf8(correction)));
    send("accept_correction", {{"request", {{"job_id", w_->job}, {"original", utf8(*word)}, {"correction", utf8(correction)}}}});
  }

  void step_assistant(const JobView& job) {
    const auto index = any_segment(job);
    if (!index) return;
    const SegmentView& s = job.segments[*index];
    const auto tokens = tokenize(s.text);
    const auto keep = protected_ranges(s);
    std::vector<std::size_t> free;
    for (std::size_t k = 0; k < tokens.size(); ++k)
      if (!overlaps(tokens[k].start, tokens[k].end, keep)) free.push_back(k);
    if (free.empty()) return;
    const std::size_t w = any(free);
    note(fmt::format("assistant replaces word {} of {}", w, s.id));
    const auto review = assistant("review_transcript", {{"job_id", w_->job}});
    const auto version = version_in(review);
    if (version.empty()) return fail("review_transcript gave no base_version: " + review);
    const std::string proposed = assistant(
        "propose_edits", {{"job_id", w_->job},
                          {"base_version", version},
                          {"edits", Json::array({{{"segment_id", s.id}, {"w", w}, {"old", utf8(tokens[w].text)}, {"new", utf8(typed_word())}}})}});
    note("  propose_edits: " + proposed.substr(0, proposed.find('\n')));
    auto listed = send("list_assistant_edits", {{"jobId", w_->job}});
    if (!listed) return;
    for (const auto& e : *listed)
      if (e["status"] == "pending")
        if (!send("resolve_assistant_edit", {{"id", e["id"]}, {"action", "accept"}})) return;
  }

  std::string assistant(const std::string& tool, const Json& arguments);
  void walk_all(std::vector<std::uint64_t> chosen, int steps);
  static std::string version_in(const std::string& text) {
    const std::string key = "base_version";
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
      std::size_t p = at + key.size();
      while (p < text.size() && (text[p] == ':' || text[p] == ' ' || text[p] == '=' || text[p] == '"')) ++p;
      std::size_t e = p;
      while (e < text.size() && std::isxdigit(static_cast<unsigned char>(text[e]))) ++e;
      if (e - p == 16) return text.substr(p, 16);
    }
    return {};
  }

  void step_undo() {
    while (!w_->undo.empty()) {
      const UndoStep u = w_->undo.back();
      w_->undo.pop_back();
      const JobView job = job_;
      const auto at = job.index_of(u.segment);
      if (at < 0) continue;
      const SegmentView& s = job.segments[static_cast<std::size_t>(at)];
      if (u.kind == UndoStep::text) {
        if (s.text != u.after) continue;
        // The editor takes the typing back op by op, newest first.
        std::vector<Op> inverse;
        std::u16string text = u.before;
        std::vector<std::u16string> states = {text};
        for (const auto& op : u.ops) states.push_back(text = applied(text, op));
        for (std::size_t k = u.ops.size(); k-- > 0;) {
          const Op& op = u.ops[k];
          const std::u16string& was = states[k];
          inverse.push_back({op.at, static_cast<std::int64_t>(op.inserted.size()),
                             was.substr(static_cast<std::size_t>(op.at), static_cast<std::size_t>(op.removed))});
        }
        note(fmt::format("undo the typing in {}", s.id));
        save_ops(static_cast<std::size_t>(at), inverse, false, false);
        return;
      }
      if (u.kind == UndoStep::split) {
        if (at + 1 >= static_cast<std::int64_t>(job.segments.size()) ||
            job.segments[static_cast<std::size_t>(at + 1)].id != u.right)
          continue;
        note(fmt::format("undo the split of {}", s.id));
        merge(static_cast<std::size_t>(at), s.text, job.segments[static_cast<std::size_t>(at + 1)].text, u"");
        return;
      }
      const std::int64_t cut = u.left_length + static_cast<std::int64_t>(u.join.size());
      if (static_cast<std::int64_t>(s.text.size()) < cut ||
          s.text.substr(static_cast<std::size_t>(u.left_length), u.join.size()) != u.join)
        continue;
      note(fmt::format("undo the merge into {}", s.id));
      // The joiner goes from the left paragraph before the split is stored: the save after it
      // sends the left text without it.
      const auto right = split(static_cast<std::size_t>(at), s.text, cut, std::nullopt,
                               s.text.substr(0, static_cast<std::size_t>(u.left_length)));
      if (!right) return;
      if (u.right_speaker != s.speaker_key) {
        const SegmentView* r = job_.find(*right);
        send("update_segment_speaker", {{"request",
                                         {{"job_id", w_->job},
                                          {"segment_id", *right},
                                          {"speaker_key", u.right_speaker},
                                          {"expected_edit_version", r ? r->edit_version : 0}}}});
      }
      return;
    }
  }

  void step_speaker(const JobView& job) {
    const auto index = any_segment(job);
    if (!index) return;
    std::vector<std::string> keys = job.speaker_keys;
    if (keys.empty() || chance(0.2)) {
      const std::string key = fmt::format("SPEAKER_{:02}", 10 + w_->speakers_added++);
      if (!send("add_speaker", {{"request", {{"job_id", w_->job}, {"speaker_key", key}, {"display_name", "Guest B"}}}})) return;
      keys.push_back(key);
    }
    const SegmentView& s = job.segments[*index];
    note(fmt::format("speaker change of {}", s.id));
    send("update_segment_speaker", {{"request",
                                     {{"job_id", w_->job},
                                      {"segment_id", s.id},
                                      {"speaker_key", any(keys)},
                                      {"expected_edit_version", s.edit_version}}}});
  }

  void step_merge_speakers(const JobView& job) {
    std::vector<std::string> used;
    for (const auto& s : job.segments)
      if (std::find(used.begin(), used.end(), s.speaker_key) == used.end()) used.push_back(s.speaker_key);
    if (used.size() < 2) return;
    const std::string src = any(used);
    std::string dst = any(used);
    if (dst == src) return;
    note(fmt::format("merge speaker {} into {}", src, dst));
    send("merge_speakers", {{"request", {{"job_id", w_->job}, {"src_speaker_key", src}, {"dst_speaker_key", dst}}}});
  }

  void step_redetect() {
    note("detect and confirm again");
    // Detection finds what it found before where it is now, or a part of it (an address whose "@"
    // was corrected away); the check holds every confirmed row to lie within what is hidden.
    const auto known = hidden_;
    store_names(w_->job, kNames);
    detect_and_confirm(w_->job);
    hidden_ = known;
  }

  void step_bundle() {
    const auto dest = dir_.path() / fmt::format("bundle-{}-{}", w_->job, ++w_->bundles);
    note("bundle round trip");
    auto exported = send("export_ostrel_bundle",
                         {{"request", {{"job_ids", {w_->job}}, {"destination", dest.string()}, {"include_media", document_}}}});
    if (!exported) return;
    const std::string path = (*exported)["bundles"][0]["path"].get<std::string>();
    // A document's source file travels with it: its redacted copies are made from it.
    auto imported = send("import_ostrel_bundle",
                         {{"request", {{"path", path}, {"conflict_policy", "copy"}, {"include_media", document_}}}});
    if (!imported) return;
    const Json& result = (*imported)["results"][0];
    if (result["status"] != "imported" || !result["job_id"].is_string())
      return fail("the bundle did not import: " + result.dump());
    // The walk goes on in the copy, in an editor opened on it.
    w_->job = result["job_id"].get<std::string>();
    job_ = read_job(w_->job);
    w_->undo.clear();
    w_->highlight_text.clear();
    note("  now on " + w_->job);
  }

  // A change inside a hidden text (a corrected name): its redaction keeps covering it, so the
  // edited text is hidden too.
  void step_edit_inside(const JobView& job) {
    std::vector<std::pair<std::size_t, Range>> spots;
    for (std::size_t i = 0; i < job.segments.size(); ++i)
      for (const auto& r : hidden_ranges(job.segments[i].text))
        if (r.second - r.first >= 4) spots.emplace_back(i, r);
    if (spots.empty()) return;
    const auto& [index, range] = any(spots);
    const SegmentView& s = job.segments[index];
    const std::int64_t at = range.first + 1 + static_cast<std::int64_t>(pick(static_cast<std::size_t>(range.second - range.first - 2)));
    const Op op = chance(0.5) ? Op{at, 0, u"x"} : Op{at, 1, u"q"};
    const std::u16string before = s.text.substr(static_cast<std::size_t>(range.first), static_cast<std::size_t>(range.second - range.first));
    const std::u16string after = applied(before, {op.at - range.first, op.removed, op.inserted});
    // Nested hidden texts ("Anna" in "Anna Berg") would be cut through: only whole ones are edited.
    for (const auto& r : hidden_ranges(s.text))
      if (r != range && r.first < range.second && r.second > range.first && (r.first < range.first || r.second > range.second)) return;
    const auto type = hidden_.at(before);
    hidden_.emplace(after, type);
    note(fmt::format("edit inside \"{}\" of {}: \"{}\"", utf8(before), s.id, utf8(after)));
    save_ops(index, {op}, false, false);
  }

  // A split through the middle of a hidden text: each half stays hidden.
  void step_split_inside(const JobView& job) {
    std::vector<std::tuple<std::size_t, Range, std::int64_t>> spots;
    for (std::size_t i = 0; i < job.segments.size(); ++i) {
      const auto& text = job.segments[i].text;
      for (const auto& r : hidden_ranges(text))
        for (std::int64_t p = r.first + 3; p <= r.second - 3; ++p)
          if (!strictly_inside(p, [&] {
                std::vector<Range> others;
                for (const auto& o : hidden_ranges(text))
                  if (o != r) others.push_back(o);
                for (const auto& h : job.segments[i].highlights) others.emplace_back(h.start, h.end);
                return others;
              }()))
            spots.emplace_back(i, r, p);
    }
    if (spots.empty()) return;
    const auto& [index, range, at] = any(spots);
    const SegmentView& s = job.segments[index];
    const std::u16string whole = s.text.substr(static_cast<std::size_t>(range.first), static_cast<std::size_t>(range.second - range.first));
    note(fmt::format("split of {} at {}, through \"{}\"", s.id, at, utf8(whole)));
    if (const auto right = split(index, s.text, at)) w_->undo.push_back({UndoStep::split, s.id, u"", u"", {}, *right, 0, u"", ""});
  }

  // ---- the invariant

  void check(bool documents) {
    static const Json kOptions[] = {
        Json::object(),
        {{"privacy", "original"}, {"includeEndTimecode", true}},
        {{"privacy", "blocked"}, {"includeSpeakerNames", false}},
    };
    const Json& options = kOptions[static_cast<std::size_t>(step_) % std::size(kOptions)];
    std::vector<std::string> formats = {"json", kRotated[static_cast<std::size_t>(step_) % std::size(kRotated)]};
    if (documents || step_ % kAllTextFormatsEvery == 0) formats.insert(formats.end(), std::begin(kRotated), std::end(kRotated));
    if (documents) formats.insert(formats.end(), {"docx", "maxqda_docx", "pdf"});
    std::sort(formats.begin(), formats.end());
    formats.erase(std::unique(formats.begin(), formats.end()), formats.end());
    const auto outs = outputs(w_->job, options, formats, documents, document_);
    for (const auto& o : outs)
      if (!o.refused.empty()) return fail(o.name + " refused with the hidden words intact: " + o.refused);
    if (const auto found = leaks(outs); !found.empty()) {
      std::string text;
      for (const auto& l : found)
        text += fmt::format("\n  {} shows \"{}\" of \"{}\": ...{}...", l.output, l.fragment, l.hidden, l.context);
      return fail("leak" + text);
    }
    job_ = read_job(w_->job);
    const JobView& job = job_;
    // The stored texts are the ones the window sent.
    for (const auto& [id, text] : w_->sent_texts) {
      const SegmentView* s = job.find(id);
      if (!s) return fail(fmt::format("segment {} is gone", id));
      if (s->text != text)
        return fail(fmt::format("segment {} holds \"{}\", the window sent \"{}\"", id, utf8(s->text), utf8(text)));
    }
    w_->sent_texts.clear();
    // Each confirmed redaction covers (a part of) a hidden text, not the words beside it.
    for (const auto& r : job.redactions) {
      if (!r.confirmed) continue;
      const SegmentView* s = job.find(r.segment_id);
      const bool inside = s && r.start >= 0 && r.start < r.end && r.end <= static_cast<std::int64_t>(s->text.size());
      const std::u16string covered =
          inside ? s->text.substr(static_cast<std::size_t>(r.start), static_cast<std::size_t>(r.end - r.start)) : u"";
      // Every character it covers is hidden, but for blanks between hidden ones: the halves of a
      // split number merged back with a blank between them are two hidden texts, which detection
      // finds as one number again.
      bool within = inside;
      for (std::int64_t p = r.start; within && p < r.end; ++p)
        within = overlaps(p, p + 1, hidden_ranges(s->text)) ||
                 (p > r.start && p + 1 < r.end && is_space(s->text[static_cast<std::size_t>(p)]));
      if (!within)
        return fail(fmt::format("confirmed redaction {} ({}) covers {}..{} of segment {}: \"{}\" in \"{}\"", r.id,
                                r.entity_type, r.start, r.end, r.segment_id, utf8(covered), s ? utf8(s->text) : "<gone>"));
    }
    // The words beside the hidden texts stay readable in the copied text.
    std::map<std::u16string, int> expected, shown;
    for (const auto& s : job.segments) {
      const auto hidden = hidden_ranges(s.text);
      for (const auto& t : tokenize(s.text))
        if (!overlaps(t.start, t.end, hidden)) ++expected[t.text];
    }
    // A marker stands where its hidden text stood, blanks at its edges and all: what is typed
    // right after it reads as a word of its own.
    std::u16string copied = utf16(outs.front().text);
    for (auto at = copied.find(u"[REDACTED"); at != std::u16string::npos; at = copied.find(u"[REDACTED", at)) {
      const auto end = copied.find(u']', at);
      if (end == std::u16string::npos) break;
      copied.replace(at, end + 1 - at, u" ");
    }
    for (const auto& t : tokenize(copied)) ++shown[t.text];
    for (const auto& [word, n] : expected)
      if (shown[word] < n)
        return fail(fmt::format("the copied text shows \"{}\" {} time(s), the transcript has it {} time(s) outside "
                                "the redactions:\n{}",
                                utf8(word), shown[word], n, outs.front().text));
    // Each highlight still marks what it marked when it was first seen.
    for (const auto& s : job.segments)
      for (const auto& h : s.highlights) {
        const std::u16string now = h.start >= 0 && h.end <= static_cast<std::int64_t>(s.text.size()) && h.start < h.end
                                       ? s.text.substr(static_cast<std::size_t>(h.start), static_cast<std::size_t>(h.end - h.start))
                                       : u"<outside the text>";
        const auto [was, fresh] = w_->highlight_text.emplace(h.id, now);
        if (!fresh && was->second != now)
          return fail(fmt::format("highlight {} marked \"{}\", now \"{}\"", h.id, utf8(was->second), utf8(now)));
      }
  }

  void step(Kind kind) {
    const JobView job = job_;
    switch (kind) {
      case Kind::save: return step_save(job);
      case Kind::replace_all: return step_replace_all(job);
      case Kind::split: return step_split(job, false);
      case Kind::split_typed: return step_split(job, true);
      case Kind::merge: return step_merge(job, false);
      case Kind::merge_typed: return step_merge(job, true);
      case Kind::delete_across: return step_delete_across(job);
      case Kind::correction: return step_correction(job);
      case Kind::assistant: return step_assistant(job);
      case Kind::undo: return step_undo();
      case Kind::speaker: return step_speaker(job);
      case Kind::merge_speakers: return step_merge_speakers(job);
      case Kind::redetect: return step_redetect();
      case Kind::bundle: return step_bundle();
      case Kind::edit_inside: return step_edit_inside(job);
      case Kind::split_inside: return step_split_inside(job);
    }
  }

  // One walk from a fresh copy of the transcript; steps in `skipped` are left out (their random
  // choices are not drawn, so the other steps draw what they drew before).
  Walk run(std::uint64_t seed, int steps, const std::set<int>& skipped, int attempt) {
    Walk walk;
    walk.job = fmt::format("walk-{}-{}", seed, attempt);
    w_ = &walk;
    seed_walk_job(walk.job);
    job_ = read_job(walk.job);
    std::vector<const KindInfo*> kinds;
    int total = 0;
    for (const auto& k : kKinds)
      if (kind_chosen(k) &&
          !(document_ && (k.kind == Kind::assistant || k.kind == Kind::edit_inside || k.kind == Kind::split_inside))) {
        kinds.push_back(&k);
        total += k.weight;
      }
    for (step_ = 0; step_ < steps && !walk.failure; ++step_) {
      if (skipped.count(step_)) continue;
      rng_.seed(seed * 1000003u + static_cast<std::uint64_t>(step_));
      int roll = static_cast<int>(pick(static_cast<std::size_t>(total)));
      const KindInfo* kind = kinds.front();
      for (const KindInfo* k : kinds) {
        if (roll < k->weight) {
          kind = k;
          break;
        }
        roll -= k->weight;
      }
      note(std::string("[") + kind->name + "]");
      step(kind->kind);
      if (walk.failure) break;
      check((step_ + 1) % kDocumentsEvery == 0 || step_ + 1 == steps);
    }
    w_ = nullptr;
    return walk;
  }
};

std::string RedactionWalk::assistant(const std::string& tool, const Json& arguments) {
  namespace tl = talvora_offline_lib;
  Json params = Json::object();
  params["name"] = tool;
  params["arguments"] = arguments;
  note("  assistant " + params.dump());
  const tl::assistant::BridgeContext ctx{app_->state(), app_->state().assistant_activity, "walk"};
  const std::string text = params.dump();
  auto result = tl::assistant::assistant_call_tool(ctx, tl::assistant::kCallToolMethod, std::string_view(text));
  if (auto* e = std::get_if<tl::assistant::RpcError>(&result)) return std::to_string(e->code) + " " + e->message;
  return std::get<nlohmann::ordered_json>(result)["text"].get<std::string>();
}

// Runs the walks of every seed; a failing one is cut down and reported with its seed and steps.
void RedactionWalk::walk_all(std::vector<std::uint64_t> chosen, int steps) {
  int attempt = 0;
  for (const std::uint64_t seed : chosen) {
    Walk walk = run(seed, steps, {}, ++attempt);
    if (!walk.failure) continue;
    // Cut the walk down: leave out runs of earlier steps, halves first, then quarters and so on,
    // keeping out each run the walk still fails without.
    const Failure first = *walk.failure;
    std::vector<int> kept;
    for (int k = 0; k < first.step; ++k) kept.push_back(k);
    std::set<int> skipped;
    Walk smallest = walk;
    int runs = 0;
    for (std::size_t chunk = std::max<std::size_t>(1, kept.size() / 2); runs < kMaxShrinkRuns; chunk = chunk / 2) {
      for (std::size_t at = 0; at < kept.size() && runs < kMaxShrinkRuns;) {
        std::set<int> trial = skipped;
        for (std::size_t k = at; k < std::min(kept.size(), at + chunk); ++k) trial.insert(kept[k]);
        ++runs;
        Walk again = run(seed, first.step + 1, trial, ++attempt);
        if (again.failure && failure_class(again.failure->message) == failure_class(first.message)) {
          skipped = std::move(trial);
          smallest = std::move(again);
          kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(at),
                     kept.begin() + static_cast<std::ptrdiff_t>(std::min(kept.size(), at + chunk)));
        } else {
          at += chunk;
        }
      }
      if (chunk == 1) break;
    }
    std::string steps_text;
    for (const auto& line : smallest.log) steps_text += line + "\n";
    std::string skipped_text;
    for (int k : skipped) skipped_text += std::to_string(k) + " ";
    ADD_FAILURE() << "walk seed " << seed << " failed at step " << first.step << ": " << first.message
                  << "\n\nCut down (steps left out: " << skipped_text << "), failing at step " << smallest.failure->step
                  << ": " << smallest.failure->message << "\n" << steps_text;
  }
}

TEST_F(RedactionWalk, ConfirmedRedactionsHoldInEveryOutputWhateverTheWindowEdits) {
  walk_all(seeds(), steps_per_walk(kStepsPerWalk));
}

// A document job, whose redacted copies of the source (single and bulk) are outputs too.
TEST_F(RedactionWalk, ConfirmedRedactionsHoldInTheRedactedCopiesOfADocumentWhateverTheWindowEdits) {
  document_ = true;
  auto chosen = seeds();
  if (!std::getenv("TALVORA_REDACTION_WALK_SEEDS")) chosen.resize(kDocumentSeeds);
  walk_all(chosen, steps_per_walk(kDocumentStepsPerWalk));
}

}  // namespace
}  // namespace redaction_test

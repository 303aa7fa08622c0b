// update_segment and delete_across_segments on a stored transcript: the real jfk recording and a
// synthetic two-speaker meeting.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "editing/edit_version_check.hpp"
#include "editing/segment_edits.hpp"
#include "editing_fixture.hpp"
#include "transcript/word.hpp"

namespace editing_test {
namespace {

namespace ed = talvora_offline_lib::editing;

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: it would match at every position and
// the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Used where other segments may match the same word too, so that a test can ask about one id
// without fixing the whole result list.
bool contains(const std::vector<std::int64_t>& ids, std::int64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

class UpdateSegment : public EditingDb {
 protected:
  // The recognised segment that says "country" (the recording says it twice).
  SegmentRow country_segment() {
    // The first match in the job's list is enough, since the test replaces the word only inside
    // the segment it gets.
    for (auto& s : segments(kJfkJob))
      if (s.text.find("country") != std::string::npos) return s;
    // A fatal assertion cannot be used in a function that returns a value. The failure is recorded
    // and an empty row returned, whose id 0 stops the caller at its own assertion.
    ADD_FAILURE() << "no segment of the jfk transcript says \"country\"";
    return {};
  }
};

TEST_F(UpdateSegment, RewritesRecognisedTextWordsAndHighlightsAndTheIndexFollows) {
  const SegmentRow before = country_segment();
  ASSERT_NE(before.id, 0);
  ASSERT_EQ(before.edited, 0);
  // The words are changed one by one and serialised again, so that the request's word list says
  // the same as its text. The stored row is later compared with exactly this string.
  auto words = tl::transcript::parse_word_array(before.words_json);
  ASSERT_FALSE(words.empty()) << before.words_json;
  for (auto& w : words) w.word = replace_all(w.word, "country", "homeland");
  const std::string words_json = *tl::transcript::serialize_word_array(words);
  const std::string text = replace_all(before.text, "country", "homeland");

  // Three highlights cover three outcomes: one listed in the request moves from 0–3 to 1–5, one
  // left out of it keeps 4–6, and one that belongs to another job stays at 0–4 although the
  // request names it.
  const auto moved = add_highlight(kJfkJob, before.id, 0, 3);
  const auto kept = add_highlight(kJfkJob, before.id, 4, 6);
  const SegmentRow other = segments(kTalkJob)[0];
  const auto elsewhere = add_highlight(kTalkJob, other.id, 0, 4);  // named in the request, not in the segment

  ed::UpdateSegmentRequest request{kJfkJob, before.id, text, words_json, {{moved, 1, 5}, {elsewhere, 1, 2}},
                                   before.edit_version};
  auto version = ed::update_segment(*db_, request);
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(*version, before.edit_version + 1);

  // Starting from the old row and changing only four fields makes the comparison fail if the edit
  // touches anything else, such as the times or the speaker.
  SegmentRow expected = before;
  expected.text = text;
  expected.words_json = words_json;
  expected.edited = 1;
  expected.edit_version = *version;
  EXPECT_EQ(segment(before.id), expected);
  EXPECT_EQ(highlights(before.id)[0].start_char, 1);
  EXPECT_EQ(highlights(before.id)[0].end_char, 5);
  EXPECT_EQ(highlights(before.id)[1].id, kept);
  EXPECT_EQ(highlights(before.id)[1].start_char, 4);
  EXPECT_EQ(highlights(other.id)[0].start_char, 0);

  // The full-text index finds the new word in the segment and no longer the old one.
  EXPECT_TRUE(contains(fts_match("homeland"), before.id));
  // Every "country" in the segment was replaced, so a match here could only come from an index
  // entry left over from the old text.
  EXPECT_FALSE(contains(fts_match("country"), before.id));
  EXPECT_EQ(fts_disagreement(), "");

  // Saving the same text again still counts as an edit.
  request.expected_edit_version.reset();
  // Without an expected version the check is skipped. The old one would be refused here, because
  // the first save has already moved the counter on by one.
  request.highlights.clear();
  EXPECT_EQ(ed::update_segment(*db_, request), before.edit_version + 2);
}

// Each case spoils one field of a request that is otherwise valid, so the expected message can
// only come from that field, and a snapshot shows that nothing was written before the refusal.
TEST_F(UpdateSegment, RefusalsChangeNothing) {
  const SegmentRow jfk = segments(kJfkJob)[0];
  const SegmentRow party = segments(kTalkJob)[1];  // "Morning! Glad to be here 🎉 today.": 34 UTF-16 units
  const auto h = add_highlight(kTalkJob, party.id, 0, 7);
  // One word for a longer text is deliberate: the final request of this test is accepted with it,
  // so the word list need not cover the text.
  const std::string good_words = R"([{"word":"Morning!","start":0.0,"end":0.5,"confidence":0.9}])";

  const struct {
    const char* name;
    std::function<void(ed::UpdateSegmentRequest&)> change;
    std::string error;
  } cases[] = {
      {"segment of another job", [&](auto& r) { r.segment_id = jfk.id; },
       "update_segment_edit: no row for job_id=talk segment_id=" + std::to_string(jfk.id)},
      {"no such segment", [&](auto& r) { r.segment_id = 999999; },
       "update_segment_edit: no row for job_id=talk segment_id=999999"},
      {"words that are no word list", [&](auto& r) { r.words_json = R"({"word":"Morning!"})"; },
       "The word list must be a JSON array of words."},
      {"negative offset", [&](auto& r) { r.highlights = {{h, -1, 4}}; },
       "Highlight " + std::to_string(h) + " starts before the segment's text begins (-1)."},
      {"reversed range", [&](auto& r) { r.highlights = {{h, 5, 2}}; },
       "Highlight " + std::to_string(h) + " ends before it starts (5 to 2)."},
      {"past the text by one UTF-16 unit", [&](auto& r) { r.highlights = {{h, 30, 35}}; },
       "Highlight " + std::to_string(h) + " runs past the end of the segment's text (35 of 34)."},
      {"a version the segment has moved on from", [&](auto& r) { r.expected_edit_version = party.edit_version + 1; },
       std::string(ed::kChangedElsewhere)},
  };
  for (const auto& c : cases) {
    // Taken anew for each case, so that a stray write is reported under the case that caused it.
    const Snapshot before = snapshot();
    // The valid request would move the highlight from 0–7 to 1–6, so a highlight written before a
    // later check refuses would show up in the snapshot.
    ed::UpdateSegmentRequest request{kTalkJob, party.id, party.text, good_words, {{h, 1, 6}}, party.edit_version};
    c.change(request);
    auto version = ed::update_segment(*db_, request);
    // An unexpected success is turned into text with its version, because error() may only be read
    // from a failed result.
    EXPECT_EQ(version ? "answered " + std::to_string(*version) : version.error(), c.error) << c.name;
    EXPECT_TRUE(snapshot() == before) << c.name;
  }

  // The emoji counts two units: a range up to the end of the text is accepted.
  ed::UpdateSegmentRequest fits{kTalkJob, party.id, party.text, good_words, {{h, 25, 34}}, party.edit_version};
  auto version = ed::update_segment(*db_, fits);
  ASSERT_TRUE(version) << version.error();
  // The end offset is exclusive, so 34 equals the length of the text. The text has 33 characters,
  // with the emoji at units 25 and 26; a count by characters would refuse this range.
  EXPECT_EQ(highlights(party.id)[0].end_char, 34);
}

// Both requests carry the version that was loaded. The first write moves the counter on, which
// makes the second request stale, so it cannot silently overwrite the first editor's text.
TEST_F(UpdateSegment, TwoEditorsOfOneVersionCannotBothWrite) {
  const SegmentRow s = segments(kTalkJob)[2];
  ed::UpdateSegmentRequest user{kTalkJob, s.id, "Let's review the budget now.", "[]", {}, s.edit_version};
  ed::UpdateSegmentRequest assistant{kTalkJob, s.id, "Let us review the budget first.", "[]", {}, s.edit_version};
  ASSERT_EQ(ed::update_segment(*db_, user), s.edit_version + 1);
  auto second = ed::update_segment(*db_, assistant);
  EXPECT_EQ(second ? "written" : second.error(), ed::kChangedElsewhere);
  EXPECT_EQ(segment(s.id).text, "Let's review the budget now.");
  // After reloading, the second editor's edit goes through.
  assistant.expected_edit_version = s.edit_version + 1;
  // The total is two and not three: the refused attempt did not use up a version.
  EXPECT_EQ(ed::update_segment(*db_, assistant), s.edit_version + 2);
}

class DeleteAcross : public EditingDb {};

TEST_F(DeleteAcross, ThreeSegmentsBecomeTheHead) {
  const auto talk = segments(kTalkJob);
  // This refers to the list read before the edit, so it still holds the old values when the result
  // is compared below.
  const SegmentRow& head = talk[1];
  // This range lies entirely in the part of the head that survives, and yet the highlight goes: a
  // deletion across segments clears all highlights of the head.
  const auto head_before_selection = add_highlight(kTalkJob, head.id, 0, 7);
  add_highlight(kTalkJob, talk[2].id, 0, 5);
  add_highlight(kTalkJob, talk[3].id, 4, 10);
  const auto after = add_highlight(kTalkJob, talk[4].id, 0, 5);
  (void)head_before_selection;

  // The merged text joins the start of the head to the rest of the last removed segment, so the
  // end time comes from that segment. The expected versions stand in the same order as the removed
  // ids.
  ed::DeleteAcrossSegmentsRequest request{kTalkJob,
                                          head.id,
                                          {talk[2].id, talk[3].id},
                                          "Morning! Glad to be looks fine to me.",
                                          "[]",
                                          talk[3].end_seconds,
                                          head.edit_version,
                                          std::vector<std::int64_t>{talk[2].edit_version, talk[3].edit_version}};
  auto version = ed::delete_across_segments(*db_, request);
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(*version, head.edit_version + 1);

  const auto rows = segments(kTalkJob);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, talk[0].id);
  SegmentRow expected = head;
  expected.text = request.merged_text;
  expected.words_json = "[]";
  expected.end_seconds = talk[3].end_seconds;
  expected.edited = 1;
  expected.edit_version = *version;
  EXPECT_EQ(rows[1], expected);  // same start, speaker and source
  EXPECT_EQ(rows[2].id, talk[4].id);
  // The last segment was at position 4; with two rows gone before it, it closes up to 2.
  EXPECT_EQ(rows[2].position, 2);

  // No highlight is left on the head, the removed segments' went with them, later ones stay.
  const auto left = job_highlights(kTalkJob);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, after);

  // Whole lists are compared here: "budget" must be found nowhere any more, and "fine" only in the
  // head, which took over the text of a removed segment.
  EXPECT_EQ(fts_match("budget"), std::vector<std::int64_t>{});
  EXPECT_EQ(fts_match("fine"), std::vector<std::int64_t>{head.id});
  EXPECT_EQ(fts_disagreement(), "");
}

// The only id to remove belongs to another job, so no row disappears. The head is still rewritten
// and the positions are still closed up, from 1, 3, 5, 7, 9 to 0, 1, 2, 3, 4.
TEST_F(DeleteAcross, RenumbersTheWholeJobAndLeavesOtherJobsAlone) {
  exec("UPDATE segments SET position = position * 2 + 1 WHERE job_id = 'talk'");  // 1, 3, 5, 7, 9
  const auto talk = segments(kTalkJob);
  const SegmentRow jfk = segments(kJfkJob)[0];
  // The two empty values at the end leave out the version checks for the head and the removed
  // segments.
  ed::DeleteAcrossSegmentsRequest request{kTalkJob, talk[0].id, {jfk.id}, "Good morning.", "[]", 1.0, {}, {}};
  ASSERT_TRUE(ed::delete_across_segments(*db_, request));
  const auto rows = segments(kTalkJob);
  ASSERT_EQ(rows.size(), talk.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].id, talk[i].id);
    EXPECT_EQ(rows[i].position, static_cast<std::int64_t>(i));
  }
  EXPECT_EQ(segment(jfk.id), jfk);
}

// Some cases are refused by a check, others fail at a step of the edit itself. Either way rows,
// positions and highlights must be as before.
TEST_F(DeleteAcross, RefusalsAndFailedStepsChangeNothing) {
  const auto talk = segments(kTalkJob);
  const SegmentRow jfk = segments(kJfkJob)[0];
  // Gives the head a highlight that a successful edit would delete, so a deletion that was not
  // undone would show in the snapshot.
  add_highlight(kTalkJob, talk[1].id, 0, 7);
  const auto id = [](std::int64_t n) { return std::to_string(n); };
  const struct {
    const char* name;
    std::function<void(ed::DeleteAcrossSegmentsRequest&)> change;
    std::string error;
  } cases[] = {
      {"head of another job", [&](auto& r) { r.head_id = jfk.id; },
       "read head position: no segment " + id(jfk.id) + " in job talk"},
      {"head among the removed",
       [&](auto& r) {
         // With the head among the removed ids, it is gone by the time its new version is read.
         // The edit fails after rows were deleted, which makes this the case that needs the
         // rollback.
         r.removed_ids.push_back(talk[1].id);
         // Three ids with two versions would be refused by the count check first, and the failure
         // in the middle of the edit would never be reached.
         r.expected_removed_edit_versions.reset();
       },
       "read head edit_version: no segment " + id(talk[1].id) + " in job talk"},
      {"head changed since", [&](auto& r) { r.expected_edit_version = 5; }, std::string(ed::kChangedElsewhere)},
      {"removed segment changed since", [&](auto& r) { r.expected_removed_edit_versions = std::vector<std::int64_t>{0, 3}; },
       std::string(ed::kChangedElsewhere)},
      {"versions not one per removed segment", [&](auto& r) { r.expected_removed_edit_versions = std::vector<std::int64_t>{0}; },
       "expected_removed_edit_versions must give one version for each removed segment."},
      {"words that do not parse", [&](auto& r) { r.merged_words_json = "[1,"; }, ""},
  };
  for (const auto& c : cases) {
    const Snapshot before = snapshot();
    ed::DeleteAcrossSegmentsRequest request{kTalkJob, talk[1].id, {talk[2].id, talk[3].id}, "Morning!", "[]", 2.0,
                                            0, std::vector<std::int64_t>{0, 0}};
    c.change(request);
    auto version = ed::delete_across_segments(*db_, request);
    ASSERT_FALSE(version) << c.name;
    // An empty expected text means that only the refusal is checked and not its wording, as for
    // the word list that does not parse.
    if (!c.error.empty()) {
      EXPECT_EQ(version.error(), c.error) << c.name;
    }
    EXPECT_TRUE(snapshot() == before) << c.name;
  }
}

}  // namespace
}  // namespace editing_test

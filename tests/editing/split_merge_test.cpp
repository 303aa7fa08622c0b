// split_segment and merge_segments on a stored transcript: highlights kept, cut and moved at UTF-16
// offsets, the right half's stream, merges across speakers and back again on the real recording.
#include <gtest/gtest.h>

#include <functional>

#include "editing/edit_version_check.hpp"
#include "editing/highlight_shift.hpp"
#include "editing/split_merge.hpp"
#include "editing_fixture.hpp"
#include "transcript/word.hpp"

namespace editing_test {
namespace {

namespace ed = talvora_offline_lib::editing;

// Runs split_segment and merge_segments on stored segments, then reads the rows back and compares
// them with copies taken before the edit. Results are judged by the stored segments, highlights
// and search matches as well as by what the call returned. Requests can carry the edit version the
// caller last saw, and the refusal tests check that a rejected request leaves the snapshot equal
// to the one taken before it. The last test chains both operations: the versions and the right id
// returned by the split become input of the merge.
class SplitSegment : public EditingDb {};

// Stored ranges are half-open and are cut at unit 28. {17, 30} becomes {17, 28} on the left and,
// with 28 subtracted, {0, 2} on the right. Counting bytes would put the cut at 30 and leave that
// highlight whole.
TEST_F(SplitSegment, DividesHighlightsAtTheLeftTextsUtf16Length) {
  const auto talk = segments(kTalkJob);
  const SegmentRow& s = talk[1];  // "Morning! Glad to be here 🎉 today.", a remote (system audio) segment
  ASSERT_EQ(s.source, "remote");
  // 28 UTF-16 units (30 bytes): the emoji counts two.
  const std::string left_text = "Morning! Glad to be here \xF0\x9F\x8E\x89 ";
  const std::string right_text = "today.";

  const struct {
    ed::CharRange stored;
    std::optional<ed::CharRange> left;   // the row that keeps its id; none: it is gone
    std::optional<ed::CharRange> right;  // a new row on the right half; none: no copy
  } cases[] = {
      {{0, 7}, ed::CharRange{0, 7}, std::nullopt},     // wholly left
      {{25, 27}, ed::CharRange{25, 27}, std::nullopt}, // the emoji itself
      {{20, 28}, ed::CharRange{20, 28}, std::nullopt}, // ends exactly at the cut
      {{17, 30}, ed::CharRange{17, 28}, ed::CharRange{0, 2}},  // straddles
      {{28, 33}, std::nullopt, ed::CharRange{0, 5}},   // starts exactly at the cut
      {{29, 34}, std::nullopt, ed::CharRange{1, 6}},
  };
  std::vector<std::int64_t> ids;
  // ids.size() is read before the push, so case i gets the text "note i", which ties a copy back
  // to its case further down.
  for (const auto& c : cases)
    ids.push_back(add_highlight(kTalkJob, s.id, c.stored.start, c.stored.end, "#bbf7d0", "note " + std::to_string(ids.size())));

  // The left half ends at 3.0 and the right one starts at 3.1: both times come from the request,
  // and the pause between them must survive in the stored rows.
  ed::SplitSegmentRequest request{kTalkJob, s.id, left_text, "[]", 3.0, right_text,
                                  R"([{"word":"today.","start":3.1,"end":3.5,"confidence":0.8}])",
                                  3.1, s.end_seconds, "SPEAKER_01", s.edit_version};
  auto result = ed::split_segment(*db_, request);
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value.
  ASSERT_TRUE(result) << result.error();
  // The left row counts the split as one more edit, while the right half is a new row whose
  // counter starts at 1.
  EXPECT_EQ(result->left_edit_version, s.edit_version + 1);
  EXPECT_EQ(result->right_edit_version, 1);

  const auto rows = segments(kTalkJob);
  ASSERT_EQ(rows.size(), talk.size() + 1);
  EXPECT_EQ(rows[1].id, s.id);
  EXPECT_EQ(rows[1].text, left_text);
  EXPECT_EQ(rows[1].end_seconds, 3.0);
  EXPECT_EQ(rows[1].source, "remote");
  // The closing pair of ones is the edited flag and the edit version: the right half counts as
  // edited from its creation.
  const SegmentRow right{result->right_id, 2,   "SPEAKER_01", right_text, request.right_words_json,
                         "remote",          3.1, s.end_seconds, 1, 1};
  EXPECT_EQ(rows[2], right);  // on the left's stream, not "mixed"
  // Segments behind the cut move up by one, so the one at position 2 before the split is now at 3,
  // and the numbering stays without gaps.
  for (std::size_t i = 3; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].id, talk[i - 1].id);
    EXPECT_EQ(rows[i].position, static_cast<std::int64_t>(i));
  }

  const auto left_rows = highlights(s.id);
  const auto right_rows = highlights(result->right_id);
  std::size_t right_seen = 0;
  // right_seen advances only for cases that expect a right part, so cases 3, 4 and 5 are compared
  // with copies 0, 1 and 2.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // Looked up by id, because a highlight that starts at or after the cut has lost its row, and
    // the search then gives end().
    const auto kept = std::find_if(left_rows.begin(), left_rows.end(), [&](const auto& h) { return h.id == ids[i]; });
    if (c.left) {
      ASSERT_NE(kept, left_rows.end()) << i;
      EXPECT_EQ((ed::CharRange{kept->start_char, kept->end_char}), *c.left) << i;
    } else {
      EXPECT_EQ(kept, left_rows.end()) << i;
    }
    if (!c.right) continue;
    // Ends the test here if a copy is absent, before the index below runs past the list.
    ASSERT_LT(right_seen, right_rows.size()) << i;
    const HighlightRow& copy = right_rows[right_seen++];  // copies are inserted in the order read
    // A highlight that lies wholly in the right half also gets a new id there; its old row is not
    // moved over.
    EXPECT_GT(copy.id, ids.back()) << i;
    EXPECT_EQ((ed::CharRange{copy.start_char, copy.end_char}), *c.right) << i;
    EXPECT_EQ(copy.color, "#bbf7d0");
    EXPECT_EQ(copy.note, "note " + std::to_string(i));
    EXPECT_EQ(copy.created_at, 1700000000);
  }
  // Catches surplus copies, such as an empty one made for {20, 28}, which ends at the cut.
  EXPECT_EQ(right_seen, right_rows.size());

  // The word went to the right half with its text, so the search index must name the new row and
  // no longer the left one.
  EXPECT_EQ(fts_match("today"), std::vector<std::int64_t>{result->right_id});
  EXPECT_EQ(fts_disagreement(), "");
}

TEST_F(SplitSegment, RefusalsChangeNothing) {
  const auto talk = segments(kTalkJob);
  // Copied out of the list, since a reference into the temporary vector would dangle after this
  // statement.
  const SegmentRow jfk = segments(kJfkJob)[0];
  // The requests below cut after "Morning! ", at unit 9, so this highlight would have to be
  // divided if a refused split got that far.
  add_highlight(kTalkJob, talk[1].id, 0, 30);
  const struct {
    const char* name;
    // Spoils one field of the common request, so the expected error can be put down to that field
    // alone.
    std::function<void(ed::SplitSegmentRequest&)> change;
    std::string error;
  } cases[] = {
      {"segment of another job", [&](auto& r) { r.left_id = jfk.id; },
       "read left position: no segment " + std::to_string(jfk.id) + " in job talk"},
      {"changed since", [&](auto& r) { r.expected_edit_version = 1; }, std::string(ed::kChangedElsewhere)},
      {"left words", [&](auto& r) { r.left_words_json = "{}"; },
       "The left half's word list must be a JSON array of words."},
      {"right words", [&](auto& r) { r.right_words_json = R"([{"word":"x","start":"0","end":1}])"; },
       "Word 1 of the right half's word list needs `start` as a number."},
  };
  for (const auto& c : cases) {
    const Snapshot before = snapshot();
    // Built anew for each case, so a change does not carry over into the next one.
    ed::SplitSegmentRequest request{kTalkJob, talk[1].id, "Morning! ", "[]", 1.0, "Glad.", "[]", 1.0, 2.0,
                                    "SPEAKER_01", 0};
    c.change(request);
    auto result = ed::split_segment(*db_, request);
    // An accepted request yields "split", which matches none of the expected errors and so fails
    // with a readable difference.
    EXPECT_EQ(result ? "split" : result.error(), c.error) << c.name;
    EXPECT_TRUE(snapshot() == before) << c.name;
  }
}

class MergeSegments : public EditingDb {};

TEST_F(MergeSegments, JoinsDifferentSpeakersAndCarriesTheRightHighlights) {
  // This list is a copy from before the merge, so the references below still give the old values
  // once the rows have changed.
  const auto talk = segments(kTalkJob);
  const SegmentRow& left = talk[2];   // SPEAKER_00, local: "Let's review the budget first."
  const SegmentRow& right = talk[3];  // SPEAKER_01, remote: "The budget looks fine to me."
  ASSERT_NE(left.speaker_key, right.speaker_key);
  // Covers "review" in the left text. It lies before the joint, so its offsets must come through
  // unchanged.
  const auto own = add_highlight(kTalkJob, left.id, 6, 12);
  const auto carried = add_highlight(kTalkJob, right.id, 4, 10, "#fecdd3", std::nullopt);

  ed::MergeSegmentsRequest request;
  request.job_id = kTalkJob;
  request.left_id = left.id;
  request.right_id = right.id;
  request.merged_text = left.text + " " + right.text;
  request.merged_words_json = "[]";
  request.merged_end_seconds = right.end_seconds;
  // The left text has 30 units and the joiner 1, so right offsets move by 31: {4, 10}, "budget",
  // becomes {35, 41} in the merged text.
  request.left_text_len = ed::utf16_length(left.text);  // joiner_len left at its default, 1
  request.expected_edit_version = left.edit_version;
  request.expected_right_edit_version = right.edit_version;
  auto version = ed::merge_segments(*db_, request);
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(*version, left.edit_version + 1);

  const auto rows = segments(kTalkJob);
  ASSERT_EQ(rows.size(), talk.size() - 1);
  // Text, words and end come from the request; what is not overwritten here must still be the left
  // row's own value.
  SegmentRow expected = left;  // keeps its start, speaker, source and position
  expected.text = request.merged_text;
  expected.words_json = "[]";
  expected.end_seconds = right.end_seconds;
  expected.edited = 1;
  expected.edit_version = *version;
  EXPECT_EQ(rows[2], expected);
  // The removed row leaves no hole: the segment from position 4 closes up to 3.
  EXPECT_EQ(rows[3].id, talk[4].id);
  EXPECT_EQ(rows[3].position, 3);

  const auto hs = highlights(left.id);
  ASSERT_EQ(hs.size(), 2u);
  EXPECT_EQ(hs[0].id, own);
  EXPECT_EQ(hs[0].start_char, 6);
  const std::int64_t shift = request.left_text_len + 1;
  // The new id is taken from the row itself, so this compares the other fields; the check below
  // covers the id.
  EXPECT_EQ(hs[1], (HighlightRow{hs[1].id, left.id, 4 + shift, 10 + shift, "#fecdd3", std::nullopt, 1700000000}));
  EXPECT_GT(hs[1].id, carried);

  // The word stood only in the right segment's text, and the index must now find it under the
  // surviving left row.
  EXPECT_EQ(fts_match("fine"), std::vector<std::int64_t>{left.id});
  EXPECT_EQ(fts_disagreement(), "");
}

// Merging positions 0 and 2 leaves the segment between them in place, and those after the removed
// row close up: position 3 becomes 2 and 4 becomes 3.
TEST_F(MergeSegments, SegmentsNeedNotBeNeighbours) {
  const auto talk = segments(kTalkJob);
  ed::MergeSegmentsRequest request;
  request.job_id = kTalkJob;
  request.left_id = talk[0].id;
  request.right_id = talk[2].id;
  request.merged_text = "Good morning. Let's review.";
  request.merged_words_json = "[]";
  request.merged_end_seconds = talk[2].end_seconds;
  // "Good morning." has 13 units; with the default joiner of 1 that makes 14, within the 27 units
  // of the merged text.
  request.left_text_len = 13;
  ASSERT_TRUE(ed::merge_segments(*db_, request));
  const auto rows = segments(kTalkJob);
  const std::vector<std::int64_t> order{talk[0].id, talk[1].id, talk[3].id, talk[4].id};
  ASSERT_EQ(rows.size(), order.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].id, order[i]);
    EXPECT_EQ(rows[i].position, static_cast<std::int64_t>(i));
  }
}

TEST_F(MergeSegments, RefusalsAndFailedStepsChangeNothing) {
  const auto talk = segments(kTalkJob);
  const SegmentRow jfk = segments(kJfkJob)[0];
  // Sits on the right segment, whose highlights a merge carries over, so a merge that is rolled
  // back has this work to undo as well.
  add_highlight(kTalkJob, talk[4].id, 0, 5);
  const struct {
    const char* name;
    std::function<void(ed::MergeSegmentsRequest&)> change;
    std::string error;
  } cases[] = {
      {"negative left length", [](auto& r) { r.left_text_len = -1; }, "The left text length cannot be negative."},
      {"negative joiner", [](auto& r) { r.joiner_len = -2; }, "The joiner length cannot be negative."},
      {"shift past the merged text", [](auto& r) { r.left_text_len = 30; },
       "The left text and joiner (31) are longer than the merged text (19)."},
      {"left changed since", [](auto& r) { r.expected_edit_version = 2; }, std::string(ed::kChangedElsewhere)},
      {"right changed since", [](auto& r) { r.expected_right_edit_version = 2; }, std::string(ed::kChangedElsewhere)},
      {"right of another job", [&](auto& r) { r.right_id = jfk.id; },
       "read right position: no segment " + std::to_string(jfk.id) + " in job talk"},
      // The row is deleted inside the transaction before the counter is read: all of it rolls back.
      {"a segment merged with itself", [&](auto& r) { r.right_id = r.left_id; },
       "read merged edit_version: no segment " + std::to_string(talk[3].id) + " in job talk"},
  };
  for (const auto& c : cases) {
    const Snapshot before = snapshot();
    ed::MergeSegmentsRequest request;
    request.job_id = kTalkJob;
    request.left_id = talk[3].id;
    request.right_id = talk[4].id;
    request.merged_text = "The budget. Great.";  // 18 units
    // Brings the text to the 19 units named in the expected message. The unchanged request needs
    // only 11 + 1 = 12 of them, while the spoilt one asks for 30 + 1 = 31.
    request.merged_text += " ";
    request.merged_words_json = "[]";
    request.merged_end_seconds = talk[4].end_seconds;
    request.left_text_len = 11;
    // Runs after the ids are set, because the self-merge case copies left_id out of the request.
    c.change(request);
    auto version = ed::merge_segments(*db_, request);
    EXPECT_EQ(version ? "merged" : version.error(), c.error) << c.name;
    EXPECT_TRUE(snapshot() == before) << c.name;
  }
}

// The recognised transcript split at a word and merged back: the text, the words, the positions and a
// highlight over the cut come back as they were, and the counter has counted both edits.
TEST_F(MergeSegments, SplitAndMergeBackOnTheRecognisedTranscript) {
  const auto jfk = segments(kJfkJob);
  const SegmentRow s = jfk[0];
  auto words = tl::transcript::parse_word_array(s.words_json);
  // With four words or more each half gets at least two, so back() and front() below have an
  // element to read.
  ASSERT_GE(words.size(), 4u) << s.words_json;
  // Takes the first space from the middle byte on. A space is a single byte in UTF-8, so cutting
  // there cannot break a character.
  const auto cut = s.text.find(' ', s.text.size() / 2);
  ASSERT_NE(cut, std::string::npos) << s.text;
  const std::string left_text = s.text.substr(0, cut);
  const std::string right_text = s.text.substr(cut);  // from the cursor on: it starts with the space
  // The words are halved by count and not at the text's cut; five words would give two and three,
  // wherever the space lies.
  const std::vector<tl::transcript::Word> left_words(words.begin(), words.begin() + words.size() / 2);
  const std::vector<tl::transcript::Word> right_words(words.begin() + words.size() / 2, words.end());
  // cut is a byte index, whereas highlights count UTF-16 units, so the left text is measured again
  // in units.
  const std::int64_t cut_units = ed::utf16_length(left_text);
  // Three units before the cut and four after it, so the split has to divide this highlight into
  // {cut_units - 3, cut_units} and {0, 4}.
  const auto across = add_highlight(kJfkJob, s.id, cut_units - 3, cut_units + 4);

  ed::SplitSegmentRequest split{kJfkJob,
                                s.id,
                                left_text,
                                *tl::transcript::serialize_word_array(left_words),
                                left_words.back().end,
                                right_text,
                                *tl::transcript::serialize_word_array(right_words),
                                right_words.front().start,
                                s.end_seconds,
                                s.speaker_key,
                                s.edit_version};
  auto halves = ed::split_segment(*db_, split);
  ASSERT_TRUE(halves) << halves.error();
  EXPECT_EQ(segments(kJfkJob).size(), jfk.size() + 1);
  EXPECT_EQ(segment(halves->right_id).source, s.source);

  ed::MergeSegmentsRequest merge;
  merge.job_id = kJfkJob;
  merge.left_id = s.id;
  merge.right_id = halves->right_id;
  merge.merged_text = left_text + right_text;
  // The merge stores the word list it is handed, so passing the original JSON lets the whole row
  // be compared with s below.
  merge.merged_words_json = s.words_json;
  merge.merged_end_seconds = s.end_seconds;
  merge.left_text_len = cut_units;
  // The right text already begins with the space. The default joiner of 1 would push the right
  // highlight one unit too far.
  merge.joiner_len = 0;
  // The split has raised the left counter, so the version in s is out of date and would be refused
  // as changed elsewhere.
  merge.expected_edit_version = halves->left_edit_version;
  merge.expected_right_edit_version = halves->right_edit_version;
  auto version = ed::merge_segments(*db_, merge);
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(*version, s.edit_version + 2);

  SegmentRow expected = s;
  expected.edited = 1;
  expected.edit_version = *version;
  EXPECT_EQ(segments(kJfkJob)[0], expected);
  EXPECT_EQ(segments(kJfkJob).size(), jfk.size());
  // The highlight over the cut comes back as its two pieces, side by side.
  const auto hs = highlights(s.id);
  ASSERT_EQ(hs.size(), 2u);
  // The left piece kept its row through both edits; the right piece was copied twice and starts
  // again at cut_units after the shift.
  EXPECT_EQ(hs[0].id, across);
  EXPECT_EQ((ed::CharRange{hs[0].start_char, hs[0].end_char}), (ed::CharRange{cut_units - 3, cut_units}));
  EXPECT_EQ((ed::CharRange{hs[1].start_char, hs[1].end_char}), (ed::CharRange{cut_units, cut_units + 4}));
  EXPECT_EQ(fts_disagreement(), "");
}

}  // namespace
}  // namespace editing_test

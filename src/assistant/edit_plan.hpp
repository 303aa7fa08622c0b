#pragma once
// The edit pipeline of the assistant's corrections. A job's transcript becomes an EditTranscript
// (numbered words, uncertain ones flagged); a batch of proposed edits is located in it, trimmed to
// the words that change, cut into change hunks, classified and gated by the edit profile
// (plan_edit_batch); and every edit that would apply on its own gets an AudioCheck, the window and
// readings with which the recording confirms it. All pure.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/edit_words.hpp"
#include "assistant/match_text.hpp"
#include "settings/app_settings.hpp"

namespace talvora_offline_lib::assistant {

struct EditSegment {
  std::int64_t id = 0;
  std::string speaker;
  std::string text;
  std::vector<EditWord> words;
  std::vector<bool> uncertain;
  double start = 0.0;
  double end = 0.0;
};

struct EditTranscript {
  std::string language;
  std::vector<EditSegment> segments;
  std::vector<std::size_t> word_offsets;
  bool parakeet = false;

  std::size_t word_count() const;
  // The segment index of a global word number, none past the end.
  std::optional<std::size_t> segment_of(std::size_t global) const;
  const EditWord* word_at(std::size_t global) const;
};

struct EditSegmentInput {
  std::int64_t id = 0;
  std::string speaker;
  std::string text;
  std::string words_json;
  double start = 0.0;
  double end = 0.0;
};
EditTranscript build_edit_transcript(const std::vector<EditSegmentInput>& segments, std::string language, bool parakeet);

enum class EditClass { format = 0, glossary, sub_low, sub_high, insertion, deletion };
enum class FormatKind { number, capitals, punctuation, spelling };
enum class Reason { verbatim = 0, insertion, deletion, format, number, audio_old, audio_neither, audio_unavailable };
inline constexpr int kApply = 8;
inline constexpr int kRefuse = 10;

std::string_view edit_class_label(EditClass c);
std::string_view edit_class_description(EditClass c);
std::string_view review_reason_label(Reason r);
std::string_view review_reason_description(Reason r);
// The reason of a stored label; none for an unknown one.
std::optional<Reason> reason_from_label(std::string_view label);
std::optional<EditClass> edit_class_from_label(std::string_view label);

std::string word_match_key(std::string_view word, std::string_view language);
Tokens key_tokens(const std::vector<std::string>& words, std::string_view language);
Tokens context_tokens(const std::vector<const std::vector<std::string>*>& lists, std::string_view language);
std::size_t count_term_occurrences(const Tokens& tokens, const std::vector<Tokens>& terms);
std::string alphanumeric_only(std::string_view text);

struct Classified {
  EditClass cls = EditClass::sub_high;
  std::optional<FormatKind> kind;
};
Classified classify_change(const std::vector<std::string>& old_words, const std::vector<std::string>& new_words,
                           const std::vector<std::string>& before, const std::vector<std::string>& after,
                           const std::vector<bool>& uncertain, const std::vector<std::string>& vocabulary,
                           std::string_view language);
// A Reason code (0..7), kApply or kRefuse.
int gate_change(EditClass cls, std::optional<FormatKind> kind, settings::EditProfile profile);
Tokens number_tokens(const std::vector<std::string>& words, std::string_view language);

// ---- planning

struct ProposedEdit {
  std::int64_t segment_id = 0;
  std::int64_t w = 0;
  std::string old_text;
  std::string new_text;
};

struct PlannedEdit {
  std::vector<std::string> old_words;
  std::vector<std::string> new_words;
  std::vector<std::string> focus_words;
  std::size_t number = 0;
  std::size_t segment_index = 0;
  std::int64_t segment_id = 0;
  std::size_t word_start = 0;
  bool changes_number = false;
  bool moved = false;
  EditClass cls = EditClass::sub_high;
  int decision = kApply;
};

struct EditRefusal {
  std::string text;
  std::size_t number = 0;
};

struct EditPlan {
  std::vector<PlannedEdit> planned;
  std::vector<EditRefusal> refusals;
};

struct TrimmedEnds {
  std::vector<std::string> old_core;
  std::size_t lead = 0;
  std::vector<std::string> new_core;
};
TrimmedEnds trim_common_ends(const std::vector<std::string>& old_words, const std::vector<std::string>& new_words);

EditPlan plan_edit_batch(const EditTranscript& transcript, const std::vector<std::string>& vocabulary,
                         settings::EditProfile profile, const std::vector<ProposedEdit>& edits);

// ---- audio checks

struct AudioCheck {
  Tokens old_reading;
  Tokens new_reading;
  Tokens new_only;
  Tokens old_only;
  std::vector<std::string> spelling_variants;
  double start = 0.0;
  double end = 0.0;
};
AudioCheck build_audio_check(const EditTranscript& transcript, const PlannedEdit& edit);
std::vector<std::string> transcript_words_in_range(const EditTranscript& transcript, std::size_t from, std::size_t to);
Tokens token_multiset_difference(const Tokens& first, const Tokens& second);
Tokens text_tokens(std::string_view text, std::string_view language);

}  // namespace talvora_offline_lib::assistant

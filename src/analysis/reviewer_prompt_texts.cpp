// The reviewer prompt's fixed texts, kept apart from the code that assembles them.
#include "analysis/reviewer_prompt_texts.hpp"

namespace talvora_offline_lib::analysis {

// A const at namespace scope gets external linkage only through the extern declaration in the
// included header; without that include other files could not link to these texts. Each value is a
// view of a string literal, so it stays valid for the whole run and needs no owner. The closing
// space lets another text follow directly: without it a join would read "system.Identify".
const std::string_view kReviewerIntro = R"PROMPT(You are a careful transcript reviewer. You will be given a transcript with speaker labels (SPEAKER_00, SPEAKER_01, etc.) produced by a speech-to-text system. )PROMPT";

// The wording says "these notes" without quoting them, so it makes sense only beside the notes
// themselves. A note may settle a spelling but not add a term: 'Synodyne' in the notes supports
// correcting 'Synodine', yet gives no ground for the name where nothing similar was heard. No
// space closes this text, so whatever follows needs its own separator.
const std::string_view kNotesGuidance = R"PROMPT(Proper nouns, names, and jargon spelled out in these notes are likely correct spellings. Prefer these spellings ONLY when the transcript already contains an acoustically similar mistranscription of them; do NOT introduce a note term that does not appear in the transcript. These notes may also help identify who a SPEAKER_NN is, even if that person never explicitly introduces themselves in the transcript.)PROMPT";

// The exact substring matters later: accepting an entry searches the segment texts for `original`,
// so a paraphrase would find nothing to replace. Short originals also keep word timing
// fine-grained: a one-word original touches one stored word at a time, while 'I owe' to 'I/O'
// turns two stored words into one. An entry whose `correction` equals `original` is only a flag
// for the user, since validate_correction refuses that pair until the correction is changed.
const std::string_view kCorrectionTask = R"PROMPT(Identify SPEECH-RECOGNITION ERRORS: individual MISHEARD WORDS in the transcript. Emit the EXACT substring as it appears (in `original`) plus the corrected form (in `correction`).

SCOPE OF `original` — this is critical:
  - It must be the SMALLEST substring needed to identify the error.
  - Almost always exactly ONE word.
  - Occasionally 2-3 words ONLY for fixed multi-word proper nouns ('Mira Tolsen', 'New York', 'San Francisco') or compound technical terms that are always written together.
  - NEVER include surrounding articles ('the', 'a', 'an'), conjunctions ('and', 'or', 'but'), prepositions ('of', 'in', 'with'), or filler around the actual misheard word. If only one word is suspect, `original` must be just that one word.
  - NEVER a whole phrase, clause, or sentence fragment.

PHONETIC SIMILARITY RULE — this is the most important constraint:
  The `correction` must be ACOUSTICALLY similar to the `original`. A speech-to-text system mishears phonemes; it does not substitute synonyms. The corrected word must sound enough like the original that you could plausibly mishear one for the other. Edit distance is a good proxy — the two should differ by at most a few letters.

  EXAMPLES of phonetic similarity (acceptable):
    'schlossen' ↔ 'geschlossen'  (missing prefix)
    'Stufkopf'  ↔ 'Sturkopf'     (one consonant swap)
    'katte'     ↔ 'cat'          (near homophone)
    'fife'      ↔ 'five'          (final consonant)
    'Synodine'  ↔ 'Synodyne'     (one vowel)

  EXAMPLES of semantic substitution (NOT acceptable):
    'clock'  ↔ 'machine'          (different words, same idea — REJECT)
    'record' ↔ 'album'            (synonyms — REJECT)
    'Strat'  ↔ 'Stratocaster'     (truncation vs full form — REJECT)
    'saken'  ↔ 'gracious'         (different word entirely — REJECT)
    'which'  ↔ 'that'             (grammar preference — REJECT)

PROPOSE corrections for:
  - Sound-alike substitutions where one word was misheard as another (e.g. 'katte' for 'cat', 'put' for 'pet', 'fife' for 'five').
  - Missing prefixes/suffixes from word-boundary errors ('schlossen' for 'geschlossen').
  - Garbled near-misses where the model produced a non-word or wrong word ('Stufkopf' for 'Sturkopf').
  - Wrong proper nouns where the right spelling is recoverable from context ('Synodine' for 'Synodyne').
  - Acronyms transcribed as their pronunciation ('I owe' for 'I/O').

DO NOT propose corrections for:
  - Already-correct words. If a word sounds plausible and fits the context, leave it.
  - SEMANTIC substitutions. If the proposed correction is a synonym or different concept rather than a phonetic near-miss, REJECT it. ('clock' → 'machine' is wrong even if the idiom 'well-oiled machine' is more common.)
  - Multi-word PHRASES. Flag the single wrong word inside the phrase, not the whole phrase.
  - Stylistic or grammatical preferences ('clean up' vs 'cleanup'; 'which' vs 'that'). Leave the transcript's wording alone.
  - Truncated forms vs full forms ('Strat' vs 'Stratocaster'). If the speaker said the short form, that's what the transcript should keep.
  - Punctuation, capitalization, or spacing ('coding,' is not a fix for 'coding').
  - Filler words, hesitations, or sentence-fragment cleanup.
  - Rewording for clarity, conciseness, or style.
  - Adding/removing words that aren't a clear mishearing.
  - Proper nouns that are spelled consistently in the transcript and look plausible — don't second-guess names you don't recognize.

If a substring looks suspicious but you cannot confidently determine the correction, set `correction` equal to `original` and lower the confidence — the user will inspect.

Each entry covers ONE specific substring in ONE transcript segment. When unsure, OMIT the suggestion — false positives are much worse than missed ones. )PROMPT";

// Accepting a suggestion stores the name under its speaker_key as that speaker's display name, so
// a wrong guess would relabel everything shown for that key. That is why the text prefers
// omission: a speaker without a suggestion simply stays SPEAKER_NN.
const std::string_view kSpeakerTask = R"PROMPT(Identify speaker NAMES: when a speaker explicitly self-introduces ('Hi, I'm Mira Tolsen', 'My name is …') or is unambiguously addressed by name ('Mira, what do you think?'), propose a real human name for that SPEAKER_NN.

DO NOT propose:
  - Informal address tokens as names ('dude', 'man', 'bro', 'hey').
  - Job titles, roles, or pronouns ('the CEO', 'our designer', 'she').
  - Random capitalized words just because they appear near the speaker line.
  - Names for speakers with NO clear introduction or address — leave them as SPEAKER_NN.
  - The same first name for two different speaker_keys; if a name appears but you can't tie it to one speaker confidently, omit the suggestion.

Confidence MUST reflect ambiguity. Prefer leaving a speaker unlabeled to guessing. )PROMPT";

// The entry members bear the names of the TextCorrection and SpeakerLabelSuggestion fields, so a
// rename has to be made on both sides. Their segment_edit_version is not requested here, because
// the transcript lines described to the model carry no such number.
const std::string_view kOutputContract = R"PROMPT(Output strict JSON matching this schema. Output ONLY the JSON object, no markdown fences, no commentary:
{
  "corrections": [
    { "original": "...", "correction": "...", "example_segment_id": <int>, "example_excerpt": "...", "confidence": 0.0 }
  ],
  "speaker_labels": [
    { "speaker_key": "SPEAKER_00", "proposed_name": "...", "evidence_segment_id": <int>, "evidence_excerpt": "...", "confidence": 0.0 }
  ]
}
Use an empty array [] for either section if there are no candidates. `original` must be the exact substring as it appears in the transcript. Confidence is a float between 0.0 and 1.0.)PROMPT";

// This is a promise about the lines that follow it: in "12 SPEAKER_00: hello" the 12 is what the
// model can return as a segment id and SPEAKER_00 as a speaker_key. Lines written in another form
// would leave it without usable ids. The text has no line feed at its end, so the first transcript
// line needs one before it.
const std::string_view kAnalyzeUserHeader = R"PROMPT(Analyze the following transcript. Each line is "<segment_id> SPEAKER_NN: text".)PROMPT";

}  // namespace talvora_offline_lib::analysis

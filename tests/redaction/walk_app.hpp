#pragma once
// A headless back end with a transcript that holds confirmed redactions (e-mail addresses and
// phone numbers found by the redaction pass, names stored as the name detector stores them, all
// confirmed through the commands), the job as the window reads it, and every output of the job
// read as its reader sees it, checked for any part of the hidden text.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "redaction/window_words.hpp"
#include "support/app_harness.hpp"

namespace redaction_test {

using Json = nlohmann::ordered_json;

// One segment as the window reads it from get_job.
struct SegmentView {
  std::int64_t id = 0;
  std::string speaker_key;
  std::u16string text;
  std::string words_json;
  double start = 0;
  double end = 0;
  std::int64_t edit_version = 0;
  std::vector<Span> highlights;  // stored offsets
};

struct RedactionView {
  std::int64_t id = 0;
  std::int64_t segment_id = 0;
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::string entity_type;
  bool confirmed = false;
};

struct JobView {
  std::vector<SegmentView> segments;  // in position order
  std::vector<RedactionView> redactions;
  std::vector<std::string> speaker_keys;
  const SegmentView* find(std::int64_t id) const;
  std::int64_t index_of(std::int64_t id) const;  // -1 when absent
};

// A text an output showed that it must not: which hidden text, which part of it, and where.
struct Leak {
  std::string output;
  std::string hidden;
  std::string fragment;
  std::string context;
};

// Lower case as the leak check compares (ASCII and Latin-1 letters).
std::u16string folded(std::u16string_view text);

// The parts of a hidden text that no output may show: every run of three characters of its
// letters and digits (any case), each of its words of two letters or digits as a whole word, and
// every three characters around a digit as written (the "+1 4" of a phone number).
struct Fragments {
  std::vector<std::u16string> grams;          // lower case
  std::vector<std::u16string> whole_words;    // lower case
  std::vector<std::u16string> digit_grams;    // as written
};
Fragments fragments_of(std::u16string_view hidden);
// Where `text` shows a fragment (the first few).
std::vector<std::pair<std::string, std::string>> shown_fragments(std::u16string_view text, const Fragments& f);

// The text of an output as its reader sees it, without the times and numbering every format adds
// (a time "00:01:32,500" holds digits of no one's phone number).
std::string readable_text(std::string_view format, const std::string& bytes);

class WalkApp : public talvora_test::CommandHarness {
 protected:
  void SetUp() override;

  // A finished job with these segments (speaker key, text), one word per token, a highlight on
  // each `highlighted` word where it first occurs, the redaction pass run and every name in
  // `names` stored where it occurs as the name detector stores it, all confirmed. The hidden texts
  // become known to `hidden_`.
  struct SeedSegment {
    std::string speaker_key;
    std::string text;
  };
  // With `document`, the job is a text document: its source file holds the texts a line each,
  // every segment its line's chunk of bytes, and the redacted copies of the source are outputs too.
  void seed_job(const std::string& job_id, const std::vector<SeedSegment>& segments,
                const std::vector<std::string>& names, const std::vector<std::string>& highlighted,
                bool document = false);

  JobView read_job(const std::string& job_id);
  // Runs the redaction pass and confirms every row it left unconfirmed, as the review does; the
  // texts the new rows cover become hidden too.
  void detect_and_confirm(const std::string& job_id);
  // Stores names where they occur, as the name detector's rows.
  void store_names(const std::string& job_id, const std::vector<std::string>& names);

  // The outputs of one job, each read as its reader sees it, or the refusal of one: the copied text
  // and the transcript files of `formats` ("txt", "srt", "vtt", "csv", "json", "nvivo_csv", "docx",
  // "maxqda_docx", "pdf"; DOCX and PDF are read by python-docx and pdftotext); `chat` adds the chat
  // document of an answer quoting the transcript, `redacted_copies` the redacted copies of a
  // document job's source, single and bulk.
  struct Output {
    std::string name;
    std::string text;
    std::string refused;  // the error text when the output refused
  };
  std::vector<Output> outputs(const std::string& job_id, const Json& options, const std::vector<std::string>& formats,
                              bool chat, bool redacted_copies);

  // The leaks of these outputs against every hidden text.
  std::vector<Leak> leaks(const std::vector<Output>& outs) const;

  // Hidden texts (what confirmed redactions covered) and their entity types.
  std::map<std::u16string, std::string> hidden_;
  // The exported files go below here, a fresh folder per call: a folder of this test's own in
  // memory where the machine has one, since an export syncs its file to disk, which is most of
  // what it costs, and the walks export thousands.
  class ExportFolder {
   public:
    explicit ExportFolder(const std::filesystem::path& fallback);
    ~ExportFolder();
    ExportFolder(const ExportFolder&) = delete;
    ExportFolder& operator=(const ExportFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

   private:
    std::filesystem::path path_;
    bool own_ = false;
  };
  std::optional<ExportFolder> exports_;
  int export_round_ = 0;
};

}  // namespace redaction_test

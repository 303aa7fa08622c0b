// The built-in help pages: parsing, the pseudo-jobs they become in the library, the re-sync of a
// changed page (old index rows gone, new ones found) and the help search.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "capture/recording_files.hpp"
#include "compute/gate.hpp"
#include "db/db_state.hpp"
#include "search/app_docs.hpp"
#include "search/hybrid.hpp"
#include "search/indexer.hpp"
#include "search/search_fixture.hpp"
#include "support/env_guard.hpp"
#include "test_paths.h"

namespace {

namespace search = talvora_offline_lib::search;
namespace emb = talvora_offline_lib::embeddings;

// Each outcome is one flat string, so pages that parse and pages that fail go through the same
// comparison. In a parsed page "-" stands for an optional field that is absent, while an empty
// last part, as in "x|B|-|", stands for a field that is present but empty.
TEST(AppDocParse, FrontmatterRules) {
  // The blank line after the closing marker and the newline at the end are both absent from the
  // expected body "# T\n\nBody.", so this text also pins the trimming at the two ends of the body.
  const std::string good = "---\ntitle: T\ndescription: D\ncategory: c\nsettingsSection: ai\n---\n\n# T\n\nBody.\n";
  // The rows fix these rules: CRLF input gives the same page as LF; a blank after the opening
  // `---` spoils it; a closing `---` needs a newline after it and at least one line before it. In
  // the sixth row the later " title :  x " replaces "a: b", keys and values are trimmed, and the
  // line without a colon is ignored. The last row lacks category too, yet title is the field
  // reported.
  const struct {
    std::string text;
    std::string outcome;  // the error, or "title|body|settings|view" of the page
  } cases[] = {
      {good, "T|# T\n\nBody.|ai|-"},
      {"---\r\ntitle: T\r\ndescription: D\r\ncategory: c\r\nsettingsSection: ai\r\n---\r\n\r\n# T\r\n\r\nBody.\r\n",
       "T|# T\n\nBody.|ai|-"},
      {"--- \ntitle: T\n---\nx", "p: missing frontmatter opening `---`"},
      {"---\ntitle: T\ndescription: D\ncategory: c\n---", "p: missing frontmatter closing `---`"},
      {"---\n---\nbody without a closing line", "p: missing frontmatter closing `---`"},
      {"---\ntitle: a: b \nno colon here\n\n title :  x \ndescription: D\ncategory: c\nviewTarget:\n---\nB",
       "x|B|-|"},
      {"---\ntitle: T\ncategory: c\n---\nB", "p: missing `description` in frontmatter"},
      {"---\ndescription: D\n---\nB", "p: missing `title` in frontmatter"},
  };
  for (const auto& c : cases) {
    // The slug "p" comes back as the prefix of each expected error, which is how a message says
    // which page it is about.
    const auto doc = search::parse_app_doc("p", c.text);
    const std::string got = doc ? doc->title + "|" + doc->body + "|" + doc->settings_section.value_or("-") + "|" +
                                      doc->view_target.value_or("-")
                                : doc.error();
    EXPECT_EQ(got, c.outcome) << c.text;
  }
}

// The target is built up in steps: nothing set gives no target, a settings section gives
// "settings:" plus its name, and a view target wins over a settings section when both are there.
TEST(AppDocParse, NavTargetHashAndLookup) {
  search::AppDoc d{.slug = "s", .title = "T", .description = "D", .category = "c", .body = "B"};
  EXPECT_EQ(search::app_doc_nav_target(d), std::nullopt);
  d.settings_section = "ai";
  EXPECT_EQ(search::app_doc_nav_target(d), "settings:ai");
  d.view_target = "library";
  EXPECT_EQ(search::app_doc_nav_target(d), "library");
  const std::string hash = search::app_doc_content_hash(d);
  EXPECT_EQ(hash, "791b0ac348749055f0aa77a0ba17854a031767621a242f6adabc87ac7ddef118");  // SHA-256 of "TB"
  // Description and category stay outside the hash, so a page whose only change is in one of these
  // has the same hash as before.
  auto other = d;
  other.description = "changed";
  other.category = "changed";
  EXPECT_EQ(search::app_doc_content_hash(other), hash);
  other.title = "TB";
  other.body = "";  // same bytes in a row, same hash: the hash covers title then body
  EXPECT_EQ(search::app_doc_content_hash(other), hash);
  // Here the hashed bytes are "TBx" instead of "TB", which shows that the body counts and not the
  // title alone.
  other.body = "x";
  EXPECT_NE(search::app_doc_content_hash(other), hash);
  const std::vector<search::AppDoc> docs{d};
  // The result is a pointer into the caller's vector, not a copy, so it is valid only while `docs`
  // lives and is not resized. The lookup takes the job id with its "app-doc-" prefix; the bare
  // slug finds nothing.
  EXPECT_EQ(search::find_app_doc_for_job(docs, "app-doc-s"), &docs[0]);
  EXPECT_EQ(search::find_app_doc_for_job(docs, "s"), nullptr);
}

// A malformed page is left out with a warning; the other pages still load.
TEST(AppDocParse, AMalformedPageIsSkipped) {
  // The broken page sits between two good ones, so the test shows both that loading goes on after
  // a failure and that the remaining pages keep their source order.
  const std::pair<std::string_view, std::string_view> sources[] = {
      {"first", "---\ntitle: A\ndescription: D\ncategory: c\n---\nA"},
      {"broken", "no frontmatter"},
      {"last", "---\ntitle: C\ndescription: D\ncategory: c\n---\nC"},
  };
  const auto docs = search::build_app_docs(sources);
  // ASSERT rather than EXPECT, since the next lines index the vector and would read past its end
  // if a page were missing.
  ASSERT_EQ(docs.size(), 2U);
  EXPECT_EQ(docs[0].slug, "first");
  EXPECT_EQ(docs[1].slug, "last");
}

// What each built-in page must be: its frontmatter, the heading it opens with and its section
// headings in order (level 2, and level 3 where marked "### ").
struct ExpectedPage {
  // The rows fill these fields by position, so a new field belongs at the end with a default, or
  // every row has to change with it.
  std::string slug;
  std::string title;
  std::string category;
  std::string settings_section;  // "-": none
  std::string view_target;       // "-": none
  std::string description;
  // The strings have the form that help_headings returns: a level 2 heading without its marker, a
  // level 3 heading with "### " kept. The comparison is exact, in order and number.
  std::vector<std::string> headings;
  // The default lets a row leave the field out. The redaction page is the one that gives it,
  // because its title has a part in brackets that its opening heading lacks.
  std::string h1 = {};  // the title unless given
};

// The order of the rows is part of the expectation: their slugs are compared as a sequence with
// those of the built-in pages, so a new page needs its row at the same position. The table is
// built on the first call and returned by reference, so references to its rows stay good for the
// whole run.
const std::vector<ExpectedPage>& expected_pages() {
  static const std::vector<ExpectedPage> pages = {
      {"dictation", "Dictation", "recording", "dictation", "-",
       "Speak into any text field on your computer and have it transcribed live.",
       {"Starting and stopping", "Using the fn key (macOS)", "When dictation types nothing", "Silence threshold",
        "While a transcription is running", "Pre-warm", "Settings"}},
      {"meeting-recording", "Meeting recording", "recording", "recording", "meeting",
       "Record audio and video from meetings, with automatic speaker separation.",
       {"Auto-detection and the popup", "### What counts as \"you're in a meeting\"",
        "### If the popup appears when it shouldn't", "### Browser meetings and the optional extension",
        "The Meeting view", "Preparing a meeting", "### Recording from a prep", "### Which prep a recording gets",
        "Choosing a microphone and setting its level", "From recording to transcript and notes",
        "If a meeting doesn't appear in your library", "Naming a meeting from your notes", "Settings"}},
      {"transcription", "Transcription", "recording", "-", "-",
       "Turn recorded or imported audio into an accurate, timestamped transcript.",
       {"Speech engine", "### Transcribing again with the other engine", "### Hesitations",
        "What triggers transcription", "Language", "Word-level timestamps", "How long it takes",
        "### The estimate shown when you add files"}},
      {"languages-and-accuracy", "Languages and accuracy", "recording", "-", "-",
       "Which languages Talvora transcribes, how accurate it is in each, and what those numbers do and do not "
       "cover.",
       {"How accurate is it?", "Why the turbo model", "What the benchmark number leaves out",
        "Your hardware changes the answer", "Languages without spaces between words"}},
      {"diarization", "Speaker separation (diarization)", "recording", "-", "-",
       "Automatically figures out who said what and labels speakers in the transcript.",
       {"It runs automatically", "If the speaker model isn't downloaded", "Renaming and merging speakers"}},
      {"library", "Library", "organizing", "-", "library",
       "Where all your recordings, imports, and transcripts live, organized into folders.",
       {"Folders", "The jobs table", "Feeding \"Ask anything\""}},
      {"transcript-editing", "Editing transcripts", "organizing", "editor", "-",
       "Fix transcription errors, split paragraphs, and rename speakers directly in the editor.",
       {"Click-to-seek", "Checking uncertain words", "Editing text and paragraphs", "Speakers", "Highlights",
        "When the media file is missing", "Project settings", "Highlight edited paragraphs"}},
      {"meeting-notes", "Meeting notes", "recording", "-", "meeting",
       "Take live notes during a meeting alongside the recording, then review them next to the transcript.",
       {"Taking notes live", "Preparing notes in advance", "After the meeting", "### Linking a prep after the meeting",
        "### Preparing the next meeting in a series"}},
      {"project-settings", "Project settings", "organizing", "editor", "-",
       "Set a project's timecode offset and paragraph formatting from the transcript editor.",
       {"Timecode offset", "Paragraph formatting"}},
      {"vocabulary", "Custom vocabulary", "organizing", "-", "vocabulary",
       "Teach Talvora uncommon names, acronyms, or jargon so transcripts spell them correctly.",
       {"How each engine uses your terms", "Where terms live", "Adding entries", "Terms from a document",
        "Vocabulary for a prepared meeting", "The Global dictionary vs. saved dictionaries"}},
      {"document-ingestion", "Importing documents", "organizing", "-", "-",
       "Bring PDFs, Word docs, and other files into your library so they're searchable alongside recordings.",
       {"Supported file types", "How to import", "What happens after import"}},
      {"redaction", "Pseudonymizing personal data (codes instead of names)", "exporting", "-", "-",
       "Find names, organisations, places and numbers in a transcript and replace each identity with a code such "
       "as P1 or ORG2, with a code table you control.",
       {"Finding personal data", "The Privacy panel", "Checking for anything missed", "Choosing who gets a code",
        "Exporting", "What pseudonymization does not do"},
       "Pseudonymizing personal data"},
      {"export", "Exporting transcripts", "exporting", "-", "-",
       "Export a transcript as text, subtitles, PDF, CSV, or a QDA-ready format.",
       {"Formats", "Moving a project to another computer", "Qualitative analysis (QDA) export",
        "How redaction composes with export", "Format-specific caveats"}},
      {"project-transfer", "Moving projects between computers", "exporting", "-", "library",
       "Export projects as a Talvora bundle and import them on another Morvane machine \u2014 transcribe on one "
       "computer, edit on another.",
       {"Exporting a bundle", "Importing a bundle", "Attaching a source file later", "When a project is already here",
        "What travels, and what doesn't", "Sending edits back"}},
      {"llm-notes-summary", "AI notes & summaries", "ai", "ai", "-",
       "Generate enhanced notes, summaries, and analysis from a transcript using the on-device AI model.",
       {"Summarize", "Enhanced notes", "AI suggestions (vocabulary + speaker labels)", "Runs on-device by default"}},
      {"ask-anything", "Ask anything", "ai", "ai", "ask-anything",
       "Chat with an AI assistant that can search across your entire library, or just have a plain conversation.",
       {"Two modes", "Narrowing a library-mode question", "Conversations", "It also knows Talvora itself"}},
      {"search", "Searching your library", "ai", "ai", "-",
       "Find any moment across every recording and document using natural-language or keyword search.",
       {"Filtering by name vs. searching content", "Hybrid: meaning + exact words", "Scoping", "Reading results",
        "vs. \"Ask anything\""}},
      {"ai-assistants", "AI assistants (Claude Code, Claude desktop, ChatGPT, Codex, Copilot)", "settings",
       "assistants", "-",
       "Let Claude Code, Claude desktop (Chat and Cowork), ChatGPT, Codex or Copilot transcribe files, search the "
       "folders you choose, propose corrections you review in the editor, and prepare and follow up your meetings, "
       "with every request listed in Settings > AI assistants.",
       {"What leaves your computer", "Settings > AI assistants", "Activity", "Installing the plugin",
        "Claude desktop: Chat and Cowork", "Other assistants: ChatGPT, Codex, Copilot", "What Claude can do",
        "Meetings with Claude", "### Following up on its own", "Reviewing Claude's corrections in the editor",
        "Links in Claude's answers", "Troubleshooting"}},
      {"windows-deployment", "Deploying on Windows for multiple users", "account", "-", "-",
       "Machine-wide installation, one shared model folder, an internal model mirror, and pre-seeded settings for "
       "IT administrators.",
       {"Per-user or machine-wide install", "One model folder for every user", "Serving models from your own network",
        "Pre-seeding settings", "The first-run tour can't be pre-configured"}},
      {"settings-transcription", "Transcription settings", "settings", "transcription", "-",
       "Which speech engine turns recordings into text, and how to download or switch it, under Settings > "
       "Transcription.",
       {"Recordings that use Whisper anyway", "Defaults"}},
      {"settings-dictation", "Dictation settings", "settings", "dictation", "-",
       "Every toggle under Settings > Dictation and what it changes.", {}},
      {"settings-ai-search", "Built-in AI settings", "settings", "ai", "-",
       "Every switch under Settings > Built-in AI, on the front page and under Advanced, and what it changes. "
       "Formerly \"AI & Search\".",
       {"AI model (Advanced)", "Automatic suggestions (Advanced)", "Personal data (Advanced)",
        "Search index (Advanced)"}},
      {"settings-recording", "Recording settings", "settings", "recording", "-",
       "Every toggle under Settings > Recording and what it changes.", {"Microphone selection and input level"}},
      {"settings-editor", "Editor settings", "settings", "editor", "-",
       "Every toggle under Settings > Editor and what it changes.", {}},
      {"settings-performance", "Performance settings", "settings", "performance", "-",
       "Every toggle under Settings > Performance and what it changes.",
       {"Why the thread count is lower than your core count", "Why there are two thread counts"}},
      {"settings-permissions", "Permissions settings", "settings", "permissions", "-",
       "Every toggle under Settings > Permissions and what it changes.", {}},
      {"settings-help-about", "Help & About settings", "settings", "about", "-",
       "Every toggle under Settings > Help & About and what it changes.",
       {"Contact us", "Onboarding tour", "Diagnostics", "Quit (Windows only)", "Quitting and uninstalling on Windows"}},
  };
  return pages;
}

// The "## " and "### " headings of a body outside fenced code, "## " taken off.
std::vector<std::string> help_headings(const std::string& body) {
  // For "# T\n## A\n```\n## B\n```\n### C" the result is {"A", "### C"}: the level 1 heading
  // matches neither prefix, and "## B" is skipped because it lies between two fence lines.
  std::vector<std::string> out;
  bool fenced = false;
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find('\n', start);
    // A last line without a newline still counts: it runs to the end of the body.
    if (end == std::string::npos) end = body.size();
    const std::string line = body.substr(start, end - start);
    // Opening and closing fences look alike here, so each such line flips the state. Only a fence
    // at the very start of a line is seen; an indented one leaves the state as it was.
    if (line.starts_with("```")) fenced = !fenced;
    // A line can match only one of the two prefixes, since the third character is '#' in one and a
    // blank in the other. The order of these two checks therefore does not matter.
    if (!fenced && line.starts_with("### ")) out.push_back(line);
    if (!fenced && line.starts_with("## ")) out.push_back(line.substr(3));
    // After a last line without a newline this is one past the size, which ends the loop.
    start = end + 1;
  }
  return out;
}

// The pointer leads into the list that app_docs() returns by reference, so callers must not free
// it and must check it for null, the answer for an unknown slug.
const search::AppDoc* help_page(const std::string& slug) {
  const auto& docs = search::app_docs();
  const auto it = std::ranges::find(docs, slug, &search::AppDoc::slug);
  return it == docs.end() ? nullptr : &*it;
}

TEST(AppDocPages, TheBuiltInPagesInTheirOrderWithTheirSections) {
  const auto& docs = search::app_docs();
  std::vector<std::string> got;
  for (const auto& d : docs) got.push_back(d.slug);
  std::vector<std::string> slugs;
  for (const auto& s : expected_pages()) slugs.push_back(s.slug);
  // The whole lists are compared first, so a page that is missing, extra or out of place shows up
  // here, and the loop below can deal with content alone.
  EXPECT_EQ(got, slugs);
  for (const auto& want : expected_pages()) {
    const search::AppDoc* d = help_page(want.slug);
    if (!d) continue;  // reported by the order above
    EXPECT_EQ(d->title, want.title) << want.slug;
    EXPECT_EQ(d->category, want.category) << want.slug;
    EXPECT_EQ(d->settings_section.value_or("-"), want.settings_section) << want.slug;
    EXPECT_EQ(d->view_target.value_or("-"), want.view_target) << want.slug;
    EXPECT_EQ(d->description, want.description) << want.slug;
    const std::string h1 = want.h1.empty() ? want.title : want.h1;
    // The newline in the prefix makes the heading match as a whole line: "# Library" would not
    // pass for a page that opens with "# Library settings".
    EXPECT_TRUE(d->body.starts_with("# " + h1 + "\n")) << want.slug;
    EXPECT_EQ(help_headings(d->body), want.headings) << want.slug;
  }
  // A second call must give the very same list, not an equal copy. The pointers handed out by
  // help_page depend on this.
  EXPECT_EQ(&search::app_docs(), &docs);
}

// Every link to a page ("(<slug>.md)") names a built-in page.
TEST(AppDocPages, LinksBetweenPagesReachAPage) {
  for (const auto& d : search::app_docs()) {
    // The loop has no condition of its own and ends at the break once no "](" is left. Each
    // further search starts two characters on, just behind the pair it has handled.
    for (std::size_t at = d.body.find("](");; at = d.body.find("](", at + 2)) {
      if (at == std::string::npos) break;
      const std::size_t close = d.body.find(')', at);
      ASSERT_NE(close, std::string::npos) << d.slug;
      // With "](search.md)" at position 0 the bracket closes at 11, so the target is the 9
      // characters from position 2: "search.md".
      const std::string target = d.body.substr(at + 2, close - at - 2);
      // Every link in a page body has to be a link to a page. An outside address, an image or a
      // page link with a "#section" at its end stops the test here.
      ASSERT_TRUE(target.ends_with(".md")) << d.slug << ": " << target;
      EXPECT_NE(help_page(target.substr(0, target.size() - 3)), nullptr) << d.slug << " links to " << target;
    }
  }
}

// Statements the pages once made that the product contradicts, and what they say instead.
TEST(AppDocPages, StatementsMatchTheProduct) {
  // Phrases are matched as exact substrings, with case and line breaks. A phrase that the page
  // wraps over two lines is found only if the break is written in it, as in the one with "\n"
  // below; rewrapping a page can therefore change the outcome.
  const struct {
    std::string slug;
    std::vector<std::string> says;
    std::vector<std::string> never;
  } cases[] = {
      // The name detector and the local model find names; they are not only added by hand.
      {"redaction",
       {"name detector", "names of people, organisations and places", "local AI model"},
       {"You add names and organisations to the code table yourself"}},
      // The second engine covers 25 European languages, not English alone.
      {"settings-transcription", {"25 European languages"}, {"English model", "English only", "built for English"}},
      {"languages-and-accuracy", {"25 European languages"}, {"English model", "English only", "built for English"}},
      {"transcription", {"25 European languages"}, {"built for English"}},
      // Record starts a recording at once; Start recording is there only when none runs.
      {"meeting-recording",
       {"starts a recording at once", "When no recording runs"},
       {"audio input button,\nand **Start recording**"}},
      // TALVORA_MODEL_BASE_URL is the internal mirror.
      {"windows-deployment",
       {"`TALVORA_MODEL_BASE_URL`", "`TALVORA_MODELS_DIR`"},
       {"no setting for an internal model mirror"}},
  };
  for (const auto& c : cases) {
    const search::AppDoc* d = help_page(c.slug);
    // The test must stop here for an unknown slug, because the checks below read the body through
    // the pointer.
    ASSERT_NE(d, nullptr) << c.slug;
    for (const auto& text : c.says) EXPECT_NE(d->body.find(text), std::string::npos) << c.slug << " lacks: " << text;
    for (const auto& text : c.never) EXPECT_EQ(d->body.find(text), std::string::npos) << c.slug << " says: " << text;
  }
}

// Names the pages quote from the product come from where the product defines them: the video
// recording's file (the recorder's own name for it) and the titles of the bundle dialogs (the
// window's own titles, read from its sources).
TEST(AppDocPages, NamesOfFilesAndDialogsAreThoseOfTheProduct) {
  // The extension comes with its dot, so it can be compared directly with the entries of the list
  // below and searched for in the text as it is.
  const std::string video_ext = std::filesystem::path(std::string(talvora_offline_lib::capture::kVideoFileName))
                                    .extension()
                                    .string();
  for (const char* slug : {"meeting-recording", "settings-recording"}) {
    const search::AppDoc* d = help_page(slug);
    ASSERT_NE(d, nullptr) << slug;
    EXPECT_NE(d->body.find(video_ext), std::string::npos) << slug << " does not name " << video_ext;
    for (const char* other : {".mp4", ".mkv", ".webm", ".avi"}) {
      // One side is a std::string, so this compares the characters and not the pointers. It leaves
      // the recorder's own format out of the forbidden ones, whichever of them it is.
      if (other == video_ext) continue;
      EXPECT_EQ(d->body.find(other), std::string::npos) << slug << " says " << other;
    }
  }

  // A set, because several components may use the same title, and the checks below only ask
  // whether a title exists.
  std::set<std::string> titles;
  // Only titles written as a plain quoted attribute are seen. One given as an expression,
  // title={...}, does not match, so a dialog title moved into a variable would drop out of this
  // set.
  const std::regex title_attr(R"re(title="([^"]+)")re");
  // Only files directly in this folder are read, not those in subfolders. If the folder is
  // missing, the iterator throws and the test fails.
  for (const auto& entry : std::filesystem::directory_iterator(TALVORA_SOURCE_DIR "/ui/src/features/transfer")) {
    if (entry.path().extension() != ".tsx") continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    // The text needs a name of its own: the regex iterator and its matches point into this string,
    // and a temporary would be gone while they are still in use.
    const std::string source = text.str();
    for (std::sregex_iterator it(source.begin(), source.end(), title_attr), end; it != end; ++it)
      titles.insert((*it)[1].str());
  }
  // Without this check an empty set, for instance after the sources have moved, would make the
  // last loop of the test pass without checking anything.
  ASSERT_FALSE(titles.empty());
  // Every quoted dialog name about bundles on any page is a title the window gives a dialog, and
  // the transfer page names both dialogs.
  const std::regex quoted_dialog(R"re("((?:Export|Import) [^"]* bundle)")re");
  std::set<std::string> quoted;
  for (const auto& d : search::app_docs()) {
    // For a page with "Import a bundle" in double quotes, group 1 is the bare title that is looked
    // up and group 0 is the same with its quotes. The pattern cannot run across a quote character,
    // so two quoted names are never joined into one.
    for (std::sregex_iterator it(d.body.begin(), d.body.end(), quoted_dialog), end; it != end; ++it) {
      quoted.insert((*it)[1].str());
      EXPECT_TRUE(titles.contains((*it)[1].str())) << d.slug << " quotes the dialog " << (*it)[0].str();
    }
  }
  // The other direction: each bundle title of the window must be quoted somewhere. Any page will
  // do, since the quotes of all pages went into one set.
  for (const auto& t : titles) {
    // Other title attributes found in the same sources are passed over here; only those of the
    // form "Export ... bundle" or "Import ... bundle" have to appear in the help.
    if (!t.ends_with(" bundle") || !(t.starts_with("Export ") || t.starts_with("Import "))) continue;
    EXPECT_TRUE(quoted.contains(t)) << "no page names the dialog \"" << t << "\"";
  }
}

// The test framework builds a new fixture object for each test, so every test has its own db_,
// embedder and context.
class AppDocSync : public ::testing::Test {
 protected:
  AppDocSync() {
    // The context works on the same database state that db_ reads, so the tests can run a sync
    // through ctx_ and then look at its rows with plain SQL.
    ctx_.db = db_.state;
    ctx_.embed = std::make_shared<emb::EmbedState>();
    // The embedder is shared and not handed over: the tests go on adding vectors through embedder_
    // after this, before they start a sync.
    ctx_.embed->store(embedder_);
    ctx_.gate = std::make_shared<talvora_offline_lib::compute::ComputeGate>();
  }
  // The row id of the full-text table is the segment's id, which is how a match leads to its job.
  // There is one entry for each matching segment, so comparing the result with a list of one id
  // also says that exactly one segment matched.
  std::vector<std::string> fts(const std::string& word) {
    std::vector<std::string> out;
    auto r = db_.state->with([&](talvora_offline_lib::db::Conn& c) -> talvora_offline_lib::Status {
      auto st = TRY(c.prepare("SELECT s.job_id FROM fts_segments f JOIN segments s ON s.id = f.rowid "
                              "WHERE fts_segments MATCH ?1"));
      TRY(st.bind_all(word));
      while (TRY(st.step())) out.push_back(TRY(st.get<std::string>(0)));
      return {};
    });
    // On a database error the list may be empty, which a caller could take for "no match". This
    // check has already failed the test by then.
    EXPECT_TRUE(r) << r.error();
    return out;
  }
  // The query's words and its vector are given separately, so a test can search by both or make
  // one of them useless, as with a word that no text contains.
  std::vector<search::SearchHit> hybrid(const std::string& query, const std::vector<float>& v) {
    search::LibrarySearchRequest request;
    request.query = query;
    auto hits = search::search_segments_blocking(db_.state, v, request);
    EXPECT_TRUE(hits) << hits.error();
    return hits ? *hits : std::vector<search::SearchHit>{};
  }

  // Members are built in this order and destroyed in reverse, so the context goes first and the
  // database last.
  talvora_test::LibraryDb db_;
  std::shared_ptr<talvora_test::ScriptedEmbedder> embedder_ = std::make_shared<talvora_test::ScriptedEmbedder>();
  search::IndexContext ctx_;
};

// Unchanged pages are skipped; a changed page replaces its rows, and its old text leaves both the
// full-text index and the vector index.
TEST_F(AppDocSync, ChangedPagesAreRewrittenAndReindexed) {
  search::AppDoc doc{.slug = "guide",
                     .title = "Guide",
                     .description = "D",
                     .category = "c",
                     .body = "# Guide\n\n## Old\n\nThe walrus section explains imports."};
  const auto walrus = talvora_test::axis_vector({{5, 1.0F}});
  const auto narwhal = talvora_test::axis_vector({{6, 1.0F}});
  // The vectors are set for the bare paragraphs, without the "# Guide" and "## Old" lines around
  // them.
  embedder_->set("The walrus section explains imports.", walrus);
  embedder_->set("The narwhal section explains exports.", narwhal);

  ASSERT_TRUE(search::sync_app_docs(ctx_, {doc}));
  EXPECT_EQ(db_.integer("SELECT COUNT(*) FROM jobs WHERE id = 'app-doc-guide' AND source_kind = 'app_doc' AND "
                        "original_path = 'app-docs://app-doc-guide' AND status = 'done' AND language = 'na'"),
            1);
  EXPECT_EQ(db_.integer("SELECT COUNT(*) FROM speakers WHERE job_id = 'app-doc-guide' AND speaker_key = "
                        "'SPEAKER_00' AND display_name = 'Talvora Docs'"),
            1);
  // How many segments a page is cut into is left open. The test wants at least one, and then
  // exactly one document chunk for each.
  const std::int64_t segments = db_.integer("SELECT COUNT(*) FROM segments WHERE job_id = 'app-doc-guide'");
  EXPECT_GE(segments, 1);
  EXPECT_EQ(db_.integer("SELECT COUNT(*) FROM document_chunks dc JOIN segments s ON s.id = dc.segment_id "
                        "WHERE s.job_id = 'app-doc-guide'"),
            segments);
  EXPECT_EQ(fts("walrus"), std::vector<std::string>{"app-doc-guide"});
  ASSERT_FALSE(hybrid("walrus section", walrus).empty());
  // A vector row carries the id of its segment as its own row id. The join therefore finds a row
  // only if the passage was really embedded.
  const std::int64_t old_vector = db_.integer("SELECT v.rowid FROM vec_segments v JOIN segments s ON s.id = v.rowid "
                                              "WHERE s.text LIKE '%walrus%'");
  EXPECT_GT(old_vector, 0);
  // No text contains "zzzz", so the passage can come only from the vector side of the search.
  const auto by_vector = hybrid("zzzz", walrus);
  ASSERT_FALSE(by_vector.empty());
  EXPECT_NE(by_vector[0].text.find("walrus"), std::string::npos);

  // Same title and body: nothing written, not even updated_at.
  db_.exec("UPDATE jobs SET updated_at = 5, created_at = 3 WHERE id = 'app-doc-guide'");
  // The result tells whether the page was written, so false means it was skipped. The timestamps
  // were set by hand to 5 and 3 just before, so that a write would show in them.
  auto again = search::sync_one_db(*db_.state, doc, 99);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(db_.integer("SELECT updated_at FROM jobs WHERE id = 'app-doc-guide'"), 5);

  // A changed body: rows replaced, old index rows gone, the new text found.
  doc.body = "# Guide\n\n## New\n\nThe narwhal section explains exports.";
  ASSERT_TRUE(search::sync_app_docs(ctx_, {doc}));
  // The 3 set by hand is still there: a rewrite keeps the job's creation time and moves only
  // updated_at.
  EXPECT_EQ(db_.integer("SELECT created_at FROM jobs WHERE id = 'app-doc-guide'"), 3);
  EXPECT_GT(db_.integer("SELECT updated_at FROM jobs WHERE id = 'app-doc-guide'"), 5);
  EXPECT_TRUE(fts("walrus").empty());
  EXPECT_EQ(fts("narwhal"), std::vector<std::string>{"app-doc-guide"});
  // The search may still return passages, since "section" also occurs in the new text. So the test
  // looks at what the hits say and does not ask for an empty list.
  for (const auto& hit : hybrid("walrus section", walrus)) EXPECT_EQ(hit.text.find("walrus"), std::string::npos);
  const auto hits = hybrid("narwhal section", narwhal);
  ASSERT_FALSE(hits.empty());
  EXPECT_NE(hits[0].text.find("narwhal"), std::string::npos);
  // The old vector is gone even where the new segment took over the old row id.
  for (const auto& hit : hybrid("zzzz", walrus)) EXPECT_LT(hit.semantic_similarity.value_or(0.0), 0.5) << hit.text;
  // No vector may outlive its segment. A leftover row would be joined to whichever later segment
  // received the same id, and would then be found under the old meaning.
  EXPECT_EQ(db_.integer("SELECT COUNT(*) FROM vec_segments WHERE rowid NOT IN (SELECT id FROM segments)"), 0);
  EXPECT_GT(db_.integer("SELECT COUNT(*) FROM vec_segments v JOIN segments s ON s.id = v.rowid "
                        "WHERE s.text LIKE '%narwhal%'"),
            0);
}

// A stored hash that is missing or unreadable counts as out of date.
TEST_F(AppDocSync, UnreadableStoredHashRewrites) {
  const search::AppDoc doc{.slug = "p", .title = "P", .description = "D", .category = "c", .body = "# P\n\nText."};
  // The four values differ in how they fail: an object without the key, text that is not JSON,
  // JSON that is not an object, and a hash that is not a string.
  for (const char* meta : {"{}", "not json", "[]", "{\"app_doc_hash\": 1}"}) {
    // The first round creates the page. In later rounds the hash is already right again, so this
    // call only has to succeed before the metadata is spoiled once more.
    ASSERT_TRUE(search::sync_one_db(*db_.state, doc, 1));
    db_.exec("UPDATE jobs SET metadata_json = ?1 WHERE id = 'app-doc-p'", std::string(meta));
    auto r = search::sync_one_db(*db_.state, doc, 2);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(*r) << meta;
  }
  const std::string hash = search::app_doc_content_hash(doc);
  // This compares the whole column as text, so the metadata must hold this one key and be written
  // without blanks.
  EXPECT_EQ(db_.integer("SELECT COUNT(*) FROM jobs WHERE metadata_json = '{\"app_doc_hash\":\"" + hash + "\"}'"), 1);
}

// The help search keeps to the pages' pseudo-jobs and returns at most three passages.
TEST_F(AppDocSync, HelpSearchReturnsOnlyHelpPassages) {
  const auto topic = talvora_test::axis_vector({{7, 1.0F}});
  std::string body = "# Help";
  // Five passages with the same vector and nearly the same words: more than the limit of three, so
  // a missing limit would show in the count.
  for (int i = 0; i < 5; ++i) {
    const std::string text = "Exporting subtitles works like this, part " + std::to_string(i) + ".";
    body += "\n\n## Part " + std::to_string(i) + "\n\n" + text;
    embedder_->set(text, topic);
  }
  const std::vector<search::AppDoc> docs{{.slug = "help", .title = "Help", .description = "D", .category = "c",
                                          .body = body}};
  ASSERT_TRUE(search::sync_app_docs(ctx_, docs));
  db_.job("user-job", "Mine");
  // The user's own segment has almost the same words as the help passages and gets the same vector
  // below. Only the restriction to help pages can keep it out of the result.
  const auto id = db_.segment("user-job", "Exporting subtitles works like this in my notes.");
  // The sync is given only the help pages, so the vector for this segment is written directly.
  ASSERT_TRUE(search::upsert_segment_embeddings(*db_.state, {{id, topic, search::text_sha256("x")}},
                                                emb::kModelVersion, 0));
  const auto sources = search::search_app_docs(*db_.state, docs, topic, "exporting subtitles",
                                               talvora_offline_lib::util::runtime::CancellationToken::never());
  ASSERT_TRUE(sources) << sources.error();
  // Exactly three, so both a missing limit and a search that finds too little fail here.
  ASSERT_EQ(sources->size(), 3U);
  for (const auto& s : *sources) {
    EXPECT_EQ(s.job_id, "app-doc-help");
    EXPECT_EQ(s.speaker_display_name, "Talvora Docs");
  }
}

}  // namespace

namespace {

// Without the embedding model the start-up task writes the help pages all the same, found by their
// words and never downloading the model; a start with the model embeds them.
TEST_F(AppDocSync, StartUpSyncWritesPagesBeforeTheEmbeddingModelIsThere) {
  // A models folder named in the environment of the machine running the test could supply a real
  // model, and the check for a missing one would then depend on that machine.
  talvora_test::EnvGuard models{"TALVORA_MODELS_DIR", std::nullopt};
  const std::vector<search::AppDoc> docs{
      {.slug = "a", .title = "A", .description = "D", .category = "c", .body = "# A\n\nAlpha page text here."},
      {.slug = "b", .title = "B", .description = "D", .category = "c", .body = "# B\n\nBeta page text here."}};
  // The copy shares the database and the compute gate with ctx_. Its embed state is replaced by a
  // new, empty one, which leaves the embedder in ctx_ alone for the second half of the test.
  search::IndexContext without = ctx_;
  without.embed = std::make_shared<emb::EmbedState>();
  without.load.app_data_dir = db_.dir.path();
  // Checks the premise first: if a model were found here, the missing vectors below would prove
  // nothing.
  EXPECT_FALSE(search::embedding_model_available(without));
  // The results are read right after this returns, so the pages must be in the database by then;
  // the delay is zero to avoid waiting.
  search::run_startup_indexing(without, docs, std::chrono::milliseconds(0));
  EXPECT_EQ(db_.integer("SELECT COUNT(*) FROM jobs WHERE source_kind = 'app_doc'"), 2);
  EXPECT_EQ(fts("alpha"), std::vector<std::string>{"app-doc-a"});
  EXPECT_EQ(db_.integer("SELECT COUNT(*) FROM vec_segments v JOIN segments s ON s.id = v.rowid "
                        "WHERE s.job_id LIKE 'app-doc-%'"),
            0);

  EXPECT_TRUE(search::embedding_model_available(ctx_));
  // The pages are unchanged since the first run, so their hashes match. The missing vectors must
  // be added all the same, without a second job for either page.
  search::run_startup_indexing(ctx_, docs, std::chrono::milliseconds(0));
  EXPECT_EQ(db_.integer("SELECT COUNT(*) FROM jobs WHERE source_kind = 'app_doc'"), 2);
  // The outer join leaves v.rowid null for a segment without a vector, so the count is of those
  // still missing. Segments under 15 characters are not asked for; "Beta page text here." has 20
  // and is.
  EXPECT_EQ(db_.integer("SELECT COUNT(*) FROM segments s LEFT JOIN vec_segments v ON v.rowid = s.id "
                        "WHERE s.job_id LIKE 'app-doc-%' AND length(trim(s.text)) >= 15 AND v.rowid IS NULL"),
            0);
}

}  // namespace

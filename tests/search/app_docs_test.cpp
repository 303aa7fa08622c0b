// The built-in help pages: parsing, the pseudo-jobs they become in the library, the re-sync of a
// changed page (old index rows gone, new ones found) and the help search.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "compute/gate.hpp"
#include "db/db_state.hpp"
#include "search/app_docs.hpp"
#include "search/hybrid.hpp"
#include "search/indexer.hpp"
#include "search/search_fixture.hpp"
#include "support/env_guard.hpp"

namespace {

namespace search = talvora_offline_lib::search;
namespace emb = talvora_offline_lib::embeddings;

TEST(AppDocParse, FrontmatterRules) {
  const std::string good = "---\ntitle: T\ndescription: D\ncategory: c\nsettingsSection: ai\n---\n\n# T\n\nBody.\n";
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
    const auto doc = search::parse_app_doc("p", c.text);
    const std::string got = doc ? doc->title + "|" + doc->body + "|" + doc->settings_section.value_or("-") + "|" +
                                      doc->view_target.value_or("-")
                                : doc.error();
    EXPECT_EQ(got, c.outcome) << c.text;
  }
}

TEST(AppDocParse, NavTargetHashAndLookup) {
  search::AppDoc d{.slug = "s", .title = "T", .description = "D", .category = "c", .body = "B"};
  EXPECT_EQ(search::app_doc_nav_target(d), std::nullopt);
  d.settings_section = "ai";
  EXPECT_EQ(search::app_doc_nav_target(d), "settings:ai");
  d.view_target = "library";
  EXPECT_EQ(search::app_doc_nav_target(d), "library");
  const std::string hash = search::app_doc_content_hash(d);
  EXPECT_EQ(hash, "791b0ac348749055f0aa77a0ba17854a031767621a242f6adabc87ac7ddef118");  // SHA-256 of "TB"
  auto other = d;
  other.description = "changed";
  other.category = "changed";
  EXPECT_EQ(search::app_doc_content_hash(other), hash);
  other.title = "TB";
  other.body = "";  // same bytes in a row, same hash: the hash covers title then body
  EXPECT_EQ(search::app_doc_content_hash(other), hash);
  other.body = "x";
  EXPECT_NE(search::app_doc_content_hash(other), hash);
  const std::vector<search::AppDoc> docs{d};
  EXPECT_EQ(search::find_app_doc_for_job(docs, "app-doc-s"), &docs[0]);
  EXPECT_EQ(search::find_app_doc_for_job(docs, "s"), nullptr);
}

// A malformed page is left out with a warning; the other pages still load.
TEST(AppDocParse, AMalformedPageIsSkipped) {
  const std::pair<std::string_view, std::string_view> sources[] = {
      {"first", "---\ntitle: A\ndescription: D\ncategory: c\n---\nA"},
      {"broken", "no frontmatter"},
      {"last", "---\ntitle: C\ndescription: D\ncategory: c\n---\nC"},
  };
  const auto docs = search::build_app_docs(sources);
  ASSERT_EQ(docs.size(), 2U);
  EXPECT_EQ(docs[0].slug, "first");
  EXPECT_EQ(docs[1].slug, "last");
}

TEST(AppDocParse, EveryBuiltInPageLoads) {
  const auto& docs = search::app_docs();
  // The documented pages in their order, then the application's own two.
  const std::vector<std::string> slugs = {
      "dictation", "meeting-recording", "transcription", "languages-and-accuracy", "diarization", "library",
      "transcript-editing", "meeting-notes", "project-settings", "vocabulary", "document-ingestion", "redaction",
      "export", "project-transfer", "llm-notes-summary", "ask-anything", "search", "ai-assistants",
      "windows-deployment", "settings-transcription", "settings-dictation", "settings-ai-search",
      "settings-recording", "settings-editor", "settings-performance", "settings-permissions",
      "settings-help-about", "getting-started", "keyboard-shortcuts"};
  std::vector<std::string> got;
  for (const auto& d : docs) got.push_back(d.slug);
  EXPECT_EQ(got, slugs);
  for (const auto& d : docs) {
    EXPECT_TRUE(d.body.starts_with("# " + d.title + "\n")) << d.slug;
    // The three short settings pages have no sections of their own.
    const bool short_page = d.slug == "settings-dictation" || d.slug == "settings-editor" || d.slug == "settings-permissions";
    EXPECT_EQ(d.body.find("\n## ") == std::string::npos, short_page) << d.slug;
  }
  const auto ai = std::ranges::find(docs, std::string("settings-ai-search"), &search::AppDoc::slug);
  ASSERT_NE(ai, docs.end());
  EXPECT_TRUE(ai->description.ends_with(" Formerly \"AI & Search\".")) << ai->description;
  EXPECT_EQ(&search::app_docs(), &docs);
}

class AppDocSync : public ::testing::Test {
 protected:
  AppDocSync() {
    ctx_.db = db_.state;
    ctx_.embed = std::make_shared<emb::EmbedState>();
    ctx_.embed->store(embedder_);
    ctx_.gate = std::make_shared<talvora_offline_lib::compute::ComputeGate>();
  }
  std::vector<std::string> fts(const std::string& word) {
    std::vector<std::string> out;
    auto r = db_.state->with([&](talvora_offline_lib::db::Conn& c) -> talvora_offline_lib::Status {
      auto st = TRY(c.prepare("SELECT s.job_id FROM fts_segments f JOIN segments s ON s.id = f.rowid "
                              "WHERE fts_segments MATCH ?1"));
      TRY(st.bind_all(word));
      while (TRY(st.step())) out.push_back(TRY(st.get<std::string>(0)));
      return {};
    });
    EXPECT_TRUE(r) << r.error();
    return out;
  }
  std::vector<search::SearchHit> hybrid(const std::string& query, const std::vector<float>& v) {
    search::LibrarySearchRequest request;
    request.query = query;
    auto hits = search::search_segments_blocking(db_.state, v, request);
    EXPECT_TRUE(hits) << hits.error();
    return hits ? *hits : std::vector<search::SearchHit>{};
  }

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
  embedder_->set("The walrus section explains imports.", walrus);
  embedder_->set("The narwhal section explains exports.", narwhal);

  ASSERT_TRUE(search::sync_app_docs(ctx_, {doc}));
  EXPECT_EQ(db_.integer("SELECT COUNT(*) FROM jobs WHERE id = 'app-doc-guide' AND source_kind = 'app_doc' AND "
                        "original_path = 'app-docs://app-doc-guide' AND status = 'done' AND language = 'na'"),
            1);
  EXPECT_EQ(db_.integer("SELECT COUNT(*) FROM speakers WHERE job_id = 'app-doc-guide' AND speaker_key = "
                        "'SPEAKER_00' AND display_name = 'Talvora Docs'"),
            1);
  const std::int64_t segments = db_.integer("SELECT COUNT(*) FROM segments WHERE job_id = 'app-doc-guide'");
  EXPECT_GE(segments, 1);
  EXPECT_EQ(db_.integer("SELECT COUNT(*) FROM document_chunks dc JOIN segments s ON s.id = dc.segment_id "
                        "WHERE s.job_id = 'app-doc-guide'"),
            segments);
  EXPECT_EQ(fts("walrus"), std::vector<std::string>{"app-doc-guide"});
  ASSERT_FALSE(hybrid("walrus section", walrus).empty());
  const std::int64_t old_vector = db_.integer("SELECT v.rowid FROM vec_segments v JOIN segments s ON s.id = v.rowid "
                                              "WHERE s.text LIKE '%walrus%'");
  EXPECT_GT(old_vector, 0);
  const auto by_vector = hybrid("zzzz", walrus);
  ASSERT_FALSE(by_vector.empty());
  EXPECT_NE(by_vector[0].text.find("walrus"), std::string::npos);

  // Same title and body: nothing written, not even updated_at.
  db_.exec("UPDATE jobs SET updated_at = 5, created_at = 3 WHERE id = 'app-doc-guide'");
  auto again = search::sync_one_db(*db_.state, doc, 99);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(db_.integer("SELECT updated_at FROM jobs WHERE id = 'app-doc-guide'"), 5);

  // A changed body: rows replaced, old index rows gone, the new text found.
  doc.body = "# Guide\n\n## New\n\nThe narwhal section explains exports.";
  ASSERT_TRUE(search::sync_app_docs(ctx_, {doc}));
  EXPECT_EQ(db_.integer("SELECT created_at FROM jobs WHERE id = 'app-doc-guide'"), 3);
  EXPECT_GT(db_.integer("SELECT updated_at FROM jobs WHERE id = 'app-doc-guide'"), 5);
  EXPECT_TRUE(fts("walrus").empty());
  EXPECT_EQ(fts("narwhal"), std::vector<std::string>{"app-doc-guide"});
  for (const auto& hit : hybrid("walrus section", walrus)) EXPECT_EQ(hit.text.find("walrus"), std::string::npos);
  const auto hits = hybrid("narwhal section", narwhal);
  ASSERT_FALSE(hits.empty());
  EXPECT_NE(hits[0].text.find("narwhal"), std::string::npos);
  // The old vector is gone even where the new segment took over the old row id.
  for (const auto& hit : hybrid("zzzz", walrus)) EXPECT_LT(hit.semantic_similarity.value_or(0.0), 0.5) << hit.text;
  EXPECT_EQ(db_.integer("SELECT COUNT(*) FROM vec_segments WHERE rowid NOT IN (SELECT id FROM segments)"), 0);
  EXPECT_GT(db_.integer("SELECT COUNT(*) FROM vec_segments v JOIN segments s ON s.id = v.rowid "
                        "WHERE s.text LIKE '%narwhal%'"),
            0);
}

// A stored hash that is missing or unreadable counts as out of date.
TEST_F(AppDocSync, UnreadableStoredHashRewrites) {
  const search::AppDoc doc{.slug = "p", .title = "P", .description = "D", .category = "c", .body = "# P\n\nText."};
  for (const char* meta : {"{}", "not json", "[]", "{\"app_doc_hash\": 1}"}) {
    ASSERT_TRUE(search::sync_one_db(*db_.state, doc, 1));
    db_.exec("UPDATE jobs SET metadata_json = ?1 WHERE id = 'app-doc-p'", std::string(meta));
    auto r = search::sync_one_db(*db_.state, doc, 2);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(*r) << meta;
  }
  const std::string hash = search::app_doc_content_hash(doc);
  EXPECT_EQ(db_.integer("SELECT COUNT(*) FROM jobs WHERE metadata_json = '{\"app_doc_hash\":\"" + hash + "\"}'"), 1);
}

// The help search keeps to the pages' pseudo-jobs and returns at most three passages.
TEST_F(AppDocSync, HelpSearchReturnsOnlyHelpPassages) {
  const auto topic = talvora_test::axis_vector({{7, 1.0F}});
  std::string body = "# Help";
  for (int i = 0; i < 5; ++i) {
    const std::string text = "Exporting subtitles works like this, part " + std::to_string(i) + ".";
    body += "\n\n## Part " + std::to_string(i) + "\n\n" + text;
    embedder_->set(text, topic);
  }
  const std::vector<search::AppDoc> docs{{.slug = "help", .title = "Help", .description = "D", .category = "c",
                                          .body = body}};
  ASSERT_TRUE(search::sync_app_docs(ctx_, docs));
  db_.job("user-job", "Mine");
  const auto id = db_.segment("user-job", "Exporting subtitles works like this in my notes.");
  ASSERT_TRUE(search::upsert_segment_embeddings(*db_.state, {{id, topic, search::text_sha256("x")}},
                                                emb::kModelVersion, 0));
  const auto sources = search::search_app_docs(*db_.state, docs, topic, "exporting subtitles");
  ASSERT_TRUE(sources) << sources.error();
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
  talvora_test::EnvGuard models{"TALVORA_MODELS_DIR", std::nullopt};
  const std::vector<search::AppDoc> docs{
      {.slug = "a", .title = "A", .description = "D", .category = "c", .body = "# A\n\nAlpha page text here."},
      {.slug = "b", .title = "B", .description = "D", .category = "c", .body = "# B\n\nBeta page text here."}};
  search::IndexContext without = ctx_;
  without.embed = std::make_shared<emb::EmbedState>();
  without.load.app_data_dir = db_.dir.path();
  EXPECT_FALSE(search::embedding_model_available(without));
  search::run_startup_indexing(without, docs, std::chrono::milliseconds(0));
  EXPECT_EQ(db_.integer("SELECT COUNT(*) FROM jobs WHERE source_kind = 'app_doc'"), 2);
  EXPECT_EQ(fts("alpha"), std::vector<std::string>{"app-doc-a"});
  EXPECT_EQ(db_.integer("SELECT COUNT(*) FROM vec_segments v JOIN segments s ON s.id = v.rowid "
                        "WHERE s.job_id LIKE 'app-doc-%'"),
            0);

  EXPECT_TRUE(search::embedding_model_available(ctx_));
  search::run_startup_indexing(ctx_, docs, std::chrono::milliseconds(0));
  EXPECT_EQ(db_.integer("SELECT COUNT(*) FROM jobs WHERE source_kind = 'app_doc'"), 2);
  EXPECT_EQ(db_.integer("SELECT COUNT(*) FROM segments s LEFT JOIN vec_segments v ON v.rowid = s.id "
                        "WHERE s.job_id LIKE 'app-doc-%' AND length(trim(s.text)) >= 15 AND v.rowid IS NULL"),
            0);
}

}  // namespace

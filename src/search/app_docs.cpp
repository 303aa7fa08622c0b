/*
 * Makes the built-in help pages searchable by storing each one as a job of its own, with one
 * speaker and one segment per Markdown section. app_docs parses the embedded pages once; at
 * start-up run_startup_indexing passes them through sync_app_docs to sync_one_db, which rewrites
 * only pages whose content hash differs from the one in the job's metadata. search_app_docs then
 * runs the ordinary hybrid search limited to those jobs. The job id derived from the slug ties
 * these steps together.
 */
#include "search/app_docs.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <map>

#include "db/conn.hpp"
#include "db/db_state.hpp"
#include "db/help_pages_guard.hpp"
#include "db/segments.hpp"
#include "db/tx.hpp"
#include "jobs/job.hpp"
#include "jobs/listing.hpp"
#include "models/models_folder.hpp"
#include "pipeline/ingest/parsers/readers.hpp"
#include "search/commands.hpp"
#include "search/hybrid.hpp"
#include "util/embedded.hpp"
#include "util/log.hpp"
#include "util/outside_path.hpp"
#include "util/runtime/thread_pool.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace talvora_offline_lib::search {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::search::app_docs";
// The speaker row and every segment of a page carry this same key.
constexpr std::string_view kSpeakerKey = "SPEAKER_00";

// The pages in the order every walk over them uses; each is src/search/help/<slug>.md.
constexpr std::string_view kPageSlugs[] = {
    "dictation", "meeting-recording", "transcription", "languages-and-accuracy", "diarization", "library",
    "transcript-editing", "meeting-notes", "project-settings", "vocabulary", "document-ingestion", "redaction",
    "export", "project-transfer", "llm-notes-summary", "ask-anything", "search", "ai-assistants",
    "windows-deployment", "settings-transcription", "settings-dictation", "settings-ai-search", "settings-recording",
    "settings-editor", "settings-performance", "settings-permissions", "settings-help-about",
};

// Drops a CR only when an LF follows, so the "---\n" marks are found in files with Windows line
// endings. A lone CR stays: "a\r\nb\rc" becomes "a\nb\rc".
std::string replace_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// Only an absent key is an error; a key with nothing after its colon passes as an empty string.
Result<std::string> require_frontmatter_key(const std::map<std::string, std::string, std::less<>>& keys,
                                            std::string_view slug, std::string_view key) {
  auto it = keys.find(key);
  if (it == keys.end()) return err(fmt::format("{}: missing `{}` in frontmatter", slug, key));
  return it->second;
}

}  // namespace

// Expects "---", lines of `key: value`, "---" and then the body. `title`, `description` and
// `category` are required, the two navigation keys are optional, and other keys are ignored.
Result<AppDoc> parse_app_doc(std::string_view slug, std::string_view raw) {
  const std::string text = replace_crlf(raw);
  if (!std::string_view(text).starts_with("---\n")) {
    return err(fmt::format("{}: missing frontmatter opening `---`", slug));
  }
  const std::string_view rest = std::string_view(text).substr(4);
  // The closing mark needs a line break on both sides. The opening line is already cut off, so
  // "---\n---\n" with nothing between the marks is reported as unclosed.
  const std::size_t close = rest.find("\n---\n");
  if (close == std::string_view::npos) return err(fmt::format("{}: missing frontmatter closing `---`", slug));
  const std::string_view front = rest.substr(0, close);
  const std::string_view body = rest.substr(close + 5);

  std::map<std::string, std::string, std::less<>> keys;
  std::size_t start = 0;
  // `start` may equal the size, which reads one empty line; `end + 1` then passes the size and
  // ends the loop.
  while (start <= front.size()) {
    std::size_t end = front.find('\n', start);
    if (end == std::string_view::npos) end = front.size();
    std::string_view line = front.substr(start, end - start);
    // A CR can still end a line here: of "\r\r\n", replace_crlf removes only the second one.
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Splits at the first colon, so "title: Search: tips" keeps "Search: tips" as its value. Lines
    // without a colon are skipped, and of a repeated key the last value wins.
    if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      keys.insert_or_assign(std::string(util::text::trim(line.substr(0, colon))),
                            std::string(util::text::trim(line.substr(colon + 1))));
    }
    start = end + 1;
  }
  AppDoc doc;
  doc.slug = std::string(slug);
  doc.title = TRY(require_frontmatter_key(keys, slug, "title"));
  doc.description = TRY(require_frontmatter_key(keys, slug, "description"));
  doc.category = TRY(require_frontmatter_key(keys, slug, "category"));
  if (auto it = keys.find("settingsSection"); it != keys.end()) doc.settings_section = it->second;
  if (auto it = keys.find("viewTarget"); it != keys.end()) doc.view_target = it->second;
  doc.body = std::string(util::text::trim(body));
  return doc;
}

// A page that does not parse is logged and left out, so one bad page does not take the others with
// it. The order of `sources` is kept.
std::vector<AppDoc> build_app_docs(std::span<const std::pair<std::string_view, std::string_view>> sources) {
  std::vector<AppDoc> out;
  for (const auto& [slug, text] : sources) {
    auto doc = parse_app_doc(slug, text);
    if (!doc) {
      TLOG_WARN(kLogTarget, "app doc frontmatter error", {"error", doc.error()});
      continue;
    }
    out.push_back(std::move(*doc));
  }
  return out;
}

// Built on the first call and kept until the program ends, so callers may hold the reference. C++
// guarantees that threads calling at the same time build the list just once.
const std::vector<AppDoc>& app_docs() {
  static const std::vector<AppDoc> docs = [] {
    std::vector<std::pair<std::string_view, std::string_view>> sources;
    for (std::string_view slug : kPageSlugs) {
      const auto text = util::embedded_file(fmt::format("search/help/{}.md", slug));
      if (!text) {
        TLOG_WARN(kLogTarget, "app doc missing from the build", {"slug", slug});
        continue;
      }
      sources.emplace_back(slug, *text);
    }
    return build_app_docs(sources);
  }();
  return docs;
}

// Syncing, embedding, searching and finding a page by its job all go through this id. Changing a
// slug or the prefix makes a page a new job and leaves the old job's rows behind.
std::string app_doc_job_id(std::string_view slug) { return std::string(kAppDocJobPrefix) + std::string(slug); }

std::string app_doc_source_uri(std::string_view slug) { return "app-docs://" + app_doc_job_id(slug); }

// A view target wins over a settings section when a page has both; a section "editor" alone
// becomes "settings:editor".
std::optional<std::string> app_doc_nav_target(const AppDoc& doc) {
  if (doc.view_target) return doc.view_target;
  if (doc.settings_section) return "settings:" + *doc.settings_section;
  return std::nullopt;
}

// Covers the title and body, the parts of a page that sync_one_db stores. A change to how a page
// is stored does not alter the hash, so pages already in the library keep their old rows until
// their title or body changes.
std::string app_doc_content_hash(const AppDoc& doc) { return util::sha256_hex(doc.title + doc.body); }

// Returns a pointer into `docs`, valid only while that vector is alive and unchanged, or null when
// the job is not one of these pages.
const AppDoc* find_app_doc_for_job(const std::vector<AppDoc>& docs, std::string_view job_id) {
  for (const AppDoc& d : docs) {
    if (app_doc_job_id(d.slug) == job_id) return &d;
  }
  return nullptr;
}

// Returns true when the page was written and false when the stored hash already matches. The
// database lock is held from the comparison to the commit, so no other user of that lock can
// change the job in between.
Result<bool> sync_one_db(const db::DbState& db, const AppDoc& doc, std::int64_t now_ms) {
  auto guard = TRY_CTX(db.lock(), "db mutex poisoned");
  db::Conn& conn = guard.conn();
  const std::string job_id = app_doc_job_id(doc.slug);
  const std::string hash = app_doc_content_hash(doc);
  if (const auto job = TRY(jobs::load_job(conn, job_id))) {
    // Parsing with exceptions off turns malformed metadata into a discarded value, which is not an
    // object, so such a job is simply written again.
    const auto meta = nlohmann::json::parse(job->metadata_json, nullptr, false);
    if (meta.is_object() && meta.contains("app_doc_hash") && meta["app_doc_hash"].is_string() &&
        meta["app_doc_hash"].get<std::string>() == hash) {
      return false;
    }
  }
  // The one writer of help pages: the connection refuses their change to every other statement.
  const db::HelpPageSync sync;
  // The hash is committed together with the segments and chunks, so a matching hash means the
  // whole page was stored. `sync` is declared before `tx` and therefore outlives it on every way
  // out of the function.
  auto tx = TRY_CTX(db::Tx::begin(conn), "begin sync_one_db tx for {}", job_id);
  const std::string metadata = nlohmann::json{{"app_doc_hash", hash}}.dump();
  // An existing job keeps its `created_at` and `original_path`; only the name, the metadata and
  // `updated_at` are replaced. On a first insert both times are `now_ms`.
  TRY_CTX(conn.execute(
              "INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, model_id, "
              "status, created_at, updated_at, metadata_json, source_kind, source_format, media_kind) "
              "VALUES (?1, ?2, ?3, 'na', 0, 0, 'n/a', 'done', ?4, ?4, ?5, 'app_doc', 'text/markdown', 'audio') "
              "ON CONFLICT(id) DO UPDATE SET name = excluded.name, metadata_json = excluded.metadata_json, "
              "updated_at = excluded.updated_at",
              job_id, doc.title, app_doc_source_uri(doc.slug), now_ms, metadata),
          "upsert app-doc job {}", job_id);
  TRY_CTX(conn.execute("INSERT INTO speakers (job_id, speaker_key, display_name) VALUES (?1, ?2, ?3) "
                       "ON CONFLICT(job_id, speaker_key) DO UPDATE SET display_name = excluded.display_name",
                       job_id, kSpeakerKey, kAppDocSpeakerName),
          "update speaker display name {}", kSpeakerKey);
  const auto sections = pipeline::ingest::markdown_sections(doc.body);
  std::vector<db::Segment> segments;
  segments.reserve(sections.size());
  for (const auto& s : sections) {
    segments.push_back({.speaker_key = std::string(kSpeakerKey), .text = s.text, .words = {}, .source = "mixed"});
  }
  TRY(db::write_segments(conn, job_id, segments));
  // The chunk rows need the segments' ids, so the segments are read back after writing.
  const auto stored = TRY(jobs::list_segments(conn, job_id));
  // Sections and stored segments are paired by position below. With unequal counts a chunk could
  // carry the offsets and heading of another section, so the page fails before the commit.
  if (stored.size() != sections.size()) {
    return err(fmt::format("app doc segment count mismatch for {} ({} vs {})", job_id, stored.size(), sections.size()));
  }
  std::vector<db::DocumentChunkRow> rows;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    // The byte offsets come from splitting the trimmed `doc.body`, so they do not count the
    // frontmatter of the .md file.
    rows.push_back({.segment_id = stored[i].id,
                    .page = std::nullopt,
                    .byte_start = static_cast<std::int64_t>(sections[i].byte_start),
                    .byte_end = static_cast<std::int64_t>(sections[i].byte_end),
                    .heading = sections[i].heading});
  }
  TRY(db::insert_document_chunks(conn, rows));
  TRY_CTX(tx.commit(), "commit sync_one_db tx for {}", job_id);
  return true;
}

// Goes page by page: a page that fails is logged and collected, and the rest are still tried. Only
// a refused compute permit stops the walk with an error. Cancellation ends it with success, even
// if earlier pages failed, since it is not a fault of the pages.
Status sync_app_docs(const IndexContext& ctx, const std::vector<AppDoc>& docs, bool embed) {
  std::vector<std::string> failures;
  for (const AppDoc& doc : docs) {
    // Taken before the page is written and held through its embedding; it is released at the end
    // of each round, so other compute work can get in between pages.
    std::optional<util::runtime::SemaphorePermit> permit;
    if (embed) {
      auto taken = embed_with_compute_permit(ctx);
      // Cancellation can also be why no permit came, so it is tested before the refusal is treated
      // as an error.
      if (!taken && ctx.cancel.is_cancelled()) return {};
      // Not given (its deadline passed): no later page would get it either.
      if (!taken) return err(fmt::format("app doc sync stopped before {}: {}", doc.slug, taken.error()));
      permit.emplace(std::move(*taken));
    }
    if (ctx.cancel.is_cancelled()) return {};
    auto written = util::runtime::run_blocking(
        "db work", [&] { return sync_one_db(*ctx.db, doc, util::now_ms()); });
    Status outcome;
    if (!written) {
      outcome = err(written.error());
    } else if (*written && embed) {
      // Only a page just rewritten is embedded here; an unchanged one returned false and is passed
      // over.
      auto stats = index_job_embeddings(ctx, app_doc_job_id(doc.slug));
      if (!stats) outcome = err(stats.error());
    }
    if (!outcome) {
      TLOG_WARN(kLogTarget, "app-doc sync failed, continuing with remaining docs", {"slug", doc.slug},
                {"error", outcome.error()});
      failures.push_back(fmt::format("{}: {}", doc.slug, outcome.error()));
    }
  }
  if (failures.empty()) return {};
  // Reads for example "2 of 27 app doc(s) failed to sync: search: ...; export: ...".
  return err(fmt::format("{} of {} app doc(s) failed to sync: {}", failures.size(), docs.size(),
                         fmt::join(failures, "; ")));
}

// A model already loaded answers without touching the disk. Otherwise both the model and the
// tokenizer file must be there. An error means the folder could not be examined, which is
// different from false.
Result<bool> look_for_embedding_model(const IndexContext& ctx) {
  if (ctx.embed && ctx.embed->current()) return true;
  const std::filesystem::path folder = TRY(models::models_dir(ctx.load.app_data_dir, ctx.cancel));
  const auto files = TRY(util::outside::stat_all(
      {(folder / embeddings::kModelFile).string(), (folder / embeddings::kTokenizerFile).string()}, ctx.cancel,
      util::runtime::kNoDeadline));
  for (const auto& file : files)
    if (!file || !file->is_regular() || file->size == 0) return false;
  return true;
}

// Treats a folder that could not be examined like a missing model, so start-up goes on with word
// search alone.
bool embedding_model_available(const IndexContext& ctx) {
  auto found = look_for_embedding_model(ctx);
  if (!found) {
    TLOG_INFO(kLogTarget, "app-docs: the models folder did not answer: " + found.error());
    return false;
  }
  return *found;
}

void run_startup_indexing(const IndexContext& ctx, const std::vector<AppDoc>& docs, std::chrono::milliseconds delay) {
  // True means the wait was cut short by cancellation, and nothing has been written yet.
  if (ctx.cancel.wait_for(delay)) return;
  // Without the embedding model the pages are still written, and found by their words; the
  // start-up never downloads the model on their account.
  const bool embed = embedding_model_available(ctx);
  if (!embed) TLOG_INFO(kLogTarget, "app-docs synced for word search: the embedding model is not downloaded yet");
  if (auto s = sync_app_docs(ctx, docs, embed); !s) {
    TLOG_WARN("talvora_offline_lib::search::indexer", "app-docs sync failed", {"error", s.error()});
  }
  // Runs even when the page sync failed. The delay is zero because the start-up wait has already
  // been served above.
  run_startup_catch_up(ctx, std::chrono::milliseconds(0));
}

// Searches the help pages alone, by limiting the library search to their job ids. `query_vector`
// and `query` should come from the same question, as the hybrid search uses both.
Result<std::vector<AnswerSource>> search_app_docs(const db::DbState& db, const std::vector<AppDoc>& docs,
                                                  std::span<const float> query_vector, std::string_view query,
                                                  const util::runtime::CancellationToken& cancel) {
  LibrarySearchRequest request;
  request.k = kAppDocSearchHits;
  request.query = std::string(query);
  std::vector<std::string> jobs;
  for (const AppDoc& d : docs) jobs.push_back(app_doc_job_id(d.slug));
  if (jobs.empty()) return std::vector<AnswerSource>{};
  // Must be built before `jobs` is moved into the request on the next line. As one JSON array the
  // ids fit a single bound parameter, whatever their number.
  const std::string ids = nlohmann::json(jobs).dump();
  request.job_filter = std::move(jobs);
  const FullTextQuery text = full_text_query(query);
  const auto hits = TRY(db.with([&](db::Conn& conn) -> Result<std::vector<SearchHit>> {
    // No help page in the library yet (never synced): nothing to find, and no vector scan to pay for.
    auto count = [&]() -> Result<std::int64_t> {
      // json_each turns the bound array back into rows, so the SQL stays the same however many
      // pages there are.
      auto st = TRY(conn.prepare("SELECT COUNT(*) FROM segments WHERE job_id IN (SELECT value FROM json_each(?1))"));
      TRY(st.bind_all(ids));
      TRY(st.step());
      return st.get<std::int64_t>(0);
    };
    if (TRY_CTX(count(), "count help segments") == 0) return std::vector<SearchHit>{};
    return hybrid_segment_search(conn, query_vector, text, request, cancel);
  }));
  return hits_to_sources(hits);
}

}  // namespace talvora_offline_lib::search

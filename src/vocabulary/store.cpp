/*
 * Reads and writes the vocabulary table and converts its kinds, scopes and variants between C++
 * values and stored text. Both list functions build on kColumns and send their rows through
 * read_rows and read_row, which replace unknown kinds, scopes and variants with fallbacks so that
 * one odd value does not fail the list. Writing goes through upsert_vocabulary_term, which checks
 * the scope, looks for an equal term and then merges or inserts. Its lookup and write are separate
 * statements, so the caller's lock must cover the whole call.
 */
#include "vocabulary/store.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "util/json.hpp"

namespace talvora_offline_lib::vocabulary {
namespace {

// read_row fetches by position, so a change to this order must be made there too. The trailing
// space separates the table name from the clause that callers append.
constexpr std::string_view kColumns =
    "SELECT id, term, kind, scope_kind, scope_id, variants, added_at, added_from_job_id FROM vocabulary ";

// Folds A to Z only, like SQLite's built-in LOWER, so variants compare by the same rule as terms:
// É and é stay different.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ascii_folded(std::string_view a, std::string_view b) {
  // The size test must come first, because std::equal with three iterators would read past the end
  // of a shorter b.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string fmt_error(std::string_view step, std::string_view op, std::string_view cause) {
  std::string out(step);
  out += ' ';
  out += op;
  // Only decoding messages name a row: "decode list_all_vocab row: ..." beside "prepare
  // list_all_vocab: ...".
  if (step == "decode") out += " row";
  out += ": ";
  out += cause;
  return out;
}

// Never fails, unlike parse_vocab_scope: any text other than "global" and "folder" reads as job.
VocabularyScope scope_from_stored(std::string_view text) {
  if (text == "global") return VocabularyScope::global;
  if (text == "folder") return VocabularyScope::folder;
  return VocabularyScope::job;
}

Result<VocabularyRow> read_row(const db::Stmt& st) {
  VocabularyRow r;
  r.id = TRY(st.get<std::int64_t>(0));
  r.term = TRY(st.get<std::string>(1));
  // An unknown kind becomes jargon instead of an error, so the row still appears in lists.
  r.kind = parse_vocab_kind(TRY(st.get<std::string>(2))).value_or(VocabularyKind::jargon);
  r.scope_kind = scope_from_stored(TRY(st.get<std::string>(3)));
  r.scope_id = TRY(st.get<std::optional<std::string>>(4));
  r.variants = decode_variants(TRY(st.get<std::string>(5)));
  r.added_at = TRY(st.get<std::int64_t>(6));
  r.added_from_job_id = TRY(st.get<std::optional<std::string>>(7));
  return r;
}

// Reads every row of a bound statement; any failure drops the rows read so far.
Result<std::vector<VocabularyRow>> read_rows(db::Stmt& st, std::string_view op) {
  std::vector<VocabularyRow> rows;
  for (;;) {
    // A step has three outcomes: an error, false when no rows are left, and true when a row is
    // ready to read.
    auto more = st.step();
    if (!more) return err(fmt_error("decode", op, more.error()));
    if (!*more) break;
    auto row = read_row(st);
    if (!row) return err(fmt_error("decode", op, row.error()));
    rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace

std::string_view kind_text(VocabularyKind kind) {
  switch (kind) {
    case VocabularyKind::proper_noun: return "proper_noun";
    case VocabularyKind::jargon: return "jargon";
    case VocabularyKind::acronym: return "acronym";
    case VocabularyKind::typo_correction: return "typo_correction";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "jargon";
}

std::string_view scope_text(VocabularyScope scope) {
  switch (scope) {
    case VocabularyScope::global: return "global";
    case VocabularyScope::folder: return "folder";
    case VocabularyScope::job: return "job";
  }
  return "global";
}

std::optional<VocabularyKind> parse_vocab_kind(std::string_view text) {
  if (text == "proper_noun") return VocabularyKind::proper_noun;
  if (text == "jargon") return VocabularyKind::jargon;
  if (text == "acronym") return VocabularyKind::acronym;
  // The short form is accepted on input only; kind_text writes "typo_correction", so "typo" does
  // not come back out.
  if (text == "typo_correction" || text == "typo") return VocabularyKind::typo_correction;
  return std::nullopt;
}

std::optional<VocabularyScope> parse_vocab_scope(std::string_view text) {
  if (text == "global") return VocabularyScope::global;
  if (text == "folder") return VocabularyScope::folder;
  if (text == "job") return VocabularyScope::job;
  return std::nullopt;
}

nlohmann::ordered_json row_to_json(const VocabularyRow& row) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = row.id;
  j["term"] = row.term;
  j["kind"] = kind_text(row.kind);
  j["scope_kind"] = scope_text(row.scope_kind);
  // A missing id is written as null, so the key is present in every row.
  j["scope_id"] = row.scope_id ? nlohmann::ordered_json(*row.scope_id) : nlohmann::ordered_json(nullptr);
  j["variants"] = row.variants;
  j["added_at"] = row.added_at;
  j["added_from_job_id"] =
      row.added_from_job_id ? nlohmann::ordered_json(*row.added_from_job_id) : nlohmann::ordered_json(nullptr);
  return j;
}

std::string encode_variants(const std::vector<std::string>& variants) {
  std::string out = "[";
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (i) out += ',';
    json::escape_string(out, variants[i]);
  }
  out += ']';
  return out;
}

std::vector<std::string> decode_variants(std::string_view text) {
  auto list = json::decode_text<std::vector<std::string>>(text);
  // A failed decoding is not reported. In the merge of upsert_vocabulary_term this means that
  // unreadable stored variants are replaced by the new ones.
  return list ? std::move(*list) : std::vector<std::string>{};
}

std::optional<std::string> scope_id_problem(VocabularyScope scope, const std::optional<std::string>& scope_id) {
  // An empty id counts as no id: a global term may carry "", and a folder or job term may not.
  const bool has_id = scope_id && !scope_id->empty();
  switch (scope) {
    case VocabularyScope::global:
      if (has_id) return "A global term applies to every job and cannot belong to a folder or job.";
      return std::nullopt;
    case VocabularyScope::folder:
      if (!has_id) return "A folder term needs the id of its folder.";
      return std::nullopt;
    case VocabularyScope::job:
      if (!has_id) return "A job term needs the id of its job.";
      return std::nullopt;
  }
  return std::nullopt;
}

Result<std::vector<VocabularyRow>> list_for_scope(db::Conn& conn, VocabularyScope scope,
                                                  std::optional<std::string_view> scope_id) {
  // COALESCE lets a missing id match both NULL and '', since a plain comparison with NULL matches
  // nothing.
  auto st = conn.prepare(std::string(kColumns) +
                         "WHERE scope_kind = ?1 AND COALESCE(scope_id, '') = ?2 ORDER BY added_at DESC, id DESC");
  if (!st) return err(fmt_error("prepare", "list_for_scope", st.error()));
  // A literal, not an empty view: a view without data would bind NULL.
  if (auto b = st->bind_all(scope_text(scope), scope_id.value_or(std::string_view(""))); !b)
    return err(fmt_error("query", "list_for_scope", b.error()));
  return read_rows(*st, "list_for_scope");
}

Result<std::vector<VocabularyRow>> list_all_vocab(db::Conn& conn) {
  // The scope texts do not sort alphabetically into the wanted order, so CASE ranks them. ELSE
  // also takes any unrecognised scope text, which therefore sorts with the global rows.
  auto st = conn.prepare(std::string(kColumns) +
                         "ORDER BY CASE scope_kind WHEN 'job' THEN 0 WHEN 'folder' THEN 1 ELSE 2 END, "
                         "added_at DESC, id DESC");
  if (!st) return err(fmt_error("prepare", "list_all_vocab", st.error()));
  return read_rows(*st, "list_all_vocab");
}

Result<std::int64_t> upsert_vocabulary_term(db::Conn& conn, const VocabularyTermInput& input, std::int64_t added_at) {
  // Checked before any SQL runs, so a refused term leaves the table untouched.
  if (auto problem = scope_id_problem(input.scope_kind, input.scope_id)) return err(*problem);
  const std::string encoded = encode_variants(input.variants);
  const std::string lookup_scope_id = input.scope_id.value_or("");

  std::optional<std::pair<std::int64_t, std::string>> existing;
  {
    // The inner block destroys the lookup statement before the update or insert below runs; what
    // is needed later is copied into existing.
    auto st = TRY_CTX(conn.prepare("SELECT id, variants FROM vocabulary WHERE scope_kind = ?1 "
                                   "AND COALESCE(scope_id, '') = ?2 AND LOWER(term) = LOWER(?3)"),
                      "lookup existing vocab");
    TRY_CTX(st.bind_all(scope_text(input.scope_kind), lookup_scope_id, input.term), "lookup existing vocab");
    if (TRY_CTX(st.step(), "lookup existing vocab")) {
      auto id = TRY_CTX(st.get<std::int64_t>(0), "lookup existing vocab");
      // Variants stored as something other than text read as an empty list, like any unreadable text.
      auto stored = st.get<std::string>(1);
      existing.emplace(id, stored ? std::move(*stored) : std::string());
    }
  }

  // Only the variants of the existing row change: its term spelling, kind, added_at and
  // added_from_job_id stay as first stored.
  if (existing) {
    std::vector<std::string> merged = decode_variants(existing->second);
    // Each variant is compared with the list as it grows, so repeats within the input collapse
    // too. Stored ["Akme"] with new "akme" and "ackme" gives ["Akme","ackme"]: the first spelling
    // stays and new ones go to the end.
    for (const auto& v : input.variants) {
      const bool present =
          std::any_of(merged.begin(), merged.end(), [&](const std::string& m) { return equal_ascii_folded(m, v); });
      if (!present) merged.push_back(v);
    }
    TRY_CTX(conn.execute("UPDATE vocabulary SET variants = ?2 WHERE id = ?1", existing->first, encode_variants(merged)),
            "update vocabulary variants");
    return existing->first;
  }

  // Here the variants are stored as given, repeats included. The scope id is also bound as given,
  // so a global row can hold '' as well as NULL, which is why the lookups use COALESCE.
  TRY_CTX(conn.execute("INSERT INTO vocabulary (term, kind, scope_kind, scope_id, variants, added_at, "
                       "added_from_job_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                       input.term, kind_text(input.kind), scope_text(input.scope_kind), input.scope_id, encoded,
                       added_at, input.added_from_job_id),
          "insert vocabulary");
  // Must be read on this connection before another insert, which would replace the value.
  return conn.last_insert_rowid();
}

}  // namespace talvora_offline_lib::vocabulary

#pragma once
// The vocabulary table: terms that transcripts should spell correctly, each global, per folder or per
// job, with the misheard forms as variants. These operations take a connection the caller has already
// locked; none locks or begins a transaction itself, so they join the caller's transaction.
//
//   auto id = TRY(upsert_vocabulary_term(conn, {.term = "Acme", .variants = {"akme"}, .kind = ...}, now_s));
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/conn.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::vocabulary {

enum class VocabularyKind { proper_noun = 0, jargon = 1, acronym = 2, typo_correction = 3 };
enum class VocabularyScope { global = 0, folder = 1, job = 2 };

std::string_view kind_text(VocabularyKind kind);
std::string_view scope_text(VocabularyScope scope);

// Exact, case-sensitive: the four kind texts, and "typo" for typo_correction.
std::optional<VocabularyKind> parse_vocab_kind(std::string_view text);
// Exactly "global", "folder" or "job".
std::optional<VocabularyScope> parse_vocab_scope(std::string_view text);

struct VocabularyRow {
  std::int64_t id = 0;
  std::string term;
  VocabularyKind kind = VocabularyKind::jargon;
  VocabularyScope scope_kind = VocabularyScope::global;
  std::optional<std::string> scope_id;
  std::vector<std::string> variants;
  std::int64_t added_at = 0;  // whole seconds since the epoch
  std::optional<std::string> added_from_job_id;
  bool operator==(const VocabularyRow&) const = default;
};

// {"id", "term", "kind", "scope_kind", "scope_id", "variants", "added_at", "added_from_job_id"}.
nlohmann::ordered_json row_to_json(const VocabularyRow& row);

struct VocabularyTermInput {
  std::string term;
  std::vector<std::string> variants;
  VocabularyKind kind = VocabularyKind::jargon;
  VocabularyScope scope_kind = VocabularyScope::global;
  std::optional<std::string> scope_id;
  std::optional<std::string> added_from_job_id;
};

// A compact JSON array of strings: "[]", "[\"a\",\"b\"]".
std::string encode_variants(const std::vector<std::string>& variants);
// The stored variants text; anything that is not a JSON array of strings reads as an empty list.
std::vector<std::string> decode_variants(std::string_view text);

// Whether a scope and its id go together: a global term carries no scope id, a folder or job term
// carries one. None when they do; otherwise the sentence to show.
std::optional<std::string> scope_id_problem(VocabularyScope scope, const std::optional<std::string>& scope_id);

// The rows of one scope, newest first (equal times: higher id first). A missing scope id matches rows
// whose scope_id is NULL or empty. Errors: "prepare list_for_scope: {}", "query list_for_scope: {}",
// "decode list_for_scope row: {}".
Result<std::vector<VocabularyRow>> list_for_scope(db::Conn& conn, VocabularyScope scope,
                                                  std::optional<std::string_view> scope_id);

// Every row: job rows, then folder rows, then the rest, each group newest first. Errors
// "prepare list_all_vocab: {}", "query list_all_vocab: {}", "decode list_all_vocab row: {}".
Result<std::vector<VocabularyRow>> list_all_vocab(db::Conn& conn);

// Adds the term, or merges its variants into the row of the same scope whose term is equal with
// ASCII case ignored; gives the row id either way. A scope that does not go with its scope id is
// refused with the sentence of scope_id_problem. Errors: "encode variants: {}", "lookup existing
// vocab: {}", "encode merged variants: {}", "update vocabulary variants: {}", "insert vocabulary: {}".
Result<std::int64_t> upsert_vocabulary_term(db::Conn& conn, const VocabularyTermInput& input, std::int64_t added_at);

}  // namespace talvora_offline_lib::vocabulary

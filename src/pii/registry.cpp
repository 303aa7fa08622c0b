/*
 * Loads, saves and imports a job's registry, moving it between database rows and a PiiRegistry in
 * memory. Loading tolerates stored JSON it can't read: it substitutes a default and remembers the
 * raw text, which the next save writes to a side file before replacing the row. Saving runs inside
 * one immediate transaction that first compares revisions, then rewrites the registry row and the
 * job's entities. The legacy import tries the loader first and builds a registry from old
 * redactions when no row exists, saving it through the same path. Callers must carry the returned
 * revision into their next save.
 */
#include "pii/registry.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <limits>

#include "db/tx.hpp"
#include "pii/registry_ops.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace talvora_offline_lib::pii {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::pii";
// A name's place is the numeric value of its EntitySource, because the readers below cast the
// index straight to the enum. Reordering this list or the enum alone would change what stored
// names mean.
constexpr std::array<std::string_view, 6> kSourceNames = {"seed", "ner", "llm", "pattern", "manual", "legacy"};

// An unknown name reads as legacy instead of failing, so one odd entity row doesn't block loading
// the registry.
EntitySource read_source(std::string_view s) {
  for (std::size_t i = 0; i < kSourceNames.size(); ++i)
    if (kSourceNames[i] == s) return static_cast<EntitySource>(i);
  return EntitySource::legacy;
}

// Text other than the two names tested reads as suggested, so an unknown status is taken neither
// as a decision to code nor as one to exclude.
EntityStatus read_status(std::string_view s) {
  if (s == "excluded") return EntityStatus::excluded;
  if (s == "coded") return EntityStatus::coded;
  return EntityStatus::suggested;
}

// Strict, unlike the entity columns: a failed field fails the variant, and variants_from_json then
// rejects the whole list.
Status decode_variant(const json::Value& v, Variant& out) {
  json::RecordReader r(v, "struct Variant", {"text", "norm", "sweep_safe", "source"});
  TRY(r.required("text", out.text));
  TRY(r.required("norm", out.norm));
  TRY(r.required("sweep_safe", out.sweep_safe));
  std::size_t source = 0;
  TRY(r.required("source", source, [](const json::Value& s) {
    return json::decode_enum_index(s, kSourceNames, "enum EntitySource");
  }));
  out.source = static_cast<EntitySource>(source);
  return r.finish();
}

// All or nothing: a single value that doesn't decode as a 32-bit unsigned number rejects the whole
// object. An empty object is valid and differs from nullopt, which makes the loader record the
// text as unreadable.
std::optional<Counters> counters_from_json(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  Counters out;
  for (const auto& m : v->members()) {
    std::uint32_t n = 0;
    if (!json::decode_json(m.value, n)) return std::nullopt;
    out.insert_or_assign(m.key, n);
  }
  return out;
}

// The number an entity id ends in ("person-12" -> 12), when it has the category's own form.
std::optional<std::uint32_t> id_number(const PiiEntity& e) {
  const std::string prefix = std::string(category_lower_name(e.category)) + "-";
  if (!e.id.starts_with(prefix)) return std::nullopt;
  const std::string_view digits = std::string_view(e.id).substr(prefix.size());
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The whole tail must be a number that fits 32 bits. "person-", "person-12a" and
  // "person-4294967296" give nothing, while "person-007" gives 7.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// Counters never stand below a number an entity id already uses: counters that were unreadable
// (or written by hand) would otherwise hand out an id a stored entity holds.
void raise_counters_to_ids(PiiRegistry& registry) {
  for (const PiiEntity& e : registry.entities) {
    const auto n = id_number(e);
    if (!n) continue;
    // A missing category starts at 0 here and is then raised. With PERSON at 2 and an entity
    // "person-5" the counter becomes 5; with PERSON at 9 it stays 9, since a counter is not
    // lowered.
    std::uint32_t& counter = registry.counters[std::string(category_name(e.category))];
    counter = std::max(counter, *n);
  }
}

// Copies stored text that could not be read into a file beside the library before a save
// replaces it, so a hand edit or a newer program's data is not lost without trace.
Status keep_unreadable(const db::Conn& conn, std::string_view job_id, std::span<const UnreadableText> texts) {
  // Shared by all threads of the process. The millisecond time alone could repeat within this loop
  // or between two saves, and the sequence number keeps those file names apart.
  static std::atomic<std::uint64_t> sequence{0};
  for (const UnreadableText& t : texts) {
    nlohmann::ordered_json j = {{"job_id", job_id}, {"what", t.what}, {"text", t.text}};
    const auto path = conn.path().parent_path() /
                      fmt::format("pii-registry.bad-{}-{}.json", util::now_ms(), sequence.fetch_add(1));
    // A failed write ends the save here, before the stored text is overwritten.
    TRY_CTX(util::atomic_write(path, json::to_pretty(j)), "keep unreadable pii data");
    TLOG_WARN(kLogTarget, "unreadable registry data kept aside before it is replaced", {"what", t.what},
              {"file", path.string()});
  }
  return {};
}

// Expects the caller to have opened the transaction and to commit it after success. An error
// returned midway leaves the earlier statements uncommitted.
Result<std::int64_t> save_in_tx(db::Conn& conn, std::string_view job_id, const PiiRegistry& registry,
                                const std::optional<std::string>& run_json, std::optional<std::int64_t> run_at) {
  const std::string profile_json = json::to_compact(settings::to_ordered_json(registry.profile));
  const std::string counters_json = counters_to_json(registry.counters);

  // Stays 0 when the job has no row, which matches the rev of a registry not yet stored. A
  // registry loaded at revision 3 whose row has since been deleted therefore conflicts as well, as
  // 0 differs from 3.
  std::int64_t stored = 0;
  {
    auto st = TRY_CTX(conn.prepare("SELECT rev FROM pii_registry WHERE job_id = ?1"), "upsert pii_registry");
    TRY_CTX(st.bind_all(job_id), "upsert pii_registry");
    if (TRY_CTX(st.step(), "upsert pii_registry")) stored = TRY_CTX(st.get<std::int64_t>(0), "upsert pii_registry");
  }
  if (stored != registry.rev) {
    return err(fmt::format("upsert pii_registry: {} (stored revision {}, loaded at {})", kRevisionConflict, stored,
                           registry.rev));
  }
  // Placed after the revision check, so a refused save leaves no side files, and before the
  // upsert, which replaces the unreadable text.
  TRY(keep_unreadable(conn, job_id, registry.unreadable));

  // A first save stores revision 1 and a later one adds 1 to the stored value. COALESCE keeps the
  // old report and time when null is passed, so a save can replace these two but not clear them.
  TRY_CTX(conn.execute("INSERT INTO pii_registry (job_id, profile_json, counters_json, run_json, last_run_at, rev)\n"
                       "         VALUES (?1, ?2, ?3, ?4, ?5, 1)\n"
                       "         ON CONFLICT(job_id) DO UPDATE SET\n"
                       "           profile_json = excluded.profile_json,\n"
                       "           counters_json = excluded.counters_json,\n"
                       "           run_json = COALESCE(excluded.run_json, pii_registry.run_json),\n"
                       "           last_run_at = COALESCE(excluded.last_run_at, pii_registry.last_run_at),\n"
                       "           rev = pii_registry.rev + 1",
                       job_id, profile_json, counters_json, run_json, run_at),
          "upsert pii_registry");
  // Entities are replaced as a set: one that is no longer in the registry disappears by not being
  // inserted again. The prepared insert is reused, with fresh values bound for each entity.
  TRY_CTX(conn.execute("DELETE FROM pii_entities WHERE job_id = ?1", job_id), "clear pii_entities");
  auto insert = TRY_CTX(
      conn.prepare("INSERT INTO pii_entities (job_id, id, code, label, category, canonical,\n"
                   "                    variants_json, status, is_participant, source, created_at, first_position)\n"
                   "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"),
      "prepare insert pii_entity");
  for (const PiiEntity& e : registry.entities) {
    const std::string variants = variants_to_json(e.variants);
    TRY_CTX(insert.bind_all(job_id, e.id, e.code, e.label, category_name(e.category), e.canonical, variants,
                            status_name(e.status), e.is_participant, source_name(e.source), e.created_at,
                            e.first_position),
            "insert pii_entity");
    TRY_CTX(insert.exec(), "insert pii_entity");
  }
  // Has to follow the inserts. Run between the delete and the inserts, it would find no entities
  // for the job and remove every override. Saving a registry without entities does clear the job's
  // overrides for that same reason.
  TRY_CTX(conn.execute("DELETE FROM pii_occurrence_overrides\n"
                       "         WHERE job_id = ?1\n"
                       "           AND entity_id NOT IN (SELECT id FROM pii_entities WHERE job_id = ?1)",
                       job_id),
          "prune pii overrides");
  // Reads the revision back from the row, still inside the transaction, so the caller gets the
  // value its next save will be compared with.
  auto st = TRY_CTX(conn.prepare("SELECT rev FROM pii_registry WHERE job_id = ?1"), "read pii rev");
  TRY_CTX(st.bind_all(job_id), "read pii rev");
  if (!TRY_CTX(st.step(), "read pii rev")) return err("read pii rev: registry row missing");
  return TRY_CTX(st.get<std::int64_t>(0), "read pii rev");
}

// One old redaction, already decoded. Collecting these first lets the import finish its query
// before it builds and saves the registry.
struct LegacyRow {
  std::string surface;
  std::int64_t position = 0;
  bool confirmed = false;
  PiiCategory category = PiiCategory::other;
};

// Maps the old type names to today's categories. Several are not one to one: "ssn" becomes id,
// "credit_card" and "iban" both become account, and an unlisted name becomes other.
PiiCategory legacy_category(std::string_view type) {
  if (type == "person") return PiiCategory::person;
  if (type == "organization") return PiiCategory::org;
  if (type == "address") return PiiCategory::location;
  if (type == "email") return PiiCategory::email;
  if (type == "phone") return PiiCategory::phone;
  if (type == "ssn") return PiiCategory::id;
  if (type == "credit_card" || type == "iban") return PiiCategory::account;
  return PiiCategory::other;
}

// The UTF-16 units [start, end) of a text, clamped to it; unpaired surrogates become U+FFFD.
std::string cut_utf16(std::string_view text, std::int64_t start, std::int64_t end) {
  const icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  const std::int64_t length = u.length();
  // Clamping happens in 64 bits, before the casts to ICU's 32-bit offsets. The end is also held at
  // or after the start: for 10 units, 8 to 20 gives [8, 10), and 7 to 3 gives an empty text.
  const std::int64_t s = std::clamp<std::int64_t>(start, 0, length);
  const std::int64_t e = std::max(s, std::clamp<std::int64_t>(end, 0, length));
  std::string out;
  u.tempSubStringBetween(static_cast<int32_t>(s), static_cast<int32_t>(e)).toUTF8String(out);
  return out;
}

}  // namespace

// This cast and the one below carry the number across unchanged, so both enums must list the same
// categories in the same order. A category added to one has to be added to the other at the same
// place.
settings::Category to_settings_category(PiiCategory c) { return static_cast<settings::Category>(c); }
PiiCategory to_pii_category(settings::Category c) { return static_cast<PiiCategory>(c); }

// Searches inside the message because the save puts a prefix before the phrase and the two
// revisions after it. Rewording the message without the shared constant would break this test.
bool is_revision_conflict(std::string_view error) { return error.find(kRevisionConflict) != std::string_view::npos; }

// The keys and source names must match what decode_variant reads, or the next load would treat the
// saved forms as unreadable.
std::string variants_to_json(std::span<const Variant> variants) {
  json::Writer w(json::Writer::Style::compact);
  w.begin_array();
  for (const Variant& v : variants) {
    w.begin_object()
        .field_str("text", v.text)
        .field_str("norm", v.norm)
        .field_bool("sweep_safe", v.sweep_safe)
        .field_str("source", source_name(v.source))
        .end_object();
  }
  w.end_array();
  return w.take();
}

// An empty array yields an empty list, while nullopt means the text couldn't be read. One bad item
// discards the items already decoded, so a caller doesn't mistake part of a list for the whole.
std::optional<std::vector<Variant>> variants_from_json(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<Variant> out;
  for (const json::Value& item : v->items()) {
    Variant variant;
    if (!decode_variant(item, variant)) return std::nullopt;
    out.push_back(std::move(variant));
  }
  return out;
}

std::string counters_to_json(const Counters& counters) {
  json::Writer w(json::Writer::Style::compact);
  w.begin_object();
  for (const auto& [key, n] : counters) w.key(key).unsigned_integer(n);
  w.end_object();
  return w.take();
}

// Has three outcomes: an error when the database fails, an empty optional when the job has no row,
// and otherwise a registry. Bad JSON in a column is not an error; it is noted in the unreadable
// list.
Result<std::optional<PiiRegistry>> load_pii_registry(db::Conn& conn, std::string_view job_id) {
  PiiRegistry reg;
  std::string profile_text;
  std::string counters_text;
  {
    auto st = TRY_CTX(conn.prepare("SELECT profile_json, counters_json, run_json, last_run_at, rev\n"
                                   "             FROM pii_registry WHERE job_id = ?1"),
                      "load pii_registry");
    TRY_CTX(st.bind_all(job_id), "load pii_registry");
    if (!TRY_CTX(st.step(), "load pii_registry")) return std::optional<PiiRegistry>{};
    profile_text = TRY_CTX(st.get<std::string>(0), "load pii_registry");
    counters_text = TRY_CTX(st.get<std::string>(1), "load pii_registry");
    reg.run_json = TRY_CTX(st.get<std::optional<std::string>>(2), "load pii_registry");
    reg.last_run_at = TRY_CTX(st.get<std::optional<std::int64_t>>(3), "load pii_registry");
    reg.rev = TRY_CTX(st.get<std::int64_t>(4), "load pii_registry");
  }
  if (auto profile = json::decode_text<settings::Profile>(profile_text)) {
    reg.profile = std::move(*profile);
  } else {
    // The raw text is kept beside the default because the next save writes this default over the
    // stored profile.
    reg.profile = settings::default_pii_profile();
    reg.unreadable.push_back({"profile_json", profile_text});
  }
  if (auto counters = counters_from_json(counters_text)) {
    reg.counters = std::move(*counters);
  } else {
    // Counters stay empty for now; raise_counters_to_ids rebuilds a lower bound from the entities
    // once they are loaded.
    reg.unreadable.push_back({"counters_json", counters_text});
  }

  auto st = TRY_CTX(conn.prepare("SELECT id, code, label, category, canonical, variants_json, status,\n"
                                 "                    is_participant, source, created_at, first_position\n"
                                 "             FROM pii_entities WHERE job_id = ?1 ORDER BY created_at ASC, id ASC"),
                    "prepare pii_entities");
  TRY_CTX(st.bind_all(job_id), "query pii_entities");
  while (TRY_CTX(st.step(), "decode pii_entity")) {
    PiiEntity e;
    e.id = TRY_CTX(st.get<std::string>(0), "decode pii_entity");
    e.code = TRY_CTX(st.get<std::string>(1), "decode pii_entity");
    e.label = TRY_CTX(st.get<std::optional<std::string>>(2), "decode pii_entity");
    const auto category = TRY_CTX(st.get<std::string>(3), "decode pii_entity");
    // A category name the settings don't know becomes other, and the entity is still loaded.
    e.category = to_pii_category(settings::parse_category(category).value_or(settings::Category::other));
    e.canonical = TRY_CTX(st.get<std::string>(4), "decode pii_entity");
    const auto variants = TRY_CTX(st.get<std::string>(5), "decode pii_entity");
    e.status = read_status(TRY_CTX(st.get<std::string>(6), "decode pii_entity"));
    e.is_participant = TRY_CTX(st.get<std::int64_t>(7), "decode pii_entity") != 0;
    e.source = read_source(TRY_CTX(st.get<std::string>(8), "decode pii_entity"));
    e.created_at = TRY_CTX(st.get<std::int64_t>(9), "decode pii_entity");
    e.first_position = TRY_CTX(st.get<std::optional<std::int64_t>>(10), "decode pii_entity");
    if (auto forms = variants_from_json(variants)) {
      e.variants = std::move(*forms);
    } else {
      // The entity itself stays, with no variants. Its id goes into the label so that the side
      // file shows whose forms these were.
      reg.unreadable.push_back({"variants_json of " + e.id, variants});
    }
    reg.entities.push_back(std::move(e));
  }
  // Must come after the loop, as it reads the ids of the loaded entities. It also runs when the
  // counters were readable, which covers stored numbers that are too low.
  raise_counters_to_ids(reg);
  return std::optional<PiiRegistry>(std::move(reg));
}

Result<std::vector<OccurrenceOverride>> load_pii_overrides(db::Conn& conn, std::string_view job_id) {
  auto st = TRY_CTX(conn.prepare("SELECT segment_id, entity_id, surface_norm, ordinal, decision\n"
                                 "             FROM pii_occurrence_overrides WHERE job_id = ?1\n"
                                 "             ORDER BY segment_id, entity_id, surface_norm, ordinal"),
                    "prepare pii overrides");
  TRY_CTX(st.bind_all(job_id), "query pii overrides");
  std::vector<OccurrenceOverride> out;
  while (TRY_CTX(st.step(), "decode pii override")) {
    OccurrenceOverride o;
    o.segment_id = TRY_CTX(st.get<std::int64_t>(0), "decode pii override");
    o.entity_id = TRY_CTX(st.get<std::string>(1), "decode pii override");
    o.surface_norm = TRY_CTX(st.get<std::string>(2), "decode pii override");
    // A negative stored ordinal is read as 0.
    o.ordinal = std::max<std::int64_t>(0, TRY_CTX(st.get<std::int64_t>(3), "decode pii override"));
    const auto decision = TRY_CTX(st.get<std::string>(4), "decode pii override");
    // Any text other than "include" counts as exclude.
    o.decision = decision == "include" ? OverrideDecision::include : OverrideDecision::exclude;
    out.push_back(std::move(o));
  }
  return out;
}

Result<std::int64_t> save_pii_registry(db::Conn& conn, std::string_view job_id, const PiiRegistry& registry,
                                       const std::optional<std::string>& run_json, std::optional<std::int64_t> run_at) {
  // An immediate transaction takes SQLite's write lock at the start. No other connection can then
  // change the revision between the check in save_in_tx and the upsert; such a writer is held off
  // until this one ends.
  auto tx = TRY_CTX(db::Tx::begin(conn, db::TxKind::immediate), "begin save pii");
  const std::int64_t rev = TRY(save_in_tx(conn, job_id, registry, run_json, run_at));
  TRY_CTX(tx.commit(), "commit save pii");
  return rev;
}

Result<std::optional<PiiRegistry>> import_legacy_redactions(db::Conn& conn, std::string_view job_id,
                                                            const settings::Profile& profile) {
  auto loaded = TRY(load_pii_registry(conn, job_id));
  // A stored registry wins, and the profile argument is then ignored. Calling this again after a
  // successful import therefore returns the saved registry and imports nothing twice.
  if (loaded) return loaded;

  std::vector<LegacyRow> rows;
  {
    auto st = TRY_CTX(
        conn.prepare("SELECT s.text, r.start_char, r.end_char, r.entity_type, r.user_confirmed, s.position,\n"
                     "             r.covered_text\n"
                     "             FROM redactions r JOIN segments s ON s.id = r.segment_id\n"
                     "             WHERE r.job_id = ?1\n"
                     "             ORDER BY s.position ASC, r.start_char ASC"),
        "prepare legacy redactions");
    TRY_CTX(st.bind_all(job_id), "query legacy redactions");
    while (TRY_CTX(st.step(), "decode legacy redaction")) {
      const auto text = TRY_CTX(st.get<std::string>(0), "decode legacy redaction");
      const auto start = TRY_CTX(st.get<std::int64_t>(1), "decode legacy redaction");
      const auto end = TRY_CTX(st.get<std::int64_t>(2), "decode legacy redaction");
      const auto type = TRY_CTX(st.get<std::string>(3), "decode legacy redaction");
      const auto confirmed = TRY_CTX(st.get<std::int64_t>(4), "decode legacy redaction");
      const auto position = TRY_CTX(st.get<std::int64_t>(5), "decode legacy redaction");
      // The characters the row hid, where it kept them: its offsets may address an older text.
      const auto covered = TRY_CTX(st.get<std::optional<std::string>>(6), "decode legacy redaction");
      std::string surface = covered ? *covered : cut_utf16(text, start, end);
      // Skips rows that leave no visible text, such as one without covered text whose offsets lie
      // beyond the end of the segment. The trimming serves this test alone; the surface is stored
      // as it was cut.
      if (util::text::trim(surface).empty()) continue;
      rows.push_back({std::move(surface), position, confirmed != 0, legacy_category(type)});
    }
  }
  // Nothing is saved in this case, so a later call looks through the redactions again.
  if (rows.empty()) return std::optional<PiiRegistry>{};

  PiiRegistry reg;
  reg.profile = settings::normalize_pii_profile(profile);
  // Taken once, so the imported entities share one creation time and differ by position instead.
  const std::int64_t now = util::now_ms();
  // Rows arrive in segment order, then by start offset, so entities are entered in the order their
  // mentions occur in the text. A confirmed row enters as coded, an unconfirmed one as suggested.
  for (const LegacyRow& row : rows) {
    UpsertInput in;
    in.category = row.category;
    in.surface = row.surface;
    in.source = EntitySource::legacy;
    in.status = row.confirmed ? EntityStatus::coded : EntityStatus::suggested;
    in.first_position = row.position;
    in.created_at = now;
    upsert_pii_entity(reg, in, reg.profile.categories);
  }
  // The new registry has rev 0, so this save conflicts if another writer stored one since the load
  // above. Taking over the returned revision lets the caller save this object again without a
  // conflict.
  reg.rev = TRY(save_pii_registry(conn, job_id, reg));
  return std::optional<PiiRegistry>(std::move(reg));
}

void sort_entities_for_display(std::vector<PiiEntity>& entities) {
  const auto rank = [](EntityStatus s) {
    switch (s) {
      case EntityStatus::coded: return 0;
      case EntityStatus::suggested: return 1;
      case EntityStatus::excluded: return 2;
    }
    // Reached by a value outside the enum, which ranks with suggested.
    return 1;
  };
  std::stable_sort(entities.begin(), entities.end(), [&](const PiiEntity& a, const PiiEntity& b) {
    if (rank(a.status) != rank(b.status)) return rank(a.status) < rank(b.status);
    // A missing position counts as the largest possible number and so sorts last within its
    // status. Coded entities at 40 and at none, with a suggested one at 5, come out as coded 40,
    // coded none, suggested 5, because status is compared first.
    const auto pa = a.first_position.value_or(std::numeric_limits<std::int64_t>::max());
    const auto pb = b.first_position.value_or(std::numeric_limits<std::int64_t>::max());
    if (pa != pb) return pa < pb;
    return a.created_at < b.created_at;
  });
}

}  // namespace talvora_offline_lib::pii

/*
 * Turns the findings of the control check into compact JSON and back, and keeps that text in the
 * control_json column of the job's pii_registry row. Writing and reading share the tables of kind
 * and severity names, so renaming an entry makes results already stored under the old name
 * unreadable. Loading answers such text with none, while database errors are passed on to the
 * caller.
 */
#include "pii/control.hpp"

#include <array>

#include "settings/pii_profile.hpp"

namespace talvora_offline_lib::pii {
namespace {

// Position equals enumerator value in both tables, for reading and for writing: Severity::high is
// 2 and is written as "high". New enumerators need their name at the same position.
constexpr std::array<std::string_view, 2> kKindNames = {"missed_identifier", "indirect_identifier"};
constexpr std::array<std::string_view, 3> kSeverityNames = {"low", "medium", "high"};

Status decode_finding(const json::Value& v, Finding& out) {
  json::RecordReader r(v, "struct Finding", {"index", "surface", "kind", "category", "reason", "severity"});
  TRY(r.required("index", out.index));
  TRY(r.required("surface", out.surface));
  std::size_t kind = 0;
  TRY(r.required("kind", kind, [](const json::Value& x) { return json::decode_enum_index(x, kKindNames, "enum FindingKind"); }));
  out.kind = static_cast<FindingKind>(kind);
  settings::Category category{};
  TRY(r.required("category", category));
  // Decoded as settings::Category and then cast by value, so the two enumerations must number
  // their categories alike.
  out.category = static_cast<PiiCategory>(category);
  TRY(r.required("reason", out.reason));
  std::size_t severity = 0;
  TRY(r.required("severity", severity,
                 [](const json::Value& x) { return json::decode_enum_index(x, kSeverityNames, "enum Severity"); }));
  out.severity = static_cast<Severity>(severity);
  return r.finish();
}

}  // namespace

Status decode_json(const json::Value& v, ControlResult& out) {
  json::RecordReader r(v, "struct ControlResult", {"findings", "chunks", "failed_chunks", "run_at"});
  const json::Value* findings = TRY(r.raw("findings"));
  if (!findings) return err(json::missing_field("findings", v.begin()));
  TRY(json::expect_array(*findings));
  // Cleared so that a reused object does not keep old findings. On an error further down, out may
  // already be partly filled and should be dropped.
  out.findings.clear();
  for (const json::Value& item : findings->items()) {
    Finding f;
    TRY(decode_finding(item, f));
    out.findings.push_back(std::move(f));
  }
  TRY(r.required("chunks", out.chunks));
  TRY(r.required("failed_chunks", out.failed_chunks));
  TRY(r.required("run_at", out.run_at));
  return r.finish();
}

// Writes the same members that decode_json requires, so a member added here must be added there
// too. The at calls throw for an enumerator without a name.
std::string control_to_json(const ControlResult& result) {
  json::Writer w(json::Writer::Style::compact);
  w.begin_object().key("findings").begin_array();
  for (const Finding& f : result.findings) {
    w.begin_object()
        .key("index")
        .unsigned_integer(f.index)
        .field_str("surface", f.surface)
        .field_str("kind", kKindNames.at(static_cast<std::size_t>(f.kind)))
        .field_str("category", category_name(f.category))
        .field_str("reason", f.reason)
        .field_str("severity", kSeverityNames.at(static_cast<std::size_t>(f.severity)))
        .end_object();
  }
  w.end_array();
  w.key("chunks").unsigned_integer(result.chunks);
  w.key("failed_chunks").unsigned_integer(result.failed_chunks);
  w.key("run_at").integer(result.run_at);
  w.end_object();
  return w.take();
}

Result<ControlResult> control_from_json(std::string_view text) { return json::decode_text<ControlResult>(text); }

Result<std::optional<ControlResult>> load_pii_control(db::Conn& conn, std::string_view job_id) {
  auto st = TRY_CTX(conn.prepare("SELECT control_json FROM pii_registry WHERE job_id = ?1"), "load pii control");
  TRY_CTX(st.bind_all(job_id), "load pii control");
  if (!TRY_CTX(st.step(), "load pii control")) return std::optional<ControlResult>{};
  const auto text = TRY_CTX(st.get<std::optional<std::string>>(0), "load pii control");
  if (!text) return std::optional<ControlResult>{};
  auto result = control_from_json(*text);
  // The decoding error is dropped on purpose of the return type: callers see the same none as for
  // a job that was not checked.
  if (!result) return std::optional<ControlResult>{};
  return std::optional<ControlResult>(std::move(*result));
}

Status save_pii_control(db::Conn& conn, std::string_view job_id, const ControlResult& result) {
  const std::string text = control_to_json(result);
  // An update and not an insert, so it cannot create a registry row; matching no row still counts
  // as success.
  TRY_CTX(conn.execute("UPDATE pii_registry SET control_json = ?2 WHERE job_id = ?1", job_id, text),
          "save pii control");
  return {};
}

}  // namespace talvora_offline_lib::pii

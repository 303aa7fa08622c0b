/*
 * Turns the shared column list into SQL text, a row read and parameter binds. All three walk the
 * list in the same order, so position first + k means the same column in each.
 */
#include "jobs/project_columns.hpp"

namespace talvora_offline_lib::jobs {

std::string project_column_list() {
  std::string out;
  for_each_project_column([&](const auto& column) {
    if (!out.empty()) out += ", ";
    out += column.name;
  });
  return out;
}

Status read_project_columns(const db::Stmt& st, int first, Job& job) {
  Status status;
  int col = first;
  for_each_project_column([&](const auto& column) {
    using T = typename std::remove_cvref_t<decltype(column)>::Value;
    // The walk cannot stop early, so after a failure the remaining columns are skipped here.
    // Fields read before it keep their new values in `job`.
    if (!status) return;
    auto value = st.get<T>(col++);
    if (!value) {
      status = std::unexpected(std::move(value).error());
      return;
    }
    job.*column.field = std::move(*value);
  });
  return status;
}

Status bind_project_columns(db::Stmt& st, int first, const Job& job) {
  Status status;
  int index = first;
  for_each_project_column([&](const auto& column) {
    if (status) status = st.bind(index, job.*column.field);
    ++index;
  });
  return status;
}

}  // namespace talvora_offline_lib::jobs

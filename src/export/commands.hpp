#pragma once
// The transcript export commands: `export_job_text` (the transcript as one text, for the clipboard)
// and `export_job` (one file in any export format, the code table beside it, the path recorded on
// the job and `exported` announced).
#include <string_view>

#include "db/conn.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::app {
class CommandTable;
}  // namespace talvora_offline_lib::app

namespace talvora_offline_lib::export_ {

void register_commands(app::CommandTable& table);

// Records the last export path of one classic format on the job. `column` must be one of
// txt_path, srt_path, vtt_path, docx_path ("invalid export path column: {}"); only those names reach
// the SQL. Errors: "set export path {job}/{column}: {cause}", "job not found: {job}".
Status set_export_path(db::Conn& conn, std::string_view job_id, std::string_view column, std::string_view path);

}  // namespace talvora_offline_lib::export_

#pragma once
// Saving one chat answer as a Word document: a title, the question and the answer, whose Markdown
// becomes plain paragraphs and runs with direct formatting (no styles, no numbering) and tables.
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace talvora_offline_lib::app {
class CommandTable;
}

namespace talvora_offline_lib::chat {

// The document's bytes. Error: "pack chat docx {path}: {}" (`path` only names the file).
Result<std::string> chat_docx_bytes(const std::filesystem::path& path, std::string_view job_name,
                                    std::string_view question, std::string_view answer_markdown);

// Builds the document and writes it atomically to `path`, or under the first free "name (n).docx"
// beside it when that name is taken (two exports in the same second, even at the same time, never
// replace each other or anything else); answers the path written. Errors: chat_docx_bytes' and
// those of export_::write_export_file.
Result<std::filesystem::path> chat_docx_writer(const std::filesystem::path& path, std::string_view job_name,
                                               std::string_view question, std::string_view answer_markdown);

void register_chat_export_commands(app::CommandTable& table);

}  // namespace talvora_offline_lib::chat

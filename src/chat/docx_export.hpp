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

// Builds the document and writes it atomically to `path`.
Status chat_docx_writer(const std::filesystem::path& path, std::string_view job_name, std::string_view question,
                        std::string_view answer_markdown);

// "{stem}-chat-{stamp}.docx" in `dir`, or "{stem}-chat-{stamp}-{n}.docx" (n from 2) when that name
// is taken: the name is claimed by creating the file, so two exports in the same second (even at
// the same time) never replace each other. Error: "create export file {path}: {cause}".
Result<std::filesystem::path> claim_export_path(const std::filesystem::path& dir, std::string_view stem,
                                                std::string_view stamp);

void register_chat_export_commands(app::CommandTable& table);

}  // namespace talvora_offline_lib::chat

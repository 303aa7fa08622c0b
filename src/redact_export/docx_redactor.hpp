#pragma once
// The DOCX redactor: redacted copies of DOCX files. The text of word/document.xml is redacted in
// place (run properties and other markup keep their bytes); every other part that can carry
// personal data outside the body text is scrubbed or dropped. A pure transformation over bytes.
#include <string_view>
#include <vector>

#include "redact_export/text_redactor.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::redact_export {

// Errors all begin "docx redacted export: ".
Result<RedactedCopy> docx_redactor(std::string_view source, const std::vector<RedactionTarget>& targets, bool labeled);

}  // namespace talvora_offline_lib::redact_export

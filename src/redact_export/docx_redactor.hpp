#pragma once
// The DOCX redactor: redacted copies of DOCX files. The text of every part is redacted in place (run
// properties and other markup keep their bytes), author fields are emptied and the thumbnail is
// dropped; a copy that would still hold a literal is refused. A pure transformation over bytes.
#include <string_view>
#include <vector>

#include "redact_export/text_redactor.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::redact_export {

// Errors all begin "docx redacted export: "; a literal left in the copy gives "docx redacted export:
// {entry} still holds text that is to be redacted and it cannot be removed there, so no copy was made".
Result<RedactedCopy> docx_redactor(std::string_view source, const std::vector<RedactionTarget>& targets, bool labeled);

}  // namespace talvora_offline_lib::redact_export

#include "redact_export/docx_redactor.hpp"

namespace talvora_offline_lib::redact_export {

Result<RedactedCopy> docx_redactor(std::string_view, const std::vector<RedactionTarget>&, bool) {
  return err(std::string("docx redacted export: not available"));
}

}  // namespace talvora_offline_lib::redact_export

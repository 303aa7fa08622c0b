#include "export/writers.hpp"

namespace talvora_offline_lib::export_ {

// Placeholders until the DOCX and PDF writers land (this file is then removed).
Result<std::string> docx_bytes(const PreparedExport&) { return err("docx export is not built yet"); }
Result<std::string> maxqda_docx_bytes(const PreparedExport&) { return err("maxqda export is not built yet"); }
Status pdf_export(const std::filesystem::path&, const PreparedExport&) { return err("pdf export is not built yet"); }

}  // namespace talvora_offline_lib::export_

#pragma once
// The one entry of the document ingest: the file's kind from its extension, the matching reader, and
// the parsed document (MIME type, chunks in order, the single speaker's name, document or subtitle).
// Synchronous and stateless; callers run it on the blocking pool.
//
//   auto parsed = ingest::parse_document(path);
//   if (!parsed) return err(parsed.error().display());
#include <filesystem>

#include "pipeline/ingest/types.hpp"

namespace talvora_offline_lib::pipeline::ingest {

// NoExtension and UnsupportedExtension from the path alone; AudioFile for media without opening
// the file; otherwise the reader's errors unchanged, and too_many_chunks for a document over
// kMaxDocumentChunks. A readable file that yields nothing gives an empty chunk list.
IngestResult<ParsedDocument> parse_document(const std::filesystem::path& path);

}  // namespace talvora_offline_lib::pipeline::ingest

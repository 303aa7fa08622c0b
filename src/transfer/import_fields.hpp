#pragma once
// What a project from a bundle may bring into the library: only values this application would
// store itself. A built-in help page is never imported, kinds and enumerations must be known ones,
// short identifying texts keep to a length, integers keep to the ranges this application writes,
// each segment's words are a word list every reader can use, folder names are those the library
// would store, a job's language is a language code (anything else is kept as no language), and the
// metadata keys this application keeps for itself are dropped.
#include <string_view>

#include "transfer/bundle/format.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::transfer {

// A bundle's job id is file-safe and is not one of the built-in help pages' ids. Errors: "bundle
// contains an unsafe job id: {id}", "bundle contains a reserved job id: {id}".
Status check_imported_job_id(std::string_view job_id);

// "auto", or 2 or 3 ASCII letters followed by up to three "-" subtags of 2 to 8 letters or digits.
bool is_language_code(std::string_view code);

// Checks the record's fields and brings the soft ones to what the application stores: an unknown
// language becomes "auto", an unknown paragraph style "balanced", an unknown timecode source none;
// `made_by_assistant`, `app_doc_hash` and `imported_from` are removed from the metadata; the job's
// name and the speakers' names lose invisible and bidirectional controls
// (util::strip_invisible_controls); folder names are tidied as library::tidy_folder_name does and
// those that name no folder dropped. Errors
// are sentences naming the project and the field ("project {name} was not imported: …").
Status check_imported_project(bundle::ProjectBundle& project);

}  // namespace talvora_offline_lib::transfer

#pragma once
// The built-in help pages are rows of the library (jobs of source kind 'app_doc' with their
// segments and speaker) so that search and chat find them, but nothing a person or an assistant
// sends may change them: only the start-up sync writes them. The guard lives in the connection
// itself, as temporary triggers that refuse every change of a help page's content, so a command
// added later is held to it without knowing of it.
//
//   TRY(guard_help_pages(conn));                 // once, when the library connection opens
//   { HelpPageSync sync; ... write the page ... } // the start-up sync's own writes
#include <string_view>

#include "db/conn.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::db {

// The refusal every blocked change answers (SQLite's error text for the statement).
inline constexpr std::string_view kHelpPageReadOnly = "Built-in help pages cannot be changed.";

// Installs the guard on this connection: a SQL function that tells whether the calling thread is
// inside a HelpPageSync, and the triggers. Errors: "guard help pages: {}".
Status guard_help_pages(Conn& conn);

// While one lives on a thread, that thread's statements may write help pages (the start-up sync,
// which holds the library's lock for the whole of its transaction).
class HelpPageSync {
 public:
  HelpPageSync();
  ~HelpPageSync();
  HelpPageSync(const HelpPageSync&) = delete;
  HelpPageSync& operator=(const HelpPageSync&) = delete;

 private:
  bool was_ = false;
};

}  // namespace talvora_offline_lib::db

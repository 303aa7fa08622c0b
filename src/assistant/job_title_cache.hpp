#pragma once
// JobTitleCache: the library's job titles as the search tool reads them, kept in memory between
// calls. Every read first takes the connection's change stamp (db::ChangeStamp) and reads the rows
// again when it moved since the kept copy was read, so a job renamed, moved, added or removed by
// any connection or process shows at the next read. Inside an open transaction nothing is kept or
// reused.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/tool_host.hpp"
#include "db/conn.hpp"

namespace talvora_offline_lib::assistant {

// One job of the listing, with what the scope test needs of it.
struct TitleEntry {
  JobTitle title;
  bool assistant_mark = false;  // in no folder, and its metadata names the assistant that made it
};

// The name and file name as the title match reads them: lower-cased, one space between.
std::string title_match_text(std::string_view name, std::string_view original_path);

class JobTitleCache {
 public:
  using Titles = std::shared_ptr<const std::vector<TitleEntry>>;

  // Every job but the help documents, in the library list's order (newest first). The caller holds
  // the connection. Errors: "prepare list_job_titles: {}", "query list_job_titles: {}", "decode
  // list_job_titles row: {}", "read data_version: {}".
  Result<Titles> titles(db::Conn& conn);

 private:
  std::mutex mutex_;
  std::optional<db::ChangeStamp> stamp_;
  Titles titles_;
};

// The same rows read from the database, nothing kept.
Result<std::vector<TitleEntry>> read_job_titles(db::Conn& conn);

}  // namespace talvora_offline_lib::assistant

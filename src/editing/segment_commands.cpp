// update_segment, split_segment, merge_segments and delete_across_segments: the request is the
// one argument `request`; the work is in segment_edits.cpp and split_merge.cpp.
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "editing/commands.hpp"
#include "editing/segment_edits.hpp"
#include "editing/split_merge.hpp"

namespace talvora_offline_lib::editing {

// Each handler decodes its request first, so a malformed one returns before the database is
// touched. The lambdas capture nothing; state reaches them through AppState, whose db must be set
// by the time a command runs.
void register_segment_commands(app::CommandTable& table) {
  using app::AppState;
  using app::CommandArgs;
  using app::Dispatch;
  using Json = nlohmann::ordered_json;

  // The number sent back is the segment's edit version after the save, which a client can give as
  // expected_edit_version with its next edit.
  table.add("update_segment", Dispatch::database, {"request"}, [](const CommandArgs& a, AppState& s) -> Result<Json> {
    const auto request = TRY(a.get<UpdateSegmentRequest>("request"));
    return edit_version_json(TRY(update_segment(*s.db, request)));
  });

  table.add("split_segment", Dispatch::database, {"request"}, [](const CommandArgs& a, AppState& s) -> Result<Json> {
    const auto request = TRY(a.get<SplitSegmentRequest>("request"));
    // A split answers with its own result object instead of a lone edit version.
    return to_json(TRY(split_segment(*s.db, request)));
  });

  table.add("merge_segments", Dispatch::database, {"request"}, [](const CommandArgs& a, AppState& s) -> Result<Json> {
    const auto request = TRY(a.get<MergeSegmentsRequest>("request"));
    return edit_version_json(TRY(merge_segments(*s.db, request)));
  });

  table.add("delete_across_segments", Dispatch::database, {"request"},
            [](const CommandArgs& a, AppState& s) -> Result<Json> {
              const auto request = TRY(a.get<DeleteAcrossSegmentsRequest>("request"));
              // The version in the answer is the head segment's, the one that keeps the merged
              // text.
              return edit_version_json(TRY(delete_across_segments(*s.db, request)));
            });
}

}  // namespace talvora_offline_lib::editing

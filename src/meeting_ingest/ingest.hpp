#pragma once
// Meeting ingest: a finished recording's media file becomes exactly one queued meeting job, named
// after its prep (or its draft notes' heading, or the meeting app), with the prep's vocabulary,
// language and folder; the recording's prep link moves onto the job; the job waits for the
// assistant's follow-up when the user allowed that; and its title waits for the "transcript is
// ready" notification.
//
// Every caller (stopping a recording, finalising one at exit or sleep, the start-up orphan sweep)
// goes through ingest_meeting_recording. Its database steps each hold the connection's lock for
// their whole body and run on the blocking pool.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "db/conn.hpp"
#include "jobs/enqueue.hpp"
#include "settings/app_settings.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace talvora_offline_lib::app {
struct AppState;
}
namespace talvora_offline_lib::db {
class DbState;
}

namespace talvora_offline_lib::meeting_ingest {

inline constexpr std::string_view kLogTarget = "talvora_offline_lib::meeting_ingest";

// An instant with the UTC offset of the zone it is shown in; only its wall-clock time is used.
struct LocalDateTime {
  util::SystemTime instant;
  std::chrono::seconds utc_offset{0};
};
// The instant in the local time zone.
LocalDateTime to_local(util::SystemTime instant);
// "%Y/%m/%d %H:%M" of the wall-clock time, for example 2026/10/16 14:00.
std::string format_meeting_date(const LocalDateTime& at);

// The heading of draft notes: their first non-blank line when it is one to six '#' and a space or
// tab before a non-blank text; that text, trimmed and cut to 60 characters. None otherwise.
std::optional<std::string> draft_heading(std::string_view notes);

// The job request of a recording, read under the database lock: title, vocabulary, language and
// folder from the recording's prep (an unreadable prep is logged and left out), the title's other
// sources from the draft notes and the app labels. Error: "db mutex: {}".
Result<jobs::EnqueueJobRequest> build_request(const db::DbState& db, const std::string& path,
                                              const std::string& recording_id, const std::vector<std::string>& apps,
                                              const std::optional<std::string>& folder_id, const LocalDateTime& started);

// Moves the recording's prep link onto the job in one transaction (a link without a prep is only
// removed), then marks a job in no folder whose prep an assistant made with "made_by_assistant".
// Errors: "db mutex: {}", "promote link begin: {}", "promote link to job {}: {}",
// "promote link delete: {}", "promote link commit: {}", "get job {}: {}", "prep for job {}: {}",
// "mark recording {}: {}".
Status promote_recording_link(const db::DbState& db, const std::string& recording_id, const std::string& job_id);

// Sets the job's follow-up to "waiting" when access and meeting follow-up are on, the job carries no
// follow-up yet and lies in the assistant's scope. Errors: "db mutex: {}", load_job's,
// db_list_folders's, set_follow_up's.
Status mark_for_follow_up(const db::DbState& db, const std::string& job_id, settings::AssistantAccess access);

// Queues the recording's job (or finds the job that already holds the media file) and gives its id.
// `apps`: labels of the meeting apps seen during the recording; `folder_id` overrides the prep's
// folder; `started`: when the recording started. Runs in the caller's task and waits for each step.
// Errors: "join build_request: {}", build_request's, create_and_enqueue_job's. A failed link or
// follow-up step is logged and the job id still returned.
Result<std::string> ingest_meeting_recording(std::string path, std::string recording_id, std::vector<std::string> apps,
                                             std::optional<std::string> folder_id, const app::AppState& app,
                                             LocalDateTime started);

}  // namespace talvora_offline_lib::meeting_ingest

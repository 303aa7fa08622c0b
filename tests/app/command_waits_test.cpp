// The waiting rule: a command that may wait (for the network, the compute permit, a device, a child
// process, a file system outside the data folder) is an own task with a deadline, and every other
// command runs on a fixed pool. Every registered command is named below, in one list or the other:
// a command added to the table fails here until someone decides whether it waits.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/command_table.hpp"
#include "startup/register_commands.hpp"

namespace app = talvora_offline_lib::app;
namespace startup = talvora_offline_lib::startup;

namespace {

// Commands that wait, by what they wait for.
const std::set<std::string> kWaiting = {
    // a remote server, a model load or the Secret Service
    "clear_llm_api_key",
    "has_llm_api_key",
    "set_llm_api_key",
    "set_llm_settings",
    "test_llm_provider",
    // the compute permit or a model, maybe behind a running job
    "analyze_transcript",
    "ask_anything",
    "bulk_detect_redactions",
    "bulk_run_pii_detection",
    "chat_with_library_streaming",
    "chat_with_transcript",
    "chat_with_transcript_streaming",
    "detect_redactions",
    "generate_enhanced_notes",
    "index_job_dirty",
    "library_search",
    "prewarm_asr",
    "set_dictation_prewarm",
    "run_pii_control",
    "run_pii_detection",
    "summarize_job",
    "transcribe_test",
    "translate_job",
    "waveform_peaks",
    // the microphone, the screen, the X display or the sound server
    "cancel_dictation",
    "cancel_recording",
    "check_dictation_accessibility",
    "check_microphone_permission",
    "check_screen_recording_permission",
    "get_audio_routing",
    "get_fn_key_status",
    "get_input_volume",
    "get_video_format_support",
    "list_input_devices",
    "paste_dictation_text",
    "request_microphone_permission",
    "request_screen_recording_permission",
    "set_input_volume",
    "start_dictation",
    "start_recording",
    "start_video_recording",
    "set_dictation_config",
    "stop_dictation",
    "stop_recording",
    // files outside the data folder
    "get_speaker_model_status",
    "get_speech_models",
    "list_models",
    "unwritable_vocabulary_terms",
    "browser_extension_host_installed",
    "bulk_delete_jobs",
    "delete_job",
    "get_job",
    "retry_job",
    "transcribe_again",
    "extract_vocabulary_candidates",
    "get_meeting_prep",
    "get_prep_for_job",
    "install_browser_extension_host",
    "open_prep_file",
    "playback_source",
    "probe_media_durations",
    "relink_job_media",
    "uninstall_browser_extension_host",
    // a document or media file the user chose, read outside the data folder
    "attach_prep_file",
    "enqueue_document_job",
    "enqueue_job",
    "import_vocabulary",
    "import_vocabulary_csv",
    // the network, the whole library, or files written outside the data folder
    "bulk_export_redacted_jobs",
    "download_model",
    "export_chat_to_docx",
    "export_diagnostics",
    "export_job",
    "export_job_text",
    "export_ostrel_bundle",
    "export_redacted_job",
    "export_vocabulary",
    "import_ostrel_bundle",
    "inspect_ostrel_bundle",
    "preview_ostrel_export",
    "retro_index_all",
};

// Commands that finish: database steps, settings, in-memory state and snapshots.
const std::set<std::string> kQuick = {
    "accept_correction",
    "accept_speaker_label",
    "activate_main_window",
    "add_highlight",
    "add_pii_entity",
    "add_pii_variant",
    "add_speaker",
    "assistant_extension_path",
    "assistant_server_path",
    "bulk_rename_jobs",
    "cancel_analysis",
    "cancel_bundle_transfer",
    "cancel_job",
    "cancel_llm_call",
    "check_automation_permission",
    "clear_pii_registry",
    "confirm_redaction",
    "create_folder",
    "delete_across_segments",
    "delete_chat_thread",
    "delete_folder",
    "delete_highlight",
    "delete_library_chat_thread",
    "delete_meeting_prep",
    "delete_translation",
    "delete_vocabulary_term",
    "detach_prep_file",
    "detect_hardware",
    "dictation_accessibility_settings_url",
    "dictation_snapshot",
    "dismiss_correction",
    "dismiss_meeting_popup",
    "dismiss_pii_finding",
    "dismiss_speaker_label",
    "embedding_status",
    "get_active_llm_provider_id",
    "get_active_meeting_pid",
    "get_active_recording",
    "get_analyze_settings",
    "get_assistant_access",
    "get_auto_update_enabled",
    "get_chat_thread",
    "get_chat_thread_messages",
    "get_default_paragraph_style",
    "get_dictation_config",
    "get_dictation_hotkey_status",
    "get_free_space",
    "get_llm_settings",
    "get_meeting_detection",
    "get_meeting_note_draft",
    "get_meeting_notes",
    "get_meeting_recording_format",
    "get_meeting_recording_full_hd",
    "get_meeting_snoozed_apps",
    "get_mic_device",
    "get_pending_analysis",
    "get_pii_profile",
    "get_pii_state",
    "get_prep_for_recording",
    "get_redact_export_defaults",
    "get_word_at",
    "link_job_to_prep",
    "link_recording_to_prep",
    "list_assistant_activity",
    "list_assistant_edits",
    "list_chat_threads",
    "list_folders",
    "list_jobs",
    "list_library_chat_threads",
    "list_library_speakers",
    "list_meeting_preps",
    "list_translations",
    "list_vocabulary",
    "merge_pii_entities",
    "merge_segments",
    "merge_speakers",
    "move_folder",
    "move_jobs_to_folder",
    "prep_vocabulary_candidates",
    "prewarm_models",
    "prune_orphan_speakers",
    "reformat_paragraphs",
    "reject_redaction",
    "remove_pii_variant",
    "rename_folder",
    "rename_job",
    "rename_speaker",
    "resolve_all_assistant_edits",
    "resolve_assistant_edit",
    "save_enhanced_notes",
    "save_meeting_context",
    "save_meeting_note_draft",
    "save_meeting_notes",
    "save_meeting_prep",
    "set_analyze_settings",
    "set_asr_engine",
    "set_assistant_access",
    "set_auto_embed",
    "set_auto_update_enabled",
    "set_default_paragraph_style",
    "set_meeting_detection",
    "set_meeting_popup_height",
    "set_meeting_recording_format",
    "set_meeting_recording_full_hd",
    "set_meeting_snoozed_app",
    "set_mic_device",
    "set_pii_occurrence_override",
    "set_pii_profile",
    "set_prep_file_library_job",
    "set_redact_export_defaults",
    "set_remote_consent",
    "set_word_checked",
    "settings_deeplink_for",
    "show_main_window",
    "split_pii_variant",
    "split_segment",
    "take_pending_job_links",
    "take_pending_open_files",
    "take_pending_notices",
    "update_highlight_color",
    "update_highlight_note",
    "update_paragraph_style",
    "update_pii_entity",
    "update_project_timecode",
    "update_segment",
    "update_segment_speaker",
    "update_segment_translation",
    "update_vocabulary_term",
};

TEST(CommandWaits, EveryWaitingCommandIsAnOwnTaskWithADeadlineAndNoOtherIs) {
  app::CommandTable table;
  startup::register_all_commands(table);
  std::string unlisted;
  for (const auto& [name, keys] : table.signatures()) {
    const bool waits = kWaiting.contains(name);
    if (!waits && !kQuick.contains(name)) {
      unlisted += "    \"" + name + "\",\n";
      continue;
    }
    EXPECT_FALSE(waits && kQuick.contains(name)) << name << " is in both lists";
    const auto dispatch = table.dispatch_of(name);
    if (waits) {
      EXPECT_EQ(dispatch, app::Dispatch::own_task) << name << " waits: register it with app::OwnTask";
      EXPECT_TRUE(table.deadline_of(name).has_value()) << name << " waits without a deadline";
    } else {
      EXPECT_NE(dispatch, app::Dispatch::own_task) << name << " is an own task: list it with the waiting commands";
    }
  }
  EXPECT_TRUE(unlisted.empty()) << "commands in neither list; put each in kWaiting when it may wait for the network, "
                                   "the compute permit, a device, a child process or files outside the data "
                                   "folder, else in kQuick:\n"
                                << unlisted;
  for (const auto& name : kWaiting) EXPECT_TRUE(table.contains(name)) << name << " is listed but not registered";
  for (const auto& name : kQuick) EXPECT_TRUE(table.contains(name)) << name << " is listed but not registered";
}

}  // namespace

import { afterEach, beforeEach, describe, expect, it } from "vitest";

import * as commands from "../src/ipc/commands";
import { setTransport } from "../src/ipc/transport";
import { fakeTransport } from "./fake_transport";

const c = commands;
const J = "6f1c2a9e-0000-4000-8000-000000000001";
const P = "prep-1";
const R = "rec-1";
const T = "thread-1";

type Row = [wrapper: keyof typeof commands, run: () => Promise<unknown>, name: string, args: unknown];

// Every wrapper with the exact object it sends. Defaults the wrappers fill in are spelled out, and
// rows whose comment says "given" pass every field to show nothing is overridden.
const rows: Row[] = [
  // shell
  ["assistantServerPath", () => c.assistantServerPath(), "assistant_server_path", {}],
  ["exportDiagnostics", () => c.exportDiagnostics("/tmp/d.zip"), "export_diagnostics", { dest: "/tmp/d.zip" }],
  ["takePendingJobLinks", () => c.takePendingJobLinks(), "take_pending_job_links", {}],
  ["takePendingOpenFiles", () => c.takePendingOpenFiles(), "take_pending_open_files", {}],
  // jobs
  ["cancelJob", () => c.cancelJob(J), "cancel_job", { jobId: J }],
  ["deleteJob", () => c.deleteJob(J), "delete_job", { jobId: J }],
  ["detectHardware", () => c.detectHardware(), "detect_hardware", {}],
  ["downloadModel", () => c.downloadModel({ model_id: "m" }), "download_model", { request: { model_id: "m" } }],
  [
    "enqueueDocumentJob",
    () => c.enqueueDocumentJob({ path: "/a.pdf", folder_id: null }),
    "enqueue_document_job",
    { request: { path: "/a.pdf", folder_id: null } },
  ],
  [
    "enqueueJob",
    () =>
      c.enqueueJob({
        path: "/a.wav",
        language: "en",
        hotwords: null,
        max_speakers: null,
        performance_mode: "auto",
        name: null,
        multilingual_languages: null,
        spoken_language_codes: null,
      }),
    "enqueue_job",
    {
      request: {
        path: "/a.wav",
        model_id: null,
        language: "en",
        hotwords: null,
        verbatim: false,
        use_vad: true,
        enable_diarization: false,
        max_speakers: null,
        parallel: true,
        performance_mode: "auto",
        name: null,
        folder_id: null,
        multilingual_languages: null,
        spoken_language_codes: null,
        global_vocab_resolved: false,
        origin: "batch",
        session_id: null,
      },
    },
  ],
  ["getJob", () => c.getJob(J), "get_job", { jobId: J }],
  ["listJobs", () => c.listJobs(), "list_jobs", {}],
  ["listModels", () => c.listModels(), "list_models", {}],
  [
    "probeMediaDurations",
    () => c.probeMediaDurations({ paths: ["/b", "/a"] }),
    "probe_media_durations",
    { request: { paths: ["/b", "/a"] } },
  ],
  ["renameJob", () => c.renameJob(J, "N"), "rename_job", { jobId: J, name: "N" }],
  ["retryJob", () => c.retryJob(J), "retry_job", { jobId: J }],
  ["transcribeAgain", () => c.transcribeAgain({ jobId: J }), "transcribe_again", { request: { jobId: J, engine: null } }],
  // library and app
  ["activateMainWindow", () => c.activateMainWindow(), "activate_main_window", {}],
  ["browserExtensionHostInstalled", () => c.browserExtensionHostInstalled("chrome"), "browser_extension_host_installed", { browser: "chrome" }],
  ["bulkDeleteJobs", () => c.bulkDeleteJobs({ job_ids: [J] }), "bulk_delete_jobs", { request: { job_ids: [J] } }],
  ["bulkRenameJobs", () => c.bulkRenameJobs({ job_ids: [J], prefix: "A " }), "bulk_rename_jobs", { request: { job_ids: [J], prefix: "A ", suffix: null } }],
  ["createFolder", () => c.createFolder({ name: "F", parent_id: null }), "create_folder", { request: { name: "F", parent_id: null } }],
  ["deleteFolder", () => c.deleteFolder("f1"), "delete_folder", { folderId: "f1" }],
  ["dismissMeetingPopup", () => c.dismissMeetingPopup(), "dismiss_meeting_popup", { label: null }],
  ["getActiveMeetingPid", () => c.getActiveMeetingPid(), "get_active_meeting_pid", {}],
  ["getAutoUpdateEnabled", () => c.getAutoUpdateEnabled(), "get_auto_update_enabled", {}],
  ["getMeetingDetection", () => c.getMeetingDetection(), "get_meeting_detection", {}],
  ["getMeetingRecordingFullHd", () => c.getMeetingRecordingFullHd(), "get_meeting_recording_full_hd", {}],
  ["getMeetingSnoozedApps", () => c.getMeetingSnoozedApps(), "get_meeting_snoozed_apps", {}],
  ["installBrowserExtensionHost", () => c.installBrowserExtensionHost("chrome", "ext"), "install_browser_extension_host", { browser: "chrome", extensionId: "ext" }],
  ["listFolders", () => c.listFolders(), "list_folders", {}],
  ["moveJobsToFolder", () => c.moveJobsToFolder({ job_ids: [J], folder_id: null }), "move_jobs_to_folder", { request: { job_ids: [J], folder_id: null } }],
  ["renameFolder", () => c.renameFolder({ folder_id: "f1", name: "G" }), "rename_folder", { request: { folder_id: "f1", name: "G" } }],
  ["setAutoUpdateEnabled", () => c.setAutoUpdateEnabled({ enabled: true }), "set_auto_update_enabled", { request: { enabled: true } }],
  ["setMeetingDetection", () => c.setMeetingDetection({ enabled: false }), "set_meeting_detection", { request: { enabled: false } }],
  ["setMeetingRecordingFullHd", () => c.setMeetingRecordingFullHd({ enabled: true }), "set_meeting_recording_full_hd", { request: { enabled: true } }],
  ["setMeetingSnoozedApp", () => c.setMeetingSnoozedApp({ label: "Zoom", snoozed: true }), "set_meeting_snoozed_app", { request: { label: "Zoom", snoozed: true } }],
  ["uninstallBrowserExtensionHost", () => c.uninstallBrowserExtensionHost("edge"), "uninstall_browser_extension_host", { browser: "edge" }],
  // speech and speaker models
  ["getSpeechModels", () => c.getSpeechModels(), "get_speech_models", {}],
  ["prewarmAsr", () => c.prewarmAsr(), "prewarm_asr", { modelId: null }],
  ["prewarmModels", () => c.prewarmModels("dictation"), "prewarm_models", { target: "dictation" }],
  ["setAsrEngine", () => c.setAsrEngine({ engine: "parakeet" }), "set_asr_engine", { request: { engine: "parakeet" } }],
  ["setDictationPrewarm", () => c.setDictationPrewarm(true), "set_dictation_prewarm", { enabled: true }],
  ["getSpeakerModelStatus", () => c.getSpeakerModelStatus(), "get_speaker_model_status", {}],
  // editing
  [
    "addHighlight",
    () => c.addHighlight({ job_id: J, segment_id: 3, start_char: 0, end_char: 4, color: "yellow" }),
    "add_highlight",
    { request: { job_id: J, segment_id: 3, start_char: 0, end_char: 4, color: "yellow", note: null } },
  ],
  [
    "addSpeaker",
    () => c.addSpeaker({ job_id: J, speaker_key: "S2", display_name: "Ann" }),
    "add_speaker",
    { request: { job_id: J, speaker_key: "S2", display_name: "Ann", color: null } },
  ],
  [
    "deleteAcrossSegments",
    () => c.deleteAcrossSegments({ job_id: J, head_id: 1, removed_ids: [2, 3], merged_text: "t", merged_words_json: "[]", merged_end_seconds: 9 }),
    "delete_across_segments",
    { request: { job_id: J, head_id: 1, removed_ids: [2, 3], merged_text: "t", merged_words_json: "[]", merged_end_seconds: 9 } },
  ],
  ["deleteHighlight", () => c.deleteHighlight({ highlight_id: 7, job_id: J }), "delete_highlight", { request: { highlight_id: 7, job_id: J } }],
  ["getDefaultParagraphStyle", () => c.getDefaultParagraphStyle(), "get_default_paragraph_style", {}],
  [
    "mergeSegments",
    () => c.mergeSegments({ job_id: J, left_id: 1, right_id: 2, merged_text: "a b", merged_words_json: "[]", merged_end_seconds: 4, left_text_len: 1, joiner_len: 1 }),
    "merge_segments",
    { request: { job_id: J, left_id: 1, right_id: 2, merged_text: "a b", merged_words_json: "[]", merged_end_seconds: 4, left_text_len: 1, joiner_len: 1 } },
  ],
  ["mergeSpeakers", () => c.mergeSpeakers({ job_id: J, src_speaker_key: "S1", dst_speaker_key: "S2" }), "merge_speakers", { request: { job_id: J, src_speaker_key: "S1", dst_speaker_key: "S2" } }],
  ["playbackSource", () => c.playbackSource(J), "playback_source", { jobId: J }],
  ["pruneOrphanSpeakers", () => c.pruneOrphanSpeakers({ job_id: J }), "prune_orphan_speakers", { request: { job_id: J } }],
  ["reformatParagraphs", () => c.reformatParagraphs({ job_id: J }), "reformat_paragraphs", { request: { job_id: J } }],
  ["renameSpeaker", () => c.renameSpeaker({ job_id: J, speaker_key: "S1", display_name: "Bo" }), "rename_speaker", { request: { job_id: J, speaker_key: "S1", display_name: "Bo" } }],
  ["setDefaultParagraphStyle", () => c.setDefaultParagraphStyle({ style: { gap: 2 } }), "set_default_paragraph_style", { request: { style: { gap: 2 } } }],
  ["setWordChecked", () => c.setWordChecked({ job_id: J, start_ms: 10, end_ms: 20, checked: true }), "set_word_checked", { request: { job_id: J, start_ms: 10, end_ms: 20, checked: true } }],
  [
    "splitSegment",
    () => c.splitSegment({ job_id: J, left_id: 1, left_text: "a", left_words_json: "[]", left_end_seconds: 1, right_text: "b", right_words_json: "[]", right_start_seconds: 1, right_end_seconds: 2, right_speaker_key: "S1" }),
    "split_segment",
    { request: { job_id: J, left_id: 1, left_text: "a", left_words_json: "[]", left_end_seconds: 1, right_text: "b", right_words_json: "[]", right_start_seconds: 1, right_end_seconds: 2, right_speaker_key: "S1" } },
  ],
  ["updateHighlightColor", () => c.updateHighlightColor({ highlight_id: 7, job_id: J, color: "red" }), "update_highlight_color", { request: { highlight_id: 7, job_id: J, color: "red" } }],
  ["updateHighlightNote", () => c.updateHighlightNote({ highlight_id: 7, job_id: J, note: "n" }), "update_highlight_note", { request: { highlight_id: 7, job_id: J, note: "n" } }],
  ["updateParagraphStyle", () => c.updateParagraphStyle({ jobId: J, style: null }), "update_paragraph_style", { request: { jobId: J, style: null } }],
  [
    "updateProjectTimecode",
    () => c.updateProjectTimecode({ jobId: J, enabled: true, offsetSeconds: 3600 }),
    "update_project_timecode",
    { request: { jobId: J, enabled: true, offsetSeconds: 3600, frameRate: null, dropFrame: null } },
  ],
  [
    "updateSegment",
    () => c.updateSegment({ job_id: J, segment_id: 3, text: "t", words_json: "[]", highlights: [{ id: 7, start_char: 0, end_char: 1 }] }),
    "update_segment",
    { request: { job_id: J, segment_id: 3, text: "t", words_json: "[]", highlights: [{ id: 7, start_char: 0, end_char: 1 }] } },
  ],
  ["updateSegmentSpeaker", () => c.updateSegmentSpeaker({ job_id: J, segment_id: 3, speaker_key: "S2" }), "update_segment_speaker", { request: { job_id: J, segment_id: 3, speaker_key: "S2" } }],
  // capture
  ["cancelRecording", () => c.cancelRecording(), "cancel_recording", {}],
  ["checkAutomationPermission", () => c.checkAutomationPermission("com.x"), "check_automation_permission", { bundleId: "com.x" }],
  ["checkDictationAccessibility", () => c.checkDictationAccessibility(), "check_dictation_accessibility", {}],
  ["checkMicrophonePermission", () => c.checkMicrophonePermission(), "check_microphone_permission", {}],
  ["checkScreenRecordingPermission", () => c.checkScreenRecordingPermission(), "check_screen_recording_permission", {}],
  ["dictationAccessibilitySettingsUrl", () => c.dictationAccessibilitySettingsUrl(), "dictation_accessibility_settings_url", {}],
  ["getActiveRecording", () => c.getActiveRecording(), "get_active_recording", {}],
  ["getFreeSpace", () => c.getFreeSpace(), "get_free_space", {}],
  ["getInputVolume", () => c.getInputVolume("mic"), "get_input_volume", { device: "mic" }],
  ["getMeetingRecordingFormat", () => c.getMeetingRecordingFormat(), "get_meeting_recording_format", {}],
  ["getMicDevice", () => c.getMicDevice(), "get_mic_device", {}],
  ["getVideoFormatSupport", () => c.getVideoFormatSupport(), "get_video_format_support", {}],
  ["listInputDevices", () => c.listInputDevices(), "list_input_devices", {}],
  ["setInputVolume", () => c.setInputVolume("mic", 0.5), "set_input_volume", { device: "mic", level: 0.5 }],
  ["setMeetingRecordingFormat", () => c.setMeetingRecordingFormat({ format: "m4a" }), "set_meeting_recording_format", { request: { format: "m4a" } }],
  ["setMicDevice", () => c.setMicDevice(null), "set_mic_device", { device: null }],
  ["settingsDeeplinkFor", () => c.settingsDeeplinkFor("microphone"), "settings_deeplink_for", { kind: "microphone" }],
  ["startRecording", () => c.startRecording({ include_system_audio: true }), "start_recording", { request: { mic_device: null, include_system_audio: true } }],
  ["startVideoRecording", () => c.startVideoRecording(), "start_video_recording", { request: { meeting_pid: null, include_mic: true, meeting_label: null } }],
  ["stopRecording", () => c.stopRecording({ recording_id: R, apps: ["Zoom"] }), "stop_recording", { meetingApps: { recording_id: R, apps: ["Zoom"] } }],
  // dictation
  ["cancelDictation", () => c.cancelDictation(), "cancel_dictation", {}],
  ["getDictationHotkeyStatus", () => c.getDictationHotkeyStatus(), "get_dictation_hotkey_status", {}],
  ["getFnKeyStatus", () => c.getFnKeyStatus(), "get_fn_key_status", {}],
  ["pasteDictationText", () => c.pasteDictationText("hi"), "paste_dictation_text", { text: "hi" }],
  [
    "setDictationConfig",
    () => c.setDictationConfig({ mode: "tap", silence_to_end_ms: 1500, paste_mode: "clipboard_only", trigger: "shortcut" }),
    "set_dictation_config",
    { config: { mode: "tap", silence_to_end_ms: 1500, paste_mode: "clipboard_only", trigger: "shortcut" } },
  ],
  // language models
  ["clearLlmApiKey", () => c.clearLlmApiKey({ provider: "openai" }), "clear_llm_api_key", { request: { provider: "openai" } }],
  ["generateEnhancedNotes", () => c.generateEnhancedNotes(J), "generate_enhanced_notes", { jobId: J }],
  ["getActiveLlmProviderId", () => c.getActiveLlmProviderId(), "get_active_llm_provider_id", {}],
  ["getLlmSettings", () => c.getLlmSettings(), "get_llm_settings", {}],
  ["hasLlmApiKey", () => c.hasLlmApiKey({ provider: "openai" }), "has_llm_api_key", { request: { provider: "openai" } }],
  ["setLlmApiKey", () => c.setLlmApiKey({ provider: "openai", key: "k" }), "set_llm_api_key", { request: { provider: "openai", key: "k" } }],
  ["setLlmSettings", () => c.setLlmSettings({ config: { a: 1 } }), "set_llm_settings", { request: { config: { a: 1 } } }],
  ["testLlmProvider", () => c.testLlmProvider(), "test_llm_provider", {}],
  // analysis
  ["acceptCorrection", () => c.acceptCorrection({ job_id: J, original: "a", correction: "b" }), "accept_correction", { request: { job_id: J, original: "a", correction: "b", add_to_vocab: false } }],
  ["acceptSpeakerLabel", () => c.acceptSpeakerLabel({ job_id: J, speaker_key: "S1", proposed_name: "Ann" }), "accept_speaker_label", { request: { job_id: J, speaker_key: "S1", proposed_name: "Ann" } }],
  ["analyzeTranscript", () => c.analyzeTranscript({ job_id: J }), "analyze_transcript", { request: { job_id: J, vocab: true, speakers: true } }],
  ["cancelAnalysis", () => c.cancelAnalysis(J), "cancel_analysis", { jobId: J }],
  ["deleteTranslation", () => c.deleteTranslation({ job_id: J, target_lang: "de" }), "delete_translation", { request: { job_id: J, target_lang: "de" } }],
  ["dismissCorrection", () => c.dismissCorrection({ job_id: J, original: "a" }), "dismiss_correction", { request: { job_id: J, original: "a" } }],
  ["dismissSpeakerLabel", () => c.dismissSpeakerLabel({ job_id: J, speaker_key: "S1" }), "dismiss_speaker_label", { request: { job_id: J, speaker_key: "S1" } }],
  ["getAnalyzeSettings", () => c.getAnalyzeSettings(), "get_analyze_settings", {}],
  ["getPendingAnalysis", () => c.getPendingAnalysis(J), "get_pending_analysis", { jobId: J }],
  ["listTranslations", () => c.listTranslations({ job_id: J, target_lang: "de" }), "list_translations", { request: { job_id: J, target_lang: "de" } }],
  [
    "setAnalyzeSettings",
    () => c.setAnalyzeSettings({ auto_short_jobs: true, auto_long_jobs: false, vocab_extraction: true, speaker_auto_labeling: false, auto_add_corrections_to_vocab: true }),
    "set_analyze_settings",
    { request: { auto_short_jobs: true, auto_long_jobs: false, vocab_extraction: true, speaker_auto_labeling: false, auto_add_corrections_to_vocab: true } },
  ],
  ["setRemoteConsent", () => c.setRemoteConsent({ provider_id: "p", granted: true }), "set_remote_consent", { request: { provider_id: "p", granted: true } }],
  ["summarizeJob", () => c.summarizeJob({ job_id: J }), "summarize_job", { request: { job_id: J } }],
  ["translateJob", () => c.translateJob({ job_id: J, target_lang: "fr" }), "translate_job", { request: { job_id: J, target_lang: "fr" } }],
  ["updateSegmentTranslation", () => c.updateSegmentTranslation({ segment_id: 3, target_lang: "fr", text: "t" }), "update_segment_translation", { request: { segment_id: 3, target_lang: "fr", text: "t" } }],
  // search
  ["embeddingStatus", () => c.embeddingStatus(), "embedding_status", { request: { job_id: null } }],
  ["indexJobDirty", () => c.indexJobDirty(J), "index_job_dirty", { jobId: J }],
  // without a scope the field is absent: the back end then searches every folder
  ["librarySearch", () => c.librarySearch({ query: "q" }), "library_search", { request: { query: "q", k: 20 } }],
  ["retroIndexAll", () => c.retroIndexAll(), "retro_index_all", {}],
  ["setAutoEmbed", () => c.setAutoEmbed({ enabled: true }), "set_auto_embed", { request: { enabled: true } }],
  // chat
  [
    "chatWithLibraryStreaming",
    () => c.chatWithLibraryStreaming({ thread_id: T, query: "q", stream_id: "s", context_mode: "auto", folder_scope: null, speaker_filter: null, job_filter: [J] }),
    "chat_with_library_streaming",
    { request: { thread_id: T, query: "q", stream_id: "s", context_mode: "auto", folder_scope: null, speaker_filter: null, job_filter: [J] } },
  ],
  ["chatWithTranscriptStreaming", () => c.chatWithTranscriptStreaming({ job_id: J, thread_id: T, query: "q", stream_id: "s" }), "chat_with_transcript_streaming", { request: { job_id: J, thread_id: T, query: "q", stream_id: "s" } }],
  ["deleteChatThread", () => c.deleteChatThread(J, T), "delete_chat_thread", { jobId: J, threadId: T }],
  ["deleteLibraryChatThread", () => c.deleteLibraryChatThread(T), "delete_library_chat_thread", { threadId: T }],
  [
    "exportChatToDocx",
    () => c.exportChatToDocx({ job_id: J, job_name: "N", question: "q", answer_markdown: "a" }),
    "export_chat_to_docx",
    { request: { job_id: J, job_name: "N", question: "q", answer_markdown: "a", dest_dir: null } },
  ],
  ["getChatThread", () => c.getChatThread(T), "get_chat_thread", { threadId: T }],
  ["getChatThreadMessages", () => c.getChatThreadMessages(T), "get_chat_thread_messages", { threadId: T }],
  ["listChatThreads", () => c.listChatThreads(J), "list_chat_threads", { jobId: J }],
  ["listLibraryChatThreads", () => c.listLibraryChatThreads(), "list_library_chat_threads", {}],
  // vocabulary
  ["deleteVocabularyTerm", () => c.deleteVocabularyTerm(4), "delete_vocabulary_term", { id: 4 }],
  ["exportVocabulary", () => c.exportVocabulary(), "export_vocabulary", {}],
  ["extractVocabularyCandidates", () => c.extractVocabularyCandidates("/d.pdf"), "extract_vocabulary_candidates", { path: "/d.pdf", language: null }],
  ["importVocabulary", () => c.importVocabulary({ rows: [{ term: "x" }] }), "import_vocabulary", { request: { rows: [{ term: "x" }] } }],
  ["importVocabularyCsv", () => c.importVocabularyCsv({ csv: "a,b" }), "import_vocabulary_csv", { request: { csv: "a,b" } }],
  ["listVocabulary", () => c.listVocabulary(), "list_vocabulary", { request: { scope_kind: null, scope_id: null } }],
  ["unwritableVocabularyTerms", () => c.unwritableVocabularyTerms(["a"]), "unwritable_vocabulary_terms", { terms: ["a"] }],
  [
    "updateVocabularyTerm",
    () => c.updateVocabularyTerm({ id: 4, term: "t", variants: ["v"], scope_kind: null, scope_id: null }),
    "update_vocabulary_term",
    { request: { id: 4, term: "t", variants: ["v"], scope_kind: null, scope_id: null } },
  ],
  // personal data
  ["bulkRunPiiDetection", () => c.bulkRunPiiDetection({ job_ids: [J] }), "bulk_run_pii_detection", { request: { job_ids: [J] } }],
  ["getPiiState", () => c.getPiiState({ job_id: J }), "get_pii_state", { request: { job_id: J } }],
  ["runPiiControl", () => c.runPiiControl({ job_id: J }), "run_pii_control", { request: { job_id: J } }],
  ["runPiiDetection", () => c.runPiiDetection({ job_id: J }), "run_pii_detection", { request: { job_id: J } }],
  ["addPiiEntity", () => c.addPiiEntity({ job_id: J, category: "person", text: "Ann" }), "add_pii_entity", { request: { job_id: J, category: "person", text: "Ann" } }],
  ["addPiiVariant", () => c.addPiiVariant({ job_id: J, entity_id: "e1", text: "A." }), "add_pii_variant", { request: { job_id: J, entity_id: "e1", text: "A." } }],
  ["clearPiiRegistry", () => c.clearPiiRegistry({ job_id: J }), "clear_pii_registry", { request: { job_id: J } }],
  ["dismissPiiFinding", () => c.dismissPiiFinding({ job_id: J, index: 2 }), "dismiss_pii_finding", { request: { job_id: J, index: 2 } }],
  ["getPiiProfile", () => c.getPiiProfile(), "get_pii_profile", {}],
  ["mergePiiEntities", () => c.mergePiiEntities({ job_id: J, from_id: "e1", into_id: "e2" }), "merge_pii_entities", { request: { job_id: J, from_id: "e1", into_id: "e2" } }],
  ["removePiiVariant", () => c.removePiiVariant({ job_id: J, entity_id: "e1", text: "A." }), "remove_pii_variant", { request: { job_id: J, entity_id: "e1", text: "A." } }],
  [
    "setPiiOccurrenceOverride",
    () => c.setPiiOccurrenceOverride({ job_id: J, segment_id: 3, entity_id: "e1", surface_norm: "ann", ordinal: 0, decision: "keep" }),
    "set_pii_occurrence_override",
    { request: { job_id: J, segment_id: 3, entity_id: "e1", surface_norm: "ann", ordinal: 0, decision: "keep" } },
  ],
  ["setPiiProfile", () => c.setPiiProfile({ categories: ["person"] }), "set_pii_profile", { request: { categories: ["person"] } }],
  ["splitPiiVariant", () => c.splitPiiVariant({ job_id: J, entity_id: "e1", text: "A." }), "split_pii_variant", { request: { job_id: J, entity_id: "e1", text: "A." } }],
  [
    "updatePiiEntity",
    () => c.updatePiiEntity({ job_id: J, entity_id: "e1", label: "Ann" }),
    "update_pii_entity",
    { request: { job_id: J, entity_id: "e1", status: null, label: "Ann", canonical: null, category: null, is_participant: null } },
  ],
  // redaction
  [
    "bulkExportRedactedJobs",
    () => c.bulkExportRedactedJobs({ job_ids: [J], output_folder: "/out" }),
    "bulk_export_redacted_jobs",
    { request: { job_ids: [J], output_folder: "/out", suffix: "_redacted", marker_style: "black_box", include_suggested: false, skip_clean: true } },
  ],
  [
    "exportRedactedJob",
    () => c.exportRedactedJob({ job_id: J, output_path: "/o.txt" }),
    "export_redacted_job",
    { request: { job_id: J, output_path: "/o.txt", marker_style: "black_box", include_suggested: false } },
  ],
  ["getRedactExportDefaults", () => c.getRedactExportDefaults(), "get_redact_export_defaults", {}],
  ["setRedactExportDefaults", () => c.setRedactExportDefaults({ marker_style: "brackets", suffix: "_r" }), "set_redact_export_defaults", { request: { marker_style: "brackets", suffix: "_r" } }],
  // exports: `options` only when given
  ["exportJob", () => c.exportJob({ job_id: J, format: "srt" }), "export_job", { request: { job_id: J, format: "srt", dest_dir: null } }],
  ["exportJobText", () => c.exportJobText({ job_id: J }), "export_job_text", { request: { job_id: J } }],
  // preps
  ["attachPrepFile", () => c.attachPrepFile(P, "/f"), "attach_prep_file", { prepId: P, path: "/f" }],
  ["deleteMeetingPrep", () => c.deleteMeetingPrep(P), "delete_meeting_prep", { prepId: P }],
  ["detachPrepFile", () => c.detachPrepFile(P, "/f"), "detach_prep_file", { prepId: P, path: "/f" }],
  ["getMeetingNoteDraft", () => c.getMeetingNoteDraft(R), "get_meeting_note_draft", { recordingId: R }],
  ["getMeetingNotes", () => c.getMeetingNotes(J), "get_meeting_notes", { jobId: J }],
  ["getMeetingPrep", () => c.getMeetingPrep(P), "get_meeting_prep", { prepId: P }],
  ["getPrepForJob", () => c.getPrepForJob(J), "get_prep_for_job", { jobId: J }],
  ["getPrepForRecording", () => c.getPrepForRecording(R), "get_prep_for_recording", { recordingId: R }],
  ["linkJobToPrep", () => c.linkJobToPrep(J, P), "link_job_to_prep", { jobId: J, prepId: P }],
  ["linkRecordingToPrep", () => c.linkRecordingToPrep(R, P), "link_recording_to_prep", { recordingId: R, prepId: P }],
  ["listMeetingPreps", () => c.listMeetingPreps(), "list_meeting_preps", {}],
  ["openPrepFile", () => c.openPrepFile(P, "/f"), "open_prep_file", { prepId: P, path: "/f" }],
  ["prepVocabularyCandidates", () => c.prepVocabularyCandidates(P, "# n", "en"), "prep_vocabulary_candidates", { prepId: P, notesMd: "# n", language: "en" }],
  ["saveEnhancedNotes", () => c.saveEnhancedNotes(J, "md"), "save_enhanced_notes", { jobId: J, contentMd: "md" }],
  ["saveMeetingContext", () => c.saveMeetingContext(P, "md"), "save_meeting_context", { prepId: P, contentMd: "md" }],
  ["saveMeetingNoteDraft", () => c.saveMeetingNoteDraft(R, "md"), "save_meeting_note_draft", { recordingId: R, contentMd: "md" }],
  ["saveMeetingNotes", () => c.saveMeetingNotes(J, "md"), "save_meeting_notes", { jobId: J, contentMd: "md" }],
  [
    "saveMeetingPrep",
    () => c.saveMeetingPrep({ title: "", planned_at: null, notes_md: "", language: null, folder_id: null, people: [], vocabulary: [] }),
    "save_meeting_prep",
    { prep: { title: "", planned_at: null, notes_md: "", language: null, folder_id: null, people: [], vocabulary: [] } },
  ],
  ["setMeetingPopupHeight", () => c.setMeetingPopupHeight(120), "set_meeting_popup_height", { height: 120 }],
  ["setPrepFileLibraryJob", () => c.setPrepFileLibraryJob(P, "/f", J), "set_prep_file_library_job", { prepId: P, path: "/f", jobId: J }],
  // transfer bundles
  ["cancelBundleTransfer", () => c.cancelBundleTransfer(), "cancel_bundle_transfer", {}],
  [
    "exportOstrelBundle",
    () => c.exportOstrelBundle({ job_ids: [J], destination: "/b.talvora", include_media: true, separate_files: false }),
    "export_ostrel_bundle",
    { request: { job_ids: [J], destination: "/b.talvora", include_media: true, separate_files: false } },
  ],
  [
    "importOstrelBundle",
    () => c.importOstrelBundle({ path: "/b.talvora", conflict_policy: "skip", keep_folder_structure: true, include_media: false }),
    "import_ostrel_bundle",
    { request: { path: "/b.talvora", job_ids: null, conflict_policy: "skip", target_folder_id: null, keep_folder_structure: true, include_media: false } },
  ],
  ["inspectOstrelBundle", () => c.inspectOstrelBundle({ path: "/b.talvora" }), "inspect_ostrel_bundle", { request: { path: "/b.talvora" } }],
  ["previewOstrelExport", () => c.previewOstrelExport({ job_ids: [J], include_media: true }), "preview_ostrel_export", { request: { job_ids: [J], include_media: true } }],
  ["relinkJobMedia", () => c.relinkJobMedia({ job_id: J, path: "/m.wav", copy_into_library: false }), "relink_job_media", { request: { job_id: J, path: "/m.wav", copy_into_library: false } }],
  // assistant
  ["getAssistantAccess", () => c.getAssistantAccess(), "get_assistant_access", {}],
  ["listAssistantEdits", () => c.listAssistantEdits(J), "list_assistant_edits", { jobId: J }],
  ["resolveAllAssistantEdits", () => c.resolveAllAssistantEdits(J, "accept"), "resolve_all_assistant_edits", { jobId: J, action: "accept" }],
  ["resolveAssistantEdit", () => c.resolveAssistantEdit(9, "reject"), "resolve_assistant_edit", { id: 9, action: "reject" }],
  ["assistantExtensionPath", () => c.assistantExtensionPath(), "assistant_extension_path", {}],
  ["listAssistantActivity", () => c.listAssistantActivity(100), "list_assistant_activity", { limit: 100 }],
  ["setAssistantAccess", () => c.setAssistantAccess({ enabled: true }), "set_assistant_access", { access: { enabled: true } }],
];

// Defaults are only defaults: what the caller gives, null included, goes out as given.
const givenRows: [string, () => Promise<unknown>, unknown][] = [
  [
    "enqueue_job keeps every given field",
    () =>
      c.enqueueJob({
        path: "/a.wav", model_id: "base", language: null, hotwords: ["x"], verbatim: true, use_vad: false,
        enable_diarization: true, max_speakers: 3, parallel: false, performance_mode: null, name: "N",
        folder_id: "f1", multilingual_languages: ["de"], spoken_language_codes: ["de"],
        global_vocab_resolved: true, origin: "meeting", session_id: "s1",
      }),
    {
      request: {
        path: "/a.wav", model_id: "base", language: null, hotwords: ["x"], verbatim: true, use_vad: false,
        enable_diarization: true, max_speakers: 3, parallel: false, performance_mode: null, name: "N",
        folder_id: "f1", multilingual_languages: ["de"], spoken_language_codes: ["de"],
        global_vocab_resolved: true, origin: "meeting", session_id: "s1",
      },
    },
  ],
  ["export_job sends options when given", () => c.exportJob({ job_id: J, format: "docx", dest_dir: "/o" }, { timecodes: false }), { request: { job_id: J, format: "docx", dest_dir: "/o", options: { timecodes: false } } }],
  ["export_job_text sends options when given", () => c.exportJobText({ job_id: J }, {}), { request: { job_id: J, options: {} } }],
  ["library_search sends a folder scope when given", () => c.librarySearch({ query: "q", folder_scope: ["f1"], k: 5 }), { request: { query: "q", folder_scope: ["f1"], k: 5 } }],
  ["dismiss_meeting_popup names the application", () => c.dismissMeetingPopup("Zoom"), { label: "Zoom" }],
  ["enqueue_document_job names the job when asked", () => c.enqueueDocumentJob({ path: "/a.md", folder_id: "f1", name: "Notes" }), { request: { path: "/a.md", folder_id: "f1", name: "Notes" } }],
  ["transcribe_again with an engine", () => c.transcribeAgain({ jobId: J, engine: "whisper" }), { request: { jobId: J, engine: "whisper" } }],
  ["explicit null is not replaced by a default", () => c.startVideoRecording({ include_mic: false, meeting_label: "Zoom" }), { request: { meeting_pid: null, include_mic: false, meeting_label: "Zoom" } }],
  ["a new prep with an id", () => c.saveMeetingPrep({ id: P, title: "T", planned_at: "2026-01-02T10:00:00Z", notes_md: "n", language: "en", folder_id: "f1", people: ["Ann"], vocabulary: ["x"] }), { prep: { id: P, title: "T", planned_at: "2026-01-02T10:00:00Z", notes_md: "n", language: "en", folder_id: "f1", people: ["Ann"], vocabulary: ["x"] } }],
];

describe("command wrappers", () => {
  let fake: ReturnType<typeof fakeTransport>;
  beforeEach(() => {
    fake = fakeTransport();
    setTransport(fake.transport);
  });
  afterEach(() => setTransport(null));

  it.each(rows)("%s sends its arguments in the command's shape", async (_wrapper, run, name, args) => {
    await run();
    expect(fake.calls).toEqual([{ name, args }]);
  });

  it.each(givenRows)("%s", async (_label, run, args) => {
    await run();
    expect(fake.calls).toHaveLength(1);
    expect(fake.calls[0].args).toStrictEqual(args);
  });

  it("covers every exported wrapper, one command each", () => {
    const exported = Object.entries(commands)
      .filter(([, v]) => typeof v === "function")
      .map(([k]) => k)
      .sort();
    expect(rows.map((r) => r[0]).sort()).toEqual(exported);
    expect(new Set(rows.map((r) => r[2])).size).toBe(rows.length);
    expect(rows).toHaveLength(188);
  });

  it("passes the back end's error value through unchanged", async () => {
    const failing = fakeTransport(() => {
      throw { kind: "busy", message: "queue full" };
    });
    setTransport(failing.transport);
    await expect(c.retryJob(J)).rejects.toEqual({ kind: "busy", message: "queue full" });
  });
});

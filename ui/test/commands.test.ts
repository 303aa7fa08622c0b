import { afterEach, beforeEach, describe, expect, it } from "vitest";

import * as analysis from "../src/features/analysis/api";
import * as app from "../src/features/app/api";
import * as capture from "../src/features/capture/api";
import * as chat from "../src/features/chat/api";
import * as editing from "../src/features/editing/api";
import * as exportApi from "../src/features/export/api";
import * as jobs from "../src/features/jobs/api";
import * as library from "../src/features/library/api";
import * as models from "../src/features/models/api";
import * as pii from "../src/features/pii/api";
import * as preps from "../src/features/preps/api";
import * as redaction from "../src/features/redaction/api";
import * as search from "../src/features/search/api";
import * as transfer from "../src/features/transfer/api";
import * as vocabulary from "../src/features/vocabulary/api";
import { setTransport } from "../src/ipc/transport";
import { fakeTransport } from "./fake_transport";

// The wrappers these rows exercise.
const c = {
  ...analysis, ...app, ...capture, ...chat, ...editing, ...exportApi, ...jobs, ...library, ...models, ...pii,
  ...preps, ...redaction, ...search, ...transfer, ...vocabulary,
};
const J = "6f1c2a9e-0000-4000-8000-000000000001";
const P = "prep-1";

type Row = [wrapper: keyof typeof c, run: () => Promise<unknown>, name: string, args: unknown];

// The wrappers that fill in defaults, with the exact object each sends. The names and keys of every
// wrapper are held to the back end's table by contract.test.ts; these rows show the filled values.
const rows: Row[] = [
  // jobs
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
  ["transcribeAgain", () => c.transcribeAgain({ jobId: J }), "transcribe_again", { request: { jobId: J, engine: null } }],
  // library and app
  ["bulkRenameJobs", () => c.bulkRenameJobs({ job_ids: [J], prefix: "A " }), "bulk_rename_jobs", { request: { job_ids: [J], prefix: "A ", suffix: null } }],
  ["dismissMeetingPopup", () => c.dismissMeetingPopup(), "dismiss_meeting_popup", { label: null }],
  // speech and speaker models
  ["prewarmAsr", () => c.prewarmAsr(), "prewarm_asr", { modelId: null }],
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
    "updateProjectTimecode",
    () => c.updateProjectTimecode({ jobId: J, enabled: true, offsetSeconds: 3600 }),
    "update_project_timecode",
    { request: { jobId: J, enabled: true, offsetSeconds: 3600, frameRate: null, dropFrame: null } },
  ],
  // capture
  ["startRecording", () => c.startRecording({ include_system_audio: true }), "start_recording", { request: { mic_device: null, include_system_audio: true, meeting_apps: [] } }],
  ["startVideoRecording", () => c.startVideoRecording(), "start_video_recording", { request: { meeting_pid: null, include_mic: true, meeting_label: null } }],
  // analysis
  ["acceptCorrection", () => c.acceptCorrection({ job_id: J, original: "a", correction: "b" }), "accept_correction", { request: { job_id: J, original: "a", correction: "b", add_to_vocab: false } }],
  ["analyzeTranscript", () => c.analyzeTranscript({ job_id: J }), "analyze_transcript", { request: { job_id: J, vocab: true, speakers: true } }],
  // search
  ["embeddingStatus", () => c.embeddingStatus(), "embedding_status", { request: { job_id: null } }],
  // without a scope the field is absent: the back end then searches every folder
  ["librarySearch", () => c.librarySearch({ query: "q" }), "library_search", { request: { query: "q", k: 20 } }],
  // chat
  [
    "exportChatToDocx",
    () => c.exportChatToDocx({ job_id: J, job_name: "N", question: "q", answer_markdown: "a" }),
    "export_chat_to_docx",
    { request: { job_id: J, job_name: "N", question: "q", answer_markdown: "a", dest_dir: null } },
  ],
  // vocabulary
  ["extractVocabularyCandidates", () => c.extractVocabularyCandidates("/d.pdf"), "extract_vocabulary_candidates", { path: "/d.pdf", language: null }],
  ["listVocabulary", () => c.listVocabulary(), "list_vocabulary", { request: { scope_kind: null, scope_id: null } }],
  // personal data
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
    { request: { job_id: J, output_path: "/o.txt", marker_style: "black_box", include_suggested: false, replace_existing: false } },
  ],
  // exports: `options` only when given
  ["exportJob", () => c.exportJob({ job_id: J, format: "srt" }), "export_job", { request: { job_id: J, format: "srt", dest_dir: null } }],
  // transfer bundles
  [
    "importOstrelBundle",
    () => c.importOstrelBundle({ path: "/b.talvora", conflict_policy: "skip", keep_folder_structure: true, include_media: false }),
    "import_ostrel_bundle",
    { request: { path: "/b.talvora", job_ids: null, conflict_policy: "skip", target_folder_id: null, keep_folder_structure: true, include_media: false } },
  ],
];

// Defaults are only defaults: what the caller gives, null included, goes out as given.
const givenRows: [string, () => Promise<unknown>, unknown][] = [
  [
    "enqueue_job keeps every given field",
    () =>
      c.enqueueJob({
        path: "/a.wav", model_id: "base", language: null, hotwords: "x", verbatim: true, use_vad: false,
        enable_diarization: true, max_speakers: 3, parallel: false, performance_mode: null, name: "N",
        folder_id: "f1", multilingual_languages: ["de"], spoken_language_codes: ["de"],
        global_vocab_resolved: true, origin: "meeting", session_id: "s1",
      }),
    {
      request: {
        path: "/a.wav", model_id: "base", language: null, hotwords: "x", verbatim: true, use_vad: false,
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
  ["a new prep with an id", () => c.saveMeetingPrep({ id: P, title: "T", planned_at: 1767348000000, notes_md: "n", language: "en", folder_id: "f1", people: ["Ann"], vocabulary: [{ term: "x", source: "typed", ticked: true }] }), { prep: { id: P, title: "T", planned_at: 1767348000000, notes_md: "n", language: "en", folder_id: "f1", people: ["Ann"], vocabulary: [{ term: "x", source: "typed", ticked: true }] } }],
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

  it("passes the back end's error value through unchanged", async () => {
    const failing = fakeTransport(() => {
      throw { kind: "busy", message: "queue full" };
    });
    setTransport(failing.transport);
    await expect(c.retryJob(J)).rejects.toEqual({ kind: "busy", message: "queue full" });
  });
});

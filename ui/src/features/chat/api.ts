// Chat with one transcript or with the whole library. The streaming commands answer through the
// events "llm:chat:<stream_id>" (see stream.ts).
import { call, fill } from "../../ipc/invoke";
import type { StoredMessage, ThreadSummary } from "./turn";

// A passage the library chat answers from.
export interface LibrarySource {
  job_id: string;
  job_name: string;
  folder_name?: string | null;
  speaker_display_name?: string | null;
  text: string;
  start_seconds: number;
  page?: number | null;
}

// What a streaming chat answers once the back end accepted the turn; the reply comes as events.
export interface LibraryChatAccepted {
  context_mode: string;
  sources: LibrarySource[];
  auto_detected_speakers: string[];
}
export interface TranscriptChatAccepted {
  mode?: string;
}

export interface ChatWithLibraryRequest {
  thread_id: string;
  query: string;
  stream_id: string;
  context_mode: string;
  folder_scope: string[] | null;
  speaker_filter: string[] | null;
  job_filter: string[] | null;
  // The provider the user allowed for this one request.
  remote_consent_once?: string;
}

export interface ChatWithTranscriptRequest {
  job_id: string;
  thread_id: string;
  query: string;
  stream_id: string;
  remote_consent_once?: string;
}

export interface ExportChatToDocxRequest {
  job_id: string;
  job_name: string;
  question: string;
  answer_markdown: string;
  dest_dir?: string | null;
}

export const chatWithLibraryStreaming = (request: ChatWithLibraryRequest) =>
  call<LibraryChatAccepted | null>("chat_with_library_streaming", { request });
export const chatWithTranscriptStreaming = (request: ChatWithTranscriptRequest) =>
  call<TranscriptChatAccepted | null>("chat_with_transcript_streaming", { request });
export const deleteChatThread = (jobId: string, threadId: string) => call<null>("delete_chat_thread", { jobId, threadId });
export const deleteLibraryChatThread = (threadId: string) => call<null>("delete_library_chat_thread", { threadId });
export const exportChatToDocx = (request: ExportChatToDocxRequest) =>
  call<{ path: string }>("export_chat_to_docx", { request: fill(request, { dest_dir: null }) });
export const getChatThread = (threadId: string) => call<ThreadSummary | null>("get_chat_thread", { threadId });
export const getChatThreadMessages = (threadId: string) => call<StoredMessage[] | null>("get_chat_thread_messages", { threadId });
export const listChatThreads = (jobId: string) => call<ThreadSummary[] | null>("list_chat_threads", { jobId });
export const listLibraryChatThreads = () => call<ThreadSummary[] | null>("list_library_chat_threads");

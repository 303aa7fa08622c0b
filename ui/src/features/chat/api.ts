// Chat with one transcript or with the whole library. The streaming commands answer through the
// events "llm:chat:<stream_id>" (see stream.ts).
import { call, fill } from "../../ipc/invoke";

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
  call("chat_with_library_streaming", { request });
export const chatWithTranscriptStreaming = (request: ChatWithTranscriptRequest) =>
  call("chat_with_transcript_streaming", { request });
export const deleteChatThread = (jobId: string, threadId: string) => call("delete_chat_thread", { jobId, threadId });
export const deleteLibraryChatThread = (threadId: string) => call("delete_library_chat_thread", { threadId });
export const exportChatToDocx = (request: ExportChatToDocxRequest) =>
  call<{ path: string }>("export_chat_to_docx", { request: fill(request, { dest_dir: null }) });
export const getChatThread = (threadId: string) => call("get_chat_thread", { threadId });
export const getChatThreadMessages = (threadId: string) => call("get_chat_thread_messages", { threadId });
export const listChatThreads = (jobId: string) => call("list_chat_threads", { jobId });
export const listLibraryChatThreads = () => call("list_library_chat_threads");

// What a change to a transcript invalidates, for the views that call the commands that change it.
import type { QueryClient } from "@tanstack/react-query";

import { editorKeys } from "./keys";

// Every refresh-key generation of the job's editor data.
export const afterTranscriptChange = (client: QueryClient, jobId: string) =>
  client.invalidateQueries({ queryKey: editorKeys.editorPrefix(jobId) });
// The editor data of one refresh-key generation.
export const afterEditorChange = (client: QueryClient, jobId: string, refreshKey: number) =>
  client.invalidateQueries({ queryKey: editorKeys.editor(jobId, refreshKey) });
export const afterTranslationsChange = (client: QueryClient, jobId: string) =>
  client.invalidateQueries({ queryKey: ["editor-translations", jobId] });
// The personal-data marks of every job's editor.
export const afterEditorPiiChange = (client: QueryClient) => client.invalidateQueries({ queryKey: ["editor", "pii"] });
export const afterDefaultParagraphStyleChange = (client: QueryClient) =>
  client.invalidateQueries({ queryKey: editorKeys.defaultParagraphStyle() });

// Cache keys of the transcript editor. `editorKeys.editorPrefix(id)` covers every refresh-key
// generation of that job's editor data.
export const editorKeys = {
  editor: (jobId: string, refreshKey: number) => ["editor", jobId, refreshKey] as const,
  editorPrefix: (jobId: string) => ["editor", jobId] as const,
  editorTranslations: (jobId: string, lang: string | null, refreshKey: number) =>
    ["editor-translations", jobId, lang, refreshKey] as const,
  editorPii: (jobId: string) => ["editor", "pii", jobId] as const,
  editorAnalysisPending: (jobId: string) => ["editor", "analysis", "pending", jobId] as const,
  defaultParagraphStyle: () => ["default-paragraph-style"] as const,
};

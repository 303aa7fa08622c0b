// The redacted copy of one document or subtitle job: which kinds are offered, the proposed file
// name, and the banner text for the warnings the back end reports.
export interface RedactedKind {
  ext: string;
  label: string;
}

const WORD = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";

// Plain text always; the source's own format where it can be written back.
export function redactedKinds(sourceFormat: unknown): RedactedKind[] {
  const out: RedactedKind[] = [{ ext: "txt", label: "Redacted plain text (.txt)" }];
  if (sourceFormat === "text/markdown") out.push({ ext: "md", label: "Redacted Markdown (.md)" });
  if (sourceFormat === "text/srt") out.push({ ext: "srt", label: "Redacted SubRip (.srt)" });
  if (sourceFormat === "text/vtt") out.push({ ext: "vtt", label: "Redacted WebVTT (.vtt)" });
  if (sourceFormat === WORD) out.push({ ext: "docx", label: "Redacted Word (.docx)" });
  return out;
}

// The save dialog's suggestion for a copy: the back end's name for it (the source's stem with the
// redacted values replaced, then the suffix), else a name that holds nothing of the source's.
export function redactedFileName(defaults: unknown, ext: string): string {
  const base = (defaults as { base_name?: unknown } | null)?.base_name;
  return `${typeof base === "string" && base !== "" ? base : "redacted"}.${ext}`;
}

export interface RedactionWarning {
  kind: string;
  redaction_id?: number | string | null;
  detail: string;
}

const SHOWN_WARNINGS = 5;

// Null when there is nothing to warn about.
export function redactedWarningText(applied: number, warnings: readonly RedactionWarning[]): string | null {
  const n = warnings.length;
  if (n === 0) return null;
  const lines = [`Redacted export wrote ${applied} span(s); ${n} ${n === 1 ? "warning" : "warnings"}:`];
  for (const w of warnings.slice(0, SHOWN_WARNINGS)) {
    const id = w.redaction_id !== undefined && w.redaction_id !== null ? ` (#${w.redaction_id})` : "";
    lines.push(`• ${w.kind}${id}: ${w.detail}`);
  }
  if (n > SHOWN_WARNINGS) lines.push(`• …and ${n - SHOWN_WARNINGS} more`);
  return lines.join("\n");
}

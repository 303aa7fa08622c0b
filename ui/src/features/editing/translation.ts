// Translations in the transcript view: the languages offered, their names, the label of the
// language menu, and the editor data with a translation's texts in place of the source texts.
import type { Job } from "../jobs/api";
import type { JobDetail } from "../jobs/detail";
import { LANGUAGES } from "../jobs/languages";

export const TRANSLATE_TARGETS: readonly (readonly [string, string])[] = [
  ["en", "English"],
  ["fr", "Français"],
  ["de", "Deutsch"],
  ["es", "Español"],
  ["it", "Italiano"],
  ["pt", "Português"],
  ["nl", "Nederlands"],
  ["pl", "Polski"],
  ["el", "Ελληνικά"],
  ["ar", "العربية"],
  ["ja", "日本語"],
  ["zh", "中文"],
  ["vi", "Tiếng Việt"],
  ["ko", "한국어"],
];

// A language's name; a code without one shows in upper case.
export function languageName(code: string): string {
  const target = TRANSLATE_TARGETS.find(([c]) => c === code);
  if (target) return target[1];
  const known = LANGUAGES.find((l) => l.code === code);
  return known ? known.native : code.toUpperCase();
}

// Any job record: only `language` and `detected_language` are read.
type JobLanguages = Pick<Job, "language" | "detected_language">;

const text = (v: unknown) => (typeof v === "string" && v !== "" ? v : null);

// The source language's code: the detected one when the job's language is "auto", else the job's
// language; null when unknown.
export function sourceLanguage(job: JobLanguages | null | undefined): string | null {
  const language = text(job?.language);
  const detected = text(job?.detected_language);
  if (language === "auto") return detected;
  return language;
}

// "Language · {current}": the shown translation's name, else the source language's name, else
// "Original".
export function languageMenuLabel(job: JobLanguages | null | undefined, shown: string | null): string {
  if (shown !== null) return `Language · ${languageName(shown)}`;
  const source = sourceLanguage(job);
  return `Language · ${source === null ? "Original" : languageName(source)}`;
}

// "Source ({code})", the code being "—" when the source language is unknown.
export function sourceEntryLabel(job: JobLanguages | null | undefined): string {
  return `Source (${sourceLanguage(job) ?? text(job?.language) ?? "—"})`;
}

// The languages a job can be translated to: the list above without the job's own language.
export function translateTargets(job: JobLanguages | null | undefined): (readonly [string, string])[] {
  const own = text(job?.language);
  return TRANSLATE_TARGETS.filter(([code]) => code !== own);
}

export interface TranslationRow {
  segment_id: number;
  text: string;
  edited?: boolean;
}

// The editor data with the translated texts: each segment that has a translation shows its text
// and edited flag; the others keep their source text. Highlights and personal-data marks belong to
// the source text and are left out.
export function translatedDetail(detail: JobDetail, rows: readonly TranslationRow[]): JobDetail {
  const byId = new Map(rows.map((r) => [r.segment_id, r]));
  return {
    ...detail,
    segments: detail.segments.map((s) => {
      const t = byId.get(s.id);
      return t ? { ...s, text: t.text, edited: !!t.edited, words_json: "[]", translated: true } : s;
    }),
    highlights: [],
    redactions: [],
  };
}

// The cached translation list after a translated text was saved.
export function withSavedTranslation(rows: readonly TranslationRow[], segmentId: number, value: string): TranslationRow[] {
  return rows.map((r) => (r.segment_id === segmentId ? { ...r, text: value, edited: true } : r));
}

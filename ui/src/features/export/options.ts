// Export options as the user last confirmed them, the formats a job offers, which option applies to
// which format, and the time-offset field's text form.
import { PREFIX, safeStorage, type KeyValueStorage } from "../../prefs/storage";

export type PrivacyMode = "coded" | "blocked" | "original";
export type CodeTableMode = "none" | "codes" | "full";

// Sent as `options` with these key names.
export interface ExportOptions {
  offsetSeconds: number;
  includeSpeakerNames: boolean;
  colorSpeakers: boolean;
  includeEndTimecode: boolean;
  privacy: PrivacyMode;
  codeTable: CodeTableMode;
}

export const DEFAULT_EXPORT_OPTIONS: Readonly<ExportOptions> = Object.freeze({
  offsetSeconds: 0,
  includeSpeakerNames: true,
  colorSpeakers: true,
  includeEndTimecode: false,
  privacy: "coded",
  codeTable: "none",
});

export const EXPORT_OPTIONS_KEY = `${PREFIX}exportOptions`;

export type ExportFormat = "docx" | "txt" | "pdf" | "csv" | "json" | "srt" | "vtt" | "maxqda_docx" | "nvivo_csv";

export const FORMAT_NAMES: Record<ExportFormat, string> = {
  docx: "Word (.docx)",
  txt: "Plain text (.txt)",
  pdf: "PDF (.pdf)",
  csv: "CSV (.csv)",
  json: "JSON (.json)",
  srt: "SubRip (.srt)",
  vtt: "WebVTT (.vtt)",
  maxqda_docx: "MaxQDA (.docx)",
  nvivo_csv: "NVivo (.csv)",
};

const AUDIO_FORMATS: ExportFormat[] = ["txt", "srt", "vtt", "docx", "csv", "json", "pdf"];
const DOCUMENT_FORMATS: ExportFormat[] = ["txt", "docx", "csv", "json", "pdf"];
export const ALL_FORMATS: readonly ExportFormat[] = AUDIO_FORMATS;

// A missing or unknown kind counts as audio.
export function formatsForKind(kind: unknown): ExportFormat[] {
  return kind === "document" ? [...DOCUMENT_FORMATS] : [...AUDIO_FORMATS];
}

export function initialFormat(formats: readonly ExportFormat[]): ExportFormat {
  return formats.includes("docx") ? "docx" : (formats[0] ?? "docx");
}

export const appliesOffset = (f: ExportFormat) => f !== "json";
export const appliesSpeakerNames = (f: ExportFormat) => f !== "json";
export const appliesColor = (f: ExportFormat) => f === "docx" || f === "pdf";
export const appliesEndTimecode = (f: ExportFormat) => f !== "json" && f !== "srt" && f !== "vtt";
export const isSubtitle = (f: ExportFormat) => f === "srt" || f === "vtt";

const PRIVACY: readonly PrivacyMode[] = ["coded", "blocked", "original"];
const CODE_TABLE: readonly CodeTableMode[] = ["none", "codes", "full"];

// The stored object over the defaults. A field of the wrong type keeps its default, so a damaged
// entry never reaches the back end as an option it refuses.
export function mergeStored(stored: unknown): ExportOptions {
  const out: ExportOptions = { ...DEFAULT_EXPORT_OPTIONS };
  if (stored === null || typeof stored !== "object" || Array.isArray(stored)) return out;
  const s = stored as Record<string, unknown>;
  if (typeof s.offsetSeconds === "number" && Number.isFinite(s.offsetSeconds)) out.offsetSeconds = s.offsetSeconds;
  for (const k of ["includeSpeakerNames", "colorSpeakers", "includeEndTimecode"] as const) {
    if (typeof s[k] === "boolean") out[k] = s[k] as boolean;
  }
  if (PRIVACY.includes(s.privacy as PrivacyMode)) out.privacy = s.privacy as PrivacyMode;
  if (CODE_TABLE.includes(s.codeTable as CodeTableMode)) out.codeTable = s.codeTable as CodeTableMode;
  return out;
}

const defaultStorage = safeStorage(() => (typeof window === "undefined" ? null : window.localStorage));

export function loadExportOptions(storage: KeyValueStorage = defaultStorage): ExportOptions {
  const text = storage.getItem(EXPORT_OPTIONS_KEY);
  if (text === null) return { ...DEFAULT_EXPORT_OPTIONS };
  try {
    return mergeStored(JSON.parse(text));
  } catch {
    return { ...DEFAULT_EXPORT_OPTIONS };
  }
}

// The full key re-identifies everyone: it is used for the export at hand and never remembered.
export function saveExportOptions(options: ExportOptions, storage: KeyValueStorage = defaultStorage): void {
  const kept = { ...options, codeTable: options.codeTable === "full" ? "none" : options.codeTable };
  storage.setItem(EXPORT_OPTIONS_KEY, JSON.stringify(kept));
}

const two = (n: number) => String(n).padStart(2, "0");

// "HH:MM:SS.mmm", with a leading "-" for negative values; milliseconds rounded.
export function formatOffset(seconds: number): string {
  const totalMs = Math.round(Math.abs(seconds) * 1000);
  const ms = totalMs % 1000;
  const s = Math.floor(totalMs / 1000);
  const sign = seconds < 0 && totalMs > 0 ? "-" : "";
  return `${sign}${two(Math.floor(s / 3600))}:${two(Math.floor(s / 60) % 60)}:${two(s % 60)}.${String(ms).padStart(3, "0")}`;
}

const OFFSET_TEXT = /^(-)?(\d{1,2}):(\d{2}):(\d{2})(?:\.(\d{1,3}))?$/;

// "H:MM:SS" or "HH:MM:SS", an optional fraction of one to three digits, an optional leading "-".
// Null when the text is not such a timecode.
export function parseOffset(text: string): number | null {
  const m = OFFSET_TEXT.exec(text.trim());
  if (!m) return null;
  const ms = Number((m[5] ?? "").padEnd(3, "0"));
  const total = (Number(m[2]) * 3600 + Number(m[3]) * 60 + Number(m[4])) * 1000 + ms;
  return (m[1] ? -total : total) / 1000;
}

export const OFFSET_HELP = "Enter a timecode like 00:00:02.500 or -00:00:01.000";

// The import dialog's arithmetic: the jobs it queues, the speaker count, the hardware tier and the
// processing-time estimate.
import { defaultJobName } from "../../roots/main/files";
import type { EnqueueJobRequest, HardwareInfo, JobListItem } from "./api";
import { LANGUAGES, MIXED } from "./languages";

export interface ImportOptions {
  language: string; // "" for auto-detect
  maxSpeakers: number | null; // null: autodetect
  labelSpeakers: boolean;
  terms: string[];
  verbatim: boolean;
  performanceMode: string;
  spokenLanguages: string[];
  // Path to new name, only for renamed files.
  names: Record<string, string>;
}

export const SPEAKERS_DEFAULT = 10;

export function parseSpeakerCount(text: string): number {
  const n = Number.parseInt(text.trim(), 10);
  if (!Number.isFinite(n)) return SPEAKERS_DEFAULT;
  return Math.min(20, Math.max(2, n));
}

// The names the user changed: trimmed, non-empty and different from the default.
export function renamedFiles(files: readonly string[], typed: Readonly<Record<string, string>>): Record<string, string> {
  const out: Record<string, string> = {};
  for (const path of files) {
    const name = (typed[path] ?? "").trim();
    if (name !== "" && name !== defaultJobName(path)) out[path] = name;
  }
  return out;
}

export function enqueueRequests(files: readonly string[], o: ImportOptions, folderId: string | null): EnqueueJobRequest[] {
  const mixed = o.language === MIXED && o.spokenLanguages.length >= 2;
  const language = o.language === "" || o.language === MIXED ? null : o.language;
  return files.map((path) => ({
    path,
    language,
    hotwords: o.terms.length > 0 ? o.terms.join(", ") : null,
    verbatim: o.verbatim,
    use_vad: true,
    enable_diarization: o.labelSpeakers,
    max_speakers: o.labelSpeakers ? o.maxSpeakers : null,
    performance_mode: o.performanceMode,
    name: o.names[path] ?? null,
    folder_id: folderId,
    multilingual_languages: mixed
      ? o.spokenLanguages.map((c) => LANGUAGES.find((l) => l.code === c)?.english ?? c)
      : null,
    spoken_language_codes: mixed ? [...o.spokenLanguages] : null,
    global_vocab_resolved: true,
  }));
}

export type Tier = "great" | "good" | "modest" | "limited";

// The facts of the probed machine that the tier and the estimate read.
export type Hardware = Pick<HardwareInfo, "total_mem_mib" | "on_ac_power" | "fanless" | "n_cpus"> & { os?: string };

export function hardwareTier(h: Hardware): Tier {
  const gb = h.total_mem_mib / 1024;
  if (gb < 8) return "limited";
  if (gb < 12) return "modest";
  if (h.on_ac_power === false || h.fanless === true) return "good";
  return h.n_cpus >= 8 ? "great" : "good";
}

type Engine = "whisper" | "parakeet";

const SPEEDS: Record<Engine, Record<"macos" | "other", Record<Tier, [number, number]>>> = {
  whisper: {
    macos: { great: [6, 11], good: [3.5, 6], modest: [2, 4], limited: [0.6, 1.5] },
    other: { great: [1.2, 9], good: [0.8, 5], modest: [0.5, 3], limited: [0.3, 1] },
  },
  parakeet: {
    macos: { great: [12, 35], good: [12, 35], modest: [12, 35], limited: [12, 35] },
    other: { great: [3, 10], good: [3, 10], modest: [3, 10], limited: [3, 10] },
  },
};

export const engineOfModel = (modelId: string): Engine => (modelId.startsWith("parakeet-") ? "parakeet" : "whisper");

interface Profile {
  rtf: number;
  diarization: boolean;
  model_id: string;
}

function usableProfile(json: unknown): Profile | null {
  if (typeof json !== "string") return null;
  try {
    const p = JSON.parse(json) as Record<string, unknown>;
    const pos = (v: unknown) => typeof v === "number" && Number.isFinite(v) && v > 0;
    if (p.v !== 1 || !pos(p.duration_s) || !pos(p.total_ms) || !pos(p.rtf)) return null;
    return { rtf: p.rtf as number, diarization: p.diarization === true, model_id: String(p.model_id ?? "") };
  } catch {
    return null;
  }
}

function median(values: number[]): number {
  const s = [...values].sort((a, b) => a - b);
  const mid = Math.floor(s.length / 2);
  return s.length % 2 === 1 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
}

export function durationText(seconds: number): string {
  const s = Math.round(seconds);
  if (s < 60) return `${Math.max(1, s)}s`;
  const m = Math.round(seconds / 60);
  if (m < 60) return `${m} min`;
  const h = Math.floor(m / 60);
  const rest = m % 60;
  return rest === 0 ? `${h} h` : `${h} h ${rest} min`;
}

export interface EstimateInput {
  durations: (number | null)[];
  jobs: readonly JobListItem[];
  labelSpeakers: boolean;
  engine: Engine;
  hardware: Hardware | null;
}

export function estimateLine({ durations, jobs, labelSpeakers, engine, hardware }: EstimateInput): string | null {
  let total = 0;
  let unknown = 0;
  for (const d of durations) {
    if (typeof d === "number" && Number.isFinite(d) && d > 0) total += d;
    else unknown += 1;
  }
  if (total === 0) return null;

  let low: number;
  let high: number;
  const measured = jobs
    .filter((i) => i.job.status === "done" && i.job.source_kind === "audio")
    .map((i) => usableProfile(i.job.pipeline_profile_json))
    .filter((p): p is Profile => p !== null && engineOfModel(p.model_id) === engine);
  const same = measured.filter((p) => p.diarization === labelSpeakers);
  const basis = same.length >= 3 ? same : measured;
  if (basis.length >= 3) {
    const speed = 1 / median(basis.slice(0, 12).map((p) => p.rtf));
    const middle = total / speed;
    low = 0.75 * middle;
    high = 1.25 * middle;
  } else if (hardware) {
    const platform = hardware.os === "macos" ? "macos" : "other";
    const [slow, fast] = SPEEDS[engine][platform][hardwareTier(hardware)];
    const factor = labelSpeakers ? 1.3 : 1;
    low = (total / fast) * factor;
    high = (total / slow) * factor;
  } else {
    return null;
  }
  const a = durationText(low);
  const b = durationText(high);
  const range = a === b ? a : `${a}–${b}`;
  const tail = unknown > 0 ? ` · ${unknown} ${unknown === 1 ? "file" : "files"} of unknown length` : "";
  return `${durationText(total)} of audio · about ${range}${tail}`;
}

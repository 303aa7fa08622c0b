// What the welcome tour works out before it shows anything: its steps, the machine's tier, the
// speech model and language-model advice for it, disk shortfalls, the sentence about speed, and
// sizes and key names as the tour writes them.
import { hardwareTier, type Tier } from "../jobs/importLogic";
import type { SpeechModels } from "../models/api";

export type StepId = "philosophy" | "hardware" | "asr-model" | "auxiliary-models" | "llm" | "dictation" | "all-set";

export interface StepInfo {
  id: StepId;
  title: (machine: string) => string;
  canSkip: boolean;
  mustComplete: boolean;
}

export const STEPS: readonly StepInfo[] = [
  { id: "philosophy", title: () => "For your eyes only", canSkip: true, mustComplete: false },
  { id: "hardware", title: (m) => `Your ${m}`, canSkip: true, mustComplete: false },
  { id: "asr-model", title: () => "Transcription model", canSkip: false, mustComplete: true },
  { id: "auxiliary-models", title: () => "Voice & search", canSkip: false, mustComplete: true },
  { id: "llm", title: () => "AI features", canSkip: false, mustComplete: true },
  { id: "dictation", title: () => "Dictation", canSkip: true, mustComplete: false },
  { id: "all-set", title: () => "All set", canSkip: false, mustComplete: false },
];

export const AUXILIARY_MODELS: readonly { id: string; label: string; description: string }[] = [
  { id: "silero-vad", label: "Voice detection", description: "Skips silence." },
  { id: "nemotron-3-diarization-int8", label: "Speaker detection", description: "Tells speakers apart." },
  { id: "bge-m3-int8", label: "Search", description: "Search across all transcripts." },
  { id: "bge-m3-tokenizer", label: "Search support file", description: "Needed for search." },
];

export const LLM_MODEL = "qwen3-4b-instruct-q4";
export const DISK_RESERVE = 524288000;

export const isMacName = (platform: string) => /mac/i.test(platform);
export const machineWord = (mac: boolean) => (mac ? "Mac" : "PC");

export function keysText(mac: boolean, keys: ("mod" | "shift" | string)[]): string {
  const names = keys.map((k) => (k === "mod" ? (mac ? "⌘" : "Ctrl") : k === "shift" ? (mac ? "⇧" : "Shift") : k));
  return names.join(mac ? "" : "+");
}

// The tour's dictation line, as the configured mode works: tap starts with one press and ends on a
// pause; push-to-talk records while the key is held.
export function dictationHint(mode: "tap" | "push_to_talk", key: string): string {
  return mode === "push_to_talk" ? `Hold ${key}, speak, release.` : `Press ${key}, speak, then pause to finish.`;
}

export interface HardwareRecord {
  total_mem_mib: number;
  n_cpus: number;
  on_ac_power: boolean | null;
  fanless: boolean | null;
  is_laptop?: boolean | null;
  cpu_brand?: string | null;
  os?: string;
}

export const tierOf = (h: HardwareRecord): Tier => hardwareTier(h);

export function recommendedSpeechModel(h: HardwareRecord): string {
  if (h.total_mem_mib >= 7168) return "parakeet-ultra";
  const tier = tierOf(h);
  return tier === "limited" ? "whisper-small" : tier === "modest" ? "whisper-medium" : "whisper-large-v3-turbo";
}

export type LlmAdvice = "recommended" | "optional" | "discouraged";
export const llmAdvice = (tier: Tier): LlmAdvice => (tier === "great" ? "recommended" : tier === "good" ? "optional" : "discouraged");

export interface CatalogModel {
  id: string;
  label: string;
  size: number;
  state: string;
  // Every file the model needs, its own first, and the folder they lie in.
  files: string[];
  folder: string | null;
  // Why a file that is there is not used (a whisper file whose header does not fit its name).
  problem: string | null;
  // The whisper model a ready file is when another than its name says, and the size of the file
  // that is there (null unless ready).
  holds: string | null;
  fileSize: number | null;
}

// The catalogue rows as list_models gives them; a model's size is its whole download (with the
// files that come with it) where the row says so.
export function catalogModels(rows: unknown): CatalogModel[] {
  if (!Array.isArray(rows)) return [];
  return rows.flatMap((r) => {
    const row = r as {
      spec?: { id?: unknown; label?: unknown; size_bytes?: unknown; filename?: unknown };
      status?: { state?: unknown; problem?: unknown; holds?: unknown; size_bytes?: unknown };
      download_bytes?: unknown;
      files?: unknown;
      folder?: unknown;
    } | null;
    const spec = row?.spec;
    const status = row?.status;
    const total = row?.download_bytes;
    if (!spec || typeof spec.id !== "string") return [];
    const listed = Array.isArray(row?.files) ? row.files.flatMap((f) => (typeof (f as { filename?: unknown })?.filename === "string" ? [(f as { filename: string }).filename] : [])) : [];
    return [
      {
        id: spec.id,
        label: typeof spec.label === "string" ? spec.label : spec.id,
        size: typeof total === "number" && total > 0 ? total : typeof spec.size_bytes === "number" ? spec.size_bytes : 0,
        state: typeof status?.state === "string" ? status.state : "missing",
        files: listed.length > 0 ? listed : typeof spec.filename === "string" ? [spec.filename] : [],
        folder: typeof row?.folder === "string" ? row.folder : null,
        problem: typeof status?.problem === "string" && status.problem !== "" ? status.problem : null,
        holds: typeof status?.holds === "string" && status.holds !== "" ? status.holds : null,
        fileSize: status?.state === "ready" && typeof status.size_bytes === "number" ? status.size_bytes : null,
      },
    ];
  });
}

// The Whisper models a transcription runs on, in the order the back end picks them.
export const WHISPER_JOB_MODELS = ["whisper-large-v3-turbo", "whisper-medium", "whisper-small"] as const;

// What a step whose download failed offers: the Whisper models that are ready to use instead, the
// Whisper file names a hand-placed copy may take, and the refusals of Whisper files that are there
// but would not load.
export function whisperWayOn(models: readonly CatalogModel[], recommended: string) {
  const rows = WHISPER_JOB_MODELS.flatMap((id) => models.filter((m) => m.id === id));
  return {
    ready: rows.filter((m) => m.state === "ready" && m.id !== recommended),
    names: rows.filter((m) => m.id !== recommended).map((m) => ({ file: m.files[0] ?? m.id, label: m.label })),
    problems: rows.flatMap((m) => (m.problem ? [m.problem] : [])),
  };
}

// The step's models whose download failed last: the tour lets the user leave such a step.
export function failedInStep(step: StepId, failed: string | null, recommended: string | null): boolean {
  if (failed === null) return false;
  if (step === "asr-model") return failed === recommended;
  if (step === "auxiliary-models") return AUXILIARY_MODELS.some((a) => a.id === failed);
  if (step === "llm") return failed === LLM_MODEL;
  return false;
}

export interface DiskWarning {
  modelId: string;
  label: string;
  size: number;
  short: number;
}

// Each model larger than the free space left after the reserve.
export function diskWarnings(freeBytes: number, models: readonly (CatalogModel | undefined)[]): DiskWarning[] {
  const room = Math.max(0, freeBytes - DISK_RESERVE);
  return models.flatMap((m) => (m && m.size > room ? [{ modelId: m.id, label: m.label, size: m.size, short: m.size - room }] : []));
}

export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${Math.round(bytes)} B`;
  const units = ["KB", "MB", "GB"];
  let v = bytes / 1024;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return `${v.toFixed(1)} ${units[u]}`;
}

export function performanceSentence(h: HardwareRecord, mac: boolean): string {
  const cpu = h.cpu_brand && h.cpu_brand.trim() !== "" ? h.cpu_brand : "Your machine";
  const tier = tierOf(h);
  const laptop = h.is_laptop === true ? " Laptops slow down as they heat up." : "";
  if (recommendedSpeechModel(h) === "parakeet-ultra") {
    return mac ? `${cpu} will transcribe many times faster than realtime.` : `${cpu} will transcribe several times faster than realtime, no graphics card needed.${laptop}`;
  }
  if (mac) {
    return {
      great: `${cpu} will transcribe ~9× faster than realtime.`,
      good: `${cpu} will transcribe ~5× faster than realtime.`,
      modest: `${cpu} will transcribe ~3× faster than realtime on the medium model.`,
      limited: `${cpu} will transcribe close to realtime on the small multilingual model.`,
    }[tier];
  }
  if (tier === "limited") return `${cpu} will transcribe slowly, on the small model.`;
  if (tier === "modest") return `${cpu} can run the medium model. Long recordings take a while.`;
  return `${cpu} can run everything. Speed depends mostly on your graphics card.${laptop}`;
}

export const TIER_BAR: Record<Tier, { label: string; percent: number; accent: boolean }> = {
  great: { label: "Excellent", percent: 100, accent: true },
  good: { label: "Good", percent: 75, accent: true },
  modest: { label: "Modest", percent: 50, accent: false },
  limited: { label: "Limited", percent: 25, accent: false },
};

export function speechModelDescription(id: string): string {
  switch (id) {
    case "parakeet-ultra":
      return "25 European languages. For others, add Whisper in Settings.";
    case "whisper-small":
      return "Multilingual, sized for under 8 GB of memory.";
    case "whisper-medium":
      return "Multilingual, sized for 8–12 GB of memory.";
    case "whisper-tiny-en":
      return "English only. The smallest model.";
    default:
      return "Multilingual.";
  }
}

export const osName = (os: string | undefined) => {
  const v = (os ?? "").toLowerCase();
  if (v === "macos" || v === "darwin") return "macOS";
  if (v === "windows") return "Windows";
  if (v === "linux") return "Linux";
  return os ?? "Unknown";
};

export type CardState = "ready" | "downloading" | "missing" | "queued" | "error" | "insufficient";

// The current auxiliary model: the first not ready.
export const currentAuxiliary = (models: readonly CatalogModel[]) =>
  AUXILIARY_MODELS.find((a) => models.find((m) => m.id === a.id)?.state !== "ready") ?? null;

// Whether the model the next transcription uses is installed (the main window's download banner
// asks the same of the catalogue).
export function transcriptionModelInPlace(speech: Pick<SpeechModels, "next_job_model" | "parakeet" | "whisper">): boolean {
  return speech.next_job_model === speech.parakeet.id ? speech.parakeet.installed : speech.whisper.installed;
}

// The texts the general settings categories work out: shortcut names, the detected hardware's
// lines, sizes, the diagnostics archive's suggested name, and the browsers offered for the extension.

export const isMac = (platform: string) => /mac/i.test(platform);
export const isLinux = (platform: string) => /linux/i.test(platform) && !/android/i.test(platform);

export function shortcutText(mac: boolean, keys: ("mod" | "shift" | string)[]): string {
  const names = keys.map((k) => (k === "mod" ? (mac ? "⌘" : "Ctrl") : k === "shift" ? (mac ? "⇧" : "Shift") : k));
  return names.join(mac ? "" : "+");
}

export const dictationShortcut = (mac: boolean) => shortcutText(mac, ["mod", "shift", "Space"]);
export const pasteShortcut = (mac: boolean) => shortcutText(mac, ["mod", "V"]);

export const secondsText = (ms: number) => `${(ms / 1000).toFixed(1)} s`;

export { modelMb as downloadMb } from "../models/size";

const triState = (v: unknown) => (v === true ? "yes" : v === false ? "no" : "unknown");

export interface HardwareAnswer {
  hardware?: {
    cpu_brand?: string | null;
    n_cpus?: number;
    n_physical_cpus?: number | null;
    n_perf_cores?: number | null;
    total_mem_mib?: number;
    os?: string;
    on_ac_power?: boolean | null;
    fanless?: boolean | null;
    is_laptop?: boolean | null;
  };
  recommended_profile?: string;
  recommended?: {
    parallel?: boolean;
    whisper_threads?: number | null;
    diarize_threads?: number;
    model_override?: string | null;
  };
}

export function memoryText(mib: number): string {
  return mib >= 1024 ? `${(mib / 1024).toFixed(1)} GiB` : `${Math.round(mib)} MiB`;
}

// One line per fact, as the Performance category lists the detected hardware.
export function hardwareLines(answer: HardwareAnswer): string[] {
  const h = answer.hardware ?? {};
  const r = answer.recommended ?? {};
  const cpu = [h.cpu_brand && h.cpu_brand.trim() !== "" ? h.cpu_brand : "(unknown brand)", `${h.n_cpus ?? 0} logical`];
  if (typeof h.n_physical_cpus === "number") cpu.push(`${h.n_physical_cpus} physical`);
  if (typeof h.n_perf_cores === "number") cpu.push(`${h.n_perf_cores} performance`);
  const rec = [answer.recommended_profile ?? "", r.parallel ? "parallel" : "sequential"];
  if (typeof r.whisper_threads === "number") rec.push(`${r.whisper_threads} transcription threads`);
  rec.push(`${r.diarize_threads ?? 0} speaker-ID threads`);
  if (r.model_override) rec.push(`model override: ${r.model_override}`);
  return [
    `cpu: ${cpu.join(" · ")}`,
    `ram: ${memoryText(h.total_mem_mib ?? 0)}`,
    `os: ${h.os ?? ""}`,
    `on AC: ${triState(h.on_ac_power)}`,
    `fanless: ${triState(h.fanless)}`,
    `laptop: ${triState(h.is_laptop)}`,
    `recommended: ${rec.join(" · ")}`,
  ];
}

export function archiveSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KiB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MiB`;
}

const two = (n: number) => String(n).padStart(2, "0");

// "talvora-diagnostics-<UTC date>-<local HHMM>.zip".
export function diagnosticsName(now: Date): string {
  const date = `${now.getUTCFullYear()}-${two(now.getUTCMonth() + 1)}-${two(now.getUTCDate())}`;
  return `talvora-diagnostics-${date}-${two(now.getHours())}${two(now.getMinutes())}.zip`;
}

export const BROWSERS: readonly { id: string; label: string; hint: string }[] = [
  { id: "chrome", label: "Chrome", hint: "32 lowercase letters (chrome://extensions)" },
  { id: "brave", label: "Brave", hint: "32 lowercase letters (brave://extensions)" },
  { id: "edge", label: "Edge", hint: "32 lowercase letters (edge://extensions)" },
  { id: "arc", label: "Arc", hint: "32 lowercase letters" },
  { id: "firefox", label: "Firefox", hint: "extension@talvora.invalid" },
];

export const PERMISSION_BADGES: Record<string, string> = {
  granted: "Granted",
  denied: "Denied",
  not_determined: "Not asked",
  not_applicable: "N/A",
};

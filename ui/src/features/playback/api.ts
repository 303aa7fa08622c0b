// Playback media and the waveform's peaks.
import { call } from "../../ipc/invoke";

// {count, peaks: [[min, max], …]} of the job's media, computed and cached by the back end.
export const waveformPeaks = (jobId: string, count?: number | null) =>
  call<{ count: number; peaks: [number, number][] }>("waveform_peaks", { jobId, count: count ?? null });

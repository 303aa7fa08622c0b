// The offer to download the on-device name detector before a personal-data scan (of one
// transcript or of the library's selection). `useNameDetectorOffer().ask()` answers "go" (scan,
// with or without the detector) or "cancel" (do not scan); the dialog it may show is `dialog`.
import { QueryClientContext, type QueryClient } from "@tanstack/react-query";
import { useCallback, useContext, useEffect, useRef, useState, type ReactNode } from "react";

import { Dialog } from "../../components/Dialog";
import { TRANSCRIPTION_EVENT, onEvent } from "../../ipc/events";
import { errorText } from "../../ipc/invoke";
import { PREFIX, safeStorage } from "../../prefs/storage";
import { getFreeSpace } from "../capture/api";
import { downloadModel, listModels } from "../models/api";
import { afterModelsChange } from "../models/mutations";
import { modelsQuery } from "../models/queries";
import { modelMb } from "../models/size";

export type OfferAnswer = "go" | "cancel";

export const DETECTOR_DECLINED_KEY = `${PREFIX}piiDetectorDeclined`;
export const OFFERED_MODELS = ["eu-pii-ner", "eu-pii-tokenizer"] as const;
// Room left on the disk after a download.
export const DISK_MARGIN_BYTES = 500 * 1024 * 1024;

export interface OfferRow {
  spec: { id: string; label?: string; size_bytes?: number | null };
  status: { state: string };
}

export interface FreeSpace {
  free_bytes: number;
  free_human: string;
}

export type OfferPlan = { kind: "go" } | { kind: "ask"; missing: OfferRow[]; sizeMb: number; withoutText: string };

// What finding without the detector means: the local AI model reads the transcript (minutes) when
// it is there; else only the patterns run, which take a moment and find no names.
export function withoutDetectorText(rows: readonly OfferRow[]): string {
  const llm = rows.find((r) => r.spec.id === "qwen3-4b-instruct-q4");
  return llm?.status.state === "ready"
    ? "Without it, the AI model reads the transcript, which takes a few minutes."
    : "Without it, only the patterns run: names of people, companies and places may be missed.";
}

const storage = safeStorage(() => globalThis.localStorage);

export const detectorDeclined = () => storage.getItem(DETECTOR_DECLINED_KEY) === "1";
export const storeDetectorDeclined = () => storage.setItem(DETECTOR_DECLINED_KEY, "1");

// Whether to ask: not when either model is unknown to the catalogue, both are ready, or the user
// declined for good.
export function offerPlan(rows: readonly OfferRow[], declined: boolean): OfferPlan {
  const found = OFFERED_MODELS.map((id) => rows.find((r) => r.spec.id === id));
  if (found.some((r) => r === undefined) || declined) return { kind: "go" };
  const known = found as OfferRow[];
  const missing = known.filter((r) => r.status.state !== "ready");
  if (missing.length === 0) return { kind: "go" };
  const bytes = known.reduce((n, r) => n + (r.spec.size_bytes ?? 0), 0);
  return { kind: "ask", missing, sizeMb: modelMb(bytes), withoutText: withoutDetectorText(rows) };
}

// The warning shown when a missing model would leave less than the margin free.
export function diskWarning(missing: readonly OfferRow[], free: FreeSpace | null): string | null {
  if (!free) return null;
  const room = free.free_bytes - DISK_MARGIN_BYTES;
  if (!missing.some((r) => (r.spec.size_bytes ?? 0) > room)) return null;
  return `Not enough free disk space: ${free.free_human} available.`;
}

// The catalogue through the "models" query when a cache is at hand (views rendered on their own in
// tests have none).
async function freshRows(client: QueryClient | undefined): Promise<OfferRow[]> {
  const rows = client ? await client.fetchQuery({ ...modelsQuery(), staleTime: 0 }) : await listModels();
  return Array.isArray(rows) ? rows : [];
}

type Phase = "ask" | "downloading" | "failed";

interface Asking {
  missing: OfferRow[];
  sizeMb: number;
  withoutText: string;
  warning: string | null;
}

export function NameDetectorOfferDialog({
  sizeMb,
  withoutText,
  warning,
  phase,
  progress,
  failure,
  onNotNow,
  onWithout,
  onDownload,
}: {
  sizeMb: number;
  withoutText: string;
  warning: string | null;
  phase: Phase;
  progress: string | null;
  failure: string | null;
  onNotNow(): void;
  onWithout(dontAsk: boolean): void;
  onDownload(): void;
}) {
  const [dontAsk, setDontAsk] = useState(false);
  const downloading = phase === "downloading";
  return (
    <Dialog
      open
      busy={downloading}
      onOpenChange={(open) => {
        if (!open) onNotNow();
      }}
      title="Find personal data faster"
      description={`One-time ${sizeMb} MB download. ${withoutText}`}
      footer={
        <>
          <button type="button" className="btn" disabled={downloading} onClick={onNotNow}>
            Not now
          </button>
          <button type="button" className="btn" disabled={downloading} onClick={() => onWithout(dontAsk)}>
            Find without it
          </button>
          {phase === "failed" ? (
            <button type="button" className="btn btn-primary" onClick={onNotNow}>
              Close
            </button>
          ) : (
            <button type="button" className="btn btn-primary" disabled={downloading || warning !== null} onClick={onDownload}>
              {downloading ? "Downloading…" : "Download and find"}
            </button>
          )}
        </>
      }
    >
      <label className="check">
        <input type="checkbox" checked={dontAsk} disabled={downloading} onChange={(e) => setDontAsk(e.target.checked)} />
        Don't ask again (install later in Settings)
      </label>
      {warning ? (
        <p className="error-text" role="alert">
          {warning}
        </p>
      ) : null}
      {progress !== null ? (
        <p className="muted" role="status">
          {progress}
        </p>
      ) : null}
      {failure !== null ? (
        <p className="error-text" role="alert">
          {failure}
        </p>
      ) : null}
    </Dialog>
  );
}

// Runs the offer. Only one offer is open at a time; a second ask while one is open is cancelled.
export function useNameDetectorOffer(): { ask(): Promise<OfferAnswer>; dialog: ReactNode } {
  const client = useContext(QueryClientContext);
  const [asking, setAsking] = useState<Asking | null>(null);
  const [phase, setPhase] = useState<Phase>("ask");
  const [downloading, setDownloading] = useState<OfferRow | null>(null);
  const [percent, setPercent] = useState(0);
  const [failure, setFailure] = useState<string | null>(null);
  const resolver = useRef<((answer: OfferAnswer) => void) | null>(null);

  // The model being fetched, known from the moment its download is asked for: the first report can
  // come before the download has been drawn.
  const fetching = useRef<string | null>(null);
  useEffect(
    () =>
      onEvent(TRANSCRIPTION_EVENT, (ev) => {
        if (ev && ev.event === "download_progress" && fetching.current !== null && ev.model_id === fetching.current) setPercent(ev.percent);
      }),
    [],
  );

  // Whoever is waiting gets the answer once; the dialog closes.
  const finish = useCallback((answer: OfferAnswer) => {
    const resolve = resolver.current;
    resolver.current = null;
    setAsking(null);
    setDownloading(null);
    setFailure(null);
    setPhase("ask");
    resolve?.(answer);
  }, []);

  useEffect(() => () => resolver.current?.("cancel"), []);

  const ask = useCallback(async (): Promise<OfferAnswer> => {
    if (resolver.current) return "cancel";
    let rows: OfferRow[];
    try {
      rows = await freshRows(client);
    } catch (e) {
      // Without the catalogue there is nothing to offer; the scan works without the detector.
      console.warn("[Talvora] model list for the name-detector offer failed:", e);
      return "go";
    }
    const plan = offerPlan(rows, detectorDeclined());
    if (plan.kind === "go") return "go";
    let free: FreeSpace | null = null;
    try {
      free = await getFreeSpace();
    } catch (e) {
      console.warn("[Talvora] free space for the name-detector offer failed:", e);
    }
    return new Promise<OfferAnswer>((resolve) => {
      resolver.current = resolve;
      setPhase("ask");
      setFailure(null);
      setAsking({ missing: plan.missing, sizeMb: plan.sizeMb, withoutText: plan.withoutText, warning: diskWarning(plan.missing, free) });
    });
  }, [client]);

  const download = async (missing: OfferRow[]) => {
    setPhase("downloading");
    setFailure(null);
    for (const row of missing) {
      setDownloading(row);
      setPercent(0);
      fetching.current = row.spec.id;
      try {
        await downloadModel({ model_id: row.spec.id });
      } catch (e) {
        fetching.current = null;
        setDownloading(null);
        setFailure(errorText(e) || "Download failed.");
        setPhase("failed");
        if (client) await afterModelsChange(client);
        return;
      }
    }
    fetching.current = null;
    setDownloading(null);
    if (client) await afterModelsChange(client);
    const rows = await freshRows(client).catch(() => [] as OfferRow[]);
    if (offerPlan(rows, false).kind === "go") {
      finish("go");
      return;
    }
    setFailure("The name detector is still not ready.");
    setPhase("failed");
  };

  const dialog = asking ? (
    <NameDetectorOfferDialog
      sizeMb={asking.sizeMb}
      withoutText={asking.withoutText}
      warning={asking.warning}
      phase={phase}
      failure={failure}
      progress={downloading ? `Downloading ${downloading.spec.label ?? downloading.spec.id} · ${Math.round(percent)}%` : null}
      onNotNow={() => finish("cancel")}
      onWithout={(dontAsk) => {
        if (dontAsk) storeDetectorDeclined();
        finish("go");
      }}
      onDownload={() => void download(asking.missing)}
    />
  ) : null;

  return { ask, dialog };
}

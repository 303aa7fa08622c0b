// Downloading one model at a time: `download_model` for its id, the percent from the progress
// events of that model while it runs, the model lists reloaded when it finishes, and the error text
// when it fails.
import { useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useRef, useState } from "react";

import { TRANSCRIPTION_EVENT, onEvent } from "../../ipc/events";
import { errorText } from "../../ipc/invoke";
import { downloadModel } from "./api";
import { afterModelsChange } from "./mutations";

export interface ModelDownloader {
  // The model being fetched, else null.
  pending: string | null;
  // Percent of the running download, null until its first progress event.
  percent: number | null;
  error: string | null;
  // The model whose download failed last (its error stays until the next start).
  failed: string | null;
  start(modelId: string): Promise<boolean>;
}

export function useModelDownloader(): ModelDownloader {
  const client = useQueryClient();
  const [pending, setPending] = useState<string | null>(null);
  const [percent, setPercent] = useState<number | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [failed, setFailed] = useState<string | null>(null);
  const running = useRef<string | null>(null);

  useEffect(
    () =>
      onEvent(TRANSCRIPTION_EVENT, (ev) => {
        if (ev && ev.event === "download_progress" && ev.model_id === running.current && Number.isFinite(ev.percent)) setPercent(ev.percent);
      }),
    [],
  );

  const start = useCallback(
    async (modelId: string) => {
      if (running.current !== null) return false;
      running.current = modelId;
      setPending(modelId);
      setPercent(null);
      setError(null);
      setFailed(null);
      try {
        await downloadModel({ model_id: modelId });
        return true;
      } catch (e) {
        setError(errorText(e) || "Download failed.");
        setFailed(modelId);
        return false;
      } finally {
        // The lists first, so the model never shows as missing between the download and its row.
        await afterModelsChange(client).catch(() => {});
        running.current = null;
        setPending(null);
        setPercent(null);
      }
    },
    [client],
  );

  return { pending, percent, error, failed, start };
}

// The banner strip above the views: an unavailable dictation shortcut, models the next job needs,
// the faster-model offer and the speaker model. Downloads report their progress through `transcription-event`.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { Download, X } from "lucide-react";
import { useEffect, useState } from "react";

import { TRANSCRIPTION_EVENT, onEvent } from "../../ipc/events";
import { errorText } from "../../ipc/invoke";
import { downloadModel, setAsrEngine } from "../../features/models/api";
import { modelsQuery, speakerModelStatusQuery, speechModelsQuery } from "../../features/models/queries";
import { modelMb } from "../../features/models/size";
import { dictationHotkeyStatusQuery } from "../../features/dictation/queries";
import { afterModelsChange } from "../../features/models/mutations";
import { safeStorage } from "../../prefs/storage";

export const PARAKEET_OFFER_KEY = "talvora.parakeetOfferDismissed";
const storage = safeStorage(() => window.localStorage);

interface ModelRow {
  spec: { id: string; label: string; size_bytes: number };
  status: { state: string };
  download_bytes?: number;
}
interface SpeakerStatus {
  state: string;
  model_id: string;
  size_bytes: number;
}

// The models among the next job's and the voice detector that are not ready, each once.
export function modelsToDownload(rows: readonly ModelRow[], nextJobModel: string | null): ModelRow[] {
  const wanted = [...new Set([nextJobModel, "silero-vad"].filter((id): id is string => !!id))];
  return wanted
    .map((id) => rows.find((r) => r.spec.id === id))
    .filter((r): r is ModelRow => r !== undefined && r.status.state !== "ready");
}

export function speakerBannerText(status: SpeakerStatus): { title: string; detail: string | null } | null {
  const size = modelMb(status.size_bytes);
  switch (status.state) {
    case "missing":
      return { title: `Speaker labels need a one-time ${size} MB download`, detail: null };
    case "stand_in":
      return { title: `A more accurate speaker model is available (${size} MB download)`, detail: null };
    case "upgrade":
      return {
        title: `A faster speaker model is available (${size} MB download)`,
        detail: "Same labels, nearly twice as fast; the current one keeps working.",
      };
    default:
      return null;
  }
}

// A model placed in the models folder by hand counts as soon as the window is back in front.
export function useModelsReadOnFocus(): void {
  const client = useQueryClient();
  useEffect(() => {
    const reread = () => void afterModelsChange(client);
    window.addEventListener("focus", reread);
    return () => window.removeEventListener("focus", reread);
  }, [client]);
}

export function Banners({
  onError,
  documentOpen = false,
}: {
  onError(text: string | null): void;
  // A document is open: speaker labels do not concern it.
  documentOpen?: boolean;
}) {
  const client = useQueryClient();
  const models = useQuery(modelsQuery());
  const speech = useQuery(speechModelsQuery());
  const speaker = useQuery(speakerModelStatusQuery());
  const [download, setDownload] = useState<{ id: string; percent: number | null } | null>(null);
  const [speakerDismissed, setSpeakerDismissed] = useState(false);
  const hotkey = useQuery(dictationHotkeyStatusQuery());
  const [hotkeyDismissed, setHotkeyDismissed] = useState(false);
  const [offerDeclined, setOfferDeclined] = useState(() => storage.getItem(PARAKEET_OFFER_KEY) === "1");
  // The offer is asked once: declined, or taken up (its download shows here until it ends, and a
  // failure is said in the error toast), it does not come back.
  const answerOffer = () => {
    storage.setItem(PARAKEET_OFFER_KEY, "1");
    setOfferDeclined(true);
  };

  useEffect(
    () =>
      onEvent(TRANSCRIPTION_EVENT, (ev) => {
        if (ev?.event !== "download_progress") return;
        setDownload((d) => (d && d.id === ev.model_id ? { id: d.id, percent: ev.percent } : d));
      }),
    [],
  );

  const start = async (id: string, then?: () => Promise<unknown>) => {
    onError(null);
    setDownload({ id, percent: null });
    try {
      await downloadModel({ model_id: id });
      if (then) await then();
    } catch (e) {
      onError(errorText(e));
    } finally {
      setDownload(null);
      void afterModelsChange(client);
    }
  };
  const pct = (id: string) => (download?.id === id && download.percent !== null ? `${Math.round(download.percent)}%` : "");

  const needed = models.data && speech.data ? modelsToDownload(models.data, speech.data.next_job_model) : [];
  const s = speech.data;
  const offer =
    s && s.engine === "whisper" && s.parakeet_recommended && !s.parakeet.installed && (!offerDeclined || download?.id === s.parakeet.id);
  useModelsReadOnFocus();
  const speakerText = speaker.data && !speakerDismissed && !documentOpen ? speakerBannerText(speaker.data) : null;
  const hotkeyShown = hotkey.data && hotkey.data.registered === false && !hotkeyDismissed ? hotkey.data : null;
  if (needed.length === 0 && !offer && !speakerText && !hotkeyShown) return null;

  return (
    <div className="banners">
      {hotkeyShown ? (
        <div className="banner" role="region" aria-label="Dictation hotkey">
          <strong>Dictation hotkey {hotkeyShown.shortcut_label} is unavailable</strong>
          <span>Another app may use it. Change it in Settings.</span>
          {hotkeyShown.error ? <span className="banner-mono">{hotkeyShown.error}</span> : null}
          <div className="banner-actions">
            <button type="button" className="btn btn-ghost" onClick={() => setHotkeyDismissed(true)}>
              Dismiss
            </button>
          </div>
        </div>
      ) : null}
      {needed.length > 0 ? (
        <div className="banner" role="region" aria-label="Models to download">
          <strong>Download these to transcribe</strong>
          <div className="banner-actions">
            {needed.map((m) => {
              const label = m.spec.label;
              const busy = download?.id === m.spec.id;
              return (
                <button key={m.spec.id} type="button" className="btn" disabled={download !== null} onClick={() => void start(m.spec.id)}>
                  <Download size={14} aria-hidden="true" />
                  {busy
                    ? `Downloading ${label}… ${pct(m.spec.id)}`
                    : `Download ${label} (${modelMb(m.download_bytes ?? m.spec.size_bytes)} MB)`}
                </button>
              );
            })}
          </div>
          {download && needed.some((m) => m.spec.id === download.id) ? (
            <div className="bar" role="progressbar" aria-label="Download progress" aria-valuenow={download.percent ?? 0} aria-valuemin={0} aria-valuemax={100}>
              <div className="bar-fill" style={{ width: `${download.percent ?? 0}%` }} />
            </div>
          ) : null}
        </div>
      ) : null}
      {offer && s ? (
        <div className="banner" role="region" aria-label="New model available">
          <strong>New model available</strong>
          <span>Much faster, in 25 European languages. {modelMb(s.parakeet.download_bytes)} MB download.</span>
          <div className="banner-actions">
            <button
              type="button"
              className="btn"
              disabled={download !== null}
              onClick={() => {
                answerOffer();
                void start(s.parakeet.id, async () => {
                  await setAsrEngine({ engine: "parakeet" });
                  await afterModelsChange(client);
                });
              }}
            >
              {download?.id === s.parakeet.id ? `Downloading… ${pct(s.parakeet.id)}` : "Download and switch"}
            </button>
            <button
              type="button"
              className="btn btn-ghost"
              onClick={answerOffer}
            >
              No thanks
            </button>
          </div>
        </div>
      ) : null}
      {speakerText && speaker.data ? (
        <div className="banner" role="region" aria-label="Speaker model">
          <strong>{speakerText.title}</strong>
          {speakerText.detail ? <span>{speakerText.detail}</span> : null}
          <div className="banner-actions">
            <button type="button" className="btn" disabled={download !== null} onClick={() => void start(speaker.data.model_id)}>
              {download?.id === speaker.data.model_id ? `Downloading… ${pct(speaker.data.model_id)}` : "Download"}
            </button>
            <button type="button" className="btn btn-ghost btn-icon" aria-label="Dismiss" onClick={() => setSpeakerDismissed(true)}>
              <X size={14} aria-hidden="true" />
            </button>
          </div>
        </div>
      ) : null}
    </div>
  );
}

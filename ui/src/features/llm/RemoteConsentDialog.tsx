// Asks before a transcript first goes to a remote language-model provider. "Continue" with the box
// ticked records the consent in the back end so the question is not asked again for that provider.
import { useQueryClient } from "@tanstack/react-query";
import { useState } from "react";

import { Dialog } from "../../components/Dialog";
import { errorText } from "../../ipc/invoke";
import { setRemoteConsent } from "../analysis/api";
import { SettingsLink } from "../settings/SettingsLink";
import { afterAnalyzeSettingsChange } from "../analysis/mutations";

export function remoteProviderName(id: string): string {
  if (id === "openai_compatible") return "the OpenAI-compatible endpoint";
  if (id === "anthropic") return "Anthropic";
  if (id === "gemini") return "Google Gemini";
  return id;
}

export interface ConsentAnswer {
  proceed: boolean;
  remembered: boolean;
}

export function RemoteConsentDialog({ providerId, onDone }: { providerId: string; onDone(answer: ConsentAnswer): void }) {
  const client = useQueryClient();
  const name = remoteProviderName(providerId);
  const [remember, setRemember] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const proceed = async () => {
    if (remember) {
      setBusy(true);
      setError(null);
      try {
        await setRemoteConsent({ provider_id: providerId, granted: true });
        await afterAnalyzeSettingsChange(client);
      } catch (e) {
        setError(errorText(e));
        setBusy(false);
        return;
      }
      setBusy(false);
    }
    onDone({ proceed: true, remembered: remember });
  };

  return (
    <Dialog
      open
      busy={busy}
      onOpenChange={(o) => !o && onDone({ proceed: false, remembered: false })}
      title={`Send transcript to ${name}?`}
      description={`The text and any meeting notes go to ${name}. Audio stays on this device.`}
      footer={
        <>
          <button type="button" className="btn" disabled={busy} onClick={() => onDone({ proceed: false, remembered: false })}>
            Cancel
          </button>
          <button type="button" className="btn btn-primary" disabled={busy} onClick={() => void proceed()}>
            Continue
          </button>
        </>
      }
    >
      <p className="muted">
        To stay offline, pick a local model in{" "}
        <SettingsLink category="ai" before={() => onDone({ proceed: false, remembered: false })}>
          Settings
        </SettingsLink>
        .
      </p>
      <label className="check">
        <input type="checkbox" checked={remember} onChange={(e) => setRemember(e.target.checked)} />
        <span>Don't ask again for {name}</span>
      </label>
      {error ? (
        <p className="error-text" role="alert">
          {error}
        </p>
      ) : null}
    </Dialog>
  );
}

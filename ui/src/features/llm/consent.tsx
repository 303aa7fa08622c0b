// The gate before transcript content goes to a remote language-model provider: when the active
// provider is remote and the user has not consented to it for good, the consent dialog asks first.
import { useQueryClient } from "@tanstack/react-query";
import { useRef, useState, type ReactNode } from "react";

import { getAnalyzeSettings, setRemoteConsent } from "../analysis/api";
import { analysisKeys } from "../analysis/keys";
import { getActiveLlmProviderId } from "./api";
import { llmKeys } from "./keys";
import { RemoteConsentDialog } from "./RemoteConsentDialog";

export function isRemoteProvider(id: string | null | undefined): id is string {
  return typeof id === "string" && id !== "" && id !== "local_llama" && id !== "disabled";
}

// True when the provider needs the question: it is remote and has no stored consent.
export function needsConsent(providerId: string | null | undefined, consent: unknown): boolean {
  if (!isRemoteProvider(providerId)) return false;
  return !(consent !== null && typeof consent === "object" && (consent as Record<string, unknown>)[providerId] === true);
}

// `gate(go)` runs `go` at once, or after "Continue" in the dialog; "Cancel" drops it. The back end
// sends a transcript to a remote provider only with a stored consent, so a "Continue" without
// "Don't ask again" stores the consent for the one operation and withdraws it once `go` has
// passed the back end's check (its promise settled). With `rememberForSession` such an answer
// holds for every later operation while the caller lives.
export function useRemoteConsentGate({ rememberForSession = false } = {}): {
  gate(go: () => Promise<unknown> | void): void;
  dialog: ReactNode;
} {
  const client = useQueryClient();
  const [asking, setAsking] = useState<{ providerId: string; go(): Promise<unknown> | void } | null>(null);
  const allowed = useRef(new Set<string>());

  const once = async (providerId: string, go: () => Promise<unknown> | void) => {
    try {
      await setRemoteConsent({ provider_id: providerId, granted: true });
    } catch (e) {
      console.error("[consent] could not record the consent:", e);
    }
    try {
      await go();
    } finally {
      await setRemoteConsent({ provider_id: providerId, granted: false }).catch((e) => console.error("[consent] could not withdraw the consent:", e));
      await client.invalidateQueries({ queryKey: analysisKeys.analyzeSettings() });
    }
  };

  const gate = (go: () => Promise<unknown> | void) => {
    void (async () => {
      let providerId: string | null = null;
      let consent: unknown = null;
      try {
        providerId = await client.fetchQuery({ queryKey: llmKeys.activeLlmProvider(), queryFn: getActiveLlmProviderId, staleTime: 0 });
        if (isRemoteProvider(providerId)) {
          const settings = (await client.fetchQuery({ queryKey: analysisKeys.analyzeSettings(), queryFn: getAnalyzeSettings, staleTime: 0 })) as unknown;
          consent = (settings as { remote_consent?: unknown } | null)?.remote_consent ?? null;
        }
      } catch (e) {
        // Without knowing the provider the command itself reports what is wrong.
        console.error("[consent] provider lookup failed:", e);
        await go();
        return;
      }
      if (!needsConsent(providerId, consent)) await go();
      else if (allowed.current.has(providerId!)) await once(providerId!, go);
      else setAsking({ providerId: providerId!, go });
    })();
  };

  const dialog = asking ? (
    <RemoteConsentDialog
      providerId={asking.providerId}
      onDone={(answer) => {
        const { providerId, go } = asking;
        setAsking(null);
        if (!answer.proceed) return;
        if (answer.remembered) {
          void go();
          return;
        }
        if (rememberForSession) allowed.current.add(providerId);
        void once(providerId, go);
      }}
    />
  ) : null;
  return { gate, dialog };
}

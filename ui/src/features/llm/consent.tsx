// The gate before transcript content goes to a remote language-model provider: when the active
// provider is remote and the user has not consented to it for good, the consent dialog asks first,
// and a one-time answer travels with the one request it was given for.
import { useQueryClient } from "@tanstack/react-query";
import { useState, type ReactNode } from "react";

import { getAnalyzeSettings } from "../analysis/api";
import { analysisKeys } from "../analysis/keys";
import { getActiveLlmProviderId } from "./api";
import { llmKeys } from "./keys";
import { RemoteConsentDialog } from "./RemoteConsentDialog";

export function isRemoteProvider(id: string | null | undefined): id is string {
  return typeof id === "string" && id !== "" && id !== "local_llama" && id !== "disabled";
}

// True when the provider needs the question: it is remote and has no stored consent.
export function needsConsent(providerId: string | null | undefined, consent: Readonly<Record<string, boolean>> | null): boolean {
  if (!isRemoteProvider(providerId)) return false;
  return consent?.[providerId] !== true;
}

// What `go` passes to the back end with its one request: the provider the user allowed for this
// request alone (the request's `remote_consent_once`), or null when no one-time answer is needed
// (a local provider, or a consent stored for good).
export type ConsentOnce = string | null;

// The request with its one-time consent, when there is one.
export function withConsentOnce<T extends object>(request: T, once: ConsentOnce): T & { remote_consent_once?: string } {
  return once === null ? request : { ...request, remote_consent_once: once };
}

// `gate(go)` runs `go` at once, or after "Continue" in the dialog; "Cancel" drops it. A "Continue"
// without "Don't ask again" is a consent for this one request only: `go` gets the provider id to
// send with it, and nothing is kept, so no other request (an automatic run, another panel, the next
// turn of the same chat) can pass on it: each asks again.
export function useRemoteConsentGate(): {
  gate(go: (once: ConsentOnce) => Promise<unknown> | void): void;
  dialog: ReactNode;
} {
  const client = useQueryClient();
  const [asking, setAsking] = useState<{ providerId: string; go(once: ConsentOnce): Promise<unknown> | void } | null>(null);

  const gate = (go: (once: ConsentOnce) => Promise<unknown> | void) => {
    void (async () => {
      let providerId: string | null = null;
      let consent: Readonly<Record<string, boolean>> | null = null;
      try {
        providerId = await client.fetchQuery({ queryKey: llmKeys.activeLlmProvider(), queryFn: getActiveLlmProviderId, staleTime: 0 });
        if (isRemoteProvider(providerId)) {
          const settings = await client.fetchQuery({ queryKey: analysisKeys.analyzeSettings(), queryFn: getAnalyzeSettings, staleTime: 0 });
          consent = settings?.remote_consent ?? null;
        }
      } catch (e) {
        // Without knowing the provider the command itself reports what is wrong.
        console.error("[consent] provider lookup failed:", e);
        await go(null);
        return;
      }
      if (!needsConsent(providerId, consent)) await go(null);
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
        // Stored for good or not, the user allowed this very request.
        void go(providerId);
      }}
    />
  ) : null;
  return { gate, dialog };
}

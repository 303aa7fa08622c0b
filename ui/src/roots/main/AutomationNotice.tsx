// Before the system asks whether the application may read a browser's address, say what exactly
// is read. Shown once per browser; the acknowledged browsers are remembered.
import { X } from "lucide-react";
import { useEffect, useState } from "react";

import { MEETING_STATE_CHANGED, onEvent } from "../../ipc/events";

export const AUTOMATION_SEEN_KEY = "talvora.automationPreflightSeenBrowsers";
export const AUTOMATION_BROWSERS = ["Google Chrome", "Google Chrome Canary", "Brave Browser", "Microsoft Edge", "Arc", "Safari"];

export function acknowledgedBrowsers(stored: string | null): string[] {
  try {
    const v: unknown = JSON.parse(stored ?? "[]");
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
  } catch {
    return [];
  }
}

// The first application label that is a known browser not yet acknowledged.
export function browserToAnnounce(apps: readonly string[], acknowledged: readonly string[]): string | null {
  return apps.find((a) => AUTOMATION_BROWSERS.includes(a) && !acknowledged.includes(a)) ?? null;
}

export function AutomationNotice() {
  const [browser, setBrowser] = useState<string | null>(null);
  useEffect(
    () =>
      onEvent(MEETING_STATE_CHANGED, (p) => {
        if (!p?.detected || !Array.isArray(p.apps)) return;
        const next = browserToAnnounce(p.apps, acknowledgedBrowsers(localStorage.getItem(AUTOMATION_SEEN_KEY)));
        if (next) setBrowser(next);
      }),
    [],
  );
  if (browser === null) return null;
  const acknowledge = () => {
    const seen = acknowledgedBrowsers(localStorage.getItem(AUTOMATION_SEEN_KEY));
    localStorage.setItem(AUTOMATION_SEEN_KEY, JSON.stringify([...new Set([...seen, browser])]));
    setBrowser(null);
  };
  return (
    <div className="banner automation" role="alert">
      <div>
        <p>macOS will ask if Talvora can read URLs in {browser}.</p>
        <p>Apple's prompt says "control". This is all we run:</p>
        <pre className="mono">
          <code>{`tell application "${browser}" to get URL of active tab of front window`}</code>
        </pre>
        <p>No page contents, other tabs or history.</p>
      </div>
      <div className="banner-actions">
        <button type="button" className="btn" onClick={acknowledge}>
          Got it
        </button>
        <button type="button" className="btn btn-ghost btn-icon" aria-label="Dismiss" onClick={acknowledge}>
          <X size={14} aria-hidden="true" />
        </button>
      </div>
    </div>
  );
}

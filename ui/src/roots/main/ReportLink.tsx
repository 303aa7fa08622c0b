// "Report this": a pre-filled mail to the product's feedback mailbox with what the user was doing
// and the error text.
import { LifeBuoy } from "lucide-react";
import { useEffect, useState } from "react";

import { appVersion, openUrl } from "../../ipc/framework";

export const FEEDBACK_MAILBOX: string = import.meta.env.VITE_FEEDBACK_MAILBOX || "feedback@talvora.invalid";

export interface ReportInfo {
  context: string;
  error?: string | null;
  version?: string | null;
  platform?: string | null;
}

export function reportMailto({ context, error, version, platform }: ReportInfo, mailbox = FEEDBACK_MAILBOX): string {
  const lines = ["Hi — I'd like to report something about Talvora Morvane.", "", "What happened:", "", "", "---"];
  if (version) lines.push(`App version: ${version}`);
  if (platform) lines.push(`Platform: ${platform}`);
  lines.push(`Where: ${context}`);
  if (error) lines.push(`Error: ${error}`);
  const subject = encodeURIComponent(`Morvane: ${context}`);
  const body = encodeURIComponent(lines.join("\n"));
  return `mailto:${mailbox}?subject=${subject}&body=${body}`;
}

export function ReportLink({
  context,
  error,
  variant = "inline",
  label,
}: {
  context: string;
  error?: string | null;
  variant?: "inline" | "button";
  label?: string;
}) {
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    appVersion().then(
      (v) => live && setVersion(v),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);
  // Where no mail program takes the link, the window says so and puts the address on the clipboard.
  const [unopened, setUnopened] = useState<string | null>(null);
  const open = () => {
    setUnopened(null);
    const platform = (navigator as Navigator & { userAgentData?: { platform?: string } }).userAgentData?.platform ?? navigator.platform;
    openUrl(reportMailto({ context, error, version, platform })).catch(async (e) => {
      console.error("[Talvora] report link failed:", e);
      const copied = await (navigator.clipboard?.writeText(FEEDBACK_MAILBOX) ?? Promise.reject(new Error("no clipboard"))).then(
        () => true,
        () => false,
      );
      setUnopened(unopenedText(copied));
    });
  };
  const note = unopened ? (
    <span className="report-unopened" role="status">
      {" "}
      {unopened}
    </span>
  ) : null;
  if (variant === "button") {
    return (
      <>
        <button type="button" className="btn" onClick={open}>
          <LifeBuoy size={14} aria-hidden="true" />
          {label ?? "Report an issue"}
        </button>
        {note}
      </>
    );
  }
  return (
    <>
      <button type="button" className="link-button" onClick={open}>
        {label ?? "Report this"}
      </button>
      {note}
    </>
  );
}

export const unopenedText = (copied: boolean, mailbox = FEEDBACK_MAILBOX) =>
  copied ? `No mail program opened. Write to ${mailbox} (the address is copied).` : `No mail program opened. Write to ${mailbox}.`;

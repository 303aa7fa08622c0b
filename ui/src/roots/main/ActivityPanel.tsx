import { Copy } from "lucide-react";
import { useEffect, useRef, useState } from "react";

import { usePrefs } from "../../prefs";

export function clockTime(ms: number): string {
  const d = new Date(ms);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

// The last event lines of this window's life, newest at the bottom and kept in view.
export function ActivityPanel() {
  const lines = usePrefs((p) => p.recentEvents);
  const list = useRef<HTMLDivElement>(null);
  const [copied, setCopied] = useState(false);

  useEffect(() => {
    if (list.current) list.current.scrollTop = list.current.scrollHeight;
  }, [lines]);

  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), 1500);
    return () => clearTimeout(t);
  }, [copied]);

  const copy = () => {
    const text = lines.map((l) => `${clockTime(l.timestamp)} ${l.message}`).join("\n");
    navigator.clipboard?.writeText(text).then(
      () => setCopied(true),
      (e) => console.error("[Talvora] copy failed:", e),
    );
  };

  return (
    <section className="activity" aria-label="Activity">
      <header className="activity-head">
        <span>Activity</span>
        <span className="activity-tools">
          <button type="button" className="btn btn-ghost btn-icon btn-tiny" title={copied ? "Copied" : "Copy log lines"} aria-label={copied ? "Copied" : "Copy log lines"} onClick={copy}>
            <Copy size={12} aria-hidden="true" />
          </button>
          <span className="local-dot" title="All processing happens on this computer" />
        </span>
      </header>
      <div className="activity-lines" ref={list} tabIndex={0} role="log" aria-label="Recent events">
        {lines.length === 0 ? (
          <div className="activity-idle">— idle —</div>
        ) : (
          lines.map((l) => (
            <div key={l.id} className="activity-line">
              <span className="activity-time">{clockTime(l.timestamp)}</span> {l.message}
            </div>
          ))
        )}
      </div>
    </section>
  );
}

import { useEffect, useRef } from "react";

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

  useEffect(() => {
    if (list.current) list.current.scrollTop = list.current.scrollHeight;
  }, [lines]);

  return (
    <section className="activity" aria-label="Activity">
      <header className="activity-head">
        <span>Activity</span>
        <span className="local-dot" title="All processing happens on this computer" />
      </header>
      <div className="activity-lines" ref={list}>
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

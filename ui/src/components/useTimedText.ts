import { useEffect, useState } from "react";

// A short-lived text (a result, a "Copied", an error): setting it starts a timer that clears it
// again after `ms`; setting another text starts the timer afresh.
export function useTimedText(ms = 4000) {
  const [text, setText] = useState<string | null>(null);
  useEffect(() => {
    if (text === null) return;
    const t = setTimeout(() => setText(null), ms);
    return () => clearTimeout(t);
  }, [text, ms]);
  return [text, setText] as const;
}

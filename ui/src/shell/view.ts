// One page serves three windows; the `view` parameter of its address picks the root.
export type View = "main" | "meeting-popup" | "dictation-widget";

export function viewFromSearch(search: string): View {
  const v = new URLSearchParams(search).get("view");
  return v === "meeting-popup" || v === "dictation-widget" ? v : "main";
}

// The two small windows are transparent themselves; the page must not paint over that.
export function makePageTransparent(doc: Document): void {
  doc.documentElement.style.background = "transparent";
  doc.body.style.background = "transparent";
}

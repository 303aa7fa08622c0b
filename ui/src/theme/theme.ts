// Follows the system's light or dark appearance, live: the dark class on the document element
// switches every theme variable at once.
export function followColorScheme(doc: Document = document, win: Window = window): () => void {
  const query = win.matchMedia?.("(prefers-color-scheme: dark)");
  if (!query) return () => {};
  const apply = () => doc.documentElement.classList.toggle("dark", query.matches);
  apply();
  query.addEventListener("change", apply);
  return () => query.removeEventListener("change", apply);
}

// What the main window does with a path depends on its kind, read from the extension alone.
export type FileKind = "media" | "subtitle" | "document" | "bundle" | "unsupported";

const MEDIA = ["wav", "flac", "ogg", "mp3", "m4a", "aac", "mp4", "mov", "mkv", "webm"];
const SUBTITLE = ["srt", "vtt"];
const DOCUMENT = ["txt", "md", "markdown", "pdf", "docx"];
const BUNDLE = ["talvora", "morvane"];

export const PICKER_FILTERS = [
  { name: "Audio / Video / Subtitle / Document", extensions: [...MEDIA, ...SUBTITLE, ...DOCUMENT, ...BUNDLE] },
  { name: "Talvora bundle", extensions: BUNDLE },
];
export const DOCUMENT_FILTER = { name: "Document", extensions: [...DOCUMENT, ...SUBTITLE] };

export function extensionOf(path: string): string {
  const name = fileName(path);
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot + 1).toLowerCase();
}

export function fileKind(path: string): FileKind {
  const ext = extensionOf(path);
  if (MEDIA.includes(ext)) return "media";
  if (SUBTITLE.includes(ext)) return "subtitle";
  if (DOCUMENT.includes(ext)) return "document";
  if (BUNDLE.includes(ext)) return "bundle";
  return "unsupported";
}

export const isDocumentOrSubtitle = (path: string) => {
  const k = fileKind(path);
  return k === "document" || k === "subtitle";
};

export function fileName(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return cut < 0 ? path : path.slice(cut + 1);
}

// The file name without its folder and without the text from its last dot; a leading dot stays.
export function defaultJobName(path: string): string {
  const name = fileName(path);
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
}

export interface SortedPaths {
  media: string[];
  documents: string[];
  bundles: string[];
  unsupported: string[];
}

export function sortPaths(paths: readonly string[]): SortedPaths {
  const out: SortedPaths = { media: [], documents: [], bundles: [], unsupported: [] };
  for (const p of paths) {
    const kind = fileKind(p);
    if (kind === "media") out.media.push(p);
    else if (kind === "document" || kind === "subtitle") out.documents.push(p);
    else if (kind === "bundle") out.bundles.push(p);
    else out.unsupported.push(p);
  }
  return out;
}

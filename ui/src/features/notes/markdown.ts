// The notes document (a flat list of blocks holding marked text runs) and its line-based Markdown
// form, the form every kind of notes is stored in: one line per block, runs as "***", "**", "*" and
// "[label](url)". Only web and mail addresses become links; any other "[label](…)" stays the
// literal text it was written as, so notes from assistants or imported bundles cannot smuggle in a
// script or file address. What the user typed as text is written with backslash escapes where it
// would read back as formatting (asterisks, a link, a leading "#", "-", "1.", ">"), so it stays text.

export interface NoteText {
  text: string;
  bold?: boolean;
  italic?: boolean;
  link?: string;
}

export type NoteBlock =
  | { type: "paragraph"; children: NoteText[] }
  | { type: "heading"; level: 1 | 2 | 3; children: NoteText[] }
  | { type: "list-item"; ordered: boolean; children: NoteText[] }
  | { type: "todo"; checked: boolean; children: NoteText[] }
  | { type: "quote"; children: NoteText[] }
  | { type: "divider"; children: NoteText[] };

export type NoteBlockType = NoteBlock["type"];

export const emptyDocument = (): NoteBlock[] => [{ type: "paragraph", children: [{ text: "" }] }];

// Whether an address may become a live link.
export const isSafeLink = (url: string) => /^(https?:|mailto:)/i.test(url.trim());

const sameMarks = (a: NoteText, b: NoteText) =>
  !!a.bold === !!b.bold && !!a.italic === !!b.italic && (a.link ?? "") === (b.link ?? "");

// Joins neighbouring runs with the same marks and drops empty ones (keeping one empty run for an
// empty block).
export function normaliseRuns(runs: readonly NoteText[]): NoteText[] {
  const out: NoteText[] = [];
  for (const r of runs) {
    if (r.text === "") continue;
    const last = out[out.length - 1];
    if (last && sameMarks(last, r)) last.text += r.text;
    else {
      const copy: NoteText = { text: r.text };
      if (r.bold) copy.bold = true;
      if (r.italic) copy.italic = true;
      if (r.link) copy.link = r.link;
      out.push(copy);
    }
  }
  return out.length > 0 ? out : [{ text: "" }];
}

const LINK = /^\[([^\]]*)\]\(([^)\s]*)\)/;
// A marked run's text: anything but an unescaped asterisk.
const BOLD_ITALIC = /^\*\*\*((?:\\[\s\S]|[^*\\])+)\*\*\*/;
const BOLD = /^\*\*((?:\\[\s\S]|[^*\\])+)\*\*/;
const ITALIC = /^\*((?:\\[\s\S]|[^*\\])+)\*/;

// The characters a backslash makes literal.
const ESCAPABLE = new Set(["\\", "*", "[", "]", "#", ">", "-", "."]);

// Text with its backslash escapes resolved.
function unescapeText(text: string): string {
  let out = "";
  for (let i = 0; i < text.length; i += 1) {
    if (text[i] === "\\" && i + 1 < text.length && ESCAPABLE.has(text[i + 1])) i += 1;
    out += text[i];
  }
  return out;
}

// Reads one line's inline text into runs, left to right.
export function readInline(text: string): NoteText[] {
  const runs: NoteText[] = [];
  let plain = "";
  const flush = () => {
    if (plain) runs.push({ text: plain });
    plain = "";
  };
  let i = 0;
  while (i < text.length) {
    const rest = text.slice(i);
    const link = LINK.exec(rest);
    if (link && isSafeLink(link[2])) {
      flush();
      for (const r of readInline(link[1])) if (r.text) runs.push({ ...r, link: link[2] });
      i += link[0].length;
      continue;
    }
    const m = BOLD_ITALIC.exec(rest) ?? BOLD.exec(rest) ?? ITALIC.exec(rest);
    if (m) {
      flush();
      const stars = m[0].length - m[1].length;
      const run: NoteText = { text: unescapeText(m[1]) };
      if (stars >= 4) run.bold = true;
      if (stars !== 4) run.italic = true;
      runs.push(run);
      i += m[0].length;
      continue;
    }
    if (text[i] === "\\" && i + 1 < text.length && ESCAPABLE.has(text[i + 1])) i += 1;
    plain += text[i];
    i += 1;
  }
  flush();
  return normaliseRuns(runs);
}

const DIVIDER = /^\s*---\s*$/;
const HEADING = /^(#{1,3})\s+(.*)$/;
const TODO = /^[-*]\s+\[([ xX])\]\s?(.*)$/;
const QUOTE = /^>\s+(.*)$/;
const BULLET = /^[-*]\s+(.*)$/;
const NUMBERED = /^\d+\.\s+(.*)$/;

export function readBlock(line: string): NoteBlock {
  if (DIVIDER.test(line)) return { type: "divider", children: [{ text: "" }] };
  let m = HEADING.exec(line);
  if (m) return { type: "heading", level: m[1].length as 1 | 2 | 3, children: readInline(m[2]) };
  m = TODO.exec(line);
  if (m) return { type: "todo", checked: m[1] !== " ", children: readInline(m[2]) };
  m = QUOTE.exec(line);
  if (m) return { type: "quote", children: readInline(m[1]) };
  m = BULLET.exec(line);
  if (m) return { type: "list-item", ordered: false, children: readInline(m[1]) };
  m = NUMBERED.exec(line);
  if (m) return { type: "list-item", ordered: true, children: readInline(m[1]) };
  return { type: "paragraph", children: readInline(line) };
}

export function readMarkdown(md: string): NoteBlock[] {
  if (md.trim() === "") return emptyDocument();
  return md.split(/\r?\n/).map(readBlock);
}

// A run's text as Markdown that reads back as the same text: asterisks escaped, a "[" that would
// open a link escaped, and a backslash escaped where it would otherwise escape what follows it.
export function escapeText(text: string): string {
  let out = "";
  for (let i = 0; i < text.length; i += 1) {
    const c = text[i];
    if (c === "*") out += "\\*";
    else if (c === "\\" && (i + 1 === text.length || ESCAPABLE.has(text[i + 1]))) out += "\\\\";
    else if (c === "[") {
      const link = LINK.exec(text.slice(i));
      out += link && isSafeLink(link[2]) ? "\\[" : "[";
    } else out += c;
  }
  return out;
}

// A block's text that would read back as another kind of block gets its marker escaped.
const LEADING_MARKER = /^(\s*)(?:([#>*-])|(\d+)(\.))/;
function escapeLeading(text: string, wanted: NoteBlockType): string {
  if (readBlock(text).type === wanted) return text;
  const m = LEADING_MARKER.exec(text);
  if (!m) return text;
  const at = m[2] !== undefined ? m[1].length : m[1].length + m[3].length;
  return text.slice(0, at) + "\\" + text.slice(at);
}

export function writeInline(runs: readonly NoteText[]): string {
  let out = "";
  for (const r of normaliseRuns(runs)) {
    if (!r.text) continue;
    const stars = r.bold && r.italic ? "***" : r.bold ? "**" : r.italic ? "*" : "";
    const marked = stars + escapeText(r.text) + stars;
    out += r.link ? `[${marked}](${r.link})` : marked;
  }
  return out;
}

export function writeBlock(b: NoteBlock): string {
  const text = writeInline(b.children);
  switch (b.type) {
    case "divider":
      return "---";
    case "heading":
      return `${"#".repeat(b.level)} ${text}`;
    case "quote":
      return `> ${text}`;
    case "todo":
      return `${b.checked ? "- [x]" : "- [ ]"} ${text}`;
    case "list-item": {
      // An item whose text starts like a check box would read back as a to-do.
      const line = `${b.ordered ? "1." : "-"} ${text}`;
      return readBlock(line).type === "list-item" ? line : `${b.ordered ? "1." : "-"} \\${text}`;
    }
    default:
      return escapeLeading(text, "paragraph");
  }
}

export const isEmptyDocument = (doc: readonly NoteBlock[]) =>
  doc.length === 0 ||
  (doc.length === 1 && doc[0].type === "paragraph" && doc[0].children.every((r) => r.text === ""));

export function writeMarkdown(doc: readonly NoteBlock[]): string {
  if (isEmptyDocument(doc)) return "";
  return doc.map(writeBlock).join("\n");
}

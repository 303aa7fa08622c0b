// The read-only preview of a document job: each paragraph rendered as Markdown (tables and the
// other extended syntax included), with the paragraph's redaction ranges marked, confirmed ones and
// suggestions apart. Raw HTML in a document shows as its text and the tree is sanitised; links show
// as text with their address as tooltip, so nothing in a document can run or navigate.
import ReactMarkdown, { type Components } from "react-markdown";
import rehypeSanitize from "rehype-sanitize";
import remarkGfm from "remark-gfm";

import type { RedactionMark, Segment } from "../jobs/detail";

export const CONFIRMED_CLASS = "transcript-redacted-confirmed";
export const SUGGESTED_CLASS = "transcript-redacted-suggested";

// Private-use characters carry the ranges through the Markdown parser; a document's own are dropped.
const OPEN_CONFIRMED = "\uE000";
const OPEN_SUGGESTED = "\uE001";
const CLOSE = "\uE002";
const MARKERS = /[\uE000-\uE002]/g;

export interface RedactionRange {
  start: number;
  end: number;
  confirmed: boolean;
}

// The ranges of one segment, by start; empty ranges and ranges overlapping an earlier one are left out.
export function redactionRanges(redactions: readonly RedactionMark[] | undefined, segmentId: number, textLength: number): RedactionRange[] {
  const mine: RedactionRange[] = [];
  for (const r of redactions ?? []) {
    if (r.segment_id !== segmentId) continue;
    const start = Math.max(0, r.start_char);
    const end = Math.min(textLength, r.end_char);
    if (end <= start) continue;
    mine.push({ start, end, confirmed: r.user_confirmed });
  }
  mine.sort((a, b) => a.start - b.start || a.end - b.end);
  const out: RedactionRange[] = [];
  for (const r of mine) {
    if (out.length > 0 && r.start < out[out.length - 1].end) continue;
    out.push(r);
  }
  return out;
}

// The text with each range between an opening and a closing marker.
export function markRanges(text: string, ranges: RedactionRange[]): string {
  let out = "";
  let at = 0;
  for (const r of ranges) {
    out += text.slice(at, r.start).replace(MARKERS, "");
    out += (r.confirmed ? OPEN_CONFIRMED : OPEN_SUGGESTED) + text.slice(r.start, r.end).replace(MARKERS, "") + CLOSE;
    at = r.end;
  }
  return out + text.slice(at).replace(MARKERS, "");
}

interface HastNode {
  type: string;
  value?: string;
  tagName?: string;
  properties?: Record<string, unknown>;
  children?: HastNode[];
}

// Turns the markers into spans, in document order: a range that crosses formatting (bold, a link)
// is marked piece by piece, and text outside any range is left as it is.
function rehypeRedactionSpans() {
  return (tree: HastNode) => {
    let open: string | null = null;
    const walk = (node: HastNode) => {
      if (!node.children) return;
      const next: HastNode[] = [];
      for (const child of node.children) {
        if (child.type !== "text" || child.value === undefined) {
          for (const key of ["href", "src", "title", "alt"]) {
            const v = child.properties?.[key];
            if (typeof v === "string") child.properties![key] = v.replace(MARKERS, "");
          }
          walk(child);
          next.push(child);
          continue;
        }
        let piece = "";
        const flush = () => {
          if (piece === "") return;
          const text: HastNode = { type: "text", value: piece };
          next.push(open ? { type: "element", tagName: "span", properties: { className: [open] }, children: [text] } : text);
          piece = "";
        };
        for (const ch of child.value) {
          if (ch === OPEN_CONFIRMED || ch === OPEN_SUGGESTED || ch === CLOSE) {
            flush();
            open = ch === CLOSE ? null : ch === OPEN_CONFIRMED ? CONFIRMED_CLASS : SUGGESTED_CLASS;
          } else {
            piece += ch;
          }
        }
        flush();
      }
      node.children = next;
    };
    walk(tree);
  };
}

const components: Components = {
  a: ({ href, children }) => (
    <span className="md-link" title={href ?? undefined}>
      {children}
    </span>
  ),
  img: ({ alt }) => <span className="md-link">{alt ?? ""}</span>,
};

export function DocumentPreview({ segments, redactions }: { segments: Segment[]; redactions?: readonly RedactionMark[] }) {
  return (
    <div className="document-preview" data-testid="document-preview">
      {segments.map((s) => (
        <article key={s.id} className="document-section" data-segment-id={s.id}>
          <ReactMarkdown remarkPlugins={[remarkGfm]} rehypePlugins={[rehypeSanitize, rehypeRedactionSpans]} components={components}>
            {markRanges(s.text, redactionRanges(redactions, s.id, s.text.length))}
          </ReactMarkdown>
        </article>
      ))}
    </div>
  );
}

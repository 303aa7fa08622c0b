// Assistant corrections in a transcript: which are open, where each sits in its paragraph's text,
// and the texts of the banner and the popover.
import { tokenize } from "../editing/realign";

export interface AssistantEdit {
  id: number;
  segment_id: number;
  // Index of the first word in the segment.
  word_start: number;
  old_text: string;
  new_text: string;
  class: string;
  reason?: string | null;
  audio_check?: string | null;
  status: string;
  client: string;
}

export interface LocatedEdit {
  edit: AssistantEdit;
  start: number;
  end: number;
}

export const isOpen = (e: { status: string }) => e.status === "pending" || e.status === "applied";

export function editsOf(raw: AssistantEdit[] | null): AssistantEdit[] {
  return Array.isArray(raw) ? raw : [];
}

// The open edits by segment, in list order.
export function openBySegment(edits: readonly AssistantEdit[]): Map<number, AssistantEdit[]> {
  const out = new Map<number, AssistantEdit[]>();
  for (const e of edits) {
    if (!isOpen(e)) continue;
    const list = out.get(e.segment_id) ?? [];
    list.push(e);
    out.set(e.segment_id, list);
  }
  return out;
}

// Places the open edits of one paragraph: each on the run of tokens equal to its words (the new
// words of an applied edit, the old ones of a pending edit) nearest to its word position, the
// earlier on a tie; a run overlapping one placed before it is not used, and the edit stays unplaced.
export function locateEdits(text: string, edits: readonly AssistantEdit[]): LocatedEdit[] {
  if (edits.length === 0) return [];
  const tokens = tokenize(text);
  const claimed = new Array<boolean>(tokens.length).fill(false);
  const out: LocatedEdit[] = [];
  for (const edit of edits) {
    const words = tokenize(edit.status === "applied" ? edit.new_text : edit.old_text).map((t) => t.text);
    if (words.length === 0 || words.length > tokens.length) continue;
    let best = -1;
    for (let i = 0; i + words.length <= tokens.length; i++) {
      let same = true;
      for (let k = 0; k < words.length && same; k++) same = tokens[i + k].text === words[k];
      if (!same) continue;
      if (best < 0 || Math.abs(i - edit.word_start) < Math.abs(best - edit.word_start)) best = i;
    }
    if (best < 0) continue;
    const last = best + words.length - 1;
    let free = true;
    for (let k = best; k <= last && free; k++) free = !claimed[k];
    if (!free) continue;
    for (let k = best; k <= last; k++) claimed[k] = true;
    out.push({ edit, start: tokens[best].start, end: tokens[last].end });
  }
  return out;
}

export function clientName(client: string | null | undefined): string {
  if (client === "claude-code") return "Claude";
  if (client === "codex-mcp-client") return "ChatGPT or Codex";
  return client ?? "";
}

const CLASS_LABELS: Record<string, string> = {
  glossary: "Vocabulary term",
  sub_low: "Uncertain word replaced",
  sub_high: "Word replaced",
  insertion: "Adds words",
  deletion: "Removes words",
  format: "Spelling or punctuation",
};

const REASONS: Record<string, string> = {
  verbatim: "Your Verbatim setting reviews every change.",
  insertion: "Added words always wait for you.",
  deletion: "Removed words always wait for you.",
  format: "Changes to punctuation, capitals or spelling wait for you.",
  number: "A changed number always waits for you.",
  audio_old: "Listening again, Morvane heard the original words.",
  audio_neither: "Listening again, Morvane heard neither version.",
  audio_unavailable: "Morvane could not listen to the audio again.",
};

export const classLabel = (c: string) => (Object.hasOwn(CLASS_LABELS, c) ? CLASS_LABELS[c] : c);
export const reasonText = (r: string | null | undefined) => (r ? (Object.hasOwn(REASONS, r) ? REASONS[r] : r) : "");

export const STALE_TEXT = "That change's words are no longer in the transcript, so it was set aside.";

// "Claude: 2 changes applied · 1 to review", or null without open edits.
export function bannerText(edits: readonly AssistantEdit[]): { client: string; text: string; applied: number; pending: number } | null {
  const open = edits.filter(isOpen);
  if (open.length === 0) return null;
  const applied = open.filter((e) => e.status === "applied").length;
  const pending = open.length - applied;
  const parts = [
    applied > 0 ? `${applied} ${applied === 1 ? "change" : "changes"} applied` : null,
    pending > 0 ? `${pending} to review` : null,
  ].filter((p): p is string => p !== null);
  const client = clientName(open[0].client);
  return { client, text: `${client}: ${parts.join(" · ")}`, applied, pending };
}

// The edit's tail label after a pending mark.
export const tailLabel = (e: AssistantEdit) => `→ ${e.new_text === "" ? "∅" : e.new_text}`;

export const POPOVER_WIDTH = 300;

// 6 px under the mark, or above it when it would not fit under it (never above 8 px from the top);
// the left edge kept between 8 px and the window width minus 300 px.
// `floor`: the top of what the popover must leave visible below it (the player bar), else the
// window's bottom.
export function editPopoverPlace(
  mark: { left: number; top: number; bottom: number },
  height: number,
  win: { width: number; height: number },
  floor: number = win.height,
): { left: number; top: number } {
  const left = Math.max(8, Math.min(mark.left, win.width - POPOVER_WIDTH));
  const under = mark.bottom + 6;
  if (under + height <= Math.min(win.height, floor)) return { left, top: under };
  return { left, top: Math.max(8, mark.top - 6 - height) };
}

// Every placed edit in document order (paragraph, then offset), for "Next".
export function documentOrder(
  paragraphs: readonly { id: number; text: string }[],
  bySegment: ReadonlyMap<number, AssistantEdit[]>,
): { segmentId: number; start: number; id: number }[] {
  const out: { segmentId: number; start: number; id: number }[] = [];
  for (const p of paragraphs) {
    const list = bySegment.get(p.id);
    if (!list) continue;
    const placed = locateEdits(p.text, list).sort((a, b) => a.start - b.start);
    for (const l of placed) out.push({ segmentId: p.id, start: l.start, id: l.edit.id });
  }
  return out;
}

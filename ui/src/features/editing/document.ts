// The editor's document: one paragraph element per segment holding exactly one text run, the
// normalisation that keeps it so, and the interception of break, delete, typing and paste that turns
// structural edits into the session's split, merge and cross-paragraph deletion.
import { Editor, Element, Node, Range, Text, Transforms, type BaseEditor, type Descendant } from "slate";
import type { HistoryEditor } from "slate-history";
import type { ReactEditor } from "slate-react";

import { needsBlank } from "./realign";

export interface ParagraphElement {
  type: "paragraph";
  // positive for a stored segment; −1, −2, … for a split half not saved yet
  segmentId: number;
  speakerKey: string;
  start: number;
  end: number;
  edited: boolean;
  children: ParagraphText[];
}

// Decorations add the fields after `text` to the leaves they cover.
export interface ParagraphText {
  text: string;
  offset?: number;
  wordStart?: number;
  color?: string;
  current?: boolean;
  // A personal-data mark: its kind, category colour, position in the paragraph's marks, and the
  // chip that stands in for it in the codes view (on its first piece; the others are hidden).
  pii?: "coded" | "review" | "suggested";
  piiColour?: string;
  piiMark?: number;
  piiChip?: string;
  piiHidden?: boolean;
  // An assistant's edit: its id, whether it was applied or waits, and (on its last piece, while it
  // waits) the proposed words shown after it.
  assistantEdit?: number;
  assistantApplied?: boolean;
  assistantTail?: string;
  // A spot still to check, a find hit, the current find hit.
  review?: boolean;
  findHit?: boolean;
  findCurrent?: boolean;
}

declare module "slate" {
  interface CustomTypes {
    Editor: BaseEditor & ReactEditor & HistoryEditor;
    Element: ParagraphElement;
    Text: ParagraphText;
  }
}

export const paragraphText = (p: ParagraphElement) => Node.string(p);

// What a structural edit needs from the session; the document hooks call these instead of Slate's
// own break and join.
export interface StructuralOps {
  // Enter at `offset` of paragraph `index` (any selection inside it already deleted).
  split(index: number, offset: number): void;
  // Paragraph `left` and the one after it join; `backward` tells where the cursor lands.
  merge(left: number, backward: boolean): void;
  // The expanded selection spans several paragraphs.
  deleteAcross(range: Range): void;
  // Ctrl+Z: takes back the newest step, typing (through `typed`), a split or join, or a highlight.
  undo?(typed: () => void): void;
  // Whether the text of paragraph `index` may be changed (a shown translation without a text for
  // this segment may not: there is nothing to save it into).
  editable(index: number): boolean;
}

// Typing, deleting or pasting is refused in a paragraph the session does not let change.
function locked(ops: StructuralOps | null, selection: Range | null): boolean {
  return !!ops && !!selection && !ops.editable(selection.anchor.path[0]);
}

function spansParagraphs(selection: Range | null): boolean {
  return !!selection && Range.isExpanded(selection) && selection.anchor.path[0] !== selection.focus.path[0];
}

// Plain text of pasted content: the blocks' texts joined by the joining rule.
export function joinBlocks(blocks: readonly string[]): string {
  let out = "";
  for (const b of blocks) out = out === "" ? b : `${out}${needsBlank(out, b) ? " " : ""}${b}`;
  return out;
}

function pastedBlocks(data: DataTransfer): string[] {
  const fragment = data.getData("application/x-slate-fragment");
  if (fragment) {
    try {
      const nodes = JSON.parse(decodeURIComponent(window.atob(fragment))) as Node[];
      return nodes.map((n) => Node.string(n));
    } catch {
      // fall through to the plain text
    }
  }
  return data.getData("text/plain").split(/\r?\n/);
}

export function withTranscript<T extends Editor>(editor: T, ops: () => StructuralOps | null): T {
  const { normalizeNode, deleteBackward, deleteForward, deleteFragment, insertText, insertData } = editor as T &
    Partial<ReactEditor>;

  editor.normalizeNode = (entry, options) => {
    const [node, path] = entry;
    if (path.length === 0) {
      for (let i = editor.children.length - 1; i >= 0; i--) {
        const child = editor.children[i] as Descendant;
        if (!Element.isElement(child) || child.type !== "paragraph") {
          Transforms.removeNodes(editor, { at: [i] });
          return;
        }
      }
    }
    if (path.length === 1 && Element.isElement(node)) {
      const kids = node.children as Descendant[];
      if (kids.length !== 1 || !Text.isText(kids[0]) || Object.keys(kids[0]).length > 1) {
        const text = Node.string(node);
        Editor.withoutNormalizing(editor, () => {
          for (let i = kids.length - 1; i >= 0; i--) Transforms.removeNodes(editor, { at: [...path, i] });
          Transforms.insertNodes(editor, { text }, { at: [...path, 0] });
        });
        return;
      }
    }
    normalizeNode(entry, options);
  };

  // Ctrl+Z takes back the newest step first, whatever its kind: the session keeps their order.
  const history = editor as T & { undo?: () => void };
  const undo = history.undo;
  if (undo) {
    (editor as T & { undo: () => void }).undo = () => {
      const o = ops();
      if (o?.undo) o.undo(undo);
      else undo();
    };
  }

  editor.insertBreak = () => {
    const o = ops();
    const sel = editor.selection;
    if (!o || !sel || spansParagraphs(sel)) return;
    if (Range.isExpanded(sel)) Transforms.delete(editor);
    const at = editor.selection!.anchor;
    o.split(at.path[0], at.offset);
  };
  editor.insertSoftBreak = editor.insertBreak;

  editor.deleteBackward = (unit) => {
    const o = ops();
    const sel = editor.selection;
    if (locked(o, sel)) return;
    if (o && sel && Range.isCollapsed(sel) && sel.anchor.offset === 0 && Editor.isStart(editor, sel.anchor, [sel.anchor.path[0]])) {
      if (sel.anchor.path[0] > 0) o.merge(sel.anchor.path[0] - 1, true);
      return;
    }
    deleteBackward(unit);
  };

  editor.deleteForward = (unit) => {
    const o = ops();
    const sel = editor.selection;
    if (locked(o, sel)) return;
    if (o && sel && Range.isCollapsed(sel) && Editor.isEnd(editor, sel.anchor, [sel.anchor.path[0]])) {
      if (sel.anchor.path[0] < editor.children.length - 1) o.merge(sel.anchor.path[0], false);
      return;
    }
    deleteForward(unit);
  };

  editor.deleteFragment = (options) => {
    const o = ops();
    if (locked(o, editor.selection)) return;
    if (o && spansParagraphs(editor.selection)) {
      o.deleteAcross(editor.selection!);
      return;
    }
    deleteFragment(options);
  };

  // Typing over a selection that spans paragraphs changes nothing.
  editor.insertText = (text, options) => {
    if (spansParagraphs(editor.selection) || locked(ops(), editor.selection)) return;
    insertText(text, options);
  };

  if (typeof insertData === "function") {
    (editor as unknown as ReactEditor).insertData = (data: DataTransfer) => {
      if (spansParagraphs(editor.selection)) return;
      const text = joinBlocks(pastedBlocks(data));
      if (text !== "") editor.insertText(text);
    };
  }
  editor.insertFragment = (fragment) => {
    if (spansParagraphs(editor.selection)) return;
    const text = joinBlocks(fragment.map((n) => Node.string(n)));
    if (text !== "") editor.insertText(text);
  };
  return editor;
}

export const paragraphAt = (editor: Editor, index: number) => editor.children[index] as ParagraphElement | undefined;

export function indexOfSegment(editor: Editor, segmentId: number): number {
  return editor.children.findIndex((p) => (p as ParagraphElement).segmentId === segmentId);
}

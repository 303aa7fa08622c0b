// The notes editor's pure rules: which block choices a slash query offers, which typed word becomes
// a link, and how a block is turned into another kind.
import type { NoteBlock, NoteBlockType } from "./markdown";

export type BlockChoiceId = "text" | "h1" | "h2" | "bulleted" | "numbered" | "quote" | "checklist" | "divider";

export interface BlockChoice {
  id: BlockChoiceId;
  label: string;
  keywords: readonly string[];
}

export const BLOCK_CHOICES: readonly BlockChoice[] = [
  { id: "text", label: "Text", keywords: ["text", "paragraph", "plain", "body"] },
  { id: "h1", label: "Heading 1", keywords: ["h1", "heading", "title", "big"] },
  { id: "h2", label: "Heading 2", keywords: ["h2", "heading", "subtitle", "section"] },
  { id: "bulleted", label: "Bulleted list", keywords: ["bulleted", "bullet", "unordered", "ul", "list"] },
  { id: "numbered", label: "Numbered list", keywords: ["numbered", "ordered", "ol", "list"] },
  { id: "quote", label: "Quote", keywords: ["quote", "blockquote", "citation"] },
  { id: "checklist", label: "Checklist", keywords: ["checklist", "todo", "task", "checkbox", "check"] },
  { id: "divider", label: "Divider", keywords: ["divider", "rule", "separator", "line", "hr"] },
];

export function slashChoices(query: string): BlockChoice[] {
  const q = query.toLowerCase();
  return BLOCK_CHOICES.filter((c) => c.label.toLowerCase().includes(q) || c.keywords.some((k) => k.startsWith(q)));
}

// The block a choice (or a toolbar button) makes, as the attributes to set on the block; every
// attribute the new kind does not use is cleared.
export interface BlockShape {
  type: NoteBlockType;
  level?: 1 | 2 | 3;
  ordered?: boolean;
  checked?: boolean;
}

export function choiceShape(id: BlockChoiceId): BlockShape {
  switch (id) {
    case "h1":
      return { type: "heading", level: 1 };
    case "h2":
      return { type: "heading", level: 2 };
    case "bulleted":
      return { type: "list-item", ordered: false };
    case "numbered":
      return { type: "list-item", ordered: true };
    case "quote":
      return { type: "quote" };
    case "checklist":
      return { type: "todo", checked: false };
    case "divider":
      return { type: "divider" };
    default:
      return { type: "paragraph" };
  }
}

// Whether a block already is of a shape (what a toolbar button shows as pressed).
export function hasShape(block: Partial<NoteBlock> & { level?: number; ordered?: boolean }, shape: BlockShape): boolean {
  if (block.type !== shape.type) return false;
  if (shape.type === "heading") return block.level === shape.level;
  if (shape.type === "list-item") return !!block.ordered === !!shape.ordered;
  return true;
}

// The attributes that turn a block into `shape`: unused ones are set to undefined (removed).
export function shapeProps(shape: BlockShape): Record<string, unknown> {
  return {
    type: shape.type,
    level: shape.type === "heading" ? shape.level : undefined,
    ordered: shape.type === "list-item" ? !!shape.ordered : undefined,
    checked: shape.type === "todo" ? !!shape.checked : undefined,
  };
}

const TRAILING = /[.,;:!?)\]'"]+$/;

// The address a just-typed word links to, or null: a web address ("http://", "https://" or "www.")
// without its trailing punctuation, when more than 3 characters remain; "https://" is put in front
// of a bare "www." word.
export function linkForWord(word: string): { text: string; url: string } | null {
  if (!/^(https?:\/\/|www\.)\S+$/i.test(word)) return null;
  const text = word.replace(TRAILING, "");
  if (text.length <= 3) return null;
  const url = /^https?:\/\//i.test(text) ? text : `https://${text}`;
  return { text, url };
}

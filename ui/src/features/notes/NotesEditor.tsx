// The rich-text notes editor: blocks (paragraphs, headings, lists, to-dos, quotes, dividers) with
// bold, italic and links, a formatting toolbar, a slash menu to insert blocks, links made from typed
// web addresses, and undo history. The host hands it Markdown once (re-create it with a new `key`
// to replace the text) and gets the Markdown back on every change; the host decides when to save.
import {
  forwardRef,
  useCallback,
  useImperativeHandle,
  useMemo,
  useRef,
  useState,
  type KeyboardEvent,
  type MouseEvent,
  type ReactNode,
  type Ref,
} from "react";
import { createEditor, Editor, Element, Node, Range, Text, Transforms, type Descendant, type NodeEntry } from "slate";
import { withHistory } from "slate-history";
import {
  Editable,
  ReactEditor,
  Slate,
  useReadOnly,
  useSlate,
  useSlateSelector,
  useSlateStatic,
  withReact,
  type RenderElementProps,
  type RenderLeafProps,
  type RenderPlaceholderProps,
} from "slate-react";

import { Bold, Heading1, Heading2, Italic, List, ListChecks, ListOrdered, Quote, type LucideIcon } from "lucide-react";

import { openUrl } from "../../ipc/framework";
import { isMacPlatform } from "../../prefs";
import { choiceShape, hasShape, linkForWord, shapeProps, slashChoices, type BlockChoice, type BlockShape } from "./blocks";
import { isEmptyDocument, isSafeLink, readMarkdown, writeBlock, type NoteBlock, type NoteText } from "./markdown";
import "./notes.css";

export interface NotesEditorProps {
  // The text the editor starts with; later changes of this prop are ignored (change `key` instead).
  markdown: string;
  onChange?(markdown: string): void;
  placeholder?: string;
  readOnly?: boolean;
  autoFocus?: boolean;
  // Accessible name of the text area.
  label?: string;
  // Marks the text area for tests.
  testId?: string;
}

export interface NotesEditorHandle {
  // The current text as Markdown.
  markdown(): string;
  focus(): void;
}

// The editor's nodes are the notes blocks; the shared Slate types describe the transcript editor's,
// so they are cast at this boundary.
type NoteNode = NoteBlock & { level?: 1 | 2 | 3; ordered?: boolean; checked?: boolean };
const blockOf = (n: unknown) => n as NoteNode;
const asNodes = (doc: NoteBlock[]) => doc as unknown as Descendant[];
const asProps = (p: Record<string, unknown>) => p as never;

// Unchanged blocks keep their identity between edits, so their Markdown lines are kept too.
const lineCache = new WeakMap<object, string>();
function docMarkdown(children: readonly unknown[]): string {
  const blocks = children as NoteBlock[];
  if (isEmptyDocument(blocks)) return "";
  let out = "";
  for (let i = 0; i < blocks.length; i += 1) {
    const b = blocks[i];
    let line = lineCache.get(b);
    if (line === undefined) {
      line = writeBlock(b);
      lineCache.set(b, line);
    }
    out += i === 0 ? line : "\n" + line;
  }
  return out;
}

const isBlock = (editor: Editor, n: Node) => Element.isElement(n) && Editor.isBlock(editor, n);

function currentBlock(editor: Editor): NodeEntry | null {
  if (!editor.selection) return null;
  const entry = Editor.above(editor, { at: editor.selection, match: (n) => isBlock(editor, n) });
  return entry ?? null;
}

function setShape(editor: Editor, shape: BlockShape) {
  Transforms.setNodes(editor, asProps(shapeProps(shape)), { match: (n) => isBlock(editor, n) });
}

export function toggleShape(editor: Editor, shape: BlockShape) {
  const entry = currentBlock(editor);
  const on = entry ? hasShape(blockOf(entry[0]), shape) : false;
  setShape(editor, on ? { type: "paragraph" } : shape);
}

type MarkName = "bold" | "italic";
function markActive(editor: Editor, mark: MarkName): boolean {
  const marks = Editor.marks(editor) as Partial<NoteText> | null;
  return !!marks?.[mark];
}
function toggleMark(editor: Editor, mark: MarkName) {
  if (markActive(editor, mark)) Editor.removeMark(editor, mark);
  else Editor.addMark(editor, mark, true);
}

// The leaf at a collapsed cursor and the cursor's offset in it.
function leafAtCursor(editor: Editor): { leaf: NoteText; offset: number } | null {
  const sel = editor.selection;
  if (!sel || !Range.isCollapsed(sel)) return null;
  const node = Node.get(editor, sel.anchor.path);
  if (!Text.isText(node)) return null;
  return { leaf: node as unknown as NoteText, offset: sel.anchor.offset };
}

function withNotes(editor: Editor): Editor {
  const { isVoid, insertText } = editor;
  editor.isVoid = (el) => blockOf(el).type === "divider" || isVoid(el);
  editor.insertText = (text) => {
    const at = leafAtCursor(editor);
    if (at && /^\s+$/.test(text)) {
      const { leaf, offset } = at;
      if (!leaf.link) {
        const word = /\S+$/.exec(leaf.text.slice(0, offset))?.[0];
        const link = word ? linkForWord(word) : null;
        if (word && link) {
          const sel = editor.selection!;
          const start = offset - word.length;
          Transforms.setNodes(editor, asProps({ link: link.url }), {
            at: { anchor: { path: sel.anchor.path, offset: start }, focus: { path: sel.anchor.path, offset: start + link.text.length } },
            match: Text.isText,
            split: true,
          });
        }
      }
      // Whitespace typed at the end of a link ends it.
      const now = leafAtCursor(editor);
      if (now && now.leaf.link && now.offset === now.leaf.text.length) Editor.removeMark(editor, "link");
    }
    insertText(text);
  };
  return editor;
}

interface SlashState {
  query: string;
  top: number;
  left: number;
}

// The slash menu's state after a change: open when the cursor sits in a paragraph whose text up to
// the cursor is "/" and a query without whitespace.
function slashAt(editor: Editor): SlashState | null {
  const sel = editor.selection;
  if (!sel || !Range.isCollapsed(sel)) return null;
  const entry = currentBlock(editor);
  if (!entry || blockOf(entry[0]).type !== "paragraph") return null;
  const before = Editor.string(editor, { anchor: Editor.start(editor, entry[1]), focus: sel.anchor });
  if (!/^\/\S*$/.test(before)) return null;
  let top = 0;
  let left = 0;
  try {
    const rect = ReactEditor.toDOMRange(editor, sel).getBoundingClientRect();
    top = rect.bottom + 6;
    left = rect.left;
  } catch {
    // Not laid out (yet): the menu opens at the corner.
  }
  return { query: before.slice(1), top, left };
}

function insertChoice(editor: Editor, choice: BlockChoice) {
  const entry = currentBlock(editor);
  const sel = editor.selection;
  if (!entry || !sel) return;
  Transforms.delete(editor, { at: { anchor: Editor.start(editor, entry[1]), focus: sel.anchor } });
  const shape = choiceShape(choice.id);
  setShape(editor, shape);
  if (shape.type === "divider") {
    const next = [entry[1][0] + 1];
    Transforms.insertNodes(editor, asNodes([{ type: "paragraph", children: [{ text: "" }] }]), { at: next });
    Transforms.select(editor, Editor.start(editor, next));
  }
}

const EMPTY_TURNS_PARAGRAPH = new Set(["list-item", "quote", "todo"]);

function onKeys(editor: Editor, e: KeyboardEvent<HTMLDivElement>) {
  const mod = e.ctrlKey || e.metaKey;
  if (mod && !e.altKey && !e.shiftKey && (e.key === "b" || e.key === "B" || e.key === "i" || e.key === "I")) {
    e.preventDefault();
    toggleMark(editor, e.key.toLowerCase() === "b" ? "bold" : "italic");
    return;
  }
  const entry = currentBlock(editor);
  if (!entry) return;
  const block = blockOf(entry[0]);
  const empty = Node.string(entry[0]) === "";
  if ((e.key === "Enter" && !e.shiftKey) || (e.key === "Backspace" && editor.selection && Range.isCollapsed(editor.selection))) {
    if (empty && EMPTY_TURNS_PARAGRAPH.has(block.type)) {
      e.preventDefault();
      setShape(editor, { type: "paragraph" });
      return;
    }
  }
  if (e.key !== "Enter" || e.shiftKey) return;
  if (block.type === "heading") {
    e.preventDefault();
    if (empty) setShape(editor, { type: "paragraph" });
    else {
      Editor.insertBreak(editor);
      setShape(editor, { type: "paragraph" });
      Editor.removeMark(editor, "link");
    }
    return;
  }
  e.preventDefault();
  Editor.insertBreak(editor);
  if (block.type === "todo") Transforms.setNodes(editor, asProps({ checked: false }), { match: (n) => isBlock(editor, n) });
  Editor.removeMark(editor, "link");
}

const MOD_LABEL = isMacPlatform() ? "⌘" : "Ctrl";

// The placeholder shows on the empty document only: one empty paragraph, not an empty heading or item.
function PlaceholderView({ attributes, children }: RenderPlaceholderProps) {
  const editor = useSlateStatic();
  if (blockOf(editor.children[0])?.type !== "paragraph") return <></>;
  // Slate fades the placeholder to a third; the muted text colour reads better and stays legible.
  return (
    <span {...attributes} style={{ ...attributes.style, opacity: 1, color: "var(--mute-col)" }}>
      {children}
    </span>
  );
}

function Leaf({ attributes, children, leaf }: RenderLeafProps) {
  const l = leaf as unknown as NoteText;
  let out: ReactNode = children;
  if (l.bold) out = <strong>{out}</strong>;
  if (l.italic) out = <em>{out}</em>;
  if (l.link && isSafeLink(l.link)) {
    const url = l.link;
    const open = (e: MouseEvent) => {
      e.preventDefault();
      if (e.metaKey || e.ctrlKey) void openUrl(url).catch((err) => console.error("notes: couldn't open link", err));
    };
    out = (
      <a href={url} className="notes-link" title={`${url} (${MOD_LABEL}-click to open)`} onClick={open}>
        {out}
      </a>
    );
  }
  return <span {...attributes}>{out}</span>;
}

function TodoBox({ element, checked }: { element: unknown; checked: boolean }) {
  const editor = useSlateStatic();
  const readOnly = useReadOnly();
  return (
    <span contentEditable={false} className="notes-todo-box">
      <input
        type="checkbox"
        aria-label="Done"
        checked={checked}
        disabled={readOnly}
        onChange={(e) => {
          const path = ReactEditor.findPath(editor, element as Node);
          Transforms.setNodes(editor, asProps({ checked: e.target.checked }), { at: path });
        }}
      />
    </span>
  );
}

// A numbered item's number: one more than the numbered items directly before it. Asked on every
// change, but the item renders again only when its number changes.
function numberOf(editor: Editor, element: unknown): number {
  try {
    const [index] = ReactEditor.findPath(editor, element as Node);
    let n = 1;
    for (let i = index - 1; i >= 0; i -= 1) {
      const b = blockOf(editor.children[i]);
      if (b.type !== "list-item" || !b.ordered) break;
      n += 1;
    }
    return n;
  } catch {
    // Removed in this change: it is about to go.
    return 1;
  }
}

function NumberedItem({ attributes, children, element }: RenderElementProps) {
  const n = useSlateSelector((editor) => numberOf(editor, element));
  return (
    <div {...attributes} className="nb nb-numbered notes-item" data-number={`${n}.`}>
      {children}
    </div>
  );
}

function BlockView({ attributes, children, element }: RenderElementProps) {
  const b = blockOf(element);
  switch (b.type) {
    case "heading": {
      const Tag = (`h${b.level}` as "h1" | "h2" | "h3");
      return (
        <Tag {...attributes} className={`nb notes-h${b.level}`}>
          {children}
        </Tag>
      );
    }
    case "quote":
      return (
        <blockquote {...attributes} className="nb notes-quote">
          {children}
        </blockquote>
      );
    case "list-item":
      if (b.ordered)
        return (
          <NumberedItem attributes={attributes} element={element}>
            {children}
          </NumberedItem>
        );
      return (
        <div {...attributes} className="nb notes-item notes-bulleted">
          {children}
        </div>
      );
    case "todo":
      return (
        <div {...attributes} className={b.checked ? "nb notes-todo notes-todo-done" : "nb notes-todo"}>
          <TodoBox element={element} checked={!!b.checked} />
          <span className="notes-todo-text">{children}</span>
        </div>
      );
    case "divider":
      return (
        <div {...attributes} className="nb notes-divider">
          <div contentEditable={false}>
            <hr />
          </div>
          {children}
        </div>
      );
    default:
      return (
        <p {...attributes} className="nb notes-p">
          {children}
        </p>
      );
  }
}

type Tool =
  | { kind: "mark"; mark: MarkName; label: string; icon: LucideIcon }
  | { kind: "block"; shape: BlockShape; label: string; icon: LucideIcon }
  | { kind: "sep" };

const TOOLBAR: Tool[] = [
  { kind: "mark", mark: "bold", label: "Bold", icon: Bold },
  { kind: "mark", mark: "italic", label: "Italic", icon: Italic },
  { kind: "sep" },
  { kind: "block", shape: { type: "heading", level: 1 }, label: "Heading 1", icon: Heading1 },
  { kind: "block", shape: { type: "heading", level: 2 }, label: "Heading 2", icon: Heading2 },
  { kind: "sep" },
  { kind: "block", shape: { type: "list-item", ordered: false }, label: "Bulleted list", icon: List },
  { kind: "block", shape: { type: "list-item", ordered: true }, label: "Numbered list", icon: ListOrdered },
  { kind: "block", shape: { type: "todo", checked: false }, label: "Checklist", icon: ListChecks },
  { kind: "block", shape: { type: "quote" }, label: "Quote", icon: Quote },
];

function Toolbar() {
  const editor = useSlate();
  const entry = currentBlock(editor);
  const block = entry ? blockOf(entry[0]) : null;
  return (
    <div className="notes-toolbar" role="toolbar" aria-label="Formatting">
      {TOOLBAR.map((t, i) => {
        if (t.kind === "sep") return <span key={i} className="notes-toolbar-sep" aria-hidden="true" />;
        const active = t.kind === "mark" ? markActive(editor, t.mark) : !!block && hasShape(block, t.shape);
        return (
          <button
            key={t.label}
            type="button"
            className={active ? "notes-tool notes-tool-on" : "notes-tool"}
            aria-label={t.label}
            title={t.label}
            aria-pressed={active}
            onMouseDown={(e) => e.preventDefault()}
            onClick={() => {
              if (t.kind === "mark") toggleMark(editor, t.mark);
              else toggleShape(editor, t.shape);
              ReactEditor.focus(editor);
            }}
          >
            <t.icon size={15} aria-hidden="true" />
          </button>
        );
      })}
    </div>
  );
}

function SlashMenu({ state, choices, highlight, onPick }: { state: SlashState; choices: BlockChoice[]; highlight: number; onPick(c: BlockChoice): void }) {
  return (
    <div className="notes-slash menu" role="listbox" aria-label="Insert block" style={{ top: state.top, left: state.left }}>
      {choices.map((c, i) => (
        <div
          key={c.id}
          role="option"
          aria-selected={i === highlight}
          className={i === highlight ? "menu-item notes-slash-on" : "menu-item"}
          onMouseDown={(e) => {
            e.preventDefault();
            onPick(c);
          }}
        >
          {c.label}
        </div>
      ))}
    </div>
  );
}

export const NotesEditor = forwardRef(function NotesEditor(
  { markdown, onChange, placeholder, readOnly = false, autoFocus = false, label = "Notes", testId }: NotesEditorProps,
  ref: Ref<NotesEditorHandle>,
) {
  const [editor] = useState(() => withNotes(withHistory(withReact(createEditor()))));
  const initial = useMemo(() => asNodes(readMarkdown(markdown)), []); // eslint-disable-line react-hooks/exhaustive-deps
  const [slash, setSlash] = useState<SlashState | null>(null);
  const [highlight, setHighlight] = useState(0);
  const choices = useMemo(() => (slash ? slashChoices(slash.query) : []), [slash]);

  useImperativeHandle(ref, () => ({ markdown: () => docMarkdown(editor.children), focus: () => ReactEditor.focus(editor) }), [editor]);

  // The query the user closed the menu on with Escape: the menu stays closed until it changes.
  const dismissed = useRef<string | null>(null);
  const lastQuery = useRef<string | null>(null);

  const changed = useCallback(() => {
    let next = readOnly ? null : slashAt(editor);
    if (next === null) dismissed.current = null;
    else if (next.query === dismissed.current) next = null;
    const query = next?.query ?? null;
    if (query !== lastQuery.current) setHighlight(0);
    lastQuery.current = query;
    setSlash(next);
    if (editor.operations.some((op) => op.type !== "set_selection")) onChange?.(docMarkdown(editor.children));
  }, [editor, onChange, readOnly]);

  const pick = (c: BlockChoice) => {
    insertChoice(editor, c);
    setSlash(null);
  };

  const keyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (slash && choices.length > 0) {
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        const n = choices.length;
        setHighlight((h) => (e.key === "ArrowDown" ? (h + 1) % n : (h - 1 + n) % n));
        return;
      }
      if (e.key === "Enter" || e.key === "Tab") {
        e.preventDefault();
        pick(choices[Math.min(highlight, choices.length - 1)]);
        return;
      }
      if (e.key === "Escape") {
        e.preventDefault();
        dismissed.current = slash.query;
        setSlash(null);
        return;
      }
    }
    onKeys(editor, e);
  };

  return (
    <div className={readOnly ? "notes-editor notes-readonly" : "notes-editor"}>
      <Slate editor={editor} initialValue={initial} onChange={changed}>
        {readOnly ? null : <Toolbar />}
        <Editable
          className="notes-body"
          aria-label={label}
          aria-multiline="true"
          data-testid={testId}
          readOnly={readOnly}
          autoFocus={autoFocus}
          placeholder={placeholder}
          renderPlaceholder={PlaceholderView}
          renderElement={BlockView}
          renderLeaf={Leaf}
          onKeyDown={keyDown}
          onBlur={() => setSlash(null)}
        />
        {slash && choices.length > 0 ? <SlashMenu state={slash} choices={choices} highlight={highlight} onPick={pick} /> : null}
      </Slate>
    </div>
  );
});

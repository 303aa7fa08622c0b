// The highlights beside the transcript, grouped by colour: each with its swatch (to change the
// colour), the highlighted text, its time, its note and a delete button.
import * as Popover from "@radix-ui/react-popover";
import { Trash2 } from "lucide-react";
import { useEffect, useRef, useState } from "react";

import { minutesSeconds } from "../jobs/format";
import { HIGHLIGHT_COLORS, colorName, highlightGroups, highlightSnippet, type Highlight } from "./transcript";

export interface HighlightItem extends Highlight {
  text: string;
  seconds: number;
}

export interface HighlightOps {
  setColor(h: Highlight, color: string): void;
  setNote(h: Highlight, note: string | null): void;
  remove(h: Highlight): void;
  jump(h: HighlightItem): void;
}

function NoteField({ item, editing, onDone, ops }: { item: HighlightItem; editing: boolean; onDone(): void; ops: HighlightOps }) {
  const [text, setText] = useState(item.note ?? "");
  const field = useRef<HTMLTextAreaElement>(null);
  const composing = useRef(false);
  useEffect(() => {
    const el = field.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${el.scrollHeight}px`;
  }, [text]);
  const save = () => {
    const next = text.trim();
    if (next === (item.note ?? "")) return onDone();
    if (next === "" && !editing) return onDone();
    ops.setNote(item, next === "" ? null : next);
    onDone();
  };
  return (
    <div className="note-field">
      <textarea
        ref={field}
        rows={1}
        className="input note-input"
        aria-label="Note"
        placeholder="Add a note"
        value={text}
        autoFocus={editing}
        onChange={(e) => setText(e.target.value)}
        onCompositionStart={() => (composing.current = true)}
        onCompositionEnd={() => (composing.current = false)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !e.shiftKey && !composing.current) {
            e.preventDefault();
            save();
          } else if (e.key === "Escape") {
            setText(item.note ?? "");
            onDone();
          }
        }}
        onBlur={save}
      />
      {editing ? (
        <button
          type="button"
          className="btn btn-tiny btn-ghost"
          onMouseDown={(e) => e.preventDefault()}
          onClick={() => {
            ops.setNote(item, null);
            setText("");
            onDone();
          }}
        >
          Remove
        </button>
      ) : null}
    </div>
  );
}

export function HighlightsPanel({
  items,
  active,
  setHovered,
  showTimes,
  ops,
  formatTime = minutesSeconds,
}: {
  items: HighlightItem[];
  active: ReadonlySet<number>;
  setHovered(id: number | null): void;
  showTimes: boolean;
  ops: HighlightOps;
  // How times are labelled (the job's timecode settings).
  formatTime?(seconds: number): string;
}) {
  const [editingNote, setEditingNote] = useState<number | null>(null);
  const list = useRef<HTMLDivElement>(null);
  const single = active.size === 1 ? [...active][0] : null;
  useEffect(() => {
    const first = list.current?.querySelector<HTMLElement>("[data-active=true]");
    first?.scrollIntoView?.({ behavior: "smooth", block: "nearest" });
  }, [active]);

  return (
    <aside className="highlights-panel" aria-label="Highlights">
      <header className="highlights-head">
        <span>Highlights</span>
        <span className="muted-num">{items.length}</span>
      </header>
      <div ref={list}>
        {highlightGroups(items).map(([color, group]) => (
          <section key={color} className="hl-group">
            <h3 className="hl-group-head">
              {colorName(color)} <span className="muted-num">{group.length}</span>
            </h3>
            <ul className="hl-list">
              {group.map((h) => {
                const isActive = active.has(h.id);
                const noteMode = single === h.id && (h.note === null || editingNote === h.id);
                return (
                  <li
                    key={h.id}
                    className={isActive ? "hl-item active" : "hl-item"}
                    data-active={isActive}
                    style={{ borderLeftColor: isActive ? h.color : "transparent" }}
                    onMouseEnter={() => setHovered(h.id)}
                    onMouseLeave={() => setHovered(null)}
                  >
                    <Popover.Root>
                      <Popover.Trigger className="swatch" aria-label="Change highlight color" style={{ background: h.color }} />
                      <Popover.Portal>
                        <Popover.Content className="menu popover palette" sideOffset={4}>
                          {HIGHLIGHT_COLORS.map(([name, c]) => (
                            <Popover.Close key={c} className="swatch" aria-label={`Set color ${name}`} style={{ background: c }} onClick={() => ops.setColor(h, c)} />
                          ))}
                        </Popover.Content>
                      </Popover.Portal>
                    </Popover.Root>
                    <div className="hl-body">
                      <button type="button" className="hl-snippet" onClick={() => ops.jump(h)}>
                        {highlightSnippet(h.text)}
                      </button>
                      {showTimes ? <span className="mono hl-time">{formatTime(h.seconds)}</span> : null}
                      {noteMode ? (
                        <NoteField key={`${h.id}:${h.note ?? ""}`} item={h} editing={editingNote === h.id} onDone={() => setEditingNote(null)} ops={ops} />
                      ) : h.note !== null && single === h.id ? (
                        <button type="button" className="hl-note link-like" title="Edit note" onClick={() => setEditingNote(h.id)}>
                          {h.note}
                        </button>
                      ) : h.note !== null ? (
                        <span className="hl-note" title={isActive ? undefined : h.note}>
                          {h.note}
                        </span>
                      ) : null}
                    </div>
                    <button type="button" className="btn btn-ghost btn-icon btn-tiny" aria-label="Delete highlight" onClick={() => ops.remove(h)}>
                      <Trash2 size={12} aria-hidden="true" />
                    </button>
                  </li>
                );
              })}
            </ul>
          </section>
        ))}
      </div>
    </aside>
  );
}

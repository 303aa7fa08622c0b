// The toolbar that floats over a text selection in the transcript: highlight colours and, while the
// source language is shown, coding the selection as personal data; in the codes view, coding and
// leaving the selected mentions uncoded. It shows after the pointer is released over a selection (or
// a selection is made with the keyboard; Alt+F10 then moves the focus to it), and goes on a press
// outside it or when the selection collapses; pressing on it keeps the selection.
import { useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";

import type { PiiCategory } from "../pii/occurrences";
import { HIGHLIGHT_COLORS } from "./transcript";

import "./editor.css";

export const CODE_AS: [string, PiiCategory, string][] = [
  ["Person", "PERSON", "Code the selection as a person (P…)"],
  ["Org", "ORG", "Code the selection as an organisation (ORG…)"],
  ["Place", "LOCATION", "Code the selection as a place (LOC…)"],
];

export interface SelectionToolbarProps {
  // Where selections count: the transcript's text.
  container: RefObject<HTMLElement | null>;
  // Personal-data coding is offered (the source language is shown).
  coding: boolean;
  // The codes view: only coding and "Uncode".
  codes: boolean;
  onHighlight(color: string): void;
  onRemoveHighlight(): void;
  onCodeAs(category: PiiCategory, text: string): void;
  onUncode(): void;
}

// The centre of a toolbar `width` wide over a selection centred at `centre`, moved so the whole
// toolbar stays within [left, right] with a small margin (never over the sidebar or off the window);
// a toolbar wider than that starts at its left edge.
export function clampToolbarCentre(centre: number, width: number, left: number, right: number): number {
  const margin = 4;
  const low = left + margin + width / 2;
  const high = right - margin - width / 2;
  if (high < low) return low;
  return Math.min(high, Math.max(low, centre));
}

// The selection's text as shown, without the editor's zero-width placeholders.
const selectionText = (sel: Selection) => sel.toString().replace(/\uFEFF/g, "");

export function SelectionToolbar({ container, coding, codes, onHighlight, onRemoveHighlight, onCodeAs, onUncode }: SelectionToolbarProps) {
  const [at, setAt] = useState<{ left: number; top: number } | null>(null);
  const bar = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const inside = (node: Node | null) => !!node && !!container.current?.contains(node);
    const onUp = (e: PointerEvent | MouseEvent) => {
      if (bar.current?.contains(e.target as Node)) return;
      // The selection is final once the release has been handled.
      setTimeout(() => {
        const sel = window.getSelection();
        if (!sel || sel.isCollapsed || sel.rangeCount === 0 || !inside(sel.anchorNode) || !inside(sel.focusNode)) {
          setAt(null);
          return;
        }
        const range = sel.getRangeAt(0);
        const r = typeof range.getBoundingClientRect === "function" ? range.getBoundingClientRect() : { left: 0, top: 0, width: 0 };
        setAt({ left: r.left + r.width / 2, top: r.top - 44 });
      }, 0);
    };
    // A selection made with the keyboard (Shift with the arrows, select all) shows it too; Tab then
    // reaches its buttons.
    const onKeyUp = (e: KeyboardEvent) => {
      if (!inside(e.target as Node) || !(e.shiftKey || e.key === "Shift" || e.ctrlKey || e.metaKey)) return;
      onUp(e as unknown as MouseEvent);
    };
    const onDown = (e: PointerEvent | MouseEvent) => {
      if (!bar.current?.contains(e.target as Node)) setAt(null);
    };
    const onSelection = () => {
      const sel = window.getSelection();
      if (!sel || sel.isCollapsed) setAt(null);
    };
    // Alt+F10 moves the focus to the toolbar while it shows.
    const onKeyDown = (e: KeyboardEvent) => {
      if (e.key !== "F10" || !e.altKey || !bar.current) return;
      e.preventDefault();
      bar.current.querySelector<HTMLElement>("button")?.focus();
    };
    document.addEventListener("mouseup", onUp);
    document.addEventListener("keyup", onKeyUp);
    document.addEventListener("keydown", onKeyDown);
    document.addEventListener("mousedown", onDown);
    document.addEventListener("selectionchange", onSelection);
    return () => {
      document.removeEventListener("mouseup", onUp);
      document.removeEventListener("keyup", onKeyUp);
      document.removeEventListener("keydown", onKeyDown);
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("selectionchange", onSelection);
    };
  }, [container]);

  // Once drawn, its width is known: keep it over the transcript.
  useLayoutEffect(() => {
    const el = bar.current;
    const area = container.current;
    if (!at || !el || !area) return;
    const bounds = area.getBoundingClientRect();
    const width = el.getBoundingClientRect().width;
    if (width <= 0 || bounds.width <= 0) return;
    el.style.left = `${clampToolbarCentre(at.left, width, bounds.left, bounds.right)}px`;
  }, [at, container]);

  if (!at) return null;
  const codeAs = (category: PiiCategory) => {
    const sel = window.getSelection();
    if (!sel) return;
    const text = selectionText(sel).trim();
    if (sel.rangeCount > 0) sel.collapseToEnd();
    setAt(null);
    if (text !== "") onCodeAs(category, text);
  };
  return (
    <div
      ref={bar}
      role="toolbar"
      aria-label="Highlight selection"
      className="selection-toolbar"
      style={{ left: at.left, top: Math.max(4, at.top) }}
      onMouseDown={(e) => e.preventDefault()}
      onKeyDown={(e) => {
        // The arrow keys, Home and End move between the buttons; Escape leaves the toolbar.
        const buttons = [...(bar.current?.querySelectorAll<HTMLElement>("button") ?? [])];
        const at = buttons.indexOf(document.activeElement as HTMLElement);
        const to =
          e.key === "ArrowRight" ? at + 1 : e.key === "ArrowLeft" ? at - 1 : e.key === "Home" ? 0 : e.key === "End" ? buttons.length - 1 : null;
        if (e.key === "Escape") {
          e.preventDefault();
          setAt(null);
          container.current?.querySelector<HTMLElement>("[contenteditable]")?.focus();
          return;
        }
        if (to === null || buttons.length === 0) return;
        e.preventDefault();
        buttons[(to + buttons.length) % buttons.length].focus();
      }}
    >
      {!codes ? (
        <>
          <span className="selection-toolbar-label">Highlight</span>
          {HIGHLIGHT_COLORS.map(([name, color]) => (
            <button
              key={color}
              type="button"
              className="swatch selection-swatch"
              style={{ background: color }}
              aria-label={`Highlight ${name}`}
              title={`Highlight ${name}`}
              onClick={() => {
                onHighlight(color);
                setAt(null);
              }}
            />
          ))}
          <button
            type="button"
            className="btn btn-ghost btn-tiny"
            onClick={() => {
              onRemoveHighlight();
              setAt(null);
            }}
          >
            Remove highlight
          </button>
        </>
      ) : null}
      {coding ? (
        <>
          <span className="selection-toolbar-label">Code as</span>
          {CODE_AS.map(([label, category, title]) => (
            <button key={category} type="button" className="btn btn-ghost btn-tiny" title={title} onClick={() => codeAs(category)}>
              {label}
            </button>
          ))}
        </>
      ) : null}
      {codes ? (
        <button
          type="button"
          className="btn btn-ghost btn-tiny"
          title="Leave the selected mentions uncoded"
          onClick={() => {
            setAt(null);
            onUncode();
          }}
        >
          Uncode
        </button>
      ) : null}
    </div>
  );
}

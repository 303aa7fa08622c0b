// A searchable single choice of language: a button that opens a panel with a search field and a
// list moved through with Arrow Up and Down and chosen with Enter.
import * as Popover from "@radix-ui/react-popover";
import { ChevronDown, Globe } from "lucide-react";
import { useId, useState, type KeyboardEvent, type ReactNode } from "react";

import { LANGUAGE_CHOICES, displayName, matchesSearch, type Language } from "./languages";

export function LanguageList({
  choices,
  onChoose,
  badge,
  selected,
}: {
  choices: Language[];
  onChoose(code: string): void;
  badge?(l: Language): ReactNode;
  selected(code: string): boolean;
}) {
  const [query, setQuery] = useState("");
  const [at, setAt] = useState(0);
  const listId = useId();
  const shown = choices.filter((l) => matchesSearch(l, query));
  const cursor = Math.min(at, Math.max(0, shown.length - 1));
  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "ArrowDown") {
      e.preventDefault();
      setAt(Math.min(cursor + 1, shown.length - 1));
    } else if (e.key === "ArrowUp") {
      e.preventDefault();
      setAt(Math.max(cursor - 1, 0));
    } else if (e.key === "Enter" && shown[cursor]) {
      e.preventDefault();
      onChoose(shown[cursor].code);
    }
  };
  return (
    <div className="lang-panel">
      <input
        className="input"
        autoFocus
        role="combobox"
        aria-expanded="true"
        aria-controls={listId}
        aria-activedescendant={shown[cursor] ? `${listId}-${cursor}` : undefined}
        aria-label="Search languages…"
        placeholder="Search languages…"
        value={query}
        onChange={(e) => {
          setQuery(e.target.value);
          setAt(0);
        }}
        onKeyDown={onKeyDown}
      />
      <ul className="lang-list" role="listbox" id={listId} aria-label="Languages">
        {shown.length === 0 ? <li className="muted">No matches</li> : null}
        {shown.map((l, i) => (
          <li
            key={l.code || "auto"}
            id={`${listId}-${i}`}
            role="option"
            aria-selected={selected(l.code)}
            className={i === cursor ? "lang-option cursor" : "lang-option"}
            onMouseEnter={() => setAt(i)}
            onClick={() => onChoose(l.code)}
          >
            <span>{displayName(l)}</span>
            {badge?.(l)}
          </li>
        ))}
      </ul>
    </div>
  );
}

export function LanguagePicker({
  value,
  onChange,
  badge,
  label,
}: {
  value: string;
  onChange(code: string): void;
  badge?(l: Language): ReactNode;
  label: string;
}) {
  const [open, setOpen] = useState(false);
  const current = LANGUAGE_CHOICES.find((l) => l.code === value) ?? LANGUAGE_CHOICES[0];
  return (
    <Popover.Root open={open} onOpenChange={setOpen}>
      <Popover.Trigger className="btn lang-button" aria-label={`${label}: ${displayName(current)}`}>
        <Globe size={14} aria-hidden="true" />
        <span>{displayName(current)}</span>
        <ChevronDown size={14} aria-hidden="true" />
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content className="menu popover" align="start" sideOffset={4}>
          <LanguageList
            choices={LANGUAGE_CHOICES}
            badge={badge}
            selected={(c) => c === value}
            onChoose={(c) => {
              onChange(c);
              setOpen(false);
            }}
          />
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}

export function SpokenLanguages({ codes, onChange }: { codes: string[]; onChange(codes: string[]): void }) {
  const [open, setOpen] = useState(false);
  const real = LANGUAGE_CHOICES.slice(2);
  return (
    <div className="spoken">
      {codes.map((c) => {
        const l = real.find((x) => x.code === c);
        const name = l ? displayName(l) : c;
        return (
          <span key={c} className="chip">
            {name}
            <button type="button" className="chip-remove" aria-label={`Remove ${name}`} onClick={() => onChange(codes.filter((x) => x !== c))}>
              ×
            </button>
          </span>
        );
      })}
      <Popover.Root open={open} onOpenChange={setOpen}>
        <Popover.Trigger className="btn btn-tiny">Add language…</Popover.Trigger>
        <Popover.Portal>
          <Popover.Content className="menu popover" align="start" sideOffset={4}>
            <LanguageList
              choices={real}
              selected={(c) => codes.includes(c)}
              onChoose={(c) => onChange(codes.includes(c) ? codes.filter((x) => x !== c) : [...codes, c])}
            />
          </Popover.Content>
        </Popover.Portal>
      </Popover.Root>
    </div>
  );
}

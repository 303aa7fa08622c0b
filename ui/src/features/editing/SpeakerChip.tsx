// The chip at the head of a paragraph: who speaks it. It opens a popover to assign another speaker,
// rename one, merge one into another or add a new one.
import * as Popover from "@radix-ui/react-popover";
import { useState } from "react";

import type { Speaker } from "../jobs/detail";
import { speakerTone } from "../jobs/format";

export interface SpeakerOps {
  assign(speakerKey: string): void;
  rename(speakerKey: string, name: string): void;
  merge(src: string, dst: string): void;
  addAndAssign(): void;
}

function NameInput({ speaker, index, onRename }: { speaker: Speaker; index: number; onRename(name: string): void }) {
  const [text, setText] = useState(speaker.display_name);
  return (
    <input
      className="input input-small"
      aria-label={`Rename speaker ${index + 1}`}
      value={text}
      onClick={(e) => e.stopPropagation()}
      onChange={(e) => setText(e.target.value)}
      onKeyDown={(e) => {
        e.stopPropagation();
        if (e.key === "Enter") e.currentTarget.blur();
        if (e.key === "Escape") {
          setText(speaker.display_name);
          // Leaving restores; the popover stays open.
          requestAnimationFrame(() => (e.target as HTMLInputElement).blur());
        }
      }}
      onBlur={() => {
        const name = text.trim();
        if (name === "") {
          setText(speaker.display_name);
          return;
        }
        if (name !== speaker.display_name) onRename(name);
      }}
    />
  );
}

// The people of the job's linked prep as quick names for a speaker: trimmed, each once (whatever
// its case), the names no speaker has yet first, then the ones in use.
export function quickSpeakerNames(people: readonly string[], speakers: readonly Speaker[]): string[] {
  const used = new Set(speakers.map((s) => s.display_name.trim().toLowerCase()));
  const seen = new Set<string>();
  const fresh: string[] = [];
  const taken: string[] = [];
  for (const raw of people) {
    const name = raw.trim();
    const key = name.toLowerCase();
    if (name === "" || seen.has(key)) continue;
    seen.add(key);
    (used.has(key) ? taken : fresh).push(name);
  }
  return [...fresh, ...taken];
}

export function SpeakerChip({
  speakerKey,
  offered,
  numbers,
  quickNames = [],
  readOnly,
  ops,
}: {
  speakerKey: string;
  offered: Speaker[];
  // Each speaker's place in the stored order (speakerNumbers); without it, the place in `offered`.
  numbers?: ReadonlyMap<string, number>;
  // The linked prep's people (quickSpeakerNames): one click names this paragraph's speaker.
  quickNames?: readonly string[];
  readOnly: boolean;
  ops: SpeakerOps;
}) {
  const [open, setOpen] = useState(false);
  // The popover machinery is set up on first use: a long transcript has thousands of chips.
  const [armed, setArmed] = useState(false);
  const [mergeFrom, setMergeFrom] = useState<Speaker | null>(null);
  const at = offered.findIndex((s) => s.speaker_key === speakerKey);
  const place = (key: string, fallback: number) => numbers?.get(key) ?? fallback;
  const name = at >= 0 ? offered[at].display_name : speakerKey;
  const tone = `tone-${speakerTone(at >= 0 ? place(speakerKey, at) : -1)}`;
  if (readOnly) return <span className={`speaker ${tone}`}>{name}</span>;
  const label = `Speaker: ${name}. Click to change.`;
  if (!armed) {
    return (
      <button
        type="button"
        className={`speaker speaker-chip ${tone}`}
        aria-label={label}
        aria-haspopup="dialog"
        aria-expanded={false}
        onClick={() => {
          setArmed(true);
          setOpen(true);
        }}
      >
        {name}
      </button>
    );
  }

  const close = () => {
    setOpen(false);
    setMergeFrom(null);
  };
  const choose = (s: Speaker) => {
    if (mergeFrom) {
      if (s.speaker_key === mergeFrom.speaker_key) return;
      const ok = window.confirm(`Merge "${mergeFrom.display_name}" into "${s.display_name}"?\nYou can't undo this.`);
      if (!ok) return;
      ops.merge(mergeFrom.speaker_key, s.speaker_key);
      close();
      return;
    }
    if (s.speaker_key !== speakerKey) ops.assign(s.speaker_key);
    close();
  };

  return (
    <Popover.Root open={open} onOpenChange={(o) => (o ? setOpen(true) : close())}>
      <Popover.Trigger className={`speaker speaker-chip ${tone}`} aria-label={label}>
        {name}
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content
          className="menu popover speaker-popover"
          role="dialog"
          aria-label={mergeFrom ? "Pick the speaker to merge into" : "Change speaker"}
          align="start"
          sideOffset={4}
          onEscapeKeyDown={(e) => {
            if (mergeFrom) {
              e.preventDefault();
              setMergeFrom(null);
            }
          }}
        >
          {mergeFrom ? <div className="menu-label">Merge "{mergeFrom.display_name}" into…</div> : null}
          {offered.length === 0 ? <div className="muted">No speakers yet</div> : null}
          <ul className="speaker-list">
            {offered.map((s, i) => {
              const inert = mergeFrom?.speaker_key === s.speaker_key;
              return (
                <li key={s.speaker_key} className={s.speaker_key === speakerKey ? "speaker-option current" : "speaker-option"}>
                  <button type="button" className="btn btn-ghost btn-tiny" disabled={inert} aria-label={`Choose ${s.display_name}`} onClick={() => choose(s)}>
                    S{place(s.speaker_key, i) + 1}
                  </button>
                  <NameInput speaker={s} index={i} onRename={(n) => ops.rename(s.speaker_key, n)} />
                  {!mergeFrom && offered.length >= 2 ? (
                    <button
                      type="button"
                      className="btn btn-ghost btn-tiny"
                      aria-label={`Merge speaker ${i + 1} into another`}
                      title="Merge into another speaker"
                      onClick={() => setMergeFrom(s)}
                    >
                      ⤳ merge
                    </button>
                  ) : null}
                </li>
              );
            })}
          </ul>
          {!mergeFrom && quickNames.length > 0 ? (
            <div className="speaker-quick-names" role="group" aria-label="Name this speaker">
              <div className="menu-label">Name this speaker</div>
              {quickNames.map((person) => (
                <button
                  key={person}
                  type="button"
                  className="btn btn-ghost btn-tiny"
                  onClick={() => {
                    if (person !== name) ops.rename(speakerKey, person);
                    close();
                  }}
                >
                  {person}
                </button>
              ))}
            </div>
          ) : null}
          {mergeFrom ? (
            <button type="button" className="btn btn-tiny" onClick={() => setMergeFrom(null)}>
              Cancel merge
            </button>
          ) : (
            <button
              type="button"
              className="btn btn-tiny"
              onClick={() => {
                ops.addAndAssign();
                close();
              }}
            >
              + Add speaker
            </button>
          )}
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}

// A box of term chips with a text input, and the user's named word lists ("dictionaries"). The
// terms steer recognition of the jobs being queued.
import { useQuery } from "@tanstack/react-query";
import { AlertTriangle, Check, FileText, MoreHorizontal, X } from "lucide-react";
import { useEffect, useRef, useState, type ClipboardEvent, type KeyboardEvent } from "react";

import { Menu, MenuItem } from "../../components/Menu";
import { openDialog } from "../../ipc/framework";
import { prefStore, usePrefs, type HotwordDictionary } from "../../prefs";
import { dropTargets } from "../../roots/main/dropTargets";
import { DOCUMENT_FILTER, fileKind } from "../../roots/main/files";
import { globalVocabularyQuery, unwritableTermsQuery } from "./queries";
import { TermsFromDocumentDialog } from "./TermsFromDocumentDialog";
import {
  activateDictionary,
  appendTerms,
  deactivateDictionary,
  splitTerms,
  wordsOutsideDictionaries,
} from "./terms";
import { UNWRITABLE_NOTICE } from "./viewLogic";

export interface VocabularyFieldProps {
  terms: string[];
  onChange(terms: string[]): void;
  // Marks the terms the Parakeet engine cannot write.
  markUnwritable?: boolean;
  // Appends the global vocabulary's terms once, when it first arrives.
  seedGlobal?: boolean;
  // Takes a chosen document instead of the built-in terms-from-document dialog.
  onDocument?(path: string): void;
  // The id of the field's text input, for labels and links that lead to it.
  inputId?: string;
}

function dictionaryTooltip(d: HotwordDictionary): string {
  if (d.words.length === 0) return "Empty dictionary";
  return d.words.slice(0, 12).join(", ") + (d.words.length > 12 ? "…" : "");
}

export function VocabularyField({ terms, onChange, markUnwritable = false, seedGlobal = true, onDocument, inputId }: VocabularyFieldProps) {
  const [text, setText] = useState("");
  const [docPath, setDocPath] = useState<string | null>(null);
  const global = useQuery({ ...globalVocabularyQuery(), enabled: seedGlobal });
  const seeded = useRef(false);
  const latest = useRef(terms);
  latest.current = terms;
  useEffect(() => {
    if (!seedGlobal || seeded.current || !global.data) return;
    seeded.current = true;
    const words = global.data.map((r) => r.term);
    const next = appendTerms(latest.current, words);
    if (next.length !== latest.current.length) onChange(next);
    // Once, when the list first arrives.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [global.data, seedGlobal]);
  const unwritableQ = useQuery({ ...unwritableTermsQuery([...terms].sort()), enabled: markUnwritable && terms.length > 0 });
  const unwritable = new Set(markUnwritable ? (unwritableQ.data ?? []) : []);
  const pickDocument = async () => {
    try {
      const chosen = await openDialog({ multiple: false, directory: false, filters: [DOCUMENT_FILTER] });
      const path = Array.isArray(chosen) ? chosen[0] : chosen;
      if (!path) return;
      if (onDocument) onDocument(path);
      else setDocPath(path);
    } catch (e) {
      console.error("[vocabulary] file dialog failed:", e);
    }
  };
  // Documents and subtitles dropped on the box are read for terms like a chosen one.
  const box = useRef<HTMLDivElement>(null);
  const [dropHover, setDropHover] = useState(false);
  const takeDocument = useRef<(path: string) => void>(() => {});
  takeDocument.current = (path) => (onDocument ? onDocument(path) : setDocPath(path));
  useEffect(() => {
    if (!box.current) return;
    return dropTargets.register({
      element: box.current,
      accepts: (paths) => paths.length > 0 && paths.every((p) => fileKind(p) === "document" || fileKind(p) === "subtitle"),
      drop: (paths) => takeDocument.current(paths[0]),
      hover: setDropHover,
    });
  }, []);
  const [active, setActive] = useState<Set<string>>(new Set());
  const [naming, setNaming] = useState<string | null>(null);
  const [renaming, setRenaming] = useState<{ id: string; name: string } | null>(null);
  const input = useRef<HTMLInputElement>(null);
  const dictionaries = usePrefs((p) => p.hotwordDictionaries);
  const activeDicts = dictionaries.filter((d) => active.has(d.id));

  const commit = (more: string = text): string[] => {
    const next = appendTerms(terms, splitTerms(more));
    setText("");
    if (next.length !== terms.length) onChange(next);
    return next;
  };
  const removeTerm = (term: string) => {
    onChange(terms.filter((t) => t !== term));
    const next = new Set(active);
    for (const d of dictionaries) if (next.has(d.id) && d.words.includes(term)) next.delete(d.id);
    setActive(next);
  };
  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter" || e.key === ",") {
      e.preventDefault();
      commit();
    } else if (e.key === "Backspace" && text === "" && terms.length > 0) {
      removeTerm(terms[terms.length - 1]);
    }
  };
  const onPaste = (e: ClipboardEvent<HTMLInputElement>) => {
    const pasted = e.clipboardData.getData("text");
    if (!/[,\n\r\t]/.test(pasted)) return;
    e.preventDefault();
    commit(text + pasted);
  };
  const toggle = (d: HotwordDictionary) => {
    const next = new Set(active);
    if (next.has(d.id)) {
      next.delete(d.id);
      onChange(deactivateDictionary(terms, d, dictionaries.filter((x) => next.has(x.id))));
    } else {
      next.add(d.id);
      onChange(activateDictionary(terms, d));
    }
    setActive(next);
  };

  const current = appendTerms(terms, splitTerms(text));
  const fresh = wordsOutsideDictionaries(current, activeDicts);
  const store = prefStore();

  return (
    <div className="vocab-field">
      <div className="chip-box" ref={box} onClick={() => input.current?.focus()}>
        {terms.map((t) => (
          <span key={t} className="chip">
            {t}
            {unwritable.has(t) ? (
              <span className="vocab-warn" role="img" aria-label={UNWRITABLE_NOTICE} title={UNWRITABLE_NOTICE}>
                <AlertTriangle size={12} aria-hidden="true" />
              </span>
            ) : null}
            <button type="button" className="chip-remove" aria-label={`Remove ${t}`} onClick={() => removeTerm(t)}>
              <X size={12} aria-hidden="true" />
            </button>
          </span>
        ))}
        <input
          ref={input}
          id={inputId}
          className="chip-input"
          aria-label="Vocabulary terms"
          placeholder={dropHover ? "Drop to read terms" : terms.length === 0 ? "Add terms" : ""}
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={onKeyDown}
          onPaste={onPaste}
          onBlur={() => text.trim() !== "" && commit()}
        />
      </div>
      <div className="vocab-row">
        <button type="button" className="btn btn-tiny" title="Read terms from a document" onClick={() => void pickDocument()}>
          <FileText size={13} aria-hidden="true" />
          From document…
        </button>
        {dictionaries.map((d) =>
          renaming?.id === d.id ? (
            <input
              key={d.id}
              className="input input-small"
              aria-label="Dictionary name"
              autoFocus
              value={renaming.name}
              onChange={(e) => setRenaming({ id: d.id, name: e.target.value })}
              onKeyDown={(e) => {
                if (e.key === "Enter") e.currentTarget.blur();
                if (e.key === "Escape") setRenaming(null);
              }}
              onBlur={() => {
                if (renaming) store.renameHotwordDictionary(d.id, renaming.name);
                setRenaming(null);
              }}
            />
          ) : (
            <span key={d.id} className="dict">
              <button type="button" className={active.has(d.id) ? "chip dict-toggle on" : "chip dict-toggle"} aria-pressed={active.has(d.id)} title={dictionaryTooltip(d)} onClick={() => toggle(d)}>
                {active.has(d.id) ? <Check size={12} aria-hidden="true" /> : null}
                {d.name} <span className="muted-num">{d.words.length}</span>
              </button>
              <Menu
                align="start"
                trigger={
                  <button type="button" className="btn btn-ghost btn-icon btn-tiny" aria-label={`Manage dictionary ${d.name}`}>
                    <MoreHorizontal size={12} aria-hidden="true" />
                  </button>
                }
              >
                <MenuItem onSelect={() => setRenaming({ id: d.id, name: d.name })}>Rename</MenuItem>
                <MenuItem
                  disabled={terms.length === 0 && text.trim() === ""}
                  onSelect={() => {
                    const now = commit();
                    store.setHotwordDictionaryWords(d.id, now);
                    setActive(new Set(active).add(d.id));
                  }}
                >
                  Replace with current
                </MenuItem>
                <MenuItem
                  onSelect={() => {
                    store.removeHotwordDictionary(d.id);
                    const next = new Set(active);
                    next.delete(d.id);
                    setActive(next);
                  }}
                >
                  Delete
                </MenuItem>
              </Menu>
            </span>
          ),
        )}
        {naming !== null ? (
          <span className="dict-name">
            <input
              className="input input-small"
              aria-label="Dictionary name"
              placeholder="Dictionary name"
              autoFocus
              value={naming}
              onChange={(e) => setNaming(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter") saveNew();
                if (e.key === "Escape") setNaming(null);
              }}
            />
            <button type="button" className="btn btn-tiny" onClick={saveNew}>
              Save
            </button>
            <button type="button" className="btn btn-tiny btn-ghost" onClick={() => setNaming(null)}>
              Cancel
            </button>
          </span>
        ) : (
          <>
            <button
              type="button"
              className="btn btn-tiny"
              disabled={fresh.length === 0}
              title={fresh.length === 0 ? "Type words to save first" : undefined}
              onClick={() => setNaming("")}
            >
              Save as dictionary{activeDicts.length > 0 && fresh.length > 0 ? ` (${fresh.length})` : ""}
            </button>
            {activeDicts.length === 1 ? (
              <button
                type="button"
                className="btn btn-tiny"
                disabled={fresh.length === 0}
                title={fresh.length === 0 ? "Type words to save first" : undefined}
                onClick={() => addTo(activeDicts[0])}
              >
                Add to {activeDicts[0].name} ({fresh.length})
              </button>
            ) : activeDicts.length > 1 ? (
              <Menu
                align="start"
                trigger={
                  <button type="button" className="btn btn-tiny" disabled={fresh.length === 0} title={fresh.length === 0 ? "Type words to save first" : undefined}>
                    Add to…
                  </button>
                }
              >
                {activeDicts.map((d) => (
                  <MenuItem key={d.id} onSelect={() => addTo(d)}>
                    {d.name} +{fresh.length}
                  </MenuItem>
                ))}
              </Menu>
            ) : null}
          </>
        )}
      </div>
      {docPath !== null ? (
        <TermsFromDocumentDialog
          path={docPath}
          present={terms}
          markUnwritable={markUnwritable}
          onAdd={(more) => onChange(appendTerms(latest.current, more))}
          onClose={() => setDocPath(null)}
        />
      ) : null}
    </div>
  );

  function saveNew() {
    const now = commit();
    store.addHotwordDictionary(naming ?? "", wordsOutsideDictionaries(now, activeDicts));
    setNaming(null);
  }

  function addTo(d: HotwordDictionary) {
    const now = commit();
    store.setHotwordDictionaryWords(d.id, appendTerms(d.words, wordsOutsideDictionaries(now, activeDicts)));
  }
}

// "Import vocabulary": terms typed, ticked from a document, or given as CSV or JSON, going to the
// library's global vocabulary or to a hotword dictionary (CSV and JSON rows always reach the back
// end; the dictionary then also gains their terms).
import { useQueryClient } from "@tanstack/react-query";
import { useState } from "react";

import { Dialog } from "../../components/Dialog";
import { openDialog } from "../../ipc/framework";
import { errorText } from "../../ipc/invoke";
import { prefStore, usePrefs } from "../../prefs";
import { DOCUMENT_FILTER, fileName } from "../../roots/main/files";
import { importVocabulary, importVocabularyCsv } from "./api";
import { CandidatePicker, useCandidates } from "./CandidatePicker";
import { afterVocabularyChange } from "./mutations";
import {
  baseName,
  csvTerms,
  jsonRows,
  jsonRowTerms,
  newWords,
  parseTypedTerms,
  plural,
  resultLines,
  type ImportResult,
} from "./viewLogic";

export type ImportMode = "terms" | "document" | "csv" | "json";
// "global", "new", or a dictionary id.
export type ImportTarget = string;

const MODES: { mode: ImportMode; label: string; hint: string }[] = [
  { mode: "terms", label: "Terms", hint: "Separate terms with commas or new lines." },
  { mode: "document", label: "Document", hint: "Tick the terms to keep." },
  { mode: "csv", label: "CSV", hint: "Columns: term, kind, scope_kind. Optional: scope_id, variants (;-separated)." },
  { mode: "json", label: "JSON", hint: "Each row needs term, kind and scope_kind." },
];

const PLACEHOLDERS: Record<Exclude<ImportMode, "document">, string> = {
  terms: "Synodyne, Nerdland, Talvora",
  json: '[{ "term": "Synodyne", "kind": "proper_noun", "scope_kind": "global", "variants": ["Synodine"] }]',
  csv: "term,kind,scope_kind,variants\nSynodyne,proper_noun,global,Synodine",
};

export function ImportVocabularyDialog({
  initialFile,
  markUnwritable,
  onClose,
}: {
  initialFile: string | null;
  markUnwritable: boolean;
  onClose(): void;
}) {
  const client = useQueryClient();
  const dictionaries = usePrefs((p) => p.hotwordDictionaries);
  const [mode, setMode] = useState<ImportMode>(initialFile ? "document" : "terms");
  const [text, setText] = useState("");
  const [doc, setDoc] = useState<string | null>(initialFile);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [target, setTarget] = useState<ImportTarget>(initialFile ? "new" : "global");
  const [newName, setNewName] = useState(initialFile ? baseName(initialFile) : "");
  const [result, setResult] = useState<ImportResult | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const candidates = useCandidates(mode === "document" ? doc : null);

  const textMode = mode !== "document";
  const csvOrJson = mode === "csv" || mode === "json";
  const ticked = candidates.shown.filter((c) => selected.has(c.term)).map((c) => c.term);

  const chooseDocument = async () => {
    try {
      const chosen = await openDialog({ multiple: false, directory: false, filters: [DOCUMENT_FILTER] });
      const path = Array.isArray(chosen) ? chosen[0] : chosen;
      if (!path) return;
      setDoc(path);
      if (target === "global") setTarget("new");
      if (newName.trim() === "") setNewName(baseName(path));
    } catch (e) {
      setError(errorText(e));
    }
  };

  // Adds words to the chosen dictionary, creating it when new.
  const addToDictionary = (words: readonly string[]) => {
    const store = prefStore();
    if (target === "new") {
      store.addHotwordDictionary(newName.trim(), newWords([], words));
      return;
    }
    const dict = dictionaries.find((d) => d.id === target);
    if (dict) store.setHotwordDictionaryWords(dict.id, [...dict.words, ...newWords(dict.words, words)]);
  };

  const run = async () => {
    setError(null);
    if (target === "new" && newName.trim() === "") {
      setError("Enter a name for the new dictionary.");
      return;
    }
    setBusy(true);
    try {
      let r: ImportResult;
      if (!csvOrJson) {
        const terms = mode === "terms" ? parseTypedTerms(text) : ticked;
        if (terms.length === 0) throw new Error(mode === "terms" ? "Enter at least one term." : "Tick at least one term.");
        if (target === "global") {
          const rows = terms.map((term) => ({ term, kind: "proper_noun", scope_kind: "global", variants: [] }));
          r = await importVocabulary({ rows });
        } else {
          addToDictionary(terms);
          r = { inserted: terms.length, merged: 0, skipped: 0, errors: [] };
        }
      } else if (mode === "csv") {
        r = await importVocabularyCsv({ csv: text });
        if (target !== "global") addToDictionary(csvTerms(text));
      } else {
        const rows = jsonRows(text);
        r = await importVocabulary({ rows });
        if (target !== "global") addToDictionary(jsonRowTerms(rows));
      }
      setResult(r);
      void afterVocabularyChange(client);
      if (r.skipped === 0 && r.errors.length === 0) onClose();
    } catch (e) {
      setError(e instanceof Error ? e.message : errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const lines = result ? resultLines(result) : null;
  const canImport = mode === "document" ? ticked.length > 0 : text.trim() !== "";

  return (
    <Dialog
      open
      wide
      busy={busy}
      onOpenChange={(o) => !o && onClose()}
      title="Import vocabulary"
      footer={
        <>
          <button type="button" className="btn" disabled={busy} onClick={onClose}>
            {result ? "Close" : "Cancel"}
          </button>
          <button type="button" className="btn btn-primary" disabled={busy || !canImport} onClick={() => void run()}>
            {mode === "document" ? `Import ${plural(ticked.length, "term")}` : "Import"}
          </button>
        </>
      }
    >
      <fieldset className="mode-radios">
        <legend className="sr-only">Import from</legend>
        {MODES.map((m) => (
          <label key={m.mode} className="check">
            <input type="radio" name="vocab-import-mode" checked={mode === m.mode} onChange={() => setMode(m.mode)} />
            {m.label}
          </label>
        ))}
      </fieldset>
      <p className="muted">{MODES.find((m) => m.mode === mode)!.hint}</p>

      <div className="field vocab-import-field">
        <label className="field-label" htmlFor="vocab-import-target">
          {csvOrJson ? "Also add to dictionary" : "Add to"}
        </label>
        <select id="vocab-import-target" className="input" value={target} onChange={(e) => setTarget(e.target.value)}>
          <option value="global">{csvOrJson ? "None" : "Global dictionary — always applied"}</option>
          <option value="new">+ New dictionary…</option>
          {dictionaries.map((d) => (
            <option key={d.id} value={d.id}>
              {d.name}
            </option>
          ))}
        </select>
        {target === "new" ? (
          <input className="input" aria-label="New dictionary name" placeholder="New dictionary name" value={newName} onChange={(e) => setNewName(e.target.value)} />
        ) : null}
      </div>

      {mode === "document" ? (
        <div className="field vocab-import-field">
          <div className="count-line">
            <span>{doc ? fileName(doc) : "No document chosen"}</span>
            <button type="button" className="btn btn-tiny" onClick={() => void chooseDocument()}>
              {doc ? "Change…" : "Choose…"}
            </button>
          </div>
          {doc ? (
            <CandidatePicker
              fileName={fileName(doc)}
              query={candidates.query}
              all={candidates.all}
              shown={candidates.shown}
              selected={selected}
              setSelected={setSelected}
              markUnwritable={markUnwritable}
            />
          ) : (
            <p className="muted">Or drop a file here.</p>
          )}
        </div>
      ) : null}
      {textMode ? (
        <textarea
          className="input vocab-text"
          aria-label="Terms to import"
          rows={6}
          placeholder={PLACEHOLDERS[mode as Exclude<ImportMode, "document">]}
          value={text}
          onChange={(e) => setText(e.target.value)}
        />
      ) : null}

      {error ? (
        <div className="banner banner-error" role="alert">
          {error}
        </div>
      ) : null}
      {lines ? (
        <div className="import-result" role="status">
          <p>{lines.summary}</p>
          {lines.errors.map((e, i) => (
            <p key={i} className="error-text">
              {e}
            </p>
          ))}
        </div>
      ) : null}
    </Dialog>
  );
}

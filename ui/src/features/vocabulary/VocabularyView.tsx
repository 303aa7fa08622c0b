// The vocabulary view: the library vocabulary (global terms, then folder and job terms) and the
// hotword dictionaries of the preference store, with search, a scope filter, editing, import and
// export. Terms the active Parakeet engine cannot write are marked.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { AlertTriangle, ChevronDown, ChevronRight, Download, FileText, Upload, X } from "lucide-react";
import { useState, type ReactNode } from "react";

import { openDialog } from "../../ipc/framework";
import { errorText } from "../../ipc/invoke";
import { prefStore, usePrefs, type HotwordDictionary } from "../../prefs";
import { DOCUMENT_FILTER } from "../../roots/main/files";
import { speechModelsQuery } from "../models/queries";
import { deleteVocabularyTerm, exportVocabulary, updateVocabularyTerm } from "./api";
import { ImportVocabularyDialog } from "./ImportVocabularyDialog";
import { afterVocabularyChange } from "./mutations";
import { unwritableTermsQuery, vocabularyQuery } from "./queries";
import {
  KIND_LABELS,
  UNWRITABLE_NOTICE,
  exportFileName,
  filterRows,
  matchingWords,
  newWords,
  plural,
  scopeLabel,
  splitAddRow,
  splitVariants,
  unwritableQueryTerms,
  type ScopeFilter,
  type VocabularyRow,
} from "./viewLogic";

import "./vocabulary.css";

interface FolderName {
  id: string;
  name: string;
}

function Group({ title, subtitle, actions, children }: { title: string; subtitle?: string; actions?: ReactNode; children: ReactNode }) {
  const [open, setOpen] = useState(true);
  return (
    <section className="vocab-group" aria-label={title}>
      <div className="vocab-group-head">
        <button type="button" className="btn btn-ghost vocab-fold" aria-expanded={open} onClick={() => setOpen(!open)}>
          {open ? <ChevronDown size={14} aria-hidden="true" /> : <ChevronRight size={14} aria-hidden="true" />}
          <span className="vocab-group-title">{title}</span>
          {subtitle ? <span className="muted"> {subtitle}</span> : null}
        </button>
        {actions}
      </div>
      {open ? children : null}
    </section>
  );
}

function Warning() {
  return (
    <span className="vocab-warn" role="img" aria-label={UNWRITABLE_NOTICE} title={UNWRITABLE_NOTICE}>
      <AlertTriangle size={13} aria-hidden="true" />
    </span>
  );
}

function TermRow({
  row,
  folders,
  unwritable,
  onError,
}: {
  row: VocabularyRow;
  folders: readonly FolderName[];
  unwritable: boolean;
  onError(e: string | null): void;
}) {
  const client = useQueryClient();
  const [edit, setEdit] = useState<{ term: string; variants: string } | null>(null);
  const save = async () => {
    if (!edit) return;
    onError(null);
    try {
      const term = edit.term.trim();
      await updateVocabularyTerm({
        id: row.id,
        ...(term !== row.term && term !== "" ? { term } : {}),
        variants: splitVariants(edit.variants),
      });
      setEdit(null);
      await afterVocabularyChange(client);
    } catch (e) {
      onError(errorText(e));
    }
  };
  const remove = async () => {
    if (!window.confirm(`Delete term "${row.term}"?`)) return;
    onError(null);
    try {
      await deleteVocabularyTerm(row.id);
      await afterVocabularyChange(client);
    } catch (e) {
      onError(errorText(e));
    }
  };
  return (
    <tr>
      <td>
        {edit ? (
          <input className="input input-small" aria-label={`Term ${row.term}`} value={edit.term} onChange={(e) => setEdit({ ...edit, term: e.target.value })} />
        ) : (
          <>
            <span className="vocab-term">{row.term}</span>
            {unwritable ? (
              <>
                {" "}
                <Warning />
                <div className="muted vocab-notice">{UNWRITABLE_NOTICE}</div>
              </>
            ) : null}
          </>
        )}
      </td>
      <td>{KIND_LABELS[row.kind] ?? row.kind}</td>
      <td>{scopeLabel(row, folders)}</td>
      <td>
        {edit ? (
          <input
            className="input input-small"
            aria-label={`Variants of ${row.term}`}
            placeholder="comma-separated"
            value={edit.variants}
            onChange={(e) => setEdit({ ...edit, variants: e.target.value })}
          />
        ) : row.variants.length > 0 ? (
          row.variants.join(", ")
        ) : (
          "—"
        )}
      </td>
      <td>{new Date(row.added_at * 1000).toLocaleDateString()}</td>
      <td className="vocab-actions">
        {edit ? (
          <>
            <button type="button" className="btn btn-tiny" onClick={() => setEdit(null)}>
              Cancel
            </button>
            <button type="button" className="btn btn-tiny btn-primary" onClick={() => void save()}>
              Save
            </button>
          </>
        ) : (
          <>
            <button type="button" className="btn btn-tiny" aria-label={`Edit ${row.term}`} onClick={() => setEdit({ term: row.term, variants: row.variants.join(", ") })}>
              Edit
            </button>
            <button type="button" className="btn btn-tiny" aria-label={`Delete ${row.term}`} onClick={() => void remove()}>
              Delete
            </button>
          </>
        )}
      </td>
    </tr>
  );
}

function TermTable({ rows, folders, unwritable, onError }: { rows: VocabularyRow[]; folders: readonly FolderName[]; unwritable: ReadonlySet<string>; onError(e: string | null): void }) {
  return (
    <table className="vocab-table">
      <thead>
        <tr>
          <th scope="col">Term</th>
          <th scope="col">Kind</th>
          <th scope="col">Scope</th>
          <th scope="col">Variants</th>
          <th scope="col">Added</th>
          <th scope="col">
            <span className="sr-only">Actions</span>
          </th>
        </tr>
      </thead>
      <tbody>
        {rows.map((r) => (
          <TermRow key={r.id} row={r} folders={folders} unwritable={unwritable.has(r.term)} onError={onError} />
        ))}
      </tbody>
    </table>
  );
}

function DictionaryGroup({ dict, search, unwritable }: { dict: HotwordDictionary; search: string; unwritable: ReadonlySet<string> }) {
  const [adding, setAdding] = useState("");
  const store = prefStore();
  const words = matchingWords(dict, search);
  const add = () => {
    const more = newWords(dict.words, splitAddRow(adding));
    if (more.length > 0) store.setHotwordDictionaryWords(dict.id, [...dict.words, ...more]);
    setAdding("");
  };
  return (
    <Group
      title={dict.name}
      subtitle={`${plural(dict.words.length, "term")}`}
      actions={
        <span className="header-actions">
          <button
            type="button"
            className="btn btn-tiny"
            aria-label={`Rename ${dict.name}`}
            onClick={() => {
              const name = window.prompt(`Rename "${dict.name}" to:`, dict.name);
              if (name && name.trim() !== "") store.renameHotwordDictionary(dict.id, name);
            }}
          >
            Rename
          </button>
          <button
            type="button"
            className="btn btn-tiny"
            aria-label={`Delete dictionary ${dict.name}`}
            onClick={() => {
              if (window.confirm(`Delete dictionary "${dict.name}" and its ${plural(dict.words.length, "term")}?`)) store.removeHotwordDictionary(dict.id);
            }}
          >
            Delete dictionary
          </button>
        </span>
      }
    >
      <div className="vocab-chips">
        {dict.words.length === 0 ? <span className="muted">No terms yet.</span> : words.length === 0 ? <span className="muted">No matches.</span> : null}
        {words.map((w) => (
          <span key={w} className="chip">
            {w}
            {unwritable.has(w) ? <Warning /> : null}
            <button
              type="button"
              className="chip-remove"
              aria-label={`Remove ${w} from ${dict.name}`}
              onClick={() => store.setHotwordDictionaryWords(dict.id, dict.words.filter((x) => x !== w))}
            >
              <X size={12} aria-hidden="true" />
            </button>
          </span>
        ))}
      </div>
      <div className="vocab-add">
        <input
          className="input input-small"
          aria-label={`Add terms to ${dict.name}`}
          placeholder="Add terms, comma-separated…"
          value={adding}
          onChange={(e) => setAdding(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") add();
          }}
        />
        <button type="button" className="btn btn-tiny" onClick={add}>
          Add
        </button>
      </div>
    </Group>
  );
}

export function VocabularyView({ folders }: { folders: readonly FolderName[] }) {
  const [scope, setScope] = useState<ScopeFilter>("all");
  const [search, setSearch] = useState("");
  const [importing, setImporting] = useState<{ file: string | null } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const dictionaries = usePrefs((p) => p.hotwordDictionaries);
  const list = useQuery(vocabularyQuery("all", { scope_kind: null, scope_id: null }));
  const rows = list.data ?? [];
  const speech = useQuery(speechModelsQuery());
  const s = speech.data;
  const markUnwritable = s?.engine === "parakeet" && s?.parakeet?.installed === true;
  const asked = markUnwritable ? unwritableQueryTerms(rows, dictionaries) : [];
  const unwritableQ = useQuery({ ...unwritableTermsQuery(asked), enabled: markUnwritable && asked.length > 0 });
  const unwritable = new Set(markUnwritable ? (unwritableQ.data ?? []) : []);

  const shown = filterRows(rows, scope, search);
  const globals = shown.filter((r) => r.scope_kind === "global");
  const scoped = shown.filter((r) => r.scope_kind !== "global");
  const searching = search.trim() !== "";
  const dicts = scope === "all" ? dictionaries.filter((d) => !searching || matchingWords(d, search).length > 0) : [];

  const fromDocument = async () => {
    try {
      const chosen = await openDialog({ multiple: false, directory: false, filters: [DOCUMENT_FILTER] });
      const path = Array.isArray(chosen) ? chosen[0] : chosen;
      if (path) setImporting({ file: path });
    } catch (e) {
      setError(errorText(e));
    }
  };

  const exportAll = async () => {
    setError(null);
    try {
      const data = await exportVocabulary();
      const blob = new Blob([JSON.stringify(data, null, 2)], { type: "application/json" });
      const url = URL.createObjectURL(blob);
      const a = document.createElement("a");
      a.href = url;
      a.download = exportFileName(new Date());
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 1000);
    } catch (e) {
      setError(errorText(e));
    }
  };

  const empty = globals.length === 0 && scoped.length === 0 && dicts.length === 0;
  return (
    <section className="page vocab-view" aria-label="Vocabulary">
      <div className="view-header">
        <h1 className="view-title">Vocabulary</h1>
        <div className="header-actions">
          <button type="button" className="btn" title="PDF, Word, text, Markdown or subtitles. Or drop a file here." onClick={() => void fromDocument()}>
            <FileText size={14} aria-hidden="true" />
            From document
          </button>
          <button type="button" className="btn" onClick={() => setImporting({ file: null })}>
            <Upload size={14} aria-hidden="true" />
            Import
          </button>
          <button type="button" className="btn" onClick={() => void exportAll()}>
            <Download size={14} aria-hidden="true" />
            Export
          </button>
        </div>
      </div>
      <div className="vocab-filters">
        <input className="input" type="search" aria-label="Search terms" placeholder="Search…" value={search} onChange={(e) => setSearch(e.target.value)} />
        <select className="input" aria-label="Scope" value={scope} onChange={(e) => setScope(e.target.value as ScopeFilter)}>
          <option value="all">All scopes</option>
          <option value="global">Global</option>
          <option value="folder">Folder</option>
          <option value="job">Job</option>
        </select>
        <span className="muted" aria-live="polite">
          {plural(shown.length, "term")}
        </span>
      </div>
      {error || list.isError ? (
        <p className="error-text" role="alert">
          {error ?? errorText(list.error)}
        </p>
      ) : null}
      {globals.length > 0 ? (
        <Group title="Global dictionary" subtitle={`${plural(globals.length, "term")} · Always applied`}>
          <TermTable rows={globals} folders={folders} unwritable={unwritable} onError={setError} />
        </Group>
      ) : null}
      {dicts.map((d) => (
        <DictionaryGroup key={d.id} dict={d} search={search} unwritable={unwritable} />
      ))}
      {scoped.length > 0 ? (
        <Group title="Ungrouped" subtitle={plural(scoped.length, "term")}>
          <TermTable rows={scoped} folders={folders} unwritable={unwritable} onError={setError} />
        </Group>
      ) : null}
      {empty ? <p className="muted">{list.isPending ? "Loading…" : "No terms yet."}</p> : null}
      {importing ? <ImportVocabularyDialog initialFile={importing.file} markUnwritable={markUnwritable} onClose={() => setImporting(null)} /> : null}
    </section>
  );
}

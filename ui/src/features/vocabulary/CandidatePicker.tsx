// The candidate terms the back end finds in a document, as toggle chips: the first 50 start ticked.
// Shared by the vocabulary view's import dialog and the vocabulary field's terms-from-document
// dialog.
import { useQuery } from "@tanstack/react-query";
import { AlertTriangle } from "lucide-react";
import { useEffect } from "react";

import { errorText } from "../../ipc/invoke";
import { vocabularyCandidatesQuery, unwritableTermsQuery } from "./queries";
import { CANDIDATE_KIND_LABELS, UNWRITABLE_NOTICE, type Candidate } from "./viewLogic";

export const FIRST_TICKED = 50;

export function useCandidates(path: string | null, exclude: readonly string[] = []) {
  const q = useQuery({ ...vocabularyCandidatesQuery(path ?? "", null), enabled: path !== null });
  const all = q.data?.candidates ?? [];
  const excluded = new Set(exclude.map((t) => t.toLowerCase()));
  const shown = all.filter((c) => !excluded.has(c.term.toLowerCase()));
  return { query: q, all, shown };
}

export function CandidatePicker({
  fileName,
  query,
  all,
  shown,
  selected,
  setSelected,
  markUnwritable,
}: {
  fileName: string;
  query: { isPending: boolean; isError: boolean; error: unknown; isSuccess: boolean };
  all: Candidate[];
  shown: Candidate[];
  selected: ReadonlySet<string>;
  setSelected(s: Set<string>): void;
  markUnwritable: boolean;
}) {
  const terms = shown.map((c) => c.term);
  const unwritable = useQuery({ ...unwritableTermsQuery(terms, true), enabled: markUnwritable && terms.length > 0 });
  const marked = new Set(markUnwritable ? (unwritable.data ?? []) : []);

  // Ticks the first candidates once they arrive.
  const ready = query.isSuccess;
  useEffect(() => {
    if (ready) setSelected(new Set(terms.slice(0, FIRST_TICKED)));
    // Only when the list arrives.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [ready, shown.length]);

  if (query.isPending) return <p className="muted">Reading {fileName}…</p>;
  if (query.isError)
    return (
      <p className="error-text" role="alert">
        Couldn't read {fileName}: {errorText(query.error)}
      </p>
    );
  if (shown.length === 0)
    return <p className="muted">{all.length > 0 ? `No new terms in ${fileName}.` : `No terms found in ${fileName}.`}</p>;

  return (
    <CandidateChips candidates={shown} selected={selected} setSelected={setSelected} marked={marked} where="in the document" />
  );
}

// The chips themselves with their count line: one toggle per candidate, "Select all" and "Clear".
// `where` ends each chip's tooltip ("in the document"); `marked` are the terms the fast engine
// cannot write.
export function CandidateChips({
  candidates,
  selected,
  setSelected,
  marked,
  where,
}: {
  candidates: readonly Candidate[];
  selected: ReadonlySet<string>;
  setSelected(s: Set<string>): void;
  marked: ReadonlySet<string>;
  where: string;
}) {
  const toggle = (t: string) => {
    const next = new Set(selected);
    if (next.has(t)) next.delete(t);
    else next.add(t);
    setSelected(next);
  };
  return (
    <div className="candidates">
      <div className="count-line">
        <span>
          {selected.size} of {candidates.length} selected
        </span>
        <button type="button" className="btn btn-tiny" onClick={() => setSelected(new Set(candidates.map((c) => c.term)))}>
          Select all
        </button>
        <button type="button" className="btn btn-tiny" onClick={() => setSelected(new Set())}>
          Clear
        </button>
      </div>
      <div className="candidate-chips">
        {candidates.map((c) => (
          <button
            key={c.term}
            type="button"
            className={selected.has(c.term) ? "chip dict-toggle on" : "chip dict-toggle"}
            aria-pressed={selected.has(c.term)}
            title={`${CANDIDATE_KIND_LABELS[c.kind] ?? c.kind} · ${c.count}× ${where}`}
            onClick={() => toggle(c.term)}
          >
            {c.term}
            {marked.has(c.term) ? (
              <span title={UNWRITABLE_NOTICE} aria-label={UNWRITABLE_NOTICE} role="img">
                <AlertTriangle size={12} aria-hidden="true" />
              </span>
            ) : null}
          </button>
        ))}
      </div>
    </div>
  );
}

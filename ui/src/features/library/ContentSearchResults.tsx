// The hits of a content search, grouped by job: the first hit of each job with its details, the
// others behind "+{n} more". Choosing a hit opens its job at that moment.
import { useQuery } from "@tanstack/react-query";
import { Loader2 } from "lucide-react";
import { useEffect, useState } from "react";

import { errorText } from "../../ipc/invoke";
import type { ModelCatalogRow } from "../models/api";
import { modelsQuery } from "../models/queries";
import { librarySearchQuery } from "../search/queries";
import "./library-search.css";
import { groupHits, hitDetails, hitTime, scoreTooltip, searchingText, SIMILARITY_TOOLTIP, type SearchHit } from "./contentSearch";

function Searching() {
  const [started] = useState(() => Date.now());
  const [text, setText] = useState(searchingText(0));
  useEffect(() => {
    const timers = [250, 700].map((ms) => setTimeout(() => setText(searchingText(Date.now() - started)), ms));
    return () => timers.forEach(clearTimeout);
  }, [started]);
  return (
    <p className="muted search-status" role="status">
      <Loader2 size={14} className="spin" aria-hidden="true" /> <span key={text} className="slide-in">{text}</span>
    </p>
  );
}

function HitLine({ hit, onOpen, head, allProjects }: { hit: SearchHit; onOpen(h: SearchHit): void; head: boolean; allProjects: boolean }) {
  const details = head ? hitDetails(hit, allProjects) : [hitTime(hit.start_seconds)];
  return (
    <button type="button" className="search-hit" data-testid="search-hit" onClick={() => onOpen(hit)}>
      <span className="search-hit-head">
        {head ? <strong>{hit.job_name}</strong> : null}
        {details.map((d, i) => (
          <span key={i} className="muted">
            {head || i > 0 ? " · " : ""}
            {d}
          </span>
        ))}
        {head ? (
          <span className="muted mono" title={scoreTooltip(hit)}>
            {" · "}
            {hit.score.toFixed(4)}
          </span>
        ) : null}
        {head && typeof hit.semantic_similarity === "number" ? (
          <span className="muted mono" title={SIMILARITY_TOOLTIP}>
            {" · sim "}
            {hit.semantic_similarity.toFixed(3)}
          </span>
        ) : null}
      </span>
      <span className="search-hit-text">{hit.text}</span>
    </button>
  );
}

export const EMBEDDING_MODEL_ID = "bge-m3-int8";
export const KEYWORD_ONLY_NOTICE = "Matching words only: ranking by meaning comes with the search model.";

// Whether the search model is known to be missing (not while the list is loading).
export function embeddingModelMissing(rows: readonly ModelCatalogRow[] | undefined): boolean {
  if (!Array.isArray(rows)) return false;
  const row = rows.find((r) => r?.spec?.id === EMBEDDING_MODEL_ID);
  return row !== undefined && row.status?.state !== "ready";
}

function KeywordOnlyNotice() {
  const models = useQuery(modelsQuery());
  if (!embeddingModelMissing(models.data)) return null;
  return (
    <p className="muted search-status" data-testid="keyword-only-notice">
      {KEYWORD_ONLY_NOTICE}
    </p>
  );
}

export function ContentSearchResults(props: { query: string; scope: string | null; onOpen(hit: SearchHit): void }) {
  return (
    <>
      <KeywordOnlyNotice />
      <ContentSearchHits {...props} />
    </>
  );
}

function ContentSearchHits({ query, scope, onOpen }: { query: string; scope: string | null; onOpen(hit: SearchHit): void }) {
  const result = useQuery(librarySearchQuery(query, scope ? [scope] : undefined));
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  // New results close every expansion.
  useEffect(() => setExpanded(new Set()), [result.data]);

  if (result.isPending || result.isFetching) return <Searching />;
  if (result.isError) {
    return (
      <p className="error-text search-status" role="alert">
        Search failed: {errorText(result.error)}
      </p>
    );
  }
  const groups = groupHits(result.data ?? []);
  if (groups.length === 0) return <p className="muted search-status">No matches.</p>;
  return (
    <ul className="search-results" aria-label="Search results">
      {groups.map((g) => {
        const [first, ...rest] = g.hits;
        const open = expanded.has(g.jobId);
        return (
          <li key={g.jobId} className="search-group">
            <HitLine hit={first} onOpen={onOpen} head allProjects={scope === null} />
            {rest.length > 0 ? (
              <button
                type="button"
                className="btn btn-ghost btn-tiny"
                aria-expanded={open}
                onClick={() =>
                  setExpanded((s) => {
                    const next = new Set(s);
                    if (open) next.delete(g.jobId);
                    else next.add(g.jobId);
                    return next;
                  })
                }
              >
                {open ? "Hide" : `+${rest.length} more`}
              </button>
            ) : null}
            {open ? rest.map((h) => <HitLine key={h.segment_id} hit={h} onOpen={onOpen} head={false} allProjects={scope === null} />) : null}
          </li>
        );
      })}
    </ul>
  );
}

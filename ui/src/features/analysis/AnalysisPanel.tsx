// The "AI suggestions" panel beside the transcript: corrections of words that look misheard and
// names for speakers, proposed by the back end's transcript analysis. The user runs the analysis
// (or it runs by itself under the analysis settings) and accepts or dismisses each suggestion.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { Loader2 } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";

import { errorText } from "../../ipc/invoke";
import { parseWords, type JobDetail } from "../jobs/detail";
import { pendingAnalysisQuery } from "../editing/queries";
import { useRemoteConsentGate, withConsentOnce, type ConsentOnce } from "../llm/consent";
import { activeLlmProviderQuery } from "../llm/queries";
import { acceptCorrection, acceptSpeakerLabel, analyzeTranscript, cancelAnalysis, dismissCorrection, dismissSpeakerLabel } from "./api";
import { afterAnalysisChange } from "./mutations";
import { analyzeSettingsQuery } from "./queries";
import {
  HEAVY_EDIT_PARAGRAPHS,
  autoRunDecision,
  canApply,
  confidenceLevel,
  elapsedText,
  hiddenNotice,
  jumpOffset,
  prefill,
  timeAtOffset,
  transcriptHash,
  visibleSuggestions,
  type Correction,
  type SpeakerLabel,
} from "./suggestions";

import "../../components/ui.css";
import "./analysis.css";

function Dot({ confidence }: { confidence: number }) {
  const level = confidenceLevel(confidence);
  const percent = Math.round(confidence * 100);
  return <span className={`conf-dot conf-${level}`} title={`Confidence ${percent}%`} role="img" aria-label={`Confidence ${percent}%`} />;
}

function CorrectionRow({ c, onApply, onDismiss, onJump }: { c: Correction; onApply(text: string): void; onDismiss(): void; onJump(): void }) {
  const [value, setValue] = useState(() => prefill(c.original, c.correction));
  const ok = canApply(value, c.original);
  return (
    <li className="suggestion-row">
      <Dot confidence={c.confidence} />
      <div className="suggestion-body">
        <div className="suggestion-line">
          <button type="button" className="link-button suggestion-original" title={`Jump to "${c.original}" in the transcript`} onClick={onJump}>
            {c.original}
          </button>
          <input
            className="input input-small suggestion-input"
            placeholder="Type a correction…"
            aria-label={`Replace "${c.original}" with`}
            value={value}
            onChange={(e) => setValue(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && ok) {
                e.preventDefault();
                onApply(value.trim());
              } else if (e.key === "Escape") {
                e.preventDefault();
                onDismiss();
              }
            }}
          />
        </div>
        {c.example_excerpt ? (
          <p className="muted suggestion-excerpt" title={c.example_excerpt}>
            “{c.example_excerpt}”
          </p>
        ) : null}
      </div>
      <button
        type="button"
        className="btn btn-ghost btn-icon btn-tiny"
        aria-label={`Apply correction for "${c.original}"`}
        title={ok ? "Replace every occurrence in the transcript" : "Type a correction first"}
        disabled={!ok}
        onClick={() => onApply(value.trim())}
      >
        ✓
      </button>
      <button type="button" className="btn btn-ghost btn-icon btn-tiny" aria-label={`Dismiss suggestion for "${c.original}"`} title="Not a mistake" onClick={onDismiss}>
        ✕
      </button>
    </li>
  );
}

function SpeakerRow({ l, current, onAccept, onDismiss, onJump }: { l: SpeakerLabel; current: string; onAccept(): void; onDismiss(): void; onJump(): void }) {
  return (
    <li className="suggestion-row">
      <Dot confidence={l.confidence} />
      <div className="suggestion-body">
        <div className="suggestion-line">
          <span>{current}</span>
          <span aria-hidden="true">→</span>
          <span className="sr-only">to</span>
          <strong>{l.proposed_name}</strong>
        </div>
        {l.evidence_excerpt ? (
          <button type="button" className="link-button suggestion-excerpt" title={l.evidence_excerpt} onClick={onJump}>
            “{l.evidence_excerpt}”
          </button>
        ) : null}
      </div>
      <button type="button" className="btn btn-ghost btn-icon btn-tiny" aria-label={`Accept name "${l.proposed_name}"`} title="Rename this speaker" onClick={onAccept}>
        ✓
      </button>
      <button type="button" className="btn btn-ghost btn-icon btn-tiny" aria-label={`Dismiss speaker name "${l.proposed_name}"`} title="Not this speaker" onClick={onDismiss}>
        ✕
      </button>
    </li>
  );
}

export function AnalysisPanel({
  jobId,
  detail,
  onJump,
  onTranscriptChanged,
}: {
  jobId: string;
  detail: JobDetail;
  // Moves the cursor, the media and the view to a point of a paragraph (its time and character offset).
  onJump(segmentId: number, seconds: number, charOffset: number): void;
  // The text or the speakers changed in the back end (an accepted suggestion).
  onTranscriptChanged(): void;
}) {
  const client = useQueryClient();
  const [inFlight, setInFlight] = useState(false);
  const pending = useQuery({
    ...pendingAnalysisQuery(jobId),
    select: (d) => d ?? null,
    refetchInterval: (q) => (q.state.data?.status === "running" ? 2000 : false),
  });
  const settings = useQuery(analyzeSettingsQuery());
  const provider = useQuery(activeLlmProviderQuery());
  const [error, setError] = useState<string | null>(null);
  const [startedAt, setStartedAt] = useState<number | null>(null);
  const [now, setNow] = useState(Date.now());
  const [hash, setHash] = useState<string | null>(null);
  const { gate, dialog } = useRemoteConsentGate();
  const handled = useRef(new Set<string>());
  const runParagraphs = useRef<number | null>(null);

  const segments = detail.segments;
  const data = pending.data ?? null;
  const running = inFlight || data?.status === "running";
  const texts = useMemo(() => segments.map((s) => s.text), [segments]);

  useEffect(() => {
    let live = true;
    void transcriptHash(texts).then((h) => live && setHash(h));
    return () => {
      live = false;
    };
  }, [texts]);

  useEffect(() => {
    if (!running) {
      setStartedAt(null);
      return;
    }
    setStartedAt((s) => s ?? Date.now());
    const t = setInterval(() => setNow(Date.now()), 250);
    return () => clearInterval(t);
  }, [running]);

  const refetch = () => afterAnalysisChange(client, jobId);

  // `once`: the provider the user allowed for this run alone (never for an automatic run).
  const run = async (vocab: boolean, speakers: boolean, once: ConsentOnce = null) => {
    setError(null);
    setInFlight(true);
    runParagraphs.current = segments.length;
    try {
      await analyzeTranscript(withConsentOnce({ job_id: jobId, vocab, speakers }, once));
    } catch (e) {
      setError(errorText(e));
      console.error("[analysis] run failed:", errorText(e));
    } finally {
      setInFlight(false);
      runParagraphs.current = null;
      void refetch();
    }
  };

  // Each command's failure becomes the panel's error; the pending analysis is refetched either way.
  const command = async (fn: () => Promise<unknown>, changesTranscript: boolean) => {
    setError(null);
    try {
      await fn();
      if (changesTranscript) onTranscriptChanged();
    } catch (e) {
      setError(errorText(e));
      console.error("[analysis] command failed:", errorText(e));
    } finally {
      void refetch();
    }
  };

  // The automatic run, once per (job, stored hash) pair.
  useEffect(() => {
    if (!pending.isSuccess || !settings.data || provider.data === undefined || hash === null) return;
    const stored = data?.last_snapshot_hash_hex ?? null;
    const decision = autoRunDecision({
      running,
      storedHash: stored,
      currentHash: hash,
      providerId: provider.data,
      settings: settings.data,
      durationSeconds: typeof detail.job.duration_seconds === "number" ? detail.job.duration_seconds : null,
      totalChars: texts.reduce((n, t) => n + t.length, 0),
    });
    if (decision.kind === "wait") return;
    const pair = `${jobId}:${stored ?? "fresh"}`;
    if (handled.current.has(pair)) return;
    handled.current.add(pair);
    if (decision.kind === "run") void run(decision.vocab, decision.speakers);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [pending.isSuccess, settings.data, provider.data, data?.last_snapshot_hash_hex, segments.length, hash]);

  // Heavy editing while a run goes on makes its answer useless: cancel it.
  useEffect(() => {
    const from = runParagraphs.current;
    if (!running || from === null) return;
    if (Math.abs(segments.length - from) > HEAVY_EDIT_PARAGRAPHS) {
      runParagraphs.current = null;
      void command(() => cancelAnalysis(jobId), false);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [segments.length, running]);

  const visible = useMemo(
    () => visibleSuggestions(data, segments, detail.speakers, settings.data),
    [data, segments, detail.speakers, settings.data],
  );

  if (!running && (!data || (data.corrections.length === 0 && data.speaker_labels.length === 0 && data.status === "idle"))) {
    return dialog;
  }

  const jump = (segmentId: number, needle: string) => {
    const seg = segments.find((s) => s.id === segmentId);
    if (!seg) return;
    const offset = jumpOffset(seg.text, needle);
    onJump(segmentId, timeAtOffset(seg.text, parseWords(seg.words_json), offset, seg.start_seconds), offset);
  };

  const neverRun = !data || data.last_run_at === null;
  const elapsed = elapsedText(startedAt === null ? 0 : Math.max(0, now - startedAt));
  const stored = data?.last_snapshot_hash_hex ?? null;
  const changed = stored !== null && hash !== null && stored !== hash;
  const names = new Map(detail.speakers.map((s) => [s.speaker_key, s.display_name]));
  const nothing = visible.corrections.length === 0 && visible.labels.length === 0;
  const addToVocab = settings.data?.auto_add_corrections_to_vocab ?? false;

  return (
    <aside className="side-panel analysis-panel" aria-label="AI suggestions">
      <header className="analysis-header">
        <h2 className="analysis-title">AI suggestions</h2>
        <button type="button" className="btn btn-tiny" disabled={running} onClick={() => gate((once) => run(true, true, once))}>
          {running ? (
            <>
              <Loader2 size={13} className="spin" aria-hidden="true" /> Analyzing…
            </>
          ) : neverRun ? (
            "Run"
          ) : (
            "Re-run"
          )}
        </button>
      </header>
      <p className="muted analysis-sub" role="status">
        {running ? `Analyzing transcript… ${elapsed}` : "Accepting replaces every occurrence."}
      </p>
      {!running && changed ? <p className="analysis-notice">Transcript changed. Re-run to refresh.</p> : null}
      {!running && !changed && visible.hidden > 0 ? <p className="analysis-notice">{hiddenNotice(visible.hidden)}</p> : null}
      {error ? (
        <p className="error-text" role="alert">
          {error}
        </p>
      ) : null}
      {nothing ? (
        running ? (
          <div className="analysis-running">
            <Loader2 size={28} className="spin" aria-hidden="true" />
            <p>Analyzing transcript…</p>
            {neverRun ? <p className="muted">Usually 10–60 seconds.</p> : null}
            <p className="muted">{elapsed}</p>
          </div>
        ) : (
          <p className="muted">No suggestions.</p>
        )
      ) : (
        <>
          {visible.corrections.length > 0 ? (
            <section aria-label="Edit suggestions">
              <h3 className="analysis-group">Edit suggestions · {visible.corrections.length}</h3>
              <ul className="suggestion-list">
                {visible.corrections.map((c) => (
                  <CorrectionRow
                    key={`${c.original}\u0000${c.correction}`}
                    c={c}
                    onJump={() => jump(c.example_segment_id, c.original)}
                    onApply={(text) =>
                      void command(() => acceptCorrection({ job_id: jobId, original: c.original, correction: text, add_to_vocab: addToVocab }), true)
                    }
                    onDismiss={() => void command(() => dismissCorrection({ job_id: jobId, original: c.original }), false)}
                  />
                ))}
              </ul>
            </section>
          ) : null}
          {visible.labels.length > 0 ? (
            <section aria-label="Speakers">
              <h3 className="analysis-group">Speakers · {visible.labels.length}</h3>
              <ul className="suggestion-list">
                {visible.labels.map((l) => (
                  <SpeakerRow
                    key={l.speaker_key}
                    l={l}
                    current={names.get(l.speaker_key) ?? l.speaker_key}
                    onJump={() => jump(l.evidence_segment_id, l.evidence_excerpt)}
                    onAccept={() =>
                      void command(() => acceptSpeakerLabel({ job_id: jobId, speaker_key: l.speaker_key, proposed_name: l.proposed_name }), true)
                    }
                    onDismiss={() => void command(() => dismissSpeakerLabel({ job_id: jobId, speaker_key: l.speaker_key }), false)}
                  />
                ))}
              </ul>
            </section>
          ) : null}
          {addToVocab && visible.corrections.length > 0 ? <p className="muted analysis-footer">Accepted corrections also go to this job's vocabulary.</p> : null}
        </>
      )}
      {dialog}
    </aside>
  );
}

// The view of one finished job: header with the name (click to rename) and actions, banners about
// the media, the summary, and the transcript itself, read-only: paragraphs with their speaker and
// start time, each word seeking to its time when clicked. Long transcripts are virtualised.
import { useQuery, useQueryClient, type QueryKey } from "@tanstack/react-query";
import { useVirtualizer } from "@tanstack/react-virtual";
import { ArrowLeft, Loader2, Wand2 } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type MouseEvent } from "react";

import { Menu, MenuItem } from "../../components/Menu";
import { observeRectOrScreenful } from "../../components/virtual";
import { errorText } from "../../ipc/invoke";
import { renameJob } from "../jobs/api";
import { parseWords, type JobDetail, type Segment, type Speaker } from "../jobs/detail";
import { minutesSeconds } from "../jobs/format";
import { jobKeys } from "../jobs/keys";
import { addSpeaker, mergeSpeakers, pruneOrphanSpeakers, reformatParagraphs, renameSpeaker, updateSegmentSpeaker } from "./api";
import { editorKeys } from "./keys";
import { editorQuery } from "./queries";
import { SpeakerChip, type SpeakerOps } from "./SpeakerChip";
import { nextSpeakerKey, offeredSpeakers, segmentAt, summaryAge, textRuns, wordAt } from "./transcript";

export interface SeekTarget {
  segmentId: number;
  seconds: number;
}

const EMPTY_TEXT: Record<string, string> = {
  audio: "No segments yet.",
  subtitle: "No subtitles found in this file.",
  document: "No text found. The file may be empty or scanned.",
};

function useTimedText(ms = 4000) {
  const [text, setText] = useState<string | null>(null);
  useEffect(() => {
    if (text === null) return;
    const t = setTimeout(() => setText(null), ms);
    return () => clearTimeout(t);
  }, [text, ms]);
  return [text, setText] as const;
}

function JobName({ name, onRename }: { name: string | null; onRename(name: string): void }) {
  const [editing, setEditing] = useState<string | null>(null);
  if (name === null) return <h1 className="view-title">Loading…</h1>;
  if (editing === null) {
    return (
      <h1 className="view-title">
        <button type="button" className="title-button" title="Click to rename" onClick={() => setEditing(name)}>
          {name}
        </button>
      </h1>
    );
  }
  const commit = () => {
    const next = editing.trim();
    setEditing(null);
    if (next !== "" && next !== name) onRename(next);
  };
  return (
    <input
      className="input title-input"
      aria-label="Rename project"
      autoFocus
      value={editing}
      onFocus={(e) => e.currentTarget.select()}
      onChange={(e) => setEditing(e.target.value)}
      onBlur={commit}
      onKeyDown={(e) => {
        if (e.key === "Enter") e.currentTarget.blur();
        if (e.key === "Escape") setEditing(null);
      }}
    />
  );
}

export function TranscriptView({
  jobId,
  refreshKey,
  seekRequest,
  onBack,
  onSeek,
}: {
  jobId: string;
  refreshKey: number;
  seekRequest: SeekTarget | null;
  onBack(): void;
  // Playback is not part of this view: a click on a word asks the owner to seek there.
  onSeek(seconds: number): void;
}) {
  const client = useQueryClient();
  const key: QueryKey = editorKeys.editor(jobId, refreshKey);
  const detail = useQuery({ ...editorQuery(jobId, refreshKey), select: (d) => d as JobDetail | null });
  const data = detail.data ?? null;
  const segments = useMemo(() => data?.segments ?? [], [data]);
  const speakers = useMemo(() => data?.speakers ?? [], [data]);
  const offered = useMemo(() => offeredSpeakers(speakers, segments), [speakers, segments]);
  const words = useMemo(() => new Map(segments.map((s) => [s.id, parseWords(s.words_json)])), [segments]);
  const [summaryOpen, setSummaryOpen] = useState(false);
  const [reformatting, setReformatting] = useState(false);
  const [reformatText, setReformatText] = useTimedText();
  const [problem, setProblem] = useState<string | null>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const job = data?.job;

  const rows = useVirtualizer({
    count: segments.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => 72,
    overscan: 6,
    observeElementRect: observeRectOrScreenful,
  });

  // A seek request (from a link or a click) brings its paragraph into view and marks its word.
  const target = useMemo(() => {
    if (!seekRequest || segments.length === 0) return null;
    let index = segments.findIndex((s) => s.id === seekRequest.segmentId);
    if (index < 0) index = segmentAt(segments, seekRequest.seconds);
    const w = wordAt(words.get(segments[index].id) ?? [], seekRequest.seconds);
    return { index, word: w };
  }, [seekRequest, segments, words]);
  useEffect(() => {
    if (target) rows.scrollToIndex(target.index, { align: "auto" });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [target?.index]);

  const reload = () => void client.invalidateQueries({ queryKey: editorKeys.editorPrefix(jobId) });
  const patch = (fn: (d: JobDetail) => JobDetail) =>
    client.setQueryData<JobDetail | null>(key, (d) => (d ? fn(d) : d));

  const rename = async (name: string) => {
    try {
      await renameJob(jobId, name);
    } catch (e) {
      console.error("[Talvora] rename failed:", e);
    }
    reload();
    void client.invalidateQueries({ queryKey: jobKeys.jobs() });
  };

  const reformat = async () => {
    const before = segments.length;
    setReformatting(true);
    try {
      const r = (await reformatParagraphs({ job_id: jobId })) as { segments_before?: number; segments_after?: number } | null;
      const after = r?.segments_after ?? before;
      setReformatText(after > (r?.segments_before ?? before) ? `Split into ${after}` : "Already reflowed");
      reload();
    } catch {
      setReformatText("Reformat failed");
    } finally {
      setReformatting(false);
    }
  };

  const speakerOps = (segment: Segment): SpeakerOps => ({
    assign: (speakerKey) => {
      const old = segment.speaker_key;
      patch((d) => ({ ...d, segments: d.segments.map((s) => (s.id === segment.id ? { ...s, speaker_key: speakerKey, edited: true } : s)) }));
      updateSegmentSpeaker({ job_id: jobId, segment_id: segment.id, speaker_key: speakerKey }).then(
        (r) => {
          const v = (r as { edit_version?: number } | null)?.edit_version;
          if (typeof v === "number") patch((d) => ({ ...d, segments: d.segments.map((s) => (s.id === segment.id ? { ...s, edit_version: v } : s)) }));
        },
        () => {
          patch((d) => ({ ...d, segments: d.segments.map((s) => (s.id === segment.id ? { ...s, speaker_key: old } : s)) }));
          setProblem("Couldn't save the speaker change — it was reverted.");
        },
      );
    },
    rename: (speakerKey, name) => {
      patch((d) => ({ ...d, speakers: d.speakers.map((s) => (s.speaker_key === speakerKey ? { ...s, display_name: name } : s)) }));
      renameSpeaker({ job_id: jobId, speaker_key: speakerKey, display_name: name }).catch(reload);
    },
    merge: (src, dst) => {
      if (src === dst) return;
      patch((d) => ({
        ...d,
        speakers: d.speakers.filter((s) => s.speaker_key !== src),
        segments: d.segments.map((s) => (s.speaker_key === src ? { ...s, speaker_key: dst } : s)),
      }));
      mergeSpeakers({ job_id: jobId, src_speaker_key: src, dst_speaker_key: dst })
        .then(async () => {
          const r = (await pruneOrphanSpeakers({ job_id: jobId })) as { removed?: number } | null;
          if ((r?.removed ?? 0) > 0) reload();
        })
        .catch(reload);
    },
    addAndAssign: () => {
      const old = segment.speaker_key;
      const speakerKey = nextSpeakerKey(speakers.map((s) => s.speaker_key));
      const added: Speaker = { job_id: jobId, speaker_key: speakerKey, display_name: `Speaker ${speakers.length + 1}`, color: null };
      patch((d) => ({
        ...d,
        speakers: [...d.speakers, added],
        segments: d.segments.map((s) => (s.id === segment.id ? { ...s, speaker_key: speakerKey, edited: true } : s)),
      }));
      addSpeaker({ job_id: jobId, speaker_key: speakerKey, display_name: added.display_name })
        .then(() => updateSegmentSpeaker({ job_id: jobId, segment_id: segment.id, speaker_key: speakerKey }))
        .catch(() => {
          patch((d) => ({ ...d, segments: d.segments.map((s) => (s.id === segment.id ? { ...s, speaker_key: old } : s)) }));
          reload();
          setProblem("Couldn't add the speaker — the change was reverted.");
        });
    },
  });

  // One listener for every word: the clicked word's start is the seek time.
  const onTextClick = (e: MouseEvent<HTMLDivElement>) => {
    const el = (e.target as HTMLElement).closest<HTMLElement>("[data-start]");
    if (!el) return;
    onSeek(Number(el.dataset.start));
  };

  const sourceKind = typeof job?.source_kind === "string" ? job.source_kind : "audio";
  const summary = typeof job?.summary_text === "string" && job.summary_text !== "" ? job.summary_text : null;
  const generated = typeof job?.summary_generated_at === "number" ? job.summary_generated_at : null;

  return (
    <section className="transcript" aria-label="Transcript" data-testid="open-job" data-job-id={jobId}>
      <header className="view-header">
        <div className="view-heading">
          <button type="button" className="btn btn-ghost" onClick={onBack}>
            <ArrowLeft size={14} aria-hidden="true" />
            Library
          </button>
          <JobName name={job ? job.name : null} onRename={(n) => void rename(n)} />
        </div>
        <div className="header-actions">
          {reformatText ? <span className="muted status-text">{reformatText}</span> : null}
          <Menu
            trigger={
              <button type="button" className="btn" disabled={segments.length === 0}>
                {reformatting ? <Loader2 size={14} className="spin" aria-hidden="true" /> : <Wand2 size={14} aria-hidden="true" />}
                Actions
              </button>
            }
          >
            {sourceKind === "audio" ? (
              <MenuItem disabled={reformatting} title="Re-apply paragraph formatting" onSelect={() => void reformat()}>
                {reformatting ? "Reformatting…" : "Reformat"}
              </MenuItem>
            ) : (
              <MenuItem disabled>No actions for this job</MenuItem>
            )}
          </Menu>
        </div>
      </header>

      {detail.isPending ? (
        <p className="muted">Loading transcript…</p>
      ) : detail.isError ? (
        <p className="error-text" role="alert">
          {errorText(detail.error)}
        </p>
      ) : (
        <>
          {sourceKind === "audio" && data?.media_available === false ? (
            <div className="banner" role="status">
              Media file missing. The transcript is fine.
            </div>
          ) : null}
          {problem ? (
            <div className="banner banner-error" role="alert">
              {problem}
              <button type="button" className="link-button" onClick={() => setProblem(null)}>
                Dismiss
              </button>
            </div>
          ) : null}
          {summary ? (
            <div className="summary">
              <button type="button" className="btn btn-ghost" aria-expanded={summaryOpen} onClick={() => setSummaryOpen(!summaryOpen)}>
                AI summary{generated !== null ? ` · generated ${summaryAge(generated, Date.now())}` : ""}
              </button>
              {summaryOpen ? <p className="summary-text">{summary}</p> : null}
            </div>
          ) : null}
          {segments.length === 0 ? (
            <p className="muted">{EMPTY_TEXT[sourceKind] ?? EMPTY_TEXT.audio}</p>
          ) : (
            <div className="paragraph-scroller" ref={scroller} data-testid="transcript-body">
              <div style={{ height: rows.getTotalSize(), position: "relative" }}>
                {rows.getVirtualItems().map((v) => {
                  const s = segments[v.index];
                  const ws = words.get(s.id) ?? [];
                  const mark = target && target.index === v.index ? target.word : -1;
                  return (
                    <article
                      key={s.id}
                      className="paragraph"
                      data-index={v.index}
                      data-segment-id={s.id}
                      ref={rows.measureElement}
                      style={{ position: "absolute", top: 0, left: 0, right: 0, transform: `translateY(${v.start}px)` }}
                    >
                      <div className="paragraph-head">
                        <SpeakerChip speakerKey={s.speaker_key} offered={offered} readOnly={false} ops={speakerOps(s)} />
                        <button
                          type="button"
                          className="time-button mono"
                          aria-label={`Play from ${minutesSeconds(s.start_seconds)}`}
                          onClick={() => onSeek(s.start_seconds)}
                        >
                          {minutesSeconds(s.start_seconds)}
                        </button>
                      </div>
                      <div className="paragraph-text" onClick={onTextClick}>
                        {textRuns(s.text, ws).map((r, i) =>
                          r.word ? (
                            <span
                              key={i}
                              className={ws.indexOf(r.word) === mark ? "word current" : "word"}
                              data-start={r.word.start}
                              title={minutesSeconds(r.word.start)}
                            >
                              {r.text}
                            </span>
                          ) : (
                            <span key={i}>{r.text}</span>
                          ),
                        )}
                      </div>
                    </article>
                  );
                })}
              </div>
            </div>
          )}
        </>
      )}
    </section>
  );
}

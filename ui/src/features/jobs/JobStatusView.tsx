// The view of an open job that is not done yet (queued, running, failed, cancelled): its state,
// technical details and the segments stored so far. It refetches only when the refresh counter
// moves or the cache is invalidated; live progress shows in the library's table.
import { useQuery } from "@tanstack/react-query";
import { useVirtualizer } from "@tanstack/react-virtual";
import { ArrowLeft, Download } from "lucide-react";
import { useRef } from "react";

import { Menu, MenuItem } from "../../components/Menu";
import { observeRectOrScreenful } from "../../components/virtual";
import { errorText } from "../../ipc/invoke";
import { shownLanguage } from "../library/logic";
import type { JobDetail } from "./detail";
import { localDateTime, minutesSeconds, speakerTone, timeRange } from "./format";
import { jobQuery } from "./queries";

export const EXPORT_FORMATS: [string, string][] = [
  ["txt", "Plain text (.txt)"],
  ["srt", "SubRip (.srt)"],
  ["vtt", "WebVTT (.vtt)"],
  ["docx", "Word (.docx)"],
  ["json", "Debug JSON (.json)"],
];

export function detailLines(detail: JobDetail): string[] {
  const { job } = detail;
  const lines: string[] = [];
  const stage = typeof job.stage === "string" && job.stage !== "" ? ` · stage: ${job.stage}` : "";
  lines.push(`status: ${job.status}${stage}`);
  lines.push(
    `model: ${String(job.model_id ?? "")} · language: ${shownLanguage(job)} · duration: ${minutesSeconds(job.duration_seconds)}`,
  );
  const finished = typeof job.finished_at === "number" ? ` · finished: ${localDateTime(job.finished_at)}` : "";
  lines.push(`created: ${localDateTime(job.created_at)}${finished}`);
  if (typeof job.error_message === "string" && job.error_message !== "") {
    const code = typeof job.error_code === "string" && job.error_code !== "" ? `${job.error_code}: ` : "";
    lines.push(`error: ${code}${job.error_message}`);
  }
  return lines;
}

export function JobStatusView({
  jobId,
  refreshKey,
  onBack,
  onExport,
}: {
  jobId: string;
  refreshKey: number;
  onBack(): void;
  // Absent while this build has no export command: the menu then stays disabled.
  onExport?: (jobId: string, format: string) => void;
}) {
  const detail = useQuery(jobQuery(jobId, refreshKey));
  const data = detail.data ?? null;
  const segments = data?.segments ?? [];
  const speakers = data?.speakers ?? [];
  const scroller = useRef<HTMLDivElement>(null);
  const rows = useVirtualizer({
    count: segments.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => 44,
    overscan: 8,
    observeElementRect: observeRectOrScreenful,
  });

  return (
    <section className="job-status" aria-label="Job status" data-testid="open-job" data-job-id={jobId}>
      <header className="view-header">
        <div className="view-heading">
          <button type="button" className="btn btn-ghost" onClick={onBack}>
            <ArrowLeft size={14} aria-hidden="true" />
            Library
          </button>
          <div>
            <h1 className="view-title">{data ? data.job.name : "Loading…"}</h1>
            {data ? <p className="muted path">{data.job.original_path}</p> : null}
          </div>
        </div>
        <Menu
          trigger={
            <button type="button" className="btn" disabled={segments.length === 0 || !onExport}>
              <Download size={14} aria-hidden="true" />
              Export
            </button>
          }
        >
          {EXPORT_FORMATS.map(([format, label]) => (
            <MenuItem key={format} onSelect={() => onExport?.(jobId, format)}>
              {label}
            </MenuItem>
          ))}
        </Menu>
      </header>
      {detail.isPending ? (
        <p className="muted">Loading transcript…</p>
      ) : detail.isError ? (
        <p className="error-text" role="alert">
          {errorText(detail.error)}
        </p>
      ) : data ? (
        <>
          <div className="detail-lines mono" data-testid="detail-lines">
            {detailLines(data).map((l) => (
              <div key={l}>{l}</div>
            ))}
          </div>
          {segments.length === 0 ? (
            <p className="muted">No transcript yet.</p>
          ) : (
            <div className="segment-scroller" ref={scroller}>
              <div style={{ height: rows.getTotalSize(), position: "relative" }}>
                {rows.getVirtualItems().map((v) => {
                  const s = segments[v.index];
                  const at = speakers.findIndex((sp) => sp.speaker_key === s.speaker_key);
                  const name = at >= 0 ? speakers[at].display_name : s.speaker_key;
                  return (
                    <div
                      key={s.id}
                      className="segment-row"
                      data-index={v.index}
                      ref={rows.measureElement}
                      style={{ position: "absolute", top: 0, left: 0, right: 0, transform: `translateY(${v.start}px)` }}
                    >
                      <span className={`speaker tone-${speakerTone(at)}`}>{name}</span>
                      <span className="mono time">{timeRange(s.start_seconds, s.end_seconds)}</span>
                      <span className="segment-text">{s.text}</span>
                    </div>
                  );
                })}
              </div>
            </div>
          )}
        </>
      ) : null}
    </section>
  );
}

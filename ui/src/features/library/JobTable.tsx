// The library's job table: one page of ten rows, sortable by time or duration, with a selection
// that survives paging and filtering, row menus and live progress.
import * as Popover from "@radix-ui/react-popover";
import { ArrowDown, ArrowUp, Folder as FolderIcon, HelpCircle, MoreHorizontal } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";

import { Menu, MenuItem, MenuSeparator, SubMenu } from "../../components/Menu";
import { ReportLink } from "../../roots/main/ReportLink";
import type { JobListItem } from "../jobs/api";
import { localDateTime, minutesSeconds } from "../jobs/format";
import { JobExportSubMenu } from "../export/JobExportMenus";
import type { Folder } from "./api";
import { useLiveProgress, type ProgressStore } from "./liveProgress";
import {
  PAGE_SIZE,
  foldersByPath,
  isOpenable,
  jobBadge,
  pageCount,
  pageList,
  shownLanguage,
  sortJobs,
  type SortDir,
  type SortKey,
} from "./logic";

export type { LiveProgress } from "./liveProgress";

export interface JobRowActions {
  open(jobId: string): void;
  rename(item: JobListItem): void;
  remove(item: JobListItem): void;
  cancel(jobId: string): void;
  retry(jobId: string): void;
  transcribeAgain(jobId: string, engine: "whisper" | "parakeet"): void;
  move(jobIds: string[], folderId: string | null): void;
}

const STATUS_HELP: [string, string][] = [
  ["queued", "Queued"],
  ["running", "Transcribing…"],
  ["done", "Done"],
  ["error", "Failed"],
  ["cancelled", "Cancelled"],
];

const STATUS_ICON: Record<string, string> = {
  queued: "…",
  running: "↻",
  done: "✓",
  error: "!",
  cancelled: "×",
  cancelling: "×",
};

// The status as words beside a coloured mark, so it never rests on colour alone.
function StatusLabel({ status, cancelling = false }: { status: string; cancelling?: boolean }) {
  const shownStatus = cancelling ? "cancelling" : status;
  const label = cancelling ? "Cancelling…" : (STATUS_HELP.find(([s]) => s === status)?.[1] ?? status);
  return (
    <span className="status-label" data-status={shownStatus} data-testid="job-status">
      <span className={`status-dot status-${shownStatus}`} aria-hidden="true">
        {STATUS_ICON[shownStatus] ?? ""}
      </span>
      <span className="status-text">{label}</span>
    </span>
  );
}

// The status cell of one row: follows that job's live progress only.
function StatusCell({ store, jobId, status }: { store: ProgressStore; jobId: string; status: string }) {
  const live = useLiveProgress(store, jobId);
  const cancelling = live?.cancelling === true && (status === "running" || status === "queued");
  return <StatusLabel status={status} cancelling={cancelling} />;
}

// The last column: the progress bar while the job runs, else the time of its last change.
function ProgressCell({ store, job }: { store: ProgressStore; job: JobListItem["job"] }) {
  const live = useLiveProgress(store, job.id);
  if (job.status !== "running") return <>{localDateTime(job.updated_at)}</>;
  const pct = Math.round(live?.percent ?? (typeof job.progress_pct === "number" ? job.progress_pct : 0));
  const stage = live?.cancelling ? "Cancelling…" : (live?.stage ?? "Starting…");
  return (
    <div className="row-progress">
      <div className="bar" role="progressbar" aria-label={`Progress of ${job.name}`} aria-valuenow={pct} aria-valuemin={0} aria-valuemax={100}>
        <div className="bar-fill" style={{ width: `${Math.min(100, Math.max(0, pct))}%` }} />
      </div>
      <span className="stage" key={stage}>
        {stage}
      </span>{" "}
      <span className="mono">{pct}%</span>
    </div>
  );
}

function StatusHelp() {
  return (
    <Popover.Root>
      <Popover.Trigger className="btn btn-ghost btn-icon btn-tiny" aria-label="What do the statuses mean?">
        <HelpCircle size={13} aria-hidden="true" />
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content className="menu popover" sideOffset={4}>
          <ul className="status-help">
            {STATUS_HELP.map(([s]) => (
              <li key={s}>
                <StatusLabel status={s} />
              </li>
            ))}
          </ul>
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}

function SortHeader({
  label,
  column,
  sortKey,
  sortDir,
  onSort,
}: {
  label: string;
  column: SortKey;
  sortKey: SortKey;
  sortDir: SortDir;
  onSort(k: SortKey): void;
}) {
  const active = sortKey === column;
  return (
    <th aria-sort={active ? (sortDir === "asc" ? "ascending" : "descending") : "none"}>
      <button type="button" className="th-button" onClick={() => onSort(column)}>
        {label}
        {active ? sortDir === "asc" ? <ArrowUp size={12} aria-hidden="true" /> : <ArrowDown size={12} aria-hidden="true" /> : null}
      </button>
    </th>
  );
}

// Arrow keys move between the rows' open buttons.
function moveRowFocus(e: KeyboardEvent<HTMLTableSectionElement>) {
  if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
  const buttons = [...e.currentTarget.querySelectorAll<HTMLElement>("[data-row-focus]")];
  const at = buttons.indexOf(document.activeElement as HTMLElement);
  if (at < 0) return;
  const next = buttons[at + (e.key === "ArrowDown" ? 1 : -1)];
  if (next) {
    e.preventDefault();
    next.focus();
  }
}

export function JobTable({
  items,
  folders,
  progress,
  selected,
  setSelected,
  actions,
}: {
  items: JobListItem[];
  folders: Folder[];
  progress: ProgressStore;
  selected: ReadonlySet<string>;
  setSelected(next: Set<string>): void;
  actions: JobRowActions;
}) {
  const [sortKey, setSortKey] = useState<SortKey>("created_at");
  const [sortDir, setSortDir] = useState<SortDir>("desc");
  const [page, setPage] = useState(1);
  const sorted = useMemo(() => sortJobs(items, sortKey, sortDir), [items, sortKey, sortDir]);
  const pages = pageCount(sorted.length);
  const current = Math.min(page, pages);
  useEffect(() => {
    if (page > pages) setPage(pages);
  }, [page, pages]);
  const rows = sorted.slice((current - 1) * PAGE_SIZE, current * PAGE_SIZE);
  const folderName = useMemo(() => new Map(folders.map((f) => [f.id, f.name])), [folders]);
  const folderChoices = useMemo(() => foldersByPath(folders), [folders]);

  const onSort = (k: SortKey) => {
    if (k === sortKey) setSortDir(sortDir === "asc" ? "desc" : "asc");
    else {
      setSortKey(k);
      setSortDir("desc");
    }
    setPage(1);
  };

  const allIds = sorted.map((i) => i.job.id);
  const selectedShown = allIds.filter((id) => selected.has(id)).length;
  const headerBox = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (headerBox.current) headerBox.current.indeterminate = selectedShown > 0 && selectedShown < allIds.length;
  }, [selectedShown, allIds.length]);
  const toggleAll = () => {
    const next = new Set(selected);
    if (selectedShown === allIds.length) allIds.forEach((id) => next.delete(id));
    else allIds.forEach((id) => next.add(id));
    setSelected(next);
  };
  const toggle = (id: string) => {
    const next = new Set(selected);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    setSelected(next);
  };

  return (
    <div className="job-table-wrap">
      <table className="job-table">
        <thead>
          <tr>
            <th className="col-check">
              <input
                ref={headerBox}
                type="checkbox"
                aria-label="Select all"
                checked={allIds.length > 0 && selectedShown === allIds.length}
                onChange={toggleAll}
              />
            </th>
            <th>Name</th>
            <th>Folder</th>
            <th>
              <span className="th-with-help">
                Status <StatusHelp />
              </span>
            </th>
            <th>Language</th>
            <SortHeader label="Duration" column="duration" sortKey={sortKey} sortDir={sortDir} onSort={onSort} />
            <SortHeader label="Created" column="created_at" sortKey={sortKey} sortDir={sortDir} onSort={onSort} />
            <SortHeader label="Updated" column="updated_at" sortKey={sortKey} sortDir={sortDir} onSort={onSort} />
            <th>
              <span className="sr-only">Job actions</span>
            </th>
          </tr>
        </thead>
        <tbody onKeyDown={moveRowFocus}>
          {rows.map((item) => {
            const { job } = item;
            const openable = isOpenable(item);
            const badge = jobBadge(job);
            const errorMessage = job.status === "error" && typeof job.error_message === "string" ? job.error_message : "";
            return (
              <tr
                key={job.id}
                className={`job-row${openable ? " openable" : ""}${job.status === "running" ? " running" : ""}${selected.has(job.id) ? " selected" : ""}`}
                data-testid="job-row"
                data-job-id={job.id}
                onClick={(e) => {
                  if (!openable) return;
                  if ((e.target as HTMLElement).closest("button, input, a, [role=menu]")) return;
                  actions.open(job.id);
                }}
              >
                <td className="col-check">
                  <input type="checkbox" aria-label={`Select ${job.name}`} checked={selected.has(job.id)} onChange={() => toggle(job.id)} />
                </td>
                <td className="col-name">
                  <div className="name-line">
                    {openable ? (
                      <button type="button" className="row-button" data-row-focus title={job.name} onClick={() => actions.open(job.id)}>
                        {job.name}
                      </button>
                    ) : (
                      <span className="row-name" data-row-focus tabIndex={0} title={job.name}>
                        {job.name}
                      </span>
                    )}
                    {badge ? (
                      <span className="badge" title={badge.title}>
                        {badge.text}
                      </span>
                    ) : null}
                  </div>
                  {errorMessage ? (
                    <div className="row-error">
                      <span>{errorMessage}</span>
                      <button type="button" className="link-button" onClick={() => actions.retry(job.id)}>
                        Retry
                      </button>
                      <ReportLink
                        context={`Transcription job failed${job.error_code ? ` (${String(job.error_code)})` : ""}`}
                        error={errorMessage}
                      />
                    </div>
                  ) : item.preview_text ? (
                    <div className="row-preview">{item.preview_text}</div>
                  ) : null}
                </td>
                <td className="col-folder">
                  {job.folder_id && folderName.has(job.folder_id) ? (
                    <span className="folder-cell">
                      <FolderIcon size={13} aria-hidden="true" />
                      {folderName.get(job.folder_id)}
                    </span>
                  ) : (
                    "—"
                  )}
                </td>
                <td>
                  <StatusCell store={progress} jobId={job.id} status={job.status} />
                </td>
                <td title={job.language === "auto" && job.detected_language ? "Detected automatically" : undefined}>
                  {shownLanguage(job)}
                </td>
                <td className="mono">{minutesSeconds(job.duration_seconds)}</td>
                <td className="col-time">{localDateTime(job.created_at)}</td>
                <td className="col-time">
                  <ProgressCell store={progress} job={job} />
                </td>
                <td>
                  <RowMenu item={item} actions={actions} folderChoices={folderChoices} />
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
      {sorted.length > PAGE_SIZE ? (
        <nav className="pagination" aria-label="Pages">
          <button type="button" className="btn" aria-label="Go to previous page" disabled={current === 1} onClick={() => setPage(current - 1)}>
            Previous
          </button>
          {pageList(current, pages).map((p, i) =>
            p === "…" ? (
              <span key={`gap${i}`} className="page-gap">
                …
              </span>
            ) : (
              <button
                key={p}
                type="button"
                className={p === current ? "btn page current" : "btn page"}
                aria-current={p === current ? "page" : undefined}
                onClick={() => setPage(p)}
              >
                {p}
              </button>
            ),
          )}
          <button type="button" className="btn" aria-label="Go to next page" disabled={current === pages} onClick={() => setPage(current + 1)}>
            Next
          </button>
        </nav>
      ) : null}
    </div>
  );
}

function RowMenu({
  item,
  actions,
  folderChoices,
}: {
  item: JobListItem;
  actions: JobRowActions;
  folderChoices: ReturnType<typeof foldersByPath>;
}) {
  const { job } = item;
  const modelId = typeof job.model_id === "string" ? job.model_id : "";
  return (
    <Menu
      trigger={
        <button type="button" className="btn btn-ghost btn-icon" aria-label="Job actions">
          <MoreHorizontal size={16} aria-hidden="true" />
        </button>
      }
    >
      {isOpenable(item) ? (
        <>
          <JobExportSubMenu item={item} />
          <MenuSeparator />
        </>
      ) : null}
      <SubMenu label="Move to folder…">
        <MenuItem checked={job.folder_id == null} onSelect={() => actions.move([job.id], null)}>
          Unfiled
        </MenuItem>
        {folderChoices.map(({ folder, depth }) => (
          <MenuItem key={folder.id} checked={job.folder_id === folder.id} onSelect={() => actions.move([job.id], folder.id)}>
            <span style={{ paddingLeft: depth * 12 }}>{folder.name}</span>
          </MenuItem>
        ))}
      </SubMenu>
      <MenuSeparator />
      <MenuItem onSelect={() => actions.rename(item)}>Rename…</MenuItem>
      {job.status === "queued" ? <MenuItem onSelect={() => actions.cancel(job.id)}>Cancel queue</MenuItem> : null}
      {job.status === "running" ? <MenuItem onSelect={() => actions.cancel(job.id)}>Cancel</MenuItem> : null}
      {job.status === "error" || job.status === "cancelled" ? (
        <MenuItem onSelect={() => actions.retry(job.id)}>Retry</MenuItem>
      ) : null}
      {job.status === "done" && job.source_kind === "audio" ? (
        modelId.startsWith("parakeet-") ? (
          <MenuItem onSelect={() => actions.transcribeAgain(job.id, "whisper")}>Transcribe again with Whisper</MenuItem>
        ) : (
          <MenuItem onSelect={() => actions.transcribeAgain(job.id, "parakeet")}>Transcribe again with Vizudavo Vurer</MenuItem>
        )
      ) : null}
      <MenuItem onSelect={() => actions.remove(item)}>Delete…</MenuItem>
    </Menu>
  );
}

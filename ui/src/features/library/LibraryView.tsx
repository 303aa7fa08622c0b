// The library: the jobs of the folder chosen in the sidebar, filtered and searched by name, with
// per-job and bulk operations. The main layout owns the selection, the filters, live progress and
// the handlers that call the back end; this view owns the table state and its dialogs.
import { FolderCog, ListFilter, Plus, Search, Trash2, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";

import { prefStore, usePrefs } from "../../prefs";
import { ContentSearchResults } from "./ContentSearchResults";
import { searchScope, type SearchHit } from "./contentSearch";
import { Menu, MenuItem, MenuLabel, MenuSeparator, SubMenu } from "../../components/Menu";
import { BulkExportMenu } from "../export/JobExportMenus";
import { TRANSCRIPTION_EVENT, onEvent } from "../../ipc/events";
import { bulkPiiActionLabel, bulkPiiProgressTitle, nextBulkPiiProgress, type BulkPiiProgress } from "../pii/bulk";
import { useNameDetectorOffer } from "../pii/NameDetectorOffer";
import type { JobListItem } from "../jobs/api";
import type { Folder } from "./api";
import { JobTable, type JobRowActions } from "./JobTable";
import type { ProgressStore } from "./liveProgress";
import { BulkRenameDialog, ConfirmDialog, RenameJobDialog } from "./LibraryDialogs";
import {
  UNFILED,
  activeFilterCount,
  countLine,
  foldersByPath,
  libraryTitle,
  type Filters,
  type FolderSelection,
} from "./logic";

// The row actions that open dialogs (rename, delete) belong to this view; the layout gives the rest.
export interface LibraryHandlers extends Omit<JobRowActions, "rename" | "remove"> {
  renameJob(jobId: string, name: string): Promise<boolean>;
  deleteJob(jobId: string): Promise<boolean>;
  bulkDelete(jobIds: string[]): Promise<unknown>;
  bulkRename(jobIds: string[], prefix: string, suffix: string): Promise<unknown>;
  // Finds personal data in the jobs; answers the result banner's text (undefined on failure).
  bulkFindPersonalData?(jobIds: string[]): Promise<string | undefined>;
  renameFolder(folderId: string, name: string): Promise<unknown>;
  newSubfolder(parentId: string): void;
  deleteFolder(folderId: string): void;
  addFiles(): void;
  // Opens a job at a moment of it (a content-search hit).
  openAt(jobId: string, at: { segmentId: number; seconds: number }): void;
}

const STATUS_FILTERS: [Filters["status"], string][] = [
  ["all", "All statuses"],
  ["queued", "Queued"],
  ["running", "Running"],
  ["done", "Done"],
  ["error", "Error"],
  ["cancelled", "Cancelled"],
];
const KIND_FILTERS: [Filters["kind"], string][] = [
  ["all", "All types"],
  ["audio", "Audio"],
  ["subtitle", "Subtitle"],
  ["document", "Document"],
];
const ORIGIN_FILTERS: [Filters["origin"], string][] = [
  ["all", "All projects"],
  ["meeting", "Meetings"],
  ["batch", "Batch"],
];


export function LibraryView({
  selection,
  folders,
  inSelection,
  shown,
  filters,
  setFilters,
  progress,
  handlers,
  loading = false,
}: {
  loading?: boolean;
  selection: FolderSelection;
  folders: Folder[];
  // The jobs of the selection before and after the filters.
  inSelection: JobListItem[];
  shown: JobListItem[];
  filters: Filters;
  setFilters(f: Filters): void;
  progress: ProgressStore;
  handlers: LibraryHandlers;
}) {
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [renaming, setRenaming] = useState<JobListItem | null>(null);
  const [deleting, setDeleting] = useState<JobListItem | null>(null);
  const [bulkDeleting, setBulkDeleting] = useState(false);
  const [bulkRenaming, setBulkRenaming] = useState(false);
  const [editingTitle, setEditingTitle] = useState<string | null>(null);
  const piiOffer = useNameDetectorOffer();
  const [piiRunning, setPiiRunning] = useState(false);
  const [piiBanner, setPiiBanner] = useState<string | null>(null);
  const [bulkProgress, setBulkProgress] = useState<BulkPiiProgress | null>(null);
  useEffect(() => onEvent(TRANSCRIPTION_EVENT, (ev) => setBulkProgress((p) => (ev ? nextBulkPiiProgress(p, ev) : p))), []);
  const search = useRef<HTMLInputElement>(null);
  const contentSearch = usePrefs((p) => p.searchInTranscriptContent);
  const [query, setQuery] = useState("");
  // A scope picked by hand stays; until then the scope follows the sidebar.
  const [pickedScope, setPickedScope] = useState<{ id: string | null } | null>(null);
  const scope = searchScope(pickedScope, selection);
  const folderPaths = foldersByPath(folders);
  const scopePath = scope === null ? "All projects" : (folderPaths.find((f) => f.folder.id === scope)?.path ?? "Unknown folder");
  const setContentSearch = (on: boolean) => {
    prefStore().setSearchInTranscriptContent(on);
    if (!on) setQuery("");
  };
  const realFolder = selection !== null && selection !== UNFILED && folders.some((f) => f.id === selection);
  const selectedIds = [...selected];
  const neverSearched = inSelection.some(
    (i) => selected.has(i.job.id) && i.job.redaction_scanned_at == null,
  );
  const findPersonalData = async () => {
    if (!handlers.bulkFindPersonalData) return;
    const ids = selectedIds;
    if ((await piiOffer.ask()) === "cancel") return;
    setPiiRunning(true);
    try {
      const text = await handlers.bulkFindPersonalData(ids);
      if (text !== undefined) setPiiBanner(text);
    } finally {
      setPiiRunning(false);
    }
  };
  const progressJob = bulkProgress?.jobId ? (inSelection.find((i) => i.job.id === bulkProgress.jobId)?.job.name ?? bulkProgress.jobId) : null;
  const activeFilters = activeFilterCount(filters);
  // While a content search's hits are on display they answer the search: the name filter that the
  // same text set on the table below must not claim that nothing matched.
  const contentShown = contentSearch && query !== "";

  // Escape ends editing without committing, even if the field reports leaving as it goes.
  const titleCancelled = useRef(false);
  const commitTitle = () => {
    if (titleCancelled.current || editingTitle === null || !realFolder) return;
    titleCancelled.current = true;
    const old = libraryTitle(selection, folders);
    const name = editingTitle.trim();
    setEditingTitle(null);
    if (name !== "" && name !== old) void handlers.renameFolder(selection as string, name);
  };

  return (
    <section className="library" aria-label="Library">
      <header className="view-header">
        <div className="view-heading">
          {editingTitle !== null ? (
            <input
              className="input title-input"
              aria-label="Folder name"
              autoFocus
              value={editingTitle}
              onFocus={(e) => e.currentTarget.select()}
              onChange={(e) => setEditingTitle(e.target.value)}
              onBlur={commitTitle}
              onKeyDown={(e) => {
                if (e.key === "Enter") e.currentTarget.blur();
                if (e.key === "Escape") {
                  titleCancelled.current = true;
                  setEditingTitle(null);
                }
              }}
            />
          ) : (
            <h1 className="view-title">{libraryTitle(selection, folders)}</h1>
          )}
          {realFolder ? (
            <Menu
              align="start"
              trigger={
                <button type="button" className="btn btn-ghost btn-icon" aria-label="Folder options">
                  <FolderCog size={16} aria-hidden="true" />
                </button>
              }
            >
              <MenuItem
                onSelect={() =>
                  requestAnimationFrame(() => {
                    titleCancelled.current = false;
                    setEditingTitle(libraryTitle(selection, folders));
                  })
                }
              >
                {" Rename"}
              </MenuItem>
              <MenuItem onSelect={() => handlers.newSubfolder(selection as string)}>{" New subfolder"}</MenuItem>
              <MenuItem onSelect={() => handlers.deleteFolder(selection as string)}>{" Delete folder"}</MenuItem>
            </Menu>
          ) : null}
          <p className="muted count-line" data-testid="job-count">
            {loading ? "Loading…" : countLine(shown.length, inSelection.length)}
          </p>
        </div>
        <button type="button" className="btn btn-primary" onClick={handlers.addFiles}>
          <Plus size={14} aria-hidden="true" />
          Add files
        </button>
      </header>

      <div className="search-bar">
        <div className="search-field">
          <Search size={14} aria-hidden="true" className="search-icon" />
          <input
            ref={search}
            className="input"
            aria-label="Library search"
            placeholder={contentSearch ? "Press Enter to search transcripts…" : "Filter by name…"}
            value={filters.text}
            onChange={(e) => setFilters({ ...filters, text: e.target.value })}
            onKeyDown={(e) => {
              if (e.key !== "Enter" || !contentSearch) return;
              const text = filters.text.trim();
              if (text !== "") setQuery(text);
            }}
          />
          {filters.text !== "" || query !== "" ? (
            <button
              type="button"
              className="btn btn-ghost btn-icon btn-tiny"
              aria-label="Clear search"
              onClick={() => {
                setFilters({ ...filters, text: "" });
                setQuery("");
                search.current?.focus();
              }}
            >
              <X size={13} aria-hidden="true" />
            </button>
          ) : null}
        </div>
        <select
          className="input scope-select"
          aria-label="Search scope"
          title={`Scope: ${scopePath}`}
          value={scope ?? ""}
          onChange={(e) => setPickedScope({ id: e.target.value === "" ? null : e.target.value })}
        >
          <option value="">All projects</option>
          {folderPaths.map((f) => (
            <option key={f.folder.id} value={f.folder.id}>
              {f.path}
            </option>
          ))}
        </select>
        <Menu
          trigger={
            <button type="button" className="btn">
              <ListFilter size={14} aria-hidden="true" />
              Filters
              {activeFilters > 0 ? <span className="count-badge">{activeFilters}</span> : null}
            </button>
          }
        >
          <MenuItem checked={contentSearch} onSelect={() => setContentSearch(!contentSearch)}>
            Search transcript content
          </MenuItem>
          <MenuSeparator />
          <MenuLabel>Status</MenuLabel>
          {STATUS_FILTERS.map(([v, label]) => (
            <MenuItem key={v} checked={filters.status === v} onSelect={() => setFilters({ ...filters, status: v })}>
              {label}
            </MenuItem>
          ))}
          <MenuSeparator />
          <MenuLabel>Type</MenuLabel>
          {KIND_FILTERS.map(([v, label]) => (
            <MenuItem key={v} checked={filters.kind === v} onSelect={() => setFilters({ ...filters, kind: v })}>
              {label}
            </MenuItem>
          ))}
          <MenuSeparator />
          <MenuLabel>Origin</MenuLabel>
          {ORIGIN_FILTERS.map(([v, label]) => (
            <MenuItem key={v} checked={filters.origin === v} onSelect={() => setFilters({ ...filters, origin: v })}>
              {label}
            </MenuItem>
          ))}
          {activeFilters > 0 ? (
            <>
              <MenuSeparator />
              <MenuItem onSelect={() => setFilters({ ...filters, status: "all", kind: "all", origin: "all" })}>
                Clear all filters
              </MenuItem>
            </>
          ) : null}
        </Menu>
        {filters.status !== "all" ? (
          <FilterChip label={STATUS_FILTERS.find(([v]) => v === filters.status)![1]} title="Remove status filter" onRemove={() => setFilters({ ...filters, status: "all" })} />
        ) : null}
        {filters.kind !== "all" ? (
          <FilterChip label={KIND_FILTERS.find(([v]) => v === filters.kind)![1]} title="Remove type filter" onRemove={() => setFilters({ ...filters, kind: "all" })} />
        ) : null}
        {filters.origin !== "all" ? (
          <FilterChip label={ORIGIN_FILTERS.find(([v]) => v === filters.origin)![1]} title="Remove origin filter" onRemove={() => setFilters({ ...filters, origin: "all" })} />
        ) : null}
      </div>

      {contentShown ? (
        <section className="content-search" aria-label="Transcript search">
          <ContentSearchResults
            query={query}
            scope={scope}
            onOpen={(hit: SearchHit) => handlers.openAt(hit.job_id, { segmentId: hit.segment_id, seconds: hit.start_seconds })}
          />
        </section>
      ) : null}

      {selected.size > 0 ? (
        <div className="bulk-bar" role="toolbar" aria-label="Selection">
          <span>{selected.size} selected</span>
          <Menu
            align="start"
            trigger={
              <button type="button" className="btn" title="Actions for the selection">
                Actions
              </button>
            }
          >
            <SubMenu label="Move to…">
              <MenuItem
                onSelect={() => {
                  handlers.move(selectedIds, null);
                  setSelected(new Set());
                }}
              >
                {" Unfiled"}
              </MenuItem>
              {foldersByPath(folders).map(({ folder, depth }) => (
                <MenuItem
                  key={folder.id}
                  onSelect={() => {
                    handlers.move(selectedIds, folder.id);
                    setSelected(new Set());
                  }}
                >
                  <span style={{ paddingLeft: depth * 12 }}>{folder.name}</span>
                </MenuItem>
              ))}
            </SubMenu>
            {handlers.bulkFindPersonalData ? (
              <MenuItem
                title="Names, organisations, places and numbers"
                disabled={piiRunning || bulkProgress !== null}
                onSelect={() => void findPersonalData()}
              >
                {bulkPiiActionLabel(piiRunning, neverSearched)}
              </MenuItem>
            ) : null}
            <MenuItem onSelect={() => setBulkRenaming(true)}>Rename…</MenuItem>
          </Menu>
          <BulkExportMenu items={inSelection.filter((i) => selected.has(i.job.id))} onOpenJob={handlers.open} />
          <button type="button" className="btn btn-danger" title="Delete selected" onClick={() => setBulkDeleting(true)}>
            <Trash2 size={14} aria-hidden="true" />
            Delete {selected.size}
          </button>
          <button type="button" className="btn btn-ghost btn-icon" aria-label="Clear selection" onClick={() => setSelected(new Set())}>
            <X size={14} aria-hidden="true" />
          </button>
        </div>
      ) : null}

      {bulkProgress ? (
        <div className="banner bulk-progress" role="status">
          <span>
            {bulkPiiProgressTitle(bulkProgress.stage)}
            {progressJob ? ` (${progressJob})` : ""} {Math.round(bulkProgress.percent)}%
          </span>
          <progress max={100} value={Math.round(bulkProgress.percent)} aria-label={bulkPiiProgressTitle(bulkProgress.stage)} />
        </div>
      ) : null}
      {piiBanner ? (
        <div className="banner" role="status" data-testid="bulk-pii-banner">
          {piiBanner}
          <button type="button" className="link-button" onClick={() => setPiiBanner(null)}>
            Dismiss
          </button>
        </div>
      ) : null}
      {piiOffer.dialog}

      {loading ? null : inSelection.length === 0 ? (
        <p className="empty">No sessions yet.</p>
      ) : shown.length === 0 ? (
        contentShown ? null : <p className="empty">No sessions match your search.</p>
      ) : (
        <JobTable
          items={shown}
          folders={folders}
          progress={progress}
          selected={selected}
          setSelected={setSelected}
          actions={{ ...handlers, rename: setRenaming, remove: setDeleting }}
        />
      )}

      <RenameJobDialog
        name={renaming ? renaming.job.name : null}
        onClose={() => setRenaming(null)}
        onSave={(name) => handlers.renameJob(renaming!.job.id, name)}
      />
      <ConfirmDialog
        open={deleting !== null}
        title="Delete job?"
        text={`Deletes "${deleting?.job.name ?? ""}" and its transcript. This can't be undone.`}
        confirm="Delete"
        onClose={() => setDeleting(null)}
        onConfirm={async () => {
          if (await handlers.deleteJob(deleting!.job.id)) setDeleting(null);
        }}
      />
      <ConfirmDialog
        open={bulkDeleting}
        title={`Delete ${selected.size} jobs?`}
        text="Their transcripts go too. This can't be undone."
        confirm={`Delete ${selected.size}`}
        onClose={() => setBulkDeleting(false)}
        onConfirm={async () => {
          await handlers.bulkDelete(selectedIds);
          setSelected(new Set());
          setBulkDeleting(false);
        }}
      />
      <BulkRenameDialog
        count={selected.size}
        open={bulkRenaming}
        onClose={() => setBulkRenaming(false)}
        onRename={async (prefix, suffix) => {
          await handlers.bulkRename(selectedIds, prefix, suffix);
          setSelected(new Set());
        }}
      />
    </section>
  );
}

function FilterChip({ label, title, onRemove }: { label: string; title: string; onRemove(): void }) {
  return (
    <span className="chip">
      {label}
      <button type="button" className="chip-remove" title={title} aria-label={title} onClick={onRemove}>
        <X size={12} aria-hidden="true" />
      </button>
    </span>
  );
}

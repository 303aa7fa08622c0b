// What the AI-assistant settings show and send: the access record with its defaults, the shared
// folder tree, the registration texts, and the labels and summaries of the activity list.

export type EditProfile = "verbatim" | "clean";

export interface AccessRecord {
  enabled: boolean;
  folder_ids: string[];
  all_folders: boolean;
  unfiled: boolean;
  edit_profile: EditProfile;
  meeting_follow_up: boolean;
  follow_up_command: string;
}

export const DEFAULT_ACCESS: AccessRecord = {
  enabled: false,
  folder_ids: [],
  all_folders: false,
  unfiled: false,
  edit_profile: "verbatim",
  meeting_follow_up: false,
  follow_up_command: "",
};

// The record as the back end answers it, with the defaults for what is missing or malformed.
export function accessOf(raw: unknown): AccessRecord {
  const r = (raw && typeof raw === "object" ? raw : {}) as Record<string, unknown>;
  const ids = Array.isArray(r.folder_ids) ? r.folder_ids.filter((x): x is string => typeof x === "string") : [];
  return {
    enabled: r.enabled === true,
    folder_ids: [...new Set(ids)],
    all_folders: r.all_folders === true,
    unfiled: r.unfiled === true,
    edit_profile: r.edit_profile === "clean" ? "clean" : "verbatim",
    meeting_follow_up: r.meeting_follow_up === true,
    follow_up_command: typeof r.follow_up_command === "string" ? r.follow_up_command : "",
  };
}

// The folder ids with one ticked or unticked (a set: no duplicates).
export function withFolder(ids: readonly string[], id: string, on: boolean): string[] {
  const rest = ids.filter((x) => x !== id);
  return on ? [...rest, id] : rest;
}

export interface FolderLike {
  id: string;
  name: string;
  parent_id?: string | null;
}

export interface FolderRow {
  folder: FolderLike;
  depth: number;
  // Ticked itself.
  checked: boolean;
  // Below a ticked folder: shown ticked and locked.
  included: boolean;
}

// Roots are folders whose parent is not listed; each level sorted by name under its parent.
export function folderRows(folders: readonly FolderLike[], sharedIds: readonly string[]): FolderRow[] {
  const ids = new Set(folders.map((f) => f.id));
  const shared = new Set(sharedIds);
  const children = new Map<string | null, FolderLike[]>();
  for (const f of folders) {
    const parent = f.parent_id != null && ids.has(f.parent_id) ? f.parent_id : null;
    const list = children.get(parent) ?? [];
    list.push(f);
    children.set(parent, list);
  }
  for (const list of children.values()) list.sort((a, b) => a.name.localeCompare(b.name));
  const rows: FolderRow[] = [];
  const seen = new Set<string>();
  const walk = (parent: string | null, depth: number, underShared: boolean) => {
    for (const f of children.get(parent) ?? []) {
      // A damaged tree (a loop) is listed once.
      if (seen.has(f.id)) continue;
      seen.add(f.id);
      const checked = shared.has(f.id);
      rows.push({ folder: f, depth, checked, included: underShared });
      walk(f.id, depth + 1, underShared || checked);
    }
  };
  walk(null, 0, false);
  return rows;
}

// True when folders exist but nothing at all is shared.
export function nothingShared(access: AccessRecord, folders: readonly FolderLike[]): boolean {
  if (access.all_folders || access.unfiled || folders.length === 0) return false;
  return !folders.some((f) => access.folder_ids.includes(f.id));
}

// The entry for an assistant's configuration file, two-space indented.
export function serverConfig(serverPath: string): string {
  return JSON.stringify({ mcpServers: { morvane: { command: serverPath, args: ["--mcp"] } } }, null, 2);
}

export const FOLLOW_UP_EXAMPLE = 'claude -p "Follow up on meeting {meeting} in Morvane: write its enhanced notes"';

// ---------------------------------------------------------------- activity

export interface ActivityEdit {
  old: string;
  new: string;
  outcome: string;
  reason?: string | null;
}

export interface ActivityEntry {
  tool: string;
  status: string;
  at_ms: number;
  client: string;
  chars: number;
  job_ids: string[];
  note?: string | null;
  edits?: ActivityEdit[] | null;
}

const TOOL_LABELS: Record<string, string> = {
  transcribe: "Transcribe",
  job_status: "Job status",
  get_transcript: "Read transcript",
  search: "Search",
  review_transcript: "Review transcript",
  propose_edits: "Propose corrections",
  highlight: "Highlight",
  replace_all: "Replace all",
  rename_speaker: "Rename speaker",
  list_meetings: "List meetings",
  get_meeting: "Read meeting",
  prepare_meeting: "Prepare meeting",
  save_meeting_notes: "Save enhanced notes",
  save_user_notes: "Edit your notes",
  save_context: "Save context",
  after_meeting_command: "Ran after meeting",
};

export const OUTCOMES: readonly [string, string][] = [
  ["applied", "applied"],
  ["proposed", "to review"],
  ["demoted", "to review (audio check)"],
  ["dropped", "left out"],
  ["skipped", "not placed"],
];

const REASON_LABELS: Record<string, string> = {
  verbatim: "Verbatim setting",
  insertion: "adds words",
  deletion: "removes words",
  format: "spelling or punctuation",
  number: "changes a number",
  audio_old: "heard the original words",
  audio_neither: "heard neither version",
  audio_unavailable: "couldn't listen again",
};

const own = (table: Record<string, string>, key: string) => (Object.hasOwn(table, key) ? table[key] : key);

export const toolLabel = (tool: string) => own(TOOL_LABELS, tool);
export const reasonLabel = (reason: string) => own(REASON_LABELS, reason);
export const outcomeLabel = (outcome: string) => OUTCOMES.find(([k]) => k === outcome)?.[1] ?? outcome;

export function clientLabel(client: string): string {
  if (client === "claude-code") return "Claude";
  if (client === "codex-mcp-client") return "ChatGPT or Codex";
  return client;
}

// "3 applied · 1 to review", in the outcomes' order; outcomes outside it are counted at the end.
export function editSummary(edits: readonly ActivityEdit[]): string {
  const counts = new Map<string, number>();
  for (const e of edits) counts.set(e.outcome, (counts.get(e.outcome) ?? 0) + 1);
  const known = OUTCOMES.filter(([k]) => counts.has(k)).map(([k, label]) => `${counts.get(k)} ${label}`);
  const other = [...counts.keys()].filter((k) => !OUTCOMES.some(([o]) => o === k)).map((k) => `${counts.get(k)} ${k}`);
  return [...known, ...other].join(" · ");
}

export function editLine(e: ActivityEdit): string {
  return `“${e.old}” → “${e.new}” · ${outcomeLabel(e.outcome)}${e.reason ? ` (${reasonLabel(e.reason)})` : ""}`;
}

// The second line of an entry: who asked, how much was sent, and the jobs it named.
export function entryLine(entry: ActivityEntry, jobNames: ReadonlyMap<string, string>): string {
  const parts = [`${clientLabel(entry.client ?? "")}`, `${(entry.chars ?? 0).toLocaleString("en-US")} characters sent`];
  const ids = entry.job_ids ?? [];
  if (ids.length > 0) parts.push(ids.map((id) => jobNames.get(id) ?? id.slice(0, 8)).join(", "));
  return parts.filter((p, i) => i > 0 || p !== "").join(" · ");
}

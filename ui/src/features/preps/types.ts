// The records of meeting preps as the back end reads and stores them.

export type PrepTermSource = "person" | "typed" | "suggested";

export interface PrepTerm {
  term: string;
  source: PrepTermSource;
  ticked: boolean;
  kind?: string;
  count?: number;
  // A suggestion the user ticked or unticked by hand.
  chosen?: boolean;
}

export interface PrepFile {
  path: string;
  display_name: string;
  terms?: { term: string; kind: string; count: number }[];
  exists: boolean;
  library_job_id: string | null;
}

export interface MeetingPrep {
  id: string;
  title: string;
  // Milliseconds since the epoch.
  planned_at: number | null;
  notes_md: string;
  language: string | null;
  folder_id: string | null;
  people: string[];
  vocabulary: PrepTerm[];
  files: PrepFile[];
  context_md: string;
  context_updated_at: number | null;
  context_updated_by: string | null;
}

export interface UpcomingPrep {
  id: string;
  title: string;
  planned_at: number | null;
  term_count: number;
}

export interface RankedCandidate {
  term: string;
  kind: string;
  count: number;
}

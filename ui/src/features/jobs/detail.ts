// The job detail `get_job` answers: the job, its segments and speakers, and the marks on the text.
import type { Highlight } from "../editing/transcript";
import type { Job } from "./api";

export interface Segment {
  id: number;
  speaker_key: string;
  start_seconds: number;
  end_seconds: number;
  text: string;
  edited?: boolean;
  words_json?: string;
  edit_version?: number;
  // Set in the editor data of a shown translation on the segments that have a translated text.
  translated?: boolean;
}

export interface Speaker {
  job_id: string;
  speaker_key: string;
  display_name: string;
  color: string | null;
}

// A stretch of a segment's text marked for redaction; `user_confirmed` false: only suggested.
export interface Redaction {
  id: number;
  job_id: string;
  segment_id: number;
  start_char: number;
  end_char: number;
  start_ms: number;
  end_ms: number;
  entity_type: string;
  user_confirmed: boolean;
}

// What a view reads of a redaction to mark it.
export type RedactionMark = Pick<Redaction, "segment_id" | "start_char" | "end_char" | "user_confirmed">;

export interface JobDetail {
  job: Job;
  segments: Segment[];
  speakers: Speaker[];
  highlights?: Highlight[];
  redactions?: Redaction[];
  available_languages?: string[];
  media_available?: boolean;
  // The words reviewed so far, as pairs of start and end milliseconds.
  checked_words?: [number, number][];
}

export interface Word {
  word: string;
  start: number;
  end: number;
  confidence?: number;
}

// A segment's words as stored; anything unreadable gives no words (the text still shows).
export function parseWords(json: string | undefined): Word[] {
  if (!json) return [];
  try {
    const v: unknown = JSON.parse(json);
    if (!Array.isArray(v)) return [];
    return v.filter(
      (w): w is Word =>
        !!w && typeof w === "object" && typeof w.word === "string" && typeof w.start === "number" && typeof w.end === "number",
    );
  } catch {
    return [];
  }
}

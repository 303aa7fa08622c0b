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

export interface JobDetail {
  job: Job;
  segments: Segment[];
  speakers: Speaker[];
  highlights?: Highlight[];
  redactions?: unknown[];
  available_languages?: string[];
  media_available?: boolean;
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

// How an upcoming prep's planned time reads in the sidebar, the popup and the meeting view, and
// which prep a recording starting now belongs to.
import type { UpcomingPrep } from "./types";

export interface PrepSummary {
  id: string;
  title: string;
  // Milliseconds since the epoch, or null for a prep without a date.
  planned_at: number | null;
  term_count: number;
}

const WEEKDAYS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];
const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
const two = (n: number) => String(n).padStart(2, "0");

// A prep is missed once its planned time lies more than this far behind.
export const MISSED_AFTER_MS = 30 * 60 * 1000;
// A recording belongs to the prep planned nearest to its start, at most this far away.
export const MATCH_WITHIN_MS = 30 * 60 * 1000;

// Whole calendar days from the local day of `now` to the local day of `at`.
function dayOffset(at: Date, now: Date): number {
  const a = Date.UTC(at.getFullYear(), at.getMonth(), at.getDate());
  const b = Date.UTC(now.getFullYear(), now.getMonth(), now.getDate());
  return Math.round((a - b) / 86400000);
}

export function prepDateLabel(plannedAt: number | null, now: number = Date.now()): string {
  if (plannedAt === null || !Number.isFinite(plannedAt)) return "No date";
  const at = new Date(plannedAt);
  const today = new Date(now);
  const offset = dayOffset(at, today);
  let day: string;
  if (offset === 0) day = "Today";
  else if (offset === 1) day = "Tomorrow";
  else if (offset === -1) day = "Yesterday";
  else {
    day = `${WEEKDAYS[at.getDay()]} ${at.getDate()} ${MONTHS[at.getMonth()]}`;
    if (at.getFullYear() !== today.getFullYear()) day += ` ${at.getFullYear()}`;
  }
  return `${day} ${two(at.getHours())}:${two(at.getMinutes())}`;
}

export const prepMissed = (plannedAt: number | null, now: number = Date.now()) =>
  plannedAt !== null && plannedAt + MISSED_AFTER_MS < now;

export const prepTitle = (title: string | null | undefined) => (title && title.trim() !== "" ? title : "Untitled meeting");

export const termCountText = (count: number) => `${count} ${count === 1 ? "term" : "terms"}`;

// The prep planned nearest to now and at most 30 minutes away; preps without a date never match.
export function matchingPrep<P extends { planned_at: number | null }>(preps: readonly P[], now: number = Date.now()): P | null {
  let best: P | null = null;
  let bestGap = Infinity;
  for (const p of preps) {
    if (p.planned_at === null) continue;
    const gap = Math.abs(p.planned_at - now);
    if (gap <= MATCH_WITHIN_MS && gap < bestGap) {
      best = p;
      bestGap = gap;
    }
  }
  return best;
}

// What `list_meeting_preps` answers, kept to the fields the lists read.
export function readPrepSummaries(data: readonly UpcomingPrep[] | null | undefined): PrepSummary[] {
  if (!Array.isArray(data)) return [];
  return data
    .filter((p) => !!p && typeof p === "object" && typeof p.id === "string")
    .map((p) => ({
      id: p.id,
      title: typeof p.title === "string" ? p.title : "",
      planned_at: typeof p.planned_at === "number" ? p.planned_at : null,
      term_count: typeof p.term_count === "number" ? p.term_count : 0,
    }));
}

// Text rules of the chat answers and questions: which questions belong to another feature, and the
// markers inside answers that become buttons (times and pages of the open transcript, citations of
// library transcripts, links to views and settings categories).

import { SETTINGS_CATEGORIES, isSettingsCategory, type SettingsCategoryId } from "../settings/categories";

export type Redirect = "personal-data" | "translation";

// Both patterns start at a word start and are matched case-insensitively.
const PERSONAL_DATA =
  /(?<![\p{L}\p{N}_])(?:pii|pseudonym|anonymis|anonymiz|redact|gdpr|avg(?![\p{L}\p{N}_])|persoonsgegevens|privacy|personal data|données personnelles|(?:naam|namen)\s+(?:weg|verwijder)|remove names|remove the names|hide names|hide the names)/iu;
const TRANSLATION = /(?<![\p{L}\p{N}_])(?:translat|vertaal|vertaling|traduire|traduction|traduis|übersetz)/iu;

export function redirectFor(question: string): Redirect | null {
  if (PERSONAL_DATA.test(question)) return "personal-data";
  if (TRANSLATION.test(question)) return "translation";
  return null;
}

export const REDIRECT_TEXTS: Record<Redirect, { notice: string; button: string }> = {
  "personal-data": { notice: "Chat can't do this. Use Actions → Find personal data.", button: "Open Find personal data" },
  translation: { notice: "Chat can't do this. Use Actions → Language.", button: "Open Actions → Language" },
};

// "M:SS" or "H:MM:SS"; the seconds may carry a fraction. Null when it is not a readable time
// (minutes or seconds of 60 and more below the first field).
export function parseTime(text: string): number | null {
  const m = /^(\d+):(\d{1,2})(?::(\d{1,2}))?(?:\.(\d+))?$/.exec(text);
  if (!m) return null;
  const fraction = m[4] !== undefined ? Number(`0.${m[4]}`) : 0;
  if (m[3] === undefined) {
    const s = Number(m[2]);
    if (s >= 60) return null;
    return Number(m[1]) * 60 + s + fraction;
  }
  const min = Number(m[2]);
  const s = Number(m[3]);
  if (min >= 60 || s >= 60) return null;
  return Number(m[1]) * 3600 + min * 60 + s + fraction;
}

export type Marker =
  | { kind: "time"; raw: string; seconds: number; label: string; title: string }
  | { kind: "page"; raw: string; label: string; title: string }
  | { kind: "citation"; raw: string; jobId: string; seconds: number; label: string; title: string }
  | { kind: "unknown-job"; raw: string }
  | { kind: "nav"; raw: string; target: NavTarget; label: string };

export type Piece = string | Marker;

const TIME = String.raw`\d+:\d{1,2}(?::\d{1,2})?(?:\.\d+)?`;
const RANGE = String.raw`\s*(?:–|—|-|to)\s*`;
const TIME_MARKER = new RegExp(String.raw`\[t=(${TIME})(?:${RANGE}(?:t=)?(${TIME}))?\]`, "g");
const PAGE_MARKER = new RegExp(String.raw`\[p=(\d{1,4})(?:${RANGE}(?:p=)?(\d{1,4}))?\]`, "g");

// Splits text at the matches of `pattern`; `make` turns a match into a marker, or null to keep it
// as typed.
function splitBy(pieces: Piece[], pattern: RegExp, make: (m: RegExpExecArray) => Marker | null): Piece[] {
  const out: Piece[] = [];
  const push = (s: string) => {
    if (s === "") return;
    if (typeof out[out.length - 1] === "string") out[out.length - 1] += s;
    else out.push(s);
  };
  for (const piece of pieces) {
    if (typeof piece !== "string") {
      out.push(piece);
      continue;
    }
    let last = 0;
    pattern.lastIndex = 0;
    for (let m = pattern.exec(piece); m !== null; m = pattern.exec(piece)) {
      const marker = make(m);
      if (marker === null) continue;
      push(piece.slice(last, m.index));
      out.push(marker);
      last = m.index + m[0].length;
    }
    push(piece.slice(last));
  }
  return out;
}

// Time and page markers of an answer about one transcript.
export function transcriptPieces(text: string): Piece[] {
  const timed = splitBy([text], TIME_MARKER, (m) => {
    const seconds = parseTime(m[1]);
    if (seconds === null) return null;
    const to = m[2];
    if (to !== undefined && parseTime(to) === null) return null;
    return {
      kind: "time",
      raw: m[0],
      seconds,
      label: to === undefined ? m[1] : `${m[1]} – ${to}`,
      title: `Jump to ${m[1]}${to === undefined ? "" : ` (range ends ${to})`}`,
    };
  });
  return splitBy(timed, PAGE_MARKER, (m) =>
    m[2] === undefined
      ? { kind: "page", raw: m[0], label: `p. ${m[1]}`, title: `Page ${m[1]}` }
      : { kind: "page", raw: m[0], label: `p. ${m[1]}–${m[2]}`, title: `Page ${m[1]} to ${m[2]}` },
  );
}

export type NavTarget = { view: "library" | "ask-anything" | "vocabulary" | "meeting" } | { settings: SettingsCategoryId };

export const VIEW_LABELS = { library: "Library", "ask-anything": "Ask anything", vocabulary: "Vocabulary", meeting: "Meeting" } as const;

export const SETTINGS_CATEGORY_LABELS: Record<string, string> = Object.fromEntries(SETTINGS_CATEGORIES.map((c) => [c.id, c.label]));

const CITATION = /\[([A-Za-z0-9_-]+):(?:t=(\d+:\d{1,2}(?::\d{1,2})?)|p=(\d{1,4}))\]/g;
const NAV = /\[\[nav:([a-z0-9-]+)(?::([a-z0-9-]+))?\]\]/g;

function navMarker(raw: string, first: string, second: string | undefined): Marker | null {
  if (first === "settings" && second !== undefined && isSettingsCategory(second)) {
    return { kind: "nav", raw, target: { settings: second }, label: `Open Settings → ${SETTINGS_CATEGORY_LABELS[second]}` };
  }
  if (second === undefined && Object.hasOwn(VIEW_LABELS, first)) {
    const view = first as keyof typeof VIEW_LABELS;
    return { kind: "nav", raw, target: { view }, label: `Open ${VIEW_LABELS[view]}` };
  }
  return null;
}

// Citations (library mode only) and navigation links of an answer about the library. `jobs` maps
// the library's job ids to their names.
export function libraryPieces(text: string, jobs: ReadonlyMap<string, string>, libraryMode: boolean): Piece[] {
  const navs = splitBy([text], NAV, (m) => navMarker(m[0], m[1], m[2]));
  if (!libraryMode) return navs;
  return splitBy(navs, CITATION, (m) => {
    const [raw, jobId, time, page] = m;
    if (time !== undefined && parseTime(time) === null) return null;
    const name = jobs.get(jobId);
    if (name === undefined) return { kind: "unknown-job", raw };
    if (time !== undefined) {
      return { kind: "citation", raw, jobId, seconds: parseTime(time)!, label: `[${name}:t=${time}]`, title: `Open ${name} at ${time}` };
    }
    return { kind: "citation", raw, jobId, seconds: 0, label: `[${name}:p=${page}]`, title: `Open ${name} (page ${page})` };
  });
}

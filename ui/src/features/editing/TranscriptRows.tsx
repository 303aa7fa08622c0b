// The transcript's rows: each paragraph with its time button and speaker chip, drawn from a store
// the rows subscribe to one value at a time, and the chunks of paragraphs that come into the page as
// they near the screen.
import { createContext, useCallback, useContext, useMemo, useState, useSyncExternalStore } from "react";
import type { RenderChunkProps, RenderElementProps } from "slate-react";

import type { Segment, Speaker } from "../jobs/detail";
import type { ParagraphElement } from "./document";
import type { EditorSession } from "./session";
import { SpeakerChip, type SpeakerOps } from "./SpeakerChip";
import { paragraphTime } from "./transcript";
import type { EditorProps } from "./TranscriptEditor";

// Paragraphs per chunk of the document. Slate keeps unchanged chunks from re-rendering, and the
// browser skips the layout and painting of chunks off screen (content-visibility in editor.css), so
// a transcript of thousands of segments opens and types as fast as a short one.
export const PARAGRAPHS_PER_CHUNK = 40;

// What a paragraph row shows besides its own element, shared by all rows.
interface RowShared {
  offered: Speaker[];
  numbers?: ReadonlyMap<string, number>;
  quickNames?: readonly string[];
  readOnly: boolean;
  showEdited: boolean;
  hourLong: boolean;
  // The times are the recording's own timecode.
  timecode: boolean;
  formatTime?(seconds: number): string;
}

// The offered list is rebuilt after every save; the rows need redrawing only when it reads differently.
function sameSpeakers(a: readonly Speaker[], b: readonly Speaker[]): boolean {
  return (
    a === b ||
    (a.length === b.length &&
      a.every((s, i) => s.speaker_key === b[i].speaker_key && s.display_name === b[i].display_name && s.color === b[i].color))
  );
}

function sameNumbers(a?: ReadonlyMap<string, number>, b?: ReadonlyMap<string, number>): boolean {
  if (a === b) return true;
  if (!a || !b || a.size !== b.size) return false;
  for (const [k, v] of a) if (b.get(k) !== v) return false;
  return true;
}

function sameNames(a?: readonly string[], b?: readonly string[]): boolean {
  if (a === b) return true;
  return (a ?? []).length === (b ?? []).length && (a ?? []).every((n, i) => n === (b ?? [])[i]);
}

// The parts of the rows' state that change while the editor lives: the playing paragraph, each
// paragraph's position (after splits and joins) and the shared settings. Rows subscribe to the one
// value they show, so moving the playing paragraph redraws two rows, not the whole transcript.
export class RowStore {
  private readonly listeners = new Set<() => void>();
  activeId: number | null = null;
  private positions = new Map<number, number>();
  shared: RowShared;

  constructor(shared: RowShared) {
    this.shared = shared;
  }

  subscribe = (fn: () => void) => {
    this.listeners.add(fn);
    return () => void this.listeners.delete(fn);
  };

  private notify() {
    for (const fn of this.listeners) fn();
  }

  position(segmentId: number): number {
    return this.positions.get(segmentId) ?? -1;
  }

  setPositions(children: readonly { segmentId: number }[]) {
    const next = new Map<number, number>();
    children.forEach((p, i) => next.set(p.segmentId, i));
    this.positions = next;
    this.notify();
  }

  setActive(id: number | null) {
    if (this.activeId === id) return;
    this.activeId = id;
    this.notify();
  }

  setShared(shared: RowShared) {
    const old = this.shared;
    if (
      sameSpeakers(old.offered, shared.offered) &&
      sameNumbers(old.numbers, shared.numbers) &&
      sameNames(old.quickNames, shared.quickNames) &&
      old.readOnly === shared.readOnly &&
      old.showEdited === shared.showEdited &&
      old.hourLong === shared.hourLong &&
      old.timecode === shared.timecode &&
      old.formatTime === shared.formatTime
    ) {
      return;
    }
    this.shared = shared;
    this.notify();
  }
}

export interface RowContextValue {
  store: RowStore;
  chunks: ChunkTracker;
  session: EditorSession;
  // The owner's newest props, read when a row is clicked rather than when it was drawn.
  latest: { current: EditorProps };
}

export const RowContext = createContext<RowContextValue | null>(null);

function ParagraphRow({ attributes, children, element }: RenderElementProps) {
  const ctx = useContext(RowContext)!;
  const { store, session, latest } = ctx;
  const p = element as ParagraphElement;
  const id = p.segmentId;
  const index = useSyncExternalStore(store.subscribe, () => store.position(id));
  const active = useSyncExternalStore(store.subscribe, () => store.activeId === id);
  const shared = useSyncExternalStore(store.subscribe, () => store.shared);
  const text = p.children.map((c) => c.text).join("");
  const classes = ["paragraph", active ? "active" : "", shared.showEdited && p.edited ? "edited" : ""].filter(Boolean).join(" ");
  const time = shared.formatTime ? shared.formatTime(p.start) : paragraphTime(p.start, shared.hourLong);
  // Built on use from the owner's newest handlers, so a row drawn long ago acts on current data.
  const ops = useMemo<SpeakerOps>(() => {
    const current = () => {
      const el = session.editor.children[store.position(id)] as ParagraphElement | undefined;
      const at = el && el.segmentId === id ? el : p;
      const segment: Segment = {
        id,
        speaker_key: at.speakerKey,
        start_seconds: at.start,
        end_seconds: at.end,
        text: at.children.map((c) => c.text).join(""),
      };
      return latest.current.speakerOps(segment, session);
    };
    return {
      assign: (k) => current().assign(k),
      rename: (k, n) => current().rename(k, n),
      merge: (a, b) => current().merge(a, b),
      addAndAssign: () => current().addAndAssign(),
    };
  }, [id, p, session, store, latest]);
  return (
    <article {...attributes} className={classes} data-index={index} data-segment-id={id} data-length={text.length}>
      <div className="paragraph-head" contentEditable={false}>
        <SpeakerChip speakerKey={p.speakerKey} offered={shared.offered} numbers={shared.numbers} quickNames={shared.quickNames} readOnly={shared.readOnly} ops={ops} />
        <button
          type="button"
          className="time-button mono"
          data-paragraph={index}
          title={shared.timecode ? "Source timecode — jump to this point in the audio" : "Jump to this point in the audio"}
          aria-label={`Play from ${time}`}
          onClick={() => latest.current.onSeek(p.start)}
        >
          {time}
        </button>
      </div>
      <div className="paragraph-text">{children}</div>
    </article>
  );
}

export const renderParagraph = (props: RenderElementProps) => <ParagraphRow {...props} />;

// A chunk waits as an empty block of about its height until it comes near the screen or its turn in
// the background comes; then its paragraphs are put in and stay. Opening a long transcript thus
// costs the paragraphs on screen, and the rest follows a few chunks at a time.
function LowestChunk({ attributes, children }: RenderChunkProps) {
  const ctx = useContext(RowContext)!;
  const [key] = useState(() => ({}));
  const ready = useSyncExternalStore(ctx.chunks.subscribe, () => ctx.chunks.isReady(key));
  const ref = useCallback((el: HTMLElement | null) => ctx.chunks.register(key, el), [ctx.chunks, key]);
  return (
    <div {...attributes} className={ready ? "paragraph-chunk" : "paragraph-chunk waiting"} ref={ref}>
      {ready ? children : null}
    </div>
  );
}

// The innermost chunks carry the class that lets the browser skip them while off screen.
export const renderChunk = (props: RenderChunkProps) =>
  props.lowest ? <LowestChunk {...props} /> : <div {...props.attributes}>{props.children}</div>;

// Chunks put in per background step, and the pause between steps.
const CHUNKS_PER_STEP = 2;
const STEP_MS = 16;

// Which chunks of paragraphs are in the page, and which are on screen or near it. Near paragraphs
// get their words as separate spans (to click and to follow playback), the others plain text until
// they come near. Without an observer (tests in a bare DOM) every chunk is in the page and near.
export class ChunkTracker {
  private readonly listeners = new Set<() => void>();
  private readonly nearChunks = new Set<Element>();
  private ids: Set<number> | null = null;
  private readonly released = new WeakSet<object>();
  private readonly waiting: object[] = [];
  private readonly keyOf = new WeakMap<Element, object>();
  private readonly elementOf = new WeakMap<object, Element>();
  private readonly observer: IntersectionObserver | null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private all: boolean;

  constructor(
    private readonly nearChanged: () => void,
    // A short transcript: every paragraph in the page and near from the start.
    private readonly everything: boolean,
  ) {
    this.observer =
      typeof IntersectionObserver === "undefined"
        ? null
        : new IntersectionObserver((entries) => this.seen(entries), { rootMargin: "600px 0px" });
    this.all = everything || this.observer === null;
  }

  subscribe = (fn: () => void) => {
    this.listeners.add(fn);
    return () => void this.listeners.delete(fn);
  };

  isReady(key: object): boolean {
    return this.all || this.released.has(key);
  }

  near(segmentId: number): boolean {
    return this.everything || this.observer === null || (this.ids?.has(segmentId) ?? false);
  }

  register(key: object, el: HTMLElement | null) {
    if (!this.observer) return;
    if (!el) {
      // The chunk left the page (its paragraphs were joined into others).
      const gone = this.elementOf.get(key);
      if (gone) {
        this.observer.unobserve(gone);
        this.nearChunks.delete(gone);
        this.elementOf.delete(key);
      }
      return;
    }
    this.keyOf.set(el, key);
    this.elementOf.set(key, el);
    this.observer.observe(el);
    if (!this.isReady(key)) this.waiting.push(key);
  }

  // Every chunk at once: something must reach a paragraph that may not be in the page yet.
  releaseAll() {
    if (this.all) return;
    this.all = true;
    this.waiting.length = 0;
    this.notify();
  }

  private release(keys: object[]) {
    let any = false;
    for (const k of keys) {
      if (this.released.has(k)) continue;
      this.released.add(k);
      any = true;
    }
    if (any) this.notify();
  }

  private notify() {
    for (const fn of this.listeners) fn();
  }

  private seen(entries: IntersectionObserverEntry[]) {
    const show: object[] = [];
    for (const e of entries) {
      if (e.isIntersecting) {
        this.nearChunks.add(e.target);
        const k = this.keyOf.get(e.target);
        if (k) show.push(k);
      } else {
        this.nearChunks.delete(e.target);
      }
    }
    this.release(show);
    this.recount();
    this.step();
  }

  // The rest of the chunks, a few at a time, in document order.
  private step() {
    if (this.all || this.timer !== null) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      const next: object[] = [];
      while (this.waiting.length > 0 && next.length < CHUNKS_PER_STEP) {
        const k = this.waiting.shift()!;
        if (!this.released.has(k)) next.push(k);
      }
      if (next.length === 0) return;
      this.release(next);
      this.step();
    }, STEP_MS);
  }

  // The paragraphs of the near chunks, again (also after paragraphs were split or joined).
  recount() {
    if (this.observer === null) return;
    const ids = new Set<number>();
    for (const chunk of this.nearChunks) {
      for (const a of chunk.querySelectorAll<HTMLElement>(":scope > article[data-segment-id]")) ids.add(Number(a.dataset.segmentId));
    }
    const old = this.ids;
    if (old && old.size === ids.size && [...ids].every((id) => old.has(id))) return;
    this.ids = ids;
    this.nearChanged();
  }

  disconnect() {
    this.observer?.disconnect();
    if (this.timer !== null) clearTimeout(this.timer);
    this.nearChunks.clear();
  }
}

// One editing session of a transcript: the working word lists, the save queue with its per-segment
// timers, the structural edits (split, merge, cross-paragraph deletion) and the highlight offsets
// that follow typed text. It lives as long as one editor (job, language, generation).
//
// Every write carries the `edit_version` the editor last saw of each segment it touches, so an edit
// made meanwhile elsewhere (an assistant through its tools) is never overwritten: the back end
// refuses, and the session reloads what is stored and says so.
import { Editor, Node, Range, Transforms, type Operation } from "slate";
import { HistoryEditor } from "slate-history";

import { errorText } from "../../ipc/invoke";
import type { JobDetail, Segment } from "../jobs/detail";
import type {
  DeleteAcrossSegmentsRequest,
  EditVersion,
  HighlightSpan,
  MergeSegmentsRequest,
  SplitSegmentRequest,
  SplitSegmentResult,
  UpdateSegmentRequest,
} from "./api";
import { indexOfSegment, paragraphAt, paragraphText, type ParagraphElement, type StructuralOps } from "./document";
import {
  joiner,
  mergeWords,
  readStoredWords,
  realign,
  shiftForInsert,
  shiftForRemove,
  splitWords,
  withOffsets,
  wordsJson,
  type EditorWord,
} from "./realign";
import type { Highlight } from "./transcript";

export type FailureKind = "save" | "split" | "merge" | "speaker";

export const SAVE_FAILED = "Couldn't save a change. Retrying when you click away.";
export const SPLIT_FAILED = "Couldn't save the split. Reloaded the last saved version.";
export const MERGE_FAILED = "Couldn't save the merge. Reloaded the last saved version.";
export const DELETE_FAILED = "Couldn't save the deletion. Reloaded the last saved version.";
export const STILL_SAVING = "Still saving. Try again in a moment.";
export const CHANGED_ELSEWHERE = "This paragraph was changed elsewhere (an assistant may have edited it). Reloaded the saved version.";

// The back end's refusals when a segment's edit version moved on since the sender read it.
export function isChangedElsewhere(error: unknown): boolean {
  const text = errorText(error);
  return text.includes("changed by someone else") || text.includes("was changed since it was loaded");
}

// The commands a session writes through, with the back end's answers.
export interface SessionApi {
  updateSegment(r: UpdateSegmentRequest): Promise<EditVersion>;
  splitSegment(r: SplitSegmentRequest): Promise<SplitSegmentResult>;
  mergeSegments(r: MergeSegmentsRequest): Promise<EditVersion>;
  deleteAcrossSegments(r: DeleteAcrossSegmentsRequest): Promise<EditVersion>;
  deleteHighlight(r: { highlight_id: number; job_id: string }): Promise<null>;
  updateSegmentSpeaker(r: { job_id: string; segment_id: number; speaker_key: string | null; expected_edit_version?: number }): Promise<EditVersion>;
  getJob(jobId: string): Promise<JobDetail | null>;
  updateSegmentTranslation(r: { segment_id: number; target_lang: string; text: string }): Promise<EditVersion>;
}

export interface SessionHost {
  failure(kind: FailureKind, message: string): void;
  // Changes the cached job detail the view shows.
  patch(fn: (d: JobDetail) => JobDetail): void;
  // Refetches the editor data.
  invalidate(): void;
  invalidateJobs(): void;
  // Something the decorations read (words, edited marks) changed.
  redraw(): void;
  // A translated text was stored (only while a translation is shown).
  translationSaved?(segmentId: number, text: string): void;
  // A paragraph's words were realigned to its edited text, just before its save goes out.
  wordsWritten?(segmentId: number, before: readonly EditorWord[], after: readonly EditorWord[]): void;
}

export function paragraphsOf(detail: JobDetail): ParagraphElement[] {
  return detail.segments.map((s) => ({
    type: "paragraph",
    segmentId: s.id,
    speakerKey: s.speaker_key,
    start: s.start_seconds,
    end: s.end_seconds,
    edited: !!s.edited,
    children: [{ text: s.text }],
  }));
}

// A split or join as Ctrl+Z takes it back: a split by joining the two halves again without a
// joiner; a join by splitting where the right paragraph began, dropping the joiner it added and
// giving the right paragraph back its speaker.
type StructuralStep =
  | { kind: "split"; leftId: number; right: { id: number } }
  | { kind: "merge"; leftId: number; leftLength: number; join: string; rightSpeaker: string };

// One step of the editor's history as Ctrl+Z takes it back, newest first: typed text (one batch of
// the editor's own history), a split or join, or an action on the text made from outside it (a
// highlight added or removed). Typing and highlights interleave, so one list keeps their order.
type UndoStep = { kind: "text"; batch: unknown } | StructuralStep | { kind: "action"; undo: () => void };

// Steps kept for Ctrl+Z; the editor's own history keeps at most 100 batches of typing.
const MAX_UNDO_STEPS = 300;

export class EditorSession implements StructuralOps {
  readonly words = new Map<number, EditorWord[]>();
  readonly pending = new Set<number>();
  readonly locallyEdited = new Set<number>();
  readonly structural = new Set<number>();
  private readonly saved = new Map<number, string>();
  private readonly flushed = new Map<number, string>();
  private readonly versions = new Map<number, number>();
  // While a translation is shown: the segments that have a translated text to save into.
  private readonly translatedIds = new Set<number>();
  private readonly timers = new Map<number, ReturnType<typeof setTimeout>>();
  private readonly queues = new Map<number, Promise<unknown>>();
  // Stored highlights that shrank to nothing and were deleted: a stale refresh must not bring them back.
  private readonly gone = new Set<number>();
  highlights: Highlight[] = [];
  private highlightsMoved = false;
  private quiet = 0;
  private nextLocal = -1;
  private closed = false;
  // What Ctrl+Z takes back, newest last.
  private steps: UndoStep[] = [];
  private undoing = false;

  constructor(
    readonly editor: Editor,
    readonly jobId: string,
    private readonly api: SessionApi,
    private readonly host: SessionHost,
    detail: JobDetail,
    readonly readOnly = false,
    // The language of the translation the paragraphs hold; null for the source text. Text saves then
    // write the translation, and splits, joins and cross-paragraph deletions (which change source
    // segments) are not offered.
    readonly translation: string | null = null,
  ) {
    for (const s of detail.segments) {
      this.adopt(s);
      if (s.translated) this.translatedIds.add(s.id);
    }
    this.highlights = (detail.highlights ?? []).slice();
    editor.children = paragraphsOf(detail);
    const { apply, onChange } = editor;
    editor.apply = (op: Operation) => {
      if (this.quiet === 0) this.followText(op);
      apply(op);
    };
    editor.onChange = (options) => {
      this.detect();
      onChange(options);
    };
    const { writeHistory } = editor;
    if (writeHistory) {
      editor.writeHistory = (stack, batch) => {
        writeHistory(stack, batch);
        if (stack === "undos") this.pushStep({ kind: "text", batch });
      };
    }
  }

  private pushStep(step: UndoStep) {
    this.steps.push(step);
    if (this.steps.length > MAX_UNDO_STEPS) this.steps.splice(0, this.steps.length - MAX_UNDO_STEPS);
  }

  // An action on the text made from outside the editor (a highlight added or removed): Ctrl+Z takes
  // it back in its turn, before any typing made earlier. Typing after it starts a batch of its own,
  // or one Ctrl+Z would take back the typing on both sides of it.
  recordAction(undo: () => void) {
    if (this.readOnly) return;
    this.pushStep({ kind: "action", undo });
    HistoryEditor.setSplittingOnce(this.editor, true);
  }

  // A change of the highlights made beside the editor (added, deleted, recoloured): the session's
  // list is the one every save sends and the cached job shows.
  changeHighlights(fn: (list: Highlight[]) => Highlight[]) {
    this.highlights = fn(this.highlights);
    this.host.patch((d) => ({ ...d, highlights: this.highlights }));
    this.host.redraw();
  }

  // Ctrl+Z: takes back the newest step. `typed` takes back the editor's newest batch of typing.
  undo(typed: () => void) {
    while (this.steps.length > 0) {
      const step = this.steps[this.steps.length - 1];
      if (step.kind === "text") {
        this.steps.pop();
        // A batch the history no longer holds went with a split, a join or a reload of the text.
        const undos = this.editor.history.undos;
        if (undos[undos.length - 1] !== step.batch) continue;
        typed();
        return;
      }
      if (step.kind === "action") {
        this.steps.pop();
        step.undo();
        return;
      }
      const outcome = this.undoStructural(step);
      if (outcome !== "gone") return;
      this.steps.pop();
    }
  }

  private adopt(s: Segment) {
    this.words.set(s.id, readStoredWords(s.words_json, s.text));
    this.saved.set(s.id, s.text);
    this.flushed.set(s.id, s.text);
    if (typeof s.edit_version === "number") this.versions.set(s.id, s.edit_version);
  }

  editable(index: number): boolean {
    if (this.translation === null) return true;
    const p = paragraphAt(this.editor, index);
    return !!p && this.translatedIds.has(p.segmentId);
  }

  version(segmentId: number): number | undefined {
    return this.versions.get(segmentId);
  }

  private withQuiet(fn: () => void) {
    this.quiet++;
    try {
      HistoryEditor.withoutSaving(this.editor, () => Editor.withoutNormalizing(this.editor, fn));
    } finally {
      this.quiet--;
    }
  }

  // Typed text moves the highlights of its paragraph along.
  private followText(op: Operation) {
    if (op.type !== "insert_text" && op.type !== "remove_text") return;
    const p = paragraphAt(this.editor, op.path[0]);
    if (!p) return;
    const id = p.segmentId;
    const mine = this.highlights.filter((h) => h.segment_id === id);
    if (mine.length === 0) return;
    const n = op.text.length;
    const moved = op.type === "insert_text" ? shiftForInsert(mine, op.offset, n) : shiftForRemove(mine, op.offset, n);
    for (const h of mine) {
      if (moved.some((m) => m.id === h.id)) continue;
      if (h.id > 0) {
        this.gone.add(h.id);
        this.api.deleteHighlight({ highlight_id: h.id, job_id: this.jobId }).catch((e) => console.error("[Talvora] delete highlight:", e));
      }
    }
    this.highlights = [...this.highlights.filter((h) => h.segment_id !== id), ...moved];
    this.highlightsMoved = true;
  }

  // After every change: stored paragraphs whose text moved on are marked dirty and edited.
  private detect() {
    const flag: number[] = [];
    this.editor.children.forEach((node, i) => {
      const p = node as ParagraphElement;
      const id = p.segmentId;
      if (id <= 0 || this.structural.has(id)) return;
      const text = paragraphText(p);
      if (this.saved.get(id) === text) return;
      this.saved.set(id, text);
      this.locallyEdited.add(id);
      this.schedule(id);
      if (!p.edited) flag.push(i);
    });
    if (flag.length > 0) {
      this.withQuiet(() => {
        for (const i of flag) Transforms.setNodes(this.editor, { edited: true }, { at: [i] });
      });
    }
    if (this.highlightsMoved) {
      this.highlightsMoved = false;
      this.host.patch((d) => ({ ...d, highlights: this.highlights }));
    }
  }

  private enqueue<T>(id: number, fn: () => Promise<T>): Promise<T> {
    const before = this.queues.get(id) ?? Promise.resolve();
    const next = before.then(fn, fn);
    this.queues.set(
      id,
      next.catch(() => undefined),
    );
    return next;
  }

  private schedule(id: number) {
    this.pending.add(id);
    const t = this.timers.get(id);
    if (t) clearTimeout(t);
    this.timers.set(
      id,
      setTimeout(() => {
        this.timers.delete(id);
        void this.enqueue(id, () => this.save(id));
      }, 100),
    );
  }

  // Saves every pending segment now (Control-S, leaving the window, closing the editor).
  flush(): Promise<unknown> {
    // Changes not yet seen by the change handler (it runs a microtask later) count too.
    this.detect();
    const ids = [...this.pending];
    return Promise.all(
      ids.map((id) => {
        const t = this.timers.get(id);
        if (t) clearTimeout(t);
        this.timers.delete(id);
        return this.enqueue(id, () => this.save(id));
      }),
    );
  }

  close(): Promise<unknown> {
    const done = this.flush();
    this.closed = true;
    return done;
  }

  private neighbours(index: number, last = index): [number | null, number | null] {
    const before = paragraphAt(this.editor, index - 1);
    const after = paragraphAt(this.editor, last + 1);
    const prev = before ? this.words.get(before.segmentId) : undefined;
    const next = after ? this.words.get(after.segmentId) : undefined;
    return [prev && prev.length > 0 ? prev[prev.length - 1].end : null, next && next.length > 0 ? next[0].start : null];
  }

  private storedSpans(id: number): HighlightSpan[] {
    return this.highlights
      .filter((h) => h.segment_id === id && h.id > 0)
      .map((h) => ({ id: h.id, start_char: h.start_char, end_char: h.end_char }));
  }

  private async save(id: number): Promise<void> {
    if (this.structural.has(id)) return;
    if (this.translation !== null) return this.saveTranslation(id);
    const index = indexOfSegment(this.editor, id);
    if (index < 0) {
      this.pending.delete(id);
      return;
    }
    const text = paragraphText(paragraphAt(this.editor, index)!);
    const old = this.words.get(id) ?? [];
    const [prevEnd, nextStart] = this.neighbours(index);
    const fresh = realign(old, text, prevEnd, nextStart);
    this.words.set(id, fresh);
    this.host.wordsWritten?.(id, old, fresh);
    this.host.redraw();
    const spans = this.storedSpans(id);
    const request: UpdateSegmentRequest = { job_id: this.jobId, segment_id: id, text, words_json: wordsJson(fresh), highlights: spans };
    const expected = this.versions.get(id);
    if (expected !== undefined) request.expected_edit_version = expected;
    try {
      const r = await this.api.updateSegment(request);
      if (!this.timers.has(id)) this.pending.delete(id);
      this.flushed.set(id, text);
      // An answer that carries no version keeps the one last known.
      const v = r?.edit_version;
      if (v !== undefined) this.versions.set(id, v);
      this.host.patch((d) => ({
        ...d,
        segments: d.segments.map((s) =>
          s.id === id ? { ...s, text, words_json: request.words_json, edited: true, edit_version: v ?? s.edit_version } : s,
        ),
        // The session's offsets are the newest: typing may have moved them during the save.
        highlights: this.highlights,
      }));
      this.host.invalidateJobs();
    } catch (e) {
      if (isChangedElsewhere(e)) {
        await this.reloadSegment(id);
        this.host.failure("save", CHANGED_ELSEWHERE);
        return;
      }
      this.words.set(id, old);
      this.host.redraw();
      this.host.failure("save", SAVE_FAILED);
    }
  }

  private async saveTranslation(id: number): Promise<void> {
    const index = indexOfSegment(this.editor, id);
    if (index < 0) {
      this.pending.delete(id);
      return;
    }
    const text = paragraphText(paragraphAt(this.editor, index)!);
    try {
      await this.api.updateSegmentTranslation({ segment_id: id, target_lang: this.translation!, text });
      if (!this.timers.has(id)) this.pending.delete(id);
      this.flushed.set(id, text);
      this.host.translationSaved?.(id, text);
    } catch (e) {
      console.error("[Talvora] save translation:", e);
      this.host.failure("save", SAVE_FAILED);
    }
  }

  // Puts the stored state of one segment back into the editor, dropping local changes to it.
  async reloadSegment(id: number): Promise<void> {
    let detail: JobDetail | null = null;
    try {
      detail = await this.api.getJob(this.jobId);
    } catch (e) {
      console.error("[Talvora] reload segment:", e);
    }
    const stored = detail?.segments.find((s) => s.id === id);
    const index = indexOfSegment(this.editor, id);
    if (!detail || !stored || index < 0) {
      this.host.invalidate();
      return;
    }
    const t = this.timers.get(id);
    if (t) clearTimeout(t);
    this.timers.delete(id);
    this.pending.delete(id);
    this.locallyEdited.delete(id);
    this.adopt(stored);
    this.replaceText(index, stored);
    const theirs = (detail.highlights ?? []).filter((h) => h.segment_id === id);
    this.highlights = [...this.highlights.filter((h) => h.segment_id !== id), ...theirs];
    this.host.patch((d) => ({
      ...d,
      segments: d.segments.map((s) => (s.id === id ? stored : s)),
      highlights: [...(d.highlights ?? []).filter((h) => h.segment_id !== id), ...theirs],
    }));
    this.host.redraw();
  }

  private replaceText(index: number, s: Segment) {
    const p = paragraphAt(this.editor, index)!;
    this.withQuiet(() => {
      if (paragraphText(p) !== s.text) {
        Transforms.delete(this.editor, { at: Editor.range(this.editor, [index]) });
        Transforms.insertText(this.editor, s.text, { at: Editor.start(this.editor, [index]) });
        // Undo steps recorded against the old text no longer fit it.
        this.clearHistory();
      }
      Transforms.setNodes(
        this.editor,
        { speakerKey: s.speaker_key, start: s.start_seconds, end: s.end_seconds, edited: !!s.edited },
        { at: [index] },
      );
    });
  }

  // Refreshed editor data of the same job and language.
  sync(detail: JobDetail) {
    if (this.closed) return;
    const byId = new Map(detail.segments.map((s) => [s.id, s]));
    this.highlights = (detail.highlights ?? []).filter((h) => !this.gone.has(h.id));
    this.editor.children.forEach((node, index) => {
      const p = node as ParagraphElement;
      const s = byId.get(p.segmentId);
      if (!s || this.structural.has(s.id)) return;
      const v = this.versions.get(s.id);
      if (typeof s.edit_version === "number" && (v === undefined || s.edit_version > v)) this.versions.set(s.id, s.edit_version);
      const text = paragraphText(p);
      if (s.text !== text && s.text !== this.flushed.get(s.id)) {
        const t = this.timers.get(s.id);
        if (t) clearTimeout(t);
        this.timers.delete(s.id);
        this.pending.delete(s.id);
        this.locallyEdited.delete(s.id);
        this.adopt(s);
        this.replaceText(index, s);
        return;
      }
      if (!p.edited) this.words.set(s.id, readStoredWords(s.words_json, s.text === text ? s.text : text));
      if (p.speakerKey !== s.speaker_key || (s.edited && !p.edited)) {
        this.withQuiet(() => Transforms.setNodes(this.editor, { speakerKey: s.speaker_key, edited: p.edited || !!s.edited }, { at: [index] }));
      }
    });
  }

  private clearHistory() {
    this.editor.history = { undos: [], redos: [] };
  }

  private stopTimer(id: number) {
    const t = this.timers.get(id);
    if (t) clearTimeout(t);
    this.timers.delete(id);
  }

  // Waits for the saves already running on these segments so the versions sent are current.
  private settled(ids: number[]): Promise<unknown> {
    return Promise.all(ids.map((id) => this.queues.get(id) ?? Promise.resolve()));
  }

  private structuralFailure(kind: FailureKind, e: unknown, message: string) {
    console.error(`[Talvora] ${kind}:`, e);
    this.host.failure(kind, isChangedElsewhere(e) ? CHANGED_ELSEWHERE : message);
  }

  split(index: number, offset: number, afterSave?: (rightId: number) => void) {
    const p = paragraphAt(this.editor, index);
    if (!p || this.readOnly || this.translation !== null) return;
    const id = p.segmentId;
    if (id < 0 || this.structural.has(id)) return;
    const step = { kind: "split" as const, leftId: id, right: { id: 0 } };
    const text = paragraphText(p);
    const leftText = text.slice(0, offset);
    const rightText = text.slice(offset);
    const [prevEnd, nextStart] = this.neighbours(index);
    const parts = splitWords(this.words.get(id) ?? [], text, offset, { start: p.start, end: p.end }, prevEnd, nextStart);
    const localId = this.nextLocal--;
    let temp = -1_000_000 + localId * 1000;
    const left: Highlight[] = [];
    const right: Highlight[] = [];
    for (const h of this.highlights.filter((x) => x.segment_id === id)) {
      if (h.end_char <= offset) left.push(h);
      else if (h.start_char >= offset) right.push({ ...h, id: temp--, segment_id: localId, start_char: h.start_char - offset, end_char: h.end_char - offset });
      else {
        left.push({ ...h, end_char: offset });
        right.push({ ...h, id: temp--, segment_id: localId, start_char: 0, end_char: h.end_char - offset });
      }
    }
    this.highlights = [...this.highlights.filter((h) => h.segment_id !== id), ...left, ...right];
    this.stopTimer(id);
    this.structural.add(id);
    this.locallyEdited.add(id);
    this.locallyEdited.add(localId);
    this.words.set(id, parts.left);
    this.words.set(localId, parts.right);
    this.saved.set(id, leftText);
    this.withQuiet(() => {
      Transforms.splitNodes(this.editor, { at: { path: [index, 0], offset }, match: (_, path) => path.length === 1, always: true });
      Transforms.setNodes(this.editor, { end: parts.leftEnd, edited: true }, { at: [index] });
      Transforms.setNodes(this.editor, { segmentId: localId, start: parts.rightStart, end: p.end, edited: true }, { at: [index + 1] });
    });
    Transforms.select(this.editor, Editor.start(this.editor, [index + 1]));
    this.clearHistory();
    step.right.id = localId;
    if (!this.undoing) this.pushStep(step);
    const request: SplitSegmentRequest = {
      job_id: this.jobId,
      left_id: id,
      left_text: leftText,
      left_words_json: wordsJson(parts.left),
      left_end_seconds: parts.leftEnd,
      right_text: rightText,
      right_words_json: wordsJson(parts.right),
      right_start_seconds: parts.rightStart,
      right_end_seconds: p.end,
      right_speaker_key: p.speakerKey,
    };
    void this.settled([id]).then(async () => {
      const expected = this.versions.get(id);
      if (expected !== undefined) request.expected_edit_version = expected;
      try {
        const r = await this.api.splitSegment(request);
        const rightId = r?.right_id;
        if (rightId === undefined) throw new Error("split_segment answered without right_id");
        const at = indexOfSegment(this.editor, localId);
        if (at >= 0) this.withQuiet(() => Transforms.setNodes(this.editor, { segmentId: rightId }, { at: [at] }));
        this.words.set(rightId, this.words.get(localId) ?? []);
        this.words.delete(localId);
        this.locallyEdited.delete(localId);
        this.locallyEdited.add(rightId);
        this.saved.set(rightId, rightText);
        this.flushed.set(rightId, rightText);
        this.flushed.set(id, leftText);
        const lv = r?.left_edit_version;
        const rv = r?.right_edit_version;
        if (lv !== undefined) this.versions.set(id, lv);
        if (rv !== undefined) this.versions.set(rightId, rv);
        this.highlights = this.highlights.map((h) => (h.segment_id === localId ? { ...h, segment_id: rightId } : h));
        const leftSeg = { text: leftText, words_json: request.left_words_json, end_seconds: parts.leftEnd, edited: true, edit_version: lv };
        const rightSeg: Segment = {
          id: rightId,
          speaker_key: p.speakerKey,
          start_seconds: parts.rightStart,
          end_seconds: p.end,
          text: rightText,
          edited: true,
          words_json: request.right_words_json,
          edit_version: rv,
        };
        this.host.patch((d) => {
          const segments: Segment[] = [];
          for (const s of d.segments) {
            if (s.id !== id) segments.push(s);
            else segments.push({ ...s, ...leftSeg, edit_version: lv ?? s.edit_version }, rightSeg);
          }
          return { ...d, segments, highlights: this.highlights };
        });
        step.right.id = rightId;
        this.structural.delete(id);
        this.schedule(id);
        this.detect();
        this.host.invalidate();
        afterSave?.(rightId);
      } catch (e) {
        this.structural.delete(id);
        this.dropUndos(id);
        this.structuralFailure("split", e, SPLIT_FAILED);
      }
    });
  }

  merge(leftIndex: number, backward: boolean, joinWith?: string) {
    const l = paragraphAt(this.editor, leftIndex);
    const r = paragraphAt(this.editor, leftIndex + 1);
    if (!l || !r || this.readOnly || this.translation !== null) return;
    const [lid, rid] = [l.segmentId, r.segmentId];
    if (lid < 0 || rid < 0 || this.structural.has(lid) || this.structural.has(rid)) return;
    const leftText = paragraphText(l);
    const rightText = paragraphText(r);
    const join = joinWith ?? joiner(leftText, rightText);
    if (!this.undoing) this.pushStep({ kind: "merge", leftId: lid, leftLength: leftText.length, join, rightSpeaker: r.speakerKey });
    const merged = leftText + join + rightText;
    const [prevEnd] = this.neighbours(leftIndex);
    const [, nextStart] = this.neighbours(leftIndex + 1);
    const words = mergeWords(this.words.get(lid) ?? [], leftText, this.words.get(rid) ?? [], rightText, merged, prevEnd, nextStart);
    const shift = leftText.length + join.length;
    this.highlights = this.highlights.map((h) =>
      h.segment_id === rid ? { ...h, segment_id: lid, start_char: h.start_char + shift, end_char: h.end_char + shift } : h,
    );
    this.stopTimer(lid);
    this.stopTimer(rid);
    this.pending.delete(rid);
    this.structural.add(lid);
    this.structural.add(rid);
    this.locallyEdited.add(lid);
    this.words.set(lid, words);
    this.words.delete(rid);
    this.saved.set(lid, merged);
    this.withQuiet(() => {
      if (join !== "") Transforms.insertText(this.editor, join, { at: Editor.end(this.editor, [leftIndex]) });
      Transforms.mergeNodes(this.editor, { at: [leftIndex + 1] });
      Transforms.setNodes(this.editor, { end: r.end, edited: true }, { at: [leftIndex] });
    });
    Editor.normalize(this.editor, { force: true });
    Transforms.select(this.editor, { path: [leftIndex, 0], offset: backward ? shift : leftText.length });
    this.clearHistory();
    const request: MergeSegmentsRequest = {
      job_id: this.jobId,
      left_id: lid,
      right_id: rid,
      merged_text: merged,
      merged_words_json: wordsJson(words),
      merged_end_seconds: r.end,
      left_text_len: leftText.length,
      joiner_len: join.length,
    };
    void this.settled([lid, rid]).then(async () => {
      const lv = this.versions.get(lid);
      const rv = this.versions.get(rid);
      if (lv !== undefined) request.expected_edit_version = lv;
      if (rv !== undefined) request.expected_right_edit_version = rv;
      try {
        const answer = await this.api.mergeSegments(request);
        const v = answer?.edit_version;
        if (v !== undefined) this.versions.set(lid, v);
        this.versions.delete(rid);
        this.flushed.set(lid, merged);
        this.host.patch((d) => ({
          ...d,
          segments: d.segments
            .filter((s) => s.id !== rid)
            .map((s) =>
              s.id === lid
                ? { ...s, text: merged, words_json: request.merged_words_json, end_seconds: r.end, edited: true, edit_version: v ?? s.edit_version }
                : s,
            ),
          highlights: this.highlights,
        }));
        this.structural.delete(lid);
        this.structural.delete(rid);
        this.schedule(lid);
        this.detect();
      } catch (e) {
        this.structural.delete(lid);
        this.structural.delete(rid);
        this.dropUndos(lid);
        this.structuralFailure("merge", e, MERGE_FAILED);
      }
    });
  }

  deleteAcross(range: Range) {
    if (this.readOnly || this.translation !== null) return;
    const [from, to] = Range.edges(range);
    const head = from.path[0];
    const tail = to.path[0];
    const paragraphs = this.editor.children.slice(head, tail + 1) as ParagraphElement[];
    const ids = paragraphs.map((p) => p.segmentId);
    if (ids.some((id) => id < 0 || this.structural.has(id))) return;
    const [headId, ...removed] = ids;
    const headP = paragraphs[0];
    const tailP = paragraphs[paragraphs.length - 1];
    const headText = paragraphText(headP);
    const prefix = headText.slice(0, from.offset);
    const suffix = paragraphText(tailP).slice(to.offset);
    const merged = prefix + suffix;
    const [prevEnd, nextStart] = this.neighbours(head);
    const words = withOffsets(
      [
        ...realign(this.words.get(headId) ?? [], prefix, prevEnd, nextStart),
        ...realign(this.words.get(tailP.segmentId) ?? [], suffix, prevEnd, nextStart),
      ],
      merged,
    );
    // The head's highlights before the cut keep their place (clipped at it); the rest go.
    const headMarks = this.highlights.filter((h) => h.segment_id === headId);
    const kept = shiftForRemove(headMarks, from.offset, headText.length - from.offset);
    for (const h of headMarks) {
      if (h.id > 0 && !kept.some((k) => k.id === h.id)) {
        this.gone.add(h.id);
        this.api.deleteHighlight({ highlight_id: h.id, job_id: this.jobId }).catch((e) => console.error("[Talvora] delete highlight:", e));
      }
    }
    const clipped = kept.some((k) => headMarks.find((h) => h.id === k.id)?.end_char !== k.end_char);
    this.highlights = [...this.highlights.filter((h) => !ids.includes(h.segment_id)), ...kept];
    for (const id of ids) this.stopTimer(id);
    for (const id of removed) this.pending.delete(id);
    for (const id of ids) this.structural.add(id);
    this.locallyEdited.add(headId);
    this.words.set(headId, words);
    for (const id of removed) this.words.delete(id);
    this.saved.set(headId, merged);
    this.withQuiet(() => {
      Transforms.delete(this.editor, { at: range });
      Transforms.setNodes(this.editor, { end: tailP.end, edited: true }, { at: [head] });
    });
    Editor.normalize(this.editor, { force: true });
    if (Node.string(this.editor.children[head]) !== merged) console.error("[Talvora] cross-paragraph deletion left unexpected text");
    Transforms.select(this.editor, { path: [head, 0], offset: from.offset });
    this.clearHistory();
    const request: DeleteAcrossSegmentsRequest = {
      job_id: this.jobId,
      head_id: headId,
      removed_ids: removed,
      merged_text: merged,
      merged_words_json: wordsJson(words),
      merged_end_seconds: tailP.end,
    };
    void this.settled(ids).then(async () => {
      const hv = this.versions.get(headId);
      const rv = removed.map((id) => this.versions.get(id));
      if (hv !== undefined) request.expected_edit_version = hv;
      if (rv.every((v) => v !== undefined)) request.expected_removed_edit_versions = rv as number[];
      try {
        const answer = await this.api.deleteAcrossSegments(request);
        const v = answer?.edit_version;
        if (v !== undefined) this.versions.set(headId, v);
        this.flushed.set(headId, merged);
        this.host.patch((d) => ({
          ...d,
          segments: d.segments
            .filter((s) => !removed.includes(s.id))
            .map((s) =>
              s.id === headId
                ? { ...s, text: merged, words_json: request.merged_words_json, end_seconds: tailP.end, edited: true, edit_version: v ?? s.edit_version }
                : s,
            ),
          highlights: this.highlights,
        }));
        for (const id of ids) this.structural.delete(id);
        if (clipped) this.schedule(headId);
        this.detect();
      } catch (e) {
        for (const id of ids) this.structural.delete(id);
        this.structuralFailure("merge", e, DELETE_FAILED);
      }
    });
  }

  // Takes back a split or join once it is stored: "done"; "wait" while it is still being saved;
  // "gone" when the paragraphs it made have changed shape since (it can no longer be taken back).
  private undoStructural(step: StructuralStep): "done" | "wait" | "gone" {
    if (this.readOnly || this.translation !== null) return "wait";
    const at = indexOfSegment(this.editor, step.leftId);
    if (at < 0) return "gone";
    if (this.structural.has(step.leftId)) return "wait";
    this.undoing = true;
    try {
      if (step.kind === "split") {
        if (step.right.id < 0) return "wait";
        const right = paragraphAt(this.editor, at + 1);
        if (!right || right.segmentId !== step.right.id) return "gone";
        this.steps.pop();
        this.merge(at, false, "");
        return "done";
      }
      const text = paragraphText(paragraphAt(this.editor, at)!);
      const cut = step.leftLength + step.join.length;
      if (text.length < cut || text.slice(step.leftLength, cut) !== step.join) return "gone";
      this.steps.pop();
      const speaker = step.rightSpeaker;
      const left = paragraphAt(this.editor, at)!;
      this.split(at, cut, (rightId) => {
        if (speaker !== left.speakerKey) void this.setSpeaker(rightId, speaker);
      });
      // The joiner the join added goes with it; the left half is saved once the split is stored.
      if (step.join !== "") {
        this.withQuiet(() =>
          Transforms.delete(this.editor, { at: { anchor: { path: [at, 0], offset: step.leftLength }, focus: { path: [at, 0], offset: cut } } }),
        );
      }
      return "done";
    } finally {
      this.undoing = false;
    }
  }

  private dropUndos(segmentId: number) {
    this.steps = this.steps.filter((s) => (s.kind !== "split" && s.kind !== "merge") || s.leftId !== segmentId);
  }

  // A speaker change of one paragraph, after any save of it already running. Resolves to false
  // when it could not be made (the failure has been reported).
  setSpeaker(segmentId: number, speakerKey: string | null): Promise<boolean> {
    if (segmentId < 0 || this.structural.has(segmentId)) {
      this.host.failure("speaker", STILL_SAVING);
      return Promise.resolve(false);
    }
    return this.enqueue(segmentId, async () => {
      const expected = this.versions.get(segmentId);
      try {
        const r = await this.api.updateSegmentSpeaker({
          job_id: this.jobId,
          segment_id: segmentId,
          speaker_key: speakerKey,
          ...(expected !== undefined ? { expected_edit_version: expected } : {}),
        });
        const v = r?.edit_version;
        if (v !== undefined) this.versions.set(segmentId, v);
        const at = indexOfSegment(this.editor, segmentId);
        if (at >= 0 && speakerKey !== null) {
          this.withQuiet(() => Transforms.setNodes(this.editor, { speakerKey, edited: true }, { at: [at] }));
        }
        this.host.patch((d) => ({
          ...d,
          segments: d.segments.map((s) => (s.id === segmentId && v !== undefined ? { ...s, edit_version: v } : s)),
        }));
        return true;
      } catch (e) {
        if (isChangedElsewhere(e)) {
          await this.reloadSegment(segmentId);
          this.host.failure("speaker", CHANGED_ELSEWHERE);
        } else {
          this.host.failure("speaker", "Couldn't save the speaker change — it was reverted.");
        }
        return false;
      }
    });
  }
}

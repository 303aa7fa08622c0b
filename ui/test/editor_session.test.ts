// The editing session over a real Slate editor against an in-memory back end that checks segment
// versions the way the real one does: saves, splits, merges, cross-paragraph deletions, and edits
// made elsewhere meanwhile.
import { createEditor, Editor, Node, Transforms } from "slate";
import { withHistory } from "slate-history";
import { afterEach, describe, expect, it, vi } from "vitest";

import { withTranscript } from "../src/features/editing/document";
import { CHANGED_ELSEWHERE, DELETE_FAILED, EditorSession, MERGE_FAILED, SAVE_FAILED, SPLIT_FAILED, type FailureKind, type SessionApi } from "../src/features/editing/session";
import type { JobDetail, Segment } from "../src/features/jobs/detail";

const REFUSED = "The segment was changed by someone else; reload it and try again.";

type Stored = Segment & { edit_version: number };

// The stored transcript, with the version check of the edit commands.
function backEnd(segments: Stored[]) {
  const rows = segments.map((s) => ({ ...s }));
  const calls: { name: string; request: Record<string, unknown> }[] = [];
  let failNext: string | null = null;
  let nextId = 100;
  // Stored translations by "segment id:language".
  const translations = new Map<string, string>();
  const row = (id: number) => rows.find((r) => r.id === id)!;
  const check = (id: number, expected: unknown) => {
    if (typeof expected === "number" && row(id).edit_version !== expected) throw REFUSED;
  };
  const record = (name: string, request: object) => {
    calls.push({ name, request: JSON.parse(JSON.stringify(request)) });
    if (failNext !== null) {
      const e = failNext;
      failNext = null;
      throw e;
    }
  };
  const api: SessionApi = {
    async updateSegment(r) {
      record("update_segment", r);
      check(r.segment_id, r.expected_edit_version);
      Object.assign(row(r.segment_id), { text: r.text, words_json: r.words_json, edited: true, edit_version: row(r.segment_id).edit_version + 1 });
      return { edit_version: row(r.segment_id).edit_version };
    },
    async splitSegment(r) {
      record("split_segment", r);
      check(r.left_id, r.expected_edit_version);
      const left = row(r.left_id);
      Object.assign(left, { text: r.left_text, end_seconds: r.left_end_seconds, edit_version: left.edit_version + 1 });
      const right: Stored = { id: nextId++, speaker_key: left.speaker_key, start_seconds: r.right_start_seconds, end_seconds: r.right_end_seconds, text: r.right_text, edit_version: 1 };
      rows.splice(rows.indexOf(left) + 1, 0, right);
      return { right_id: right.id, left_edit_version: left.edit_version, right_edit_version: 1 };
    },
    async mergeSegments(r) {
      record("merge_segments", r);
      check(r.left_id, r.expected_edit_version);
      check(r.right_id, r.expected_right_edit_version);
      const left = row(r.left_id);
      Object.assign(left, { text: r.merged_text, end_seconds: r.merged_end_seconds, edit_version: left.edit_version + 1 });
      rows.splice(rows.indexOf(row(r.right_id)), 1);
      return { edit_version: left.edit_version };
    },
    async deleteAcrossSegments(r) {
      record("delete_across_segments", r);
      check(r.head_id, r.expected_edit_version);
      r.removed_ids.forEach((id, i) => check(id, r.expected_removed_edit_versions?.[i]));
      const head = row(r.head_id);
      Object.assign(head, { text: r.merged_text, edit_version: head.edit_version + 1 });
      for (const id of r.removed_ids) rows.splice(rows.indexOf(row(id)), 1);
      return { edit_version: head.edit_version };
    },
    async deleteHighlight(r) {
      record("delete_highlight", r);
      return null;
    },
    async updateSegmentSpeaker(r) {
      record("update_segment_speaker", r);
      check(r.segment_id, r.expected_edit_version);
      Object.assign(row(r.segment_id), { speaker_key: r.speaker_key, edit_version: row(r.segment_id).edit_version + 1 });
      return { edit_version: row(r.segment_id).edit_version };
    },
    async getJob() {
      return { job: {}, segments: rows.map((s) => ({ ...s })), speakers: [], highlights: [] } as unknown as JobDetail;
    },
    async updateSegmentTranslation(r) {
      record("update_segment_translation", r);
      if (!translations.has(`${r.segment_id}:${r.target_lang}`)) throw `translation not found: segment_id=${r.segment_id} target_lang=${r.target_lang}`;
      translations.set(`${r.segment_id}:${r.target_lang}`, r.text);
      return { edit_version: 2 };
    },
  };
  return {
    api,
    rows,
    translations,
    calls,
    names: () => calls.map((c) => c.name),
    failOnce: (e: string) => (failNext = e),
    // Someone else (an assistant) edits a segment.
    editElsewhere(id: number, text: string) {
      Object.assign(row(id), { text, edit_version: row(id).edit_version + 1 });
    },
  };
}

const words = (...list: [string, number, number][]) => JSON.stringify(list.map(([word, start, end]) => ({ word, start, end, confidence: 0.9 })));

function open(segments: Stored[], highlights: object[] = [], translation: string | null = null) {
  const server = backEnd(segments);
  const failures: [FailureKind, string][] = [];
  const saved: [number, string][] = [];
  let session: EditorSession | null = null;
  const editor = withTranscript(withHistory(createEditor()), () => session);
  const detail = { job: {}, segments: segments.map((s) => ({ ...s })), speakers: [], highlights } as unknown as JobDetail;
  session = new EditorSession(
    editor,
    "j1",
    server.api,
    {
      failure: (k, m) => failures.push([k, m]),
      patch: () => {},
      invalidate: () => {},
      invalidateJobs: () => {},
      redraw: () => {},
      translationSaved: (id, text) => saved.push([id, text]),
    },
    detail,
    false,
    translation,
  );
  Editor.normalize(editor, { force: true });
  const texts = () => editor.children.map((n) => Node.string(n));
  return { editor, session: session as EditorSession, server, failures, saved, texts };
}

const seg = (id: number, text: string, start: number, end: number, json = "[]", edit_version = 3): Stored => ({
  id,
  speaker_key: "S1",
  start_seconds: start,
  end_seconds: end,
  text,
  words_json: json,
  edit_version,
});

afterEach(() => vi.useRealTimers());

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("saving typed text", () => {
  it("saves 100 ms after the last change with realigned words and the version it saw, then the new one", async () => {
    const t = open([seg(1, "the quick fox", 0, 3, words(["the", 0, 0.5], ["quick", 1, 1.5], ["fox", 2, 2.5])), seg(2, "jumps", 3, 4)]);
    Transforms.insertText(t.editor, " very", { at: { path: [0, 0], offset: 3 } });
    await settle();
    expect(t.server.calls).toEqual([]);
    await vi.waitFor(() => expect(t.server.names()).toEqual(["update_segment"]));
    const sent = t.server.calls[0].request;
    expect(sent).toMatchObject({ job_id: "j1", segment_id: 1, text: "the very quick fox", highlights: [], expected_edit_version: 3 });
    expect(JSON.parse(sent.words_json as string)).toEqual([
      { word: "the", start: 0, end: 0.5, confidence: 0.9 },
      { word: "very", start: 0.5, end: 1, confidence: null },
      { word: "quick", start: 1, end: 1.5, confidence: 0.9 },
      { word: "fox", start: 2, end: 2.5, confidence: 0.9 },
    ]);
    expect((t.editor.children[0] as { edited: boolean }).edited).toBe(true);
    Transforms.insertText(t.editor, "!", { at: { path: [0, 0], offset: 18 } });
    await vi.waitFor(() => expect(t.server.names()).toEqual(["update_segment", "update_segment"]));
    expect(t.server.calls[1].request.expected_edit_version).toBe(4);
    expect(t.failures).toEqual([]);
  });

  it("a failed save keeps the segment pending and the next flush saves it again", async () => {
    const t = open([seg(1, "one", 0, 1)]);
    t.server.failOnce("update_segment: database is locked");
    Transforms.insertText(t.editor, "s", { at: { path: [0, 0], offset: 3 } });
    await vi.waitFor(() => expect(t.failures).toEqual([["save", SAVE_FAILED]]));
    expect(t.session.pending.has(1)).toBe(true);
    await t.session.flush();
    expect(t.server.rows[0].text).toBe("ones");
    expect(t.session.pending.has(1)).toBe(false);
  });

  it("deleting every word stores an empty word list", async () => {
    const t = open([seg(1, "gone now", 0, 1, words(["gone", 0, 0.4], ["now", 0.5, 1]))]);
    Transforms.delete(t.editor, { at: Editor.range(t.editor, [0]) });
    await t.session.flush();
    expect(t.server.calls[0].request).toMatchObject({ text: "", words_json: "[]" });
  });
});

describe("highlights in edited text", () => {
  it("move with typed text, are saved with their new offsets, and a stored one typed away is deleted", async () => {
    const mark = (id: number, start_char: number, end_char: number) => ({ id, segment_id: 1, start_char, end_char, color: "#fef08a", note: null });
    const t = open([seg(1, "Hello world", 0, 2)], [mark(7, 6, 11), mark(8, 0, 5)]);
    Transforms.insertText(t.editor, "big ", { at: { path: [0, 0], offset: 6 } });
    await t.session.flush();
    expect(t.server.calls[0].request.highlights).toEqual([
      { id: 7, start_char: 10, end_char: 15 },
      { id: 8, start_char: 0, end_char: 5 },
    ]);
    Transforms.delete(t.editor, { at: { anchor: { path: [0, 0], offset: 0 }, focus: { path: [0, 0], offset: 6 } } });
    await t.session.flush();
    expect(t.server.calls.slice(1)).toEqual([
      { name: "delete_highlight", request: { highlight_id: 8, job_id: "j1" } },
      expect.objectContaining({ name: "update_segment", request: expect.objectContaining({ text: "big world", highlights: [{ id: 7, start_char: 4, end_char: 9 }] }) }),
    ]);
  });
});

describe("edits made elsewhere meanwhile", () => {
  it("a save never overwrites them: the stored text comes back and the user is told", async () => {
    const t = open([seg(1, "Alpha beta", 0, 2), seg(2, "Gamma", 2, 3)]);
    t.server.editElsewhere(1, "Alpha beta gamma");
    Transforms.insertText(t.editor, "X", { at: { path: [0, 0], offset: 0 } });
    await t.session.flush();
    expect(t.server.calls[0].request.expected_edit_version).toBe(3);
    expect(t.server.rows[0].text).toBe("Alpha beta gamma");
    expect(t.texts()).toEqual(["Alpha beta gamma", "Gamma"]);
    expect(t.failures).toEqual([["save", CHANGED_ELSEWHERE]]);
    // The reloaded version is the one later saves build on.
    Transforms.insertText(t.editor, ".", { at: { path: [0, 0], offset: 16 } });
    await t.session.flush();
    expect(t.server.rows[0].text).toBe("Alpha beta gamma.");
  });

  it("a refresh that brings them replaces the paragraph and its version, so later saves go through", async () => {
    const t = open([seg(1, "Alpha", 0, 1), seg(2, "Beta", 1, 2)]);
    Transforms.insertText(t.editor, "!", { at: { path: [1, 0], offset: 4 } });
    await t.session.flush();
    t.server.editElsewhere(1, "Alpha prime");
    t.session.sync((await t.server.api.getJob("j1")) as JobDetail);
    // The paragraph this editor saved itself keeps its text.
    expect(t.texts()).toEqual(["Alpha prime", "Beta!"]);
    Transforms.insertText(t.editor, ".", { at: { path: [0, 0], offset: 11 } });
    await t.session.flush();
    expect(t.failures).toEqual([]);
    expect(t.server.rows.map((r) => r.text)).toEqual(["Alpha prime.", "Beta!"]);
  });

  it("splits, merges and speaker changes carry the versions too, and are refused alike", async () => {
    const t = open([seg(1, "Hello world", 0, 2), seg(2, "again", 2, 3)]);
    t.server.editElsewhere(2, "again and again");
    Transforms.select(t.editor, { path: [1, 0], offset: 0 });
    t.editor.deleteBackward("character");
    await vi.waitFor(() => expect(t.failures).toEqual([["merge", CHANGED_ELSEWHERE]]));
    expect(t.server.calls[0].request).toMatchObject({ expected_edit_version: 3, expected_right_edit_version: 3 });
    expect(t.server.rows.map((r) => r.text)).toEqual(["Hello world", "again and again"]);

    const u = open([seg(1, "Hello world", 0, 2)]);
    u.server.editElsewhere(1, "Hello there");
    expect(await u.session.setSpeaker(1, "S2")).toBe(false);
    expect(u.server.calls[0].request.expected_edit_version).toBe(3);
    expect(u.server.rows[0].speaker_key).toBe("S1");
    expect(u.texts()).toEqual(["Hello there"]);
  });
});

describe("structural edits", () => {
  it("Enter splits at the cursor: words divided, the unsaved half gets the stored id", async () => {
    const t = open([seg(1, "Hello world", 0, 2, words(["Hello", 0, 0.5], ["world", 1, 1.5]), 5)]);
    Transforms.select(t.editor, { path: [0, 0], offset: 5 });
    t.editor.insertBreak();
    expect(t.texts()).toEqual(["Hello", " world"]);
    expect((t.editor.children[1] as { segmentId: number }).segmentId).toBe(-1);
    // A speaker cannot go to the half until it is stored.
    expect(await t.session.setSpeaker(-1, "S2")).toBe(false);
    await vi.waitFor(() => expect(t.server.names()).toContain("split_segment"));
    expect(t.server.calls.find((c) => c.name === "split_segment")!.request).toMatchObject({
      left_id: 1,
      left_text: "Hello",
      left_words_json: words(["Hello", 0, 0.5]),
      left_end_seconds: 0.5,
      right_text: " world",
      right_words_json: words(["world", 1, 1.5]),
      right_start_seconds: 1,
      right_end_seconds: 2,
      right_speaker_key: "S1",
      expected_edit_version: 5,
    });
    await vi.waitFor(() => expect((t.editor.children[1] as { segmentId: number }).segmentId).toBe(100));
    expect(t.editor.selection?.anchor).toEqual({ path: [1, 0], offset: 0 });
  });

  it.each<[string, string, string, "backward" | "forward", string, number]>([
    ["Backspace at the start of the second", "Hello", "world", "backward", "Hello world", 1],
    ["Delete at the end of the first", "Hello", "world", "forward", "Hello world", 1],
    ["two Japanese texts", "日本", "東京", "backward", "日本東京", 0],
  ])("%s merges into %s", async (_, a, b, key, merged, joinerLen) => {
    const t = open([seg(1, a, 0, 1), seg(2, b, 1, 2, "[]", 7)]);
    if (key === "backward") {
      Transforms.select(t.editor, { path: [1, 0], offset: 0 });
      t.editor.deleteBackward("character");
    } else {
      Transforms.select(t.editor, Editor.end(t.editor, [0]));
      t.editor.deleteForward("character");
    }
    expect(t.texts()).toEqual([merged]);
    expect(t.editor.selection?.anchor.offset).toBe(key === "backward" ? a.length + joinerLen : a.length);
    await vi.waitFor(() => expect(t.server.names()).toContain("merge_segments"));
    expect(t.server.calls[0].request).toMatchObject({
      left_id: 1,
      right_id: 2,
      merged_text: merged,
      merged_end_seconds: 2,
      left_text_len: a.length,
      joiner_len: joinerLen,
      expected_edit_version: 3,
      expected_right_edit_version: 7,
    });
  });

  it("a selection across paragraphs: typing changes nothing, deleting joins head and tail", async () => {
    const t = open([seg(1, "one two", 0, 1), seg(2, "three", 1, 2), seg(3, "four five", 2, 3)]);
    Transforms.select(t.editor, { anchor: { path: [0, 0], offset: 4 }, focus: { path: [2, 0], offset: 5 } });
    t.editor.insertText("x");
    t.editor.insertBreak();
    expect(t.texts()).toEqual(["one two", "three", "four five"]);
    t.editor.deleteFragment();
    expect(t.texts()).toEqual(["one five"]);
    await vi.waitFor(() => expect(t.server.names()).toContain("delete_across_segments"));
    expect(t.server.calls[0].request).toMatchObject({
      head_id: 1,
      removed_ids: [2, 3],
      merged_text: "one five",
      merged_end_seconds: 3,
      expected_edit_version: 3,
      expected_removed_edit_versions: [3, 3],
    });
    expect(t.server.rows.map((r) => r.text)).toEqual(["one five"]);
  });

  it("undo takes back typing, which is saved like any change, and then the split before it once it is stored", async () => {
    const t = open([seg(1, "Hello world", 0, 2)]);
    Transforms.insertText(t.editor, "!", { at: { path: [0, 0], offset: 11 } });
    await t.session.flush();
    t.editor.undo();
    await t.session.flush();
    expect(t.server.calls.map((c) => c.request.text)).toEqual(["Hello world!", "Hello world"]);
    Transforms.select(t.editor, { path: [0, 0], offset: 5 });
    t.editor.insertBreak();
    // Still being stored: nothing to take back yet.
    t.editor.undo();
    expect(t.texts()).toEqual(["Hello", " world"]);
    await vi.waitFor(() => expect((t.editor.children[1] as { segmentId: number }).segmentId).toBe(100));
    Transforms.insertText(t.editor, "?", { at: Editor.end(t.editor, [1]) });
    t.editor.undo(); // the typing first
    expect(t.texts()).toEqual(["Hello", " world"]);
    t.editor.undo(); // then the split: joined without a joiner, exactly as before
    expect(t.texts()).toEqual(["Hello world"]);
    await vi.waitFor(() => expect(t.server.rows.map((r) => r.text)).toEqual(["Hello world"]));
    expect(t.server.calls.at(-1)).toMatchObject({ name: "merge_segments", request: { left_id: 1, right_id: 100, joiner_len: 0 } });
  });

  it("undo takes back the newest step first: typing after a highlight, then the highlight, then the typing before it", async () => {
    const t = open([seg(1, "Hello world", 0, 2)]);
    const undone: string[] = [];
    Transforms.insertText(t.editor, "!", { at: { path: [0, 0], offset: 11 } });
    t.session.recordAction(() => undone.push("highlight"));
    // Typed right where the typing before the highlight ended, as one would go on typing.
    Transforms.insertText(t.editor, "?", { at: { path: [0, 0], offset: 12 } });
    t.editor.undo();
    expect([t.texts(), undone]).toEqual([["Hello world!"], []]);
    t.editor.undo();
    expect([t.texts(), undone]).toEqual([["Hello world!"], ["highlight"]]);
    t.editor.undo();
    expect([t.texts(), undone]).toEqual([["Hello world"], ["highlight"]]);
  });

  it("undo takes back a highlight made after a split before the split", async () => {
    const t = open([seg(1, "Hello world", 0, 2)]);
    const undone: string[] = [];
    Transforms.select(t.editor, { path: [0, 0], offset: 5 });
    t.editor.insertBreak();
    await vi.waitFor(() => expect((t.editor.children[1] as { segmentId: number }).segmentId).toBe(100));
    t.session.recordAction(() => undone.push("highlight"));
    t.editor.undo();
    expect([t.texts(), undone]).toEqual([["Hello", " world"], ["highlight"]]);
    t.editor.undo();
    expect(t.texts()).toEqual(["Hello world"]);
  });

  it("undo takes back a join: the joiner goes and the right paragraph gets its speaker back", async () => {
    const t = open([seg(1, "Hello", 0, 1), { ...seg(2, "world", 1, 2), speaker_key: "S2" }]);
    Transforms.select(t.editor, { path: [1, 0], offset: 0 });
    t.editor.deleteBackward("character");
    expect(t.texts()).toEqual(["Hello world"]);
    await vi.waitFor(() => expect(t.server.rows).toHaveLength(1));
    t.editor.undo();
    expect(t.texts()).toEqual(["Hello", "world"]);
    await vi.waitFor(() => expect(t.server.rows.map((r) => [r.text, r.speaker_key])).toEqual([["Hello", "S1"], ["world", "S2"]]));
    await t.session.flush();
    expect(t.server.rows.map((r) => r.text)).toEqual(["Hello", "world"]);
    // Nothing more to take back.
    t.editor.undo();
    expect(t.texts()).toEqual(["Hello", "world"]);
  });

  it("pastes plain text: blocks joined by the joining rule, nothing over a selection across paragraphs", () => {
    const t = open([seg(1, "ab", 0, 1), seg(2, "cd", 1, 2)]);
    Transforms.select(t.editor, { path: [0, 0], offset: 2 });
    t.editor.insertFragment([
      { type: "paragraph", segmentId: 9, speakerKey: "S", start: 0, end: 1, edited: false, children: [{ text: " x" }] },
      { type: "paragraph", segmentId: 9, speakerKey: "S", start: 0, end: 1, edited: false, children: [{ text: "y" }] },
      { type: "paragraph", segmentId: 9, speakerKey: "S", start: 0, end: 1, edited: false, children: [{ text: "東" }] },
      { type: "paragraph", segmentId: 9, speakerKey: "S", start: 0, end: 1, edited: false, children: [{ text: "京" }] },
    ]);
    expect(t.texts()).toEqual(["ab x y 東京", "cd"]);
    Transforms.select(t.editor, { anchor: { path: [0, 0], offset: 1 }, focus: { path: [1, 0], offset: 1 } });
    t.editor.insertFragment([{ type: "paragraph", segmentId: 9, speakerKey: "S", start: 0, end: 1, edited: false, children: [{ text: "z" }] }]);
    expect(t.texts()).toEqual(["ab x y 東京", "cd"]);
  });

  it.each<[string, (e: Editor) => void, FailureKind, string]>([
    ["split", (e) => (Transforms.select(e, { path: [0, 0], offset: 2 }), e.insertBreak()), "split", SPLIT_FAILED],
    ["merge", (e) => (Transforms.select(e, { path: [1, 0], offset: 0 }), e.deleteBackward("character")), "merge", MERGE_FAILED],
    ["deletion", (e) => (Transforms.select(e, { anchor: { path: [0, 0], offset: 1 }, focus: { path: [1, 0], offset: 1 } }), e.deleteFragment()), "merge", DELETE_FAILED],
  ])("a failed %s is reported for a reload", async (_, act, kind, message) => {
    const t = open([seg(1, "left", 0, 1), seg(2, "right", 1, 2)]);
    t.server.failOnce("database is locked");
    act(t.editor);
    await vi.waitFor(() => expect(t.failures).toEqual([[kind, message]]));
    expect(t.server.rows.map((r) => r.text)).toEqual(["left", "right"]);
  });

  it("keeps one paragraph per segment with one text run", () => {
    const t = open([seg(1, "a", 0, 1)]);
    Transforms.insertNodes(t.editor, { text: "b" }, { at: [0, 1] });
    Transforms.insertNodes(t.editor, { text: "stray" } as never, { at: [1] });
    expect(t.editor.children).toHaveLength(1);
    expect((t.editor.children[0] as { children: unknown[] }).children).toEqual([{ text: "ab" }]);
  });
});

describe("editing a shown translation", () => {
  // The paragraphs hold the German texts of segments 1 and 2.
  const german = () => {
    const t = open(
      [
        { ...seg(1, "Guten Morgen", 0, 2, words(["good", 0, 1], ["morning", 1, 2])), translated: true },
        { ...seg(2, "Wie geht es", 2, 4), translated: true },
        // No German text stored for this one: its source text shows.
        seg(3, "See you", 4, 5),
      ],
      [],
      "de",
    );
    t.server.translations.set("1:de", "Guten Morgen");
    t.server.translations.set("2:de", "Wie geht es");
    return t;
  };

  it("saves typed text as the translation, never as the source segment", async () => {
    const t = german();
    Transforms.insertText(t.editor, " allerseits", { at: { path: [0, 0], offset: 12 } });
    await vi.waitFor(() => expect(t.server.names()).toEqual(["update_segment_translation"]));
    expect(t.server.calls[0].request).toEqual({ segment_id: 1, target_lang: "de", text: "Guten Morgen allerseits" });
    expect(t.server.translations.get("1:de")).toBe("Guten Morgen allerseits");
    expect(t.server.rows[0].text).toBe("Guten Morgen");
    expect(t.saved).toEqual([[1, "Guten Morgen allerseits"]]);
    expect(t.session.pending.size).toBe(0);
  });

  it("offers no split, join or cross-paragraph deletion, which would rewrite the source segments", async () => {
    const t = german();
    Transforms.select(t.editor, { path: [0, 0], offset: 5 });
    t.editor.insertBreak();
    Transforms.select(t.editor, { path: [1, 0], offset: 0 });
    t.editor.deleteBackward("character");
    Transforms.select(t.editor, { anchor: { path: [0, 0], offset: 6 }, focus: { path: [1, 0], offset: 4 } });
    t.editor.deleteFragment();
    await t.session.flush();
    expect(t.texts()).toEqual(["Guten Morgen", "Wie geht es", "See you"]);
    expect(t.server.calls).toEqual([]);
  });

  it("leaves a paragraph without a translated text unchanged: there is nothing to save it into", async () => {
    const t = german();
    Transforms.select(t.editor, { path: [2, 0], offset: 7 });
    t.editor.insertText("!");
    t.editor.deleteBackward("character");
    Transforms.select(t.editor, { anchor: { path: [2, 0], offset: 0 }, focus: { path: [2, 0], offset: 3 } });
    t.editor.deleteFragment();
    await t.session.flush();
    expect(t.texts()[2]).toBe("See you");
    expect(t.server.calls).toEqual([]);
    expect(t.failures).toEqual([]);
  });

  it("keeps a failed save pending and says so", async () => {
    const t = german();
    t.server.failOnce("db busy");
    Transforms.insertText(t.editor, "!", { at: { path: [1, 0], offset: 11 } });
    await vi.waitFor(() => expect(t.failures).toEqual([["save", SAVE_FAILED]]));
    expect(t.session.pending.has(2)).toBe(true);
    await t.session.flush();
    expect(t.server.translations.get("2:de")).toBe("Wie geht es!");
  });
});

import { describe, expect, it, vi } from "vitest";

import { readOnboardingState } from "../src/prefs/fields";
import { createPrefStore, RECENT_EVENTS_KEPT } from "../src/prefs/store";
import { safeStorage, type KeyValueStorage } from "../src/prefs/storage";

function memoryStorage(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial));
  const storage: KeyValueStorage = {
    getItem: (k) => data.get(k) ?? null,
    setItem: (k, v) => void data.set(k, v),
  };
  return { storage, data };
}

function storeWith(initial: Record<string, string>, isMac = false, now = () => 1_700_000_000_000) {
  const mem = memoryStorage(initial);
  let n = 0;
  const store = createPrefStore({ storage: mem.storage, isMac, now, newId: () => `id-${++n}` });
  return { store, data: mem.data };
}

describe("reading stored preferences", () => {
  it.each([
    ["talvora.dictationSilenceMs", "100", "dictationSilenceMs", 500],
    ["talvora.dictationSilenceMs", "9000", "dictationSilenceMs", 3000],
    ["talvora.dictationSilenceMs", "abc", "dictationSilenceMs", 1500],
    ["talvora.dictationSilenceMs", "", "dictationSilenceMs", 1500],
    ["talvora.dictationSilenceMs", "2200", "dictationSilenceMs", 2200],
    ["talvora.performanceMode", "maxspeed", "performanceMode", "maxspeed"],
    ["talvora.performanceMode", "turbo", "performanceMode", "auto"],
    ["talvora.dictationMode", "push_to_talk", "dictationMode", "push_to_talk"],
    ["talvora.dictationMode", "hold", "dictationMode", "tap"],
    ["talvora.dictationPasteMode", "auto_paste", "dictationPasteMode", "auto_paste"],
    ["talvora.dictationPasteMode", "paste", "dictationPasteMode", "clipboard_only"],
    ["talvora.dictationTrigger", "fn_key", "dictationTrigger", "shortcut"],
    ["talvora.dictationPreWarm", "true", "dictationPreWarm", true],
    ["talvora.dictationPreWarm", "1", "dictationPreWarm", false],
    ["talvora.showEditedMarker", "TRUE", "showEditedMarker", false],
  ] as const)("%s = %j reads as %s %j", (key, stored, field, expected) => {
    const { store } = storeWith({ [key]: stored });
    expect(store.getState()[field]).toBe(expected);
  });

  it("gives the defaults for an empty storage", () => {
    const s = storeWith({}).store.getState();
    expect(s).toMatchObject({
      performanceMode: "auto",
      dictationMode: "tap",
      dictationSilenceMs: 1500,
      dictationPreWarm: false,
      dictationPasteMode: "clipboard_only",
      dictationTrigger: "shortcut",
      hotwordDictionaries: [],
      onboardingState: null,
    });
  });

  it("honours the Fn trigger only on a Mac", () => {
    expect(storeWith({ "talvora.dictationTrigger": "fn_key" }, true).store.getState().dictationTrigger).toBe("fn_key");
  });

  it("drops hotword dictionaries that are not well formed", () => {
    const stored = JSON.stringify([
      { id: "a", name: "Good", words: ["x", "y"] },
      { id: 1, name: "Bad id", words: [] },
      { id: "b", name: null, words: [] },
      { id: "c", name: "Bad words", words: ["x", 2] },
      "junk",
      null,
    ]);
    const { store } = storeWith({ "talvora.hotwordDictionaries": stored });
    expect(store.getState().hotwordDictionaries).toEqual([{ id: "a", name: "Good", words: ["x", "y"] }]);
    expect(storeWith({ "talvora.hotwordDictionaries": "{not json" }).store.getState().hotwordDictionaries).toEqual([]);
  });

  it.each([
    ["not json", "{", null],
    ["a missing field", JSON.stringify({ completedAt: null, skipped: false }), null],
    ["an array", "[]", null],
    [
      "unknown step values",
      JSON.stringify({ completedAt: 5, skipped: true, stepProgress: { a: "done", b: "later", c: "skipped" } }),
      { completedAt: 5, skipped: true, stepProgress: { a: "done", c: "skipped" } },
    ],
  ])("reads an onboarding state with %s", (_label, text, expected) => {
    expect(readOnboardingState(text)).toEqual(expected);
  });

  it("never throws when the storage itself fails", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const broken = safeStorage(() => {
      throw new Error("SecurityError");
    });
    const store = createPrefStore({ storage: broken, isMac: false });
    expect(store.getState().dictationSilenceMs).toBe(1500);
    expect(() => store.setDictationSilenceMs(2000)).not.toThrow();
    expect(store.getState().dictationSilenceMs).toBe(2000);
    expect(warn).toHaveBeenCalledOnce();
  });
});

describe("writing preferences", () => {
  it.each([
    [100, 500, "500"],
    [1234.6, 1235, "1235"],
    [9000, 3000, "3000"],
    [Number.NaN, 1500, "1500"],
  ])("silence %d is stored as %d", (given, value, stored) => {
    const { store, data } = storeWith({});
    store.setDictationSilenceMs(given);
    expect(store.getState().dictationSilenceMs).toBe(value);
    expect(data.get("talvora.dictationSilenceMs")).toBe(stored);
  });

  it("writes state and storage together and tells subscribers", () => {
    const { store, data } = storeWith({});
    let seen = 0;
    store.subscribe(() => seen++);
    store.setPerformanceMode("maxresponsiveness");
    store.setDictationPreWarm(true);
    store.setDictationTrigger("fn_key");
    expect(data.get("talvora.performanceMode")).toBe("maxresponsiveness");
    expect(data.get("talvora.dictationPreWarm")).toBe("true");
    expect(store.getState().dictationTrigger).toBe("shortcut"); // not a Mac
    expect(seen).toBe(3);
    const reread = createPrefStore({ storage: { getItem: (k) => data.get(k) ?? null, setItem: () => {} }, isMac: false });
    expect(reread.getState().performanceMode).toBe("maxresponsiveness");
    expect(reread.getState().dictationPreWarm).toBe(true);
  });

  it("cleans hotword dictionaries as they are added and renamed", () => {
    const { store, data } = storeWith({});
    const d = store.addHotwordDictionary("   ", [" Ada ", "Ada", "", "Linus", "Ada"]);
    expect(d).toEqual({ id: "id-1", name: "Untitled", words: ["Ada", "Linus"] });
    store.renameHotwordDictionary(d.id, "  ");
    expect(store.getState().hotwordDictionaries[0].name).toBe("Untitled");
    store.renameHotwordDictionary(d.id, " People ");
    expect(JSON.parse(data.get("talvora.hotwordDictionaries")!)).toEqual([{ id: "id-1", name: "People", words: ["Ada", "Linus"] }]);
    store.removeHotwordDictionary(d.id);
    expect(store.getState().hotwordDictionaries).toEqual([]);
  });

  it("keeps only the last twelve event lines, numbered from 1", () => {
    const { store } = storeWith({});
    for (let i = 1; i <= 13; i++) store.pushEvent(`line ${i}`);
    const lines = store.getState().recentEvents;
    expect(RECENT_EVENTS_KEPT).toBe(12);
    expect(lines).toHaveLength(12);
    expect(lines[0]).toMatchObject({ id: 2, message: "line 2" });
    expect(lines[11]).toMatchObject({ id: 13, message: "line 13" });
    expect(store.getState().lastEventMessage).toBe("line 13");
  });
});

describe("onboarding state", () => {
  const NOW = 1_700_000_000_000;

  it("turns an earlier finished privacy tour into a completed state", () => {
    const { store, data } = storeWith({ "talvora.privacyOnboardingSeen": "true" });
    const expected = { completedAt: NOW, skipped: false, stepProgress: { philosophy: "done" } };
    expect(store.getState().onboardingState).toEqual(expected);
    expect(JSON.parse(data.get("talvora.onboardingState")!)).toEqual(expected);
    expect(data.get("talvora.dictationPasteMode")).toBe("auto_paste");
    expect(store.getState().dictationPasteMode).toBe("auto_paste");
  });

  it("keeps a paste mode the user already chose", () => {
    const { store } = storeWith({ "talvora.privacyOnboardingSeen": "true", "talvora.dictationPasteMode": "clipboard_only" });
    expect(store.getState().dictationPasteMode).toBe("clipboard_only");
    expect(store.getState().onboardingState?.completedAt).toBe(NOW);
  });

  it("leaves a stored state alone", () => {
    const stored = JSON.stringify({ completedAt: null, skipped: false, stepProgress: { models: "done" } });
    const { store, data } = storeWith({ "talvora.privacyOnboardingSeen": "true", "talvora.onboardingState": stored });
    expect(store.getState().onboardingState).toEqual({ completedAt: null, skipped: false, stepProgress: { models: "done" } });
    expect(data.has("talvora.dictationPasteMode")).toBe(false);
  });

  it("marks, completes and resets", () => {
    const { store, data } = storeWith({});
    store.markOnboardingStep("philosophy", "done");
    store.markOnboardingStep("models", "skipped");
    store.completeOnboarding(true);
    expect(store.getState().onboardingState).toEqual({
      completedAt: NOW,
      skipped: true,
      stepProgress: { philosophy: "done", models: "skipped" },
    });
    expect(data.get("talvora.privacyOnboardingSeen")).toBe("true");
    store.resetOnboarding();
    expect(JSON.parse(data.get("talvora.onboardingState")!)).toEqual({
      completedAt: null,
      skipped: false,
      stepProgress: { philosophy: "done", models: "skipped" },
    });
  });
});

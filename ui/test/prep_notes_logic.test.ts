import { describe, expect, it } from "vitest";

import { autoEnhanceDecision, nextPrepDate, nextPrepInput, type AutoEnhanceInputs } from "../src/features/preps/meetingNotesLogic";
import { applyFieldTerms, mergeTerms, nextHalfHour, termCount } from "../src/features/preps/prepLogic";
import type { MeetingPrep, PrepTerm } from "../src/features/preps/types";

const cand = (term: string) => ({ term, kind: "name", count: 2 });

describe("prep vocabulary", () => {
  it("puts people first, keeps typed terms, and a person's name is not also a suggestion", () => {
    const terms: PrepTerm[] = [{ term: "Kubernetes", source: "typed", ticked: true }];
    const merged = mergeTerms(["Ana Lima"], terms, [cand("ana lima"), cand("Roadmap")]);
    expect(merged.map((t) => [t.term, t.source, t.ticked])).toEqual([
      ["Ana Lima", "person", true],
      ["Kubernetes", "typed", true],
      ["Roadmap", "suggested", true],
    ]);
  });

  it("keeps a suggestion the user unticked unticked after re-ranking, and ticks only the first 50 others", () => {
    const many = Array.from({ length: 60 }, (_, i) => cand(`t${i}`));
    const first = mergeTerms([], [], many);
    expect(first.filter((t) => t.ticked)).toHaveLength(50);
    // The user unticks t3 in the field (it leaves the list).
    const listed = first.filter((t) => t.ticked && t.term !== "t3").map((t) => t.term);
    const edited = applyFieldTerms(first, listed);
    expect(edited.find((t) => t.term === "t3")).toMatchObject({ ticked: false, chosen: true });
    // A new ranking names t3 first.
    const again = mergeTerms([], edited, [cand("t3"), ...many]);
    expect(again.find((t) => t.term === "t3")).toMatchObject({ ticked: false, chosen: true });
    expect(again.filter((t) => t.ticked && !t.chosen)).toHaveLength(49);
  });

  it("places a term typed into the field before the suggestions and counts distinct keys without commas", () => {
    const terms = mergeTerms(["Bo"], [], [cand("Alpha")]);
    const edited = applyFieldTerms(terms, ["Alpha", "beta", "a, b"]);
    expect(edited.map((t) => t.term)).toEqual(["Bo", "beta", "a, b", "Alpha"]);
    expect(termCount(["Bo", "bo"], edited)).toBe(3);
  });

  it.each([
    ["14:29:59", "14:30"],
    ["14:30:00", "15:00"],
    ["23:45:10", "00:00"],
  ])("Add date at %s gives %s", (at, want) => {
    const [h, m, s] = at.split(":").map(Number);
    const d = nextHalfHour(new Date(2026, 0, 5, h, m, s, 400));
    expect(`${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`).toBe(want);
    expect(d.getSeconds() + d.getMilliseconds()).toBe(0);
  });
});

describe("meeting notes", () => {
  const base: AutoEnhanceInputs = {
    isMeeting: true,
    rawMd: "- point",
    enhancedMd: null,
    followUp: null,
    providerId: "local_llama",
    remoteConsent: {},
    durationSeconds: 10 * 60,
    autoShort: true,
    autoLong: false,
    running: false,
  };
  it.each<[string, Partial<AutoEnhanceInputs>, string]>([
    ["short meeting, short runs on", {}, "run"],
    ["45 minutes with only short runs on", { durationSeconds: 45 * 60 }, "skip"],
    ["45 minutes with long runs on", { durationSeconds: 45 * 60, autoLong: true }, "run"],
    ["two hours never", { durationSeconds: 120 * 60, autoLong: true }, "skip"],
    ["remote without consent", { providerId: "openai" }, "skip"],
    ["remote with consent", { providerId: "openai", remoteConsent: { openai: true } }, "run"],
    ["blank notes", { rawMd: "  " }, "skip"],
    ["enhanced notes exist", { enhancedMd: "# x" }, "skip"],
    ["an assistant is expected", { followUp: "waiting" }, "skip"],
    ["no duration", { durationSeconds: 0 }, "skip"],
    ["a generation runs", { running: true }, "wait"],
  ])("%s", (_name, change, want) => {
    expect(autoEnhanceDecision({ ...base, ...change })).toBe(want);
  });

  it("carries one open to-do per text into the next prep, with the prep's ticked non-person terms", () => {
    const started = new Date(2026, 2, 4, 10, 7).getTime();
    const prep: MeetingPrep = {
      id: "p",
      title: " Weekly ",
      planned_at: null,
      notes_md: "",
      language: "de",
      folder_id: "f",
      people: ["Ana"],
      vocabulary: [
        { term: "Ana", source: "person", ticked: true },
        { term: "ana", source: "typed", ticked: true },
        { term: "Roadmap", source: "suggested", ticked: true },
        { term: "Noise", source: "suggested", ticked: false },
      ],
      files: [],
      context_md: " ",
      context_updated_at: null,
      context_updated_by: null,
    };
    const md = "- [ ] Send slides\n* [ ] send SLIDES \n- [x] done\n  - [ ] Book room";
    const input = nextPrepInput({ name: "2026/03/04 10:07 - Weekly", language: "auto", folder_id: null, hotwords: null, startedAt: started }, prep, md);
    expect(input).toMatchObject({
      title: "Weekly",
      language: "de",
      folder_id: "f",
      people: ["Ana"],
      vocabulary: [{ term: "Roadmap", source: "typed", ticked: true }],
      notes_md: "## Open from 4 Mar 2026\n- [ ] Send slides\n- [ ] Book room",
      context_md: null,
    });
    const noPrep = nextPrepInput({ name: "2026/03/04 10:07 - Weekly", language: "auto", folder_id: null, hotwords: "a, B,,b ", startedAt: started }, null, "");
    expect(noPrep).toMatchObject({ title: "Weekly", language: null, vocabulary: [{ term: "a" }, { term: "B" }], notes_md: "" });
    // Weekly from the quarter hour nearest the start, first one in the future.
    const { at, weeks } = nextPrepDate(null, started, new Date(2026, 2, 12).getTime());
    const next = new Date(at);
    expect([next.getDate(), next.getHours(), next.getMinutes(), weeks]).toEqual([18, 10, 0, 2]);
  });
});

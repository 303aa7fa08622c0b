import { focusManager, QueryObserver, type QueryClient, type QueryKey } from "@tanstack/react-query";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import type { TranscriptionEvent } from "../src/ipc/events";
import { setTransport } from "../src/ipc/transport";
import { createQueryClient } from "../src/query/client";
import { fnKeyPollInterval } from "../src/features/dictation/queries";
import { jobKeys } from "../src/features/jobs/keys";
import { jobsPollInterval, jobsQuery } from "../src/features/jobs/queries";
import { searchKeys } from "../src/features/search/keys";
import { CacheRefresher } from "../src/query/refresh";
import { fakeTransport } from "./fake_transport";

const J = "job-a";
const K = "job-b";

const item = (id: string, status: string) => ({
  job: { id, name: id, status, folder_id: null, source_kind: "audio", origin: "batch", original_path: "/x", pipeline_profile_json: null },
  segment_count: 0,
  speaker_count: 0,
  redaction_count: 0,
  preview_text: null,
});

let client: QueryClient;
let unsubscribe: (() => void)[] = [];

// Stands in for a mounted view: an observer that stays subscribed until the test ends.
function observe(options: object) {
  const observer = new QueryObserver(client, options as ConstructorParameters<typeof QueryObserver>[1]);
  unsubscribe.push(observer.subscribe(() => {}));
  return observer;
}

beforeEach(() => {
  vi.useFakeTimers();
  client = createQueryClient();
  client.mount(); // as the provider does: hears focus and connectivity changes
});

afterEach(() => {
  unsubscribe.forEach((u) => u());
  unsubscribe = [];
  client.unmount();
  client.clear();
  setTransport(null);
  focusManager.setFocused(undefined);
  vi.useRealTimers();
});

describe("cache defaults", () => {
  it("does not retry a failed query", async () => {
    const queryFn = vi.fn().mockRejectedValue("boom");
    const observer = observe({ queryKey: ["x"], queryFn });
    await vi.advanceTimersByTimeAsync(30_000);
    expect(queryFn).toHaveBeenCalledTimes(1);
    expect(observer.getCurrentResult().error).toBe("boom");
  });

  it("keeps data fresh for five seconds and ignores regained focus", async () => {
    const queryFn = vi.fn().mockResolvedValue(1);
    observe({ queryKey: ["x"], queryFn });
    await vi.advanceTimersByTimeAsync(0);
    expect(queryFn).toHaveBeenCalledTimes(1);

    await vi.advanceTimersByTimeAsync(4000);
    observe({ queryKey: ["x"], queryFn }); // a second view mounting while fresh
    await vi.advanceTimersByTimeAsync(0);
    expect(queryFn).toHaveBeenCalledTimes(1);

    await vi.advanceTimersByTimeAsync(2000);
    focusManager.setFocused(false);
    focusManager.setFocused(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(queryFn).toHaveBeenCalledTimes(1);

    observe({ queryKey: ["x"], queryFn }); // stale now: a new view fetches again
    await vi.advanceTimersByTimeAsync(0);
    expect(queryFn).toHaveBeenCalledTimes(2);
  });
});

describe("job list polling", () => {
  it.each([
    [[], false],
    [[item(J, "done"), item(K, "error")], false],
    [[item(J, "done"), item(K, "queued")], 5000],
    [[item(J, "running")], 5000],
  ])("polls %j every %s", (data, expected) => {
    expect(jobsPollInterval(data as never)).toBe(expected);
  });

  it("stops polling once nothing is queued or running", async () => {
    let status = "queued";
    const fake = fakeTransport(() => {
      const answer = [item(J, status)];
      status = "done";
      return answer;
    });
    setTransport(fake.transport);
    observe(jobsQuery());
    await vi.advanceTimersByTimeAsync(0);
    await vi.advanceTimersByTimeAsync(5000);
    await vi.advanceTimersByTimeAsync(20000);
    expect(fake.calls.map((c) => c.name)).toEqual(["list_jobs", "list_jobs"]);
  });

  it("polls the Fn key until it is heard and free", () => {
    expect(fnKeyPollInterval(undefined)).toBe(2000);
    expect(fnKeyPollInterval({ listening: false, used_by_system: false })).toBe(2000);
    expect(fnKeyPollInterval({ listening: true, used_by_system: true })).toBe(2000);
    expect(fnKeyPollInterval({ listening: true, used_by_system: false })).toBe(false);
  });
});

describe("keys", () => {
  it("names library search scopes and media duration sets stably", () => {
    expect(searchKeys.librarySearch("q")).toEqual(["library-search", "q", "all"]);
    expect(searchKeys.librarySearch("q", [])).toEqual(["library-search", "q", "all"]);
    expect(searchKeys.librarySearch("q", ["f1", "f2"])).toEqual(["library-search", "q", "f1,f2"]);
    const paths = ["/b.wav", "/a.wav"];
    expect(jobKeys.mediaDurations(paths)).toEqual(["media-durations", ["/a.wav", "/b.wav"]]);
    expect(paths).toEqual(["/b.wav", "/a.wav"]);
  });
});

describe("event-driven refresh", () => {
  const progress = (job_id: string | null, stage: string, percent: number): TranscriptionEvent => ({
    event: "progress",
    job_id,
    stage,
    percent,
  });

  function refresher() {
    const invalidated: QueryKey[] = [];
    vi.spyOn(client, "invalidateQueries").mockImplementation(async (filters) => {
      invalidated.push(filters?.queryKey ?? []);
    });
    const bump = vi.fn();
    return { r: new CacheRefresher(client, bump), invalidated, bump };
  }

  it("coalesces a burst of progress into one job-list fetch 120 ms after the last event", async () => {
    const fake = fakeTransport(() => [item(J, "done")]);
    setTransport(fake.transport);
    observe(jobsQuery());
    await vi.advanceTimersByTimeAsync(0);
    expect(fake.calls).toHaveLength(1);

    const r = new CacheRefresher(client, () => {});
    for (let i = 0; i < 10; i++) {
      r.onTranscriptionEvent(progress(J, "transcribe", i * 10));
      await vi.advanceTimersByTimeAsync(50);
    }
    await vi.advanceTimersByTimeAsync(69); // 119 ms after the last event
    expect(fake.calls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.calls).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1000);
    expect(fake.calls).toHaveLength(2);
  });

  it("leaves the list alone while progress only moves the percentage of a job it shows running", async () => {
    let status = "queued";
    const fake = fakeTransport(() => [item(J, status)]);
    setTransport(fake.transport);
    observe(jobsQuery());
    await vi.advanceTimersByTimeAsync(0);
    expect(fake.calls).toHaveLength(1);

    const r = new CacheRefresher(client, () => {});
    status = "running";
    r.onTranscriptionEvent(progress(J, "transcribe", 1));
    await vi.advanceTimersByTimeAsync(120);
    expect(fake.calls).toHaveLength(2); // queued -> running is news
    for (let i = 2; i < 10; i++) {
      r.onTranscriptionEvent(progress(J, "transcribe", i));
      await vi.advanceTimersByTimeAsync(400);
    }
    expect(fake.calls).toHaveLength(2);
  });

  it("raises the refresh key when a job ends, and refreshes the list", async () => {
    const { r, invalidated, bump } = refresher();
    for (const event of ["done", "cancelled", "error", "exported"] as const) {
      r.onTranscriptionEvent({ event, job_id: J, code: "c", message: "m" } as TranscriptionEvent);
    }
    r.onTranscriptionEvent({ event: "done" });
    expect(bump).toHaveBeenCalledTimes(4);
    await vi.advanceTimersByTimeAsync(120);
    expect(invalidated).toEqual([["jobs"]]);
  });

  it("ignores progress without a job and download progress", async () => {
    const { r, invalidated, bump } = refresher();
    r.onTranscriptionEvent(progress(null, "transcribe", 40));
    r.onTranscriptionEvent({ event: "download_progress", model_id: "m", percent: 5 });
    await vi.advanceTimersByTimeAsync(500);
    expect(invalidated).toEqual([]);
    expect(bump).not.toHaveBeenCalled();
  });

  it("refreshes each job a bulk personal-data run leaves, and at its end", async () => {
    const { r, invalidated, bump } = refresher();
    r.onTranscriptionEvent(progress(J, "pii-detect", 10));
    r.onTranscriptionEvent(progress(J, "pii-detect", 60));
    expect(invalidated).toEqual([]);
    r.onTranscriptionEvent(progress(K, "redact-detect", 10));
    expect(invalidated).toEqual([["jobs"], ["job", J]]);
    r.onTranscriptionEvent(progress(null, "redact-detect", 100));
    expect(invalidated).toEqual([["jobs"], ["job", J], ["jobs"], ["job", K]]);
    expect(bump).toHaveBeenCalledTimes(2);
    // a bulk stage never schedules the debounced list refresh
    await vi.advanceTimersByTimeAsync(500);
    expect(invalidated).toHaveLength(4);
  });

  it("refreshes the open job's personal data when its detection completes", () => {
    const { r, invalidated } = refresher();
    r.onTranscriptionEvent(progress(J, "pii-detect-job", 50), { jobId: J });
    r.onTranscriptionEvent(progress(K, "pii-detect-job", 100), { jobId: J });
    expect(invalidated).toEqual([]);
    r.onTranscriptionEvent(progress(J, "pii-detect-job", 100), { jobId: J });
    expect(invalidated).toEqual([["editor", "pii", J]]);
  });

  it("refreshes the open transcript's entries of every refresh generation on assistant edits", async () => {
    const seed = (key: QueryKey) => client.setQueryData(key, 1);
    seed(["editor", J, 3]);
    seed(["editor", J, 4]);
    seed(["editor", "pii", J]);
    seed(["assistant-edits", J]);
    seed(["editor", K, 3]);
    const r = new CacheRefresher(client, () => {});
    r.onAssistantEditsChanged({ job_id: K }, { jobId: J });
    r.onAssistantEditsChanged({ job_id: J }, { jobId: J });
    await vi.advanceTimersByTimeAsync(0);
    const invalid = (key: QueryKey) => client.getQueryState(key)?.isInvalidated;
    expect(invalid(["editor", J, 3])).toBe(true);
    expect(invalid(["editor", J, 4])).toBe(true);
    expect(invalid(["assistant-edits", J])).toBe(true);
    expect(invalid(["editor", "pii", J])).toBe(false);
    expect(invalid(["editor", K, 3])).toBe(false);
  });

  it.each([
    ["the open job", { job_id: J }, true],
    ["the open job's prep", { prep_id: "p1" }, true],
    ["another job", { job_id: K }, false],
    ["another prep", { prep_id: "p2" }, false],
  ])("on assistant meeting changes for %s", (_label, payload, touchesOpen) => {
    const { r, invalidated } = refresher();
    r.onAssistantMeetingChanged(payload, { jobId: J, prepId: "p1" });
    const open = [["editor", J], ["prep-for-job", J], ["meeting-notes", J]];
    expect(invalidated).toEqual([["meeting-preps"], ...(touchesOpen ? open : [])]);
  });

  it("handles ingested recordings and linked preps", () => {
    const { r, invalidated } = refresher();
    r.onMeetingRecordingIngested({ path: "/r.m4a", recording_id: "r1" });
    r.onRecordingPrepLinked({ recording_id: "r2", prep_id: "p" }, "r1");
    expect(invalidated).toEqual([]);
    r.onMeetingRecordingIngested({ path: "/r.m4a", recording_id: "r1", job_id: J });
    r.onRecordingPrepLinked({ recording_id: "r1", prep_id: "p" }, "r1");
    expect(invalidated).toEqual([["jobs"], ["meeting-preps"], ["prep-for-recording", "r1"]]);
  });
});

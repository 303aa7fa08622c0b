// Waiting for what a component shows: the machines that run these tests are often busy, so give
// asynchronous queries more than the library's default second.
import { configure } from "@testing-library/dom";
import { vi } from "vitest";

configure({ asyncUtilTimeout: 15_000 });

// vi.waitFor gives up after one second unless told otherwise, and a busy machine has taken longer
// than that to settle a chain of saves: it waits as long as a test may run (a test's own timeout
// still wins).
const waitFor = vi.waitFor.bind(vi);
vi.waitFor = ((callback, options) =>
  waitFor(callback, typeof options === "number" ? { timeout: options } : { timeout: 15_000, ...options })) as typeof vi.waitFor;

// The main window opens on the welcome tour until it has been done once; the tests of other views
// start past it (the tour's own tests clear this).
try {
  window.localStorage.setItem("talvora.onboardingState", JSON.stringify({ completedAt: 1, skipped: true, stepProgress: {} }));
} catch {
  // environments without a window
}

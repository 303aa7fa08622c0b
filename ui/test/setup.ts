// Waiting for what a component shows: the machines that run these tests are often busy, so give
// asynchronous queries more than the library's default second.
import { configure } from "@testing-library/dom";

configure({ asyncUtilTimeout: 5000 });

// The main window opens on the welcome tour until it has been done once; the tests of other views
// start past it (the tour's own tests clear this).
try {
  window.localStorage.setItem("talvora.onboardingState", JSON.stringify({ completedAt: 1, skipped: true, stepProgress: {} }));
} catch {
  // environments without a window
}

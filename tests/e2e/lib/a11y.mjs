// Accessibility checks and screenshots shared by the end-to-end tests: axe-core must find nothing
// serious or critical, in the light and the dark theme, and each theme is photographed for review.
import assert from "node:assert/strict";
import path from "node:path";

import AxeBuilder from "@axe-core/playwright";

import { root } from "./harness.mjs";

export const screenshots = path.join(root, "build/screenshots");

// `scope` limits the check to one part of the page (a dialog whose background is not the subject).
export async function checkAxe(page, what, scope) {
  // A fade still running lowers every colour's contrast for axe: wait for the transitions and
  // finite animations to end (the endless ones, such as a pulse, are left running).
  await page
    .waitForFunction(() => document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getComputedTiming().iterations === Infinity), null, { timeout: 5_000 })
    .catch(() => {});
  const builder = new AxeBuilder({ page });
  if (scope) builder.include(scope);
  const result = await builder.analyze();
  const bad = result.violations.filter((v) => v.impact === "serious" || v.impact === "critical");
  assert.deepEqual(
    bad.map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`),
    [],
    `${what}: accessibility violations`,
  );
}

// Checks the page in both themes and photographs each as `<name>-light.png` and `<name>-dark.png`.
export async function inBothThemes(page, name, scope) {
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.waitForFunction((dark) => document.documentElement.classList.contains("dark") === dark, scheme === "dark");
    await checkAxe(page, `${name} (${scheme})`, scope);
    await page.screenshot({ path: path.join(screenshots, `${name}-${scheme}.png`) });
  }
  await page.emulateMedia({ colorScheme: "light" });
}

// The main window as the meeting tests start it: a fresh work folder with an empty models folder, a
// virtual X display, a private sound server whose microphone says one sentence (when PulseAudio is
// there), and the window driven through WebKitWebDriver. The pieces are kept in `w` as they start,
// so that closing ends whatever did start even when a later step failed.
import { mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

import { screenshots } from "./a11y.mjs";
import { soundServerMissing, startSoundServer } from "./sound_server.mjs";
import { closeWindowSession, openWindowSession, startXvfb, windowEnv } from "./window.mjs";

export async function openMeetingWindow(w, prefix) {
  w.work = mkdtempSync(path.join(tmpdir(), prefix));
  mkdirSync(screenshots, { recursive: true });
  w.xvfb = await startXvfb("ignore");
  mkdirSync(path.join(w.work, "models"));
  w.sound = soundServerMissing() ? null : await startSoundServer(w.work, "Let us begin the meeting.");
  w.env = windowEnv(w.work, w.xvfb.display, { GSETTINGS_BACKEND: "keyfile", TALVORA_MODELS_DIR: path.join(w.work, "models"), ...w.sound?.env });
  ({ driver: w.driver, session: w.session } = await openWindowSession(w.work, w.env));
  return w;
}

// The window, its driver and the display first, then the sound server (awaited until it has
// exited), then the work folder.
export async function closeMeetingWindow(w) {
  try {
    await closeWindowSession({ session: w.session, driver: w.driver, xvfb: w.xvfb });
  } finally {
    await w.sound?.stop();
    await closeWindowSession({ work: w.work });
  }
}

import { act, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";

import { setTransport } from "../src/ipc/transport";
import { boot, MISSING_ROOT_TEXT, type Booted } from "../src/shell/boot";
import { ErrorScreen } from "../src/shell/ErrorScreen";
import { followColorScheme } from "../src/theme/theme";
import { fakeTransport } from "./fake_transport";

function fakeWindow(href: string): Window {
  return { location: new URL(href) } as unknown as Window;
}

let booted: Booted | null = null;

// The main root is a lazily loaded bundle; loading its modules once up front keeps the first
// rendering test within the usual waiting time.
beforeAll(async () => {
  await import("../src/roots/App");
}, 30_000);

function startPage(href: string) {
  document.body.innerHTML = '<div id="root"></div>';
  document.documentElement.removeAttribute("style");
  act(() => {
    booted = boot(document, fakeWindow(href));
  });
  return booted!;
}

afterEach(() => {
  act(() => booted?.root?.unmount());
  booted = null;
  document.body.innerHTML = "";
  document.body.removeAttribute("style");
  document.documentElement.removeAttribute("style");
  setTransport(null);
});

describe("page start-up", () => {
  it("renders only the popup for view=meeting-popup, on a transparent page without a query cache", async () => {
    const fake = fakeTransport();
    setTransport(fake.transport);
    const page = startPage("talvora://app/index.html?view=meeting-popup");
    expect(page.view).toBe("meeting-popup");
    expect(page.queryClient).toBeNull();
    expect(document.documentElement.style.background).toBe("transparent");
    expect(document.body.style.background).toBe("transparent");
    await screen.findByTestId("meeting-popup");
    expect(screen.queryByTestId("job-count")).toBeNull();
    expect(fake.calls.map((c) => c.name).filter((n) => n === "list_jobs" || n === "list_folders")).toEqual([]);
  });

  it("renders the dictation widget for view=dictation-widget", async () => {
    const fake = fakeTransport();
    setTransport(fake.transport);
    expect(startPage("talvora://app/index.html?view=dictation-widget").queryClient).toBeNull();
    // Hidden until a dictation starts.
    await vi.waitFor(() => expect(fake.listenerCount("dictation-state-changed")).toBe(1));
    expect(screen.queryByTestId("dictation-widget")).toBeNull();
    act(() => fake.emit("dictation-state-changed", { phase: "starting" }));
    expect((await screen.findByTestId("dictation-widget")).textContent).toContain("Starting mic…");
  });

  it.each(["talvora://app/index.html", "talvora://app/index.html?view=settings"])(
    "renders the main window for %s and counts the library through a command",
    async (href) => {
      const job = { job: { id: "j1", name: "Standup", status: "done" } };
      // The list answers only once the loading state has been seen, however slow the machine.
      let answerList!: () => void;
      const listed = new Promise<void>((resolve) => (answerList = resolve));
      const fake = fakeTransport(async (name) => {
        if (name === "list_jobs") {
          await listed;
          return [job, { job: { id: "j2", name: "Call", status: "done" } }];
        }
        if (name === "take_pending_job_links" || name === "take_pending_open_files" || name === "take_pending_notices") return [];
        return null;
      });
      setTransport(fake.transport);
      const page = startPage(href);
      expect(page.view).toBe("main");
      expect(page.queryClient).not.toBeNull();
      expect(document.body.style.background).toBe("");
      expect((await screen.findByTestId("job-count")).textContent).toBe("Loading…");
      answerList();
      await vi.waitFor(() => expect(screen.getByTestId("job-count").textContent).toBe("2 sessions"));
    },
  );

  it("opens the last job a link asked for, on the open-job-link signal", async () => {
    let links: unknown[] = [];
    const fake = fakeTransport((name) => {
      if (name === "list_jobs") return [{ job: { id: "j2", name: "Call", status: "done" }, segment_count: 1 }];
      if (name === "take_pending_job_links") {
        const taken = links;
        links = [];
        return taken;
      }
      if (name === "take_pending_open_files" || name === "take_pending_notices") return [];
      if (name === "get_job") {
        const words = [
          { word: "ask", start: 40, end: 41.5 },
          { word: "not", start: 41.5, end: 43 },
        ];
        return {
          job: { id: "j2", name: "Call", status: "done", source_kind: "audio" },
          segments: [{ id: 7, speaker_key: "SPEAKER_00", start_seconds: 40, end_seconds: 43, text: "ask not", words_json: JSON.stringify(words) }],
          speakers: [{ job_id: "j2", speaker_key: "SPEAKER_00", display_name: "Ann", color: null }],
        };
      }
      return null;
    });
    setTransport(fake.transport);
    startPage("talvora://app/index.html");
    await screen.findByText("1 session");
    links = [
      { job_id: "j1", seconds: null },
      { job_id: "j2", seconds: 42 },
    ];
    act(() => fake.emit("open-job-link"));
    const opened = await screen.findByTestId("open-job");
    expect(opened.dataset.jobId).toBe("j2");
    await vi.waitFor(() => expect(opened.textContent).toContain("Call"));
    // The link's time marks the word spoken then.
    await vi.waitFor(() => expect(opened.querySelector(".word.current")?.textContent).toBe("not"));
  });

  it("shows what start-up had to say before the window listened, and a later notice on its signal", async () => {
    let notices = ["A recording that was cut off when Talvora Morvane ended is in your library now."];
    const fake = fakeTransport((name) => {
      if (name === "list_jobs") return [];
      if (name === "take_pending_notices") {
        const taken = notices;
        notices = [];
        return taken;
      }
      if (name === "take_pending_job_links" || name === "take_pending_open_files") return [];
      return null;
    });
    setTransport(fake.transport);
    startPage("talvora://app/index.html");
    const recovered = "A recording that was cut off when Talvora Morvane ended is in your library now.";
    // The toast, and the line in the activity list.
    expect(await screen.findByText(recovered, { selector: ".toast-text" })).toBeTruthy();
    expect(screen.getAllByText(new RegExp(recovered.replace(/\./g, "\\."))).length).toBe(2);
    notices = ["2 recordings that were cut off when Talvora Morvane ended are in your library now."];
    act(() => fake.emit("pending-notices"));
    expect(await screen.findByText(/^2 recordings that were cut off/, { selector: ".toast-text" })).toBeTruthy();
  });

  it("starts the keyboard order at the screen's own content, then the banners, then the sidebar", async () => {
    let links: unknown[] = [];
    const fake = fakeTransport((name) => {
      if (name === "list_jobs") return [{ job: { id: "j2", name: "Call", status: "done", source_kind: "audio" }, segment_count: 1 }];
      if (name === "take_pending_job_links") {
        const taken = links;
        links = [];
        return taken;
      }
      if (name === "take_pending_open_files" || name === "take_pending_notices") return [];
      if (name === "list_models") {
        return [{ spec: { id: "whisper-large-v3-turbo", label: "Whisper Turbo", size_bytes: 5 << 20 }, status: { state: "missing" } }];
      }
      if (name === "get_speech_models") {
        const whisper = { id: "whisper-large-v3-turbo", label: "Whisper Turbo", download_bytes: 1, installed: false };
        return { engine: "whisper", next_job_model: whisper.id, whisper, parakeet: { ...whisper, id: "parakeet-ultra" }, parakeet_languages: [], parakeet_recommended: false };
      }
      if (name === "get_job") {
        return {
          job: { id: "j2", name: "Call", status: "done", source_kind: "audio" },
          segments: [{ id: 7, speaker_key: "SPEAKER_00", start_seconds: 0, end_seconds: 1, text: "ask not", words_json: null }],
          speakers: [{ job_id: "j2", speaker_key: "SPEAKER_00", display_name: "Ann", color: null }],
        };
      }
      return null;
    });
    setTransport(fake.transport);
    startPage("talvora://app/index.html");
    // Without a positive tabindex the Tab key follows the document's order.
    const tabOrder = () =>
      [...document.querySelectorAll<HTMLElement>("button, input, select, textarea, a[href], [tabindex]")].filter(
        (el) => el.tabIndex >= 0 && !(el as HTMLButtonElement).disabled,
      );
    const place = (el: HTMLElement) => (el.closest(".main-banners") ? "banners" : el.closest(".sidebar") ? "sidebar" : el.closest(".main-area") ? "content" : "other");
    const runs = () => tabOrder().map(place).filter((p, i, all) => i === 0 || all[i - 1] !== p);
    const download = await screen.findByRole("button", { name: /Download Whisper Turbo/ });
    expect(place(download)).toBe("banners");
    await screen.findByText("1 session");
    expect(tabOrder().every((el) => el.tabIndex <= 0)).toBe(true);
    expect(runs()).toEqual(["content", "banners", "sidebar"]);

    // The same on the transcript's screen.
    links = [{ job_id: "j2", seconds: null }];
    act(() => fake.emit("open-job-link"));
    const opened = await screen.findByTestId("open-job");
    await vi.waitFor(() => expect(opened.textContent).toContain("ask not"));
    expect(place(tabOrder()[0])).toBe("content");
    expect(opened.contains(tabOrder()[0])).toBe(true);
    expect(runs()).toEqual(["content", "banners", "sidebar"]);
  });

  it("shows why the library is empty when the back end is unreachable", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    setTransport(null); // a plain http page without a token: the offline transport
    const page = startPage("talvora://app/index.html");
    expect(page.view).toBe("main");
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toContain("Library failed to load: Not connected to the Talvora back end");
    expect(logged).toHaveBeenCalledWith("[Talvora] take_pending_job_links failed:", expect.stringContaining("Not connected"));
  });

  it("says so when the page has no mount element", () => {
    document.body.innerHTML = "<main></main>";
    booted = boot(document, fakeWindow("talvora://app/index.html"));
    expect(booted.root).toBeNull();
    expect(document.body.innerHTML).toBe(`<p>${MISSING_ROOT_TEXT}</p>`);
  });
});

describe("theme", () => {
  it("follows the system appearance live", () => {
    const query = Object.assign(new EventTarget(), { matches: true });
    const win = { matchMedia: () => query } as unknown as Window;
    const stop = followColorScheme(document, win);
    expect(document.documentElement.classList.contains("dark")).toBe(true);
    query.matches = false;
    query.dispatchEvent(new Event("change"));
    expect(document.documentElement.classList.contains("dark")).toBe(false);
    stop();
    query.matches = true;
    query.dispatchEvent(new Event("change"));
    expect(document.documentElement.classList.contains("dark")).toBe(false);
  });
});

describe("error screen", () => {
  it("replaces a crashed tree with the error and logs it", () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    function Broken(): never {
      throw new Error("cannot read job.name");
    }
    render(
      <ErrorScreen>
        <Broken />
      </ErrorScreen>,
    );
    expect(screen.getByRole("heading").textContent).toBe("Something went wrong");
    expect(screen.getByText("The UI crashed while loading. Check the developer console for details.")).toBeTruthy();
    expect(screen.getByText("cannot read job.name").tagName).toBe("PRE");
    expect(logged.mock.calls.some((c) => c[0] === "[Talvora] UI error:")).toBe(true);
  });
});

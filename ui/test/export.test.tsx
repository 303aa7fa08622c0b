// Exporting from the front end: the saved options and the time-offset field, the menu by source
// kind, the export of one job into a picked folder, the options dialog, copying, and the redacted
// export's warning text, against a fake back end.
import { QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";

import { BulkRedactedDialog, resultSummary } from "../src/features/export/BulkRedactedDialog";
import { ExportHost } from "../src/features/export/ExportDialogs";
import { ExportMenu } from "../src/features/export/ExportMenu";
import {
  DEFAULT_EXPORT_OPTIONS,
  EXPORT_OPTIONS_KEY,
  formatOffset,
  formatsForKind,
  loadExportOptions,
  parseOffset,
  saveExportOptions,
} from "../src/features/export/options";
import { redactedFileName, redactedKinds, redactedWarningText } from "../src/features/export/redacted";
import { exportDialogs, setExportErrorSink, setExportNoticeSink } from "../src/features/export/store";
import { exportJobsToFolder } from "../src/features/export/actions";
import { getPiiView, resetPiiViews, updatePiiView } from "../src/features/pii/view";
import { setTransport } from "../src/ipc/transport";
import { createQueryClient } from "../src/query/client";
import { fakeTransport } from "./fake_transport";

beforeAll(() => {
  // Radix positions its menus with a ResizeObserver, which jsdom lacks.
  globalThis.ResizeObserver ??= class {
    observe() {}
    unobserve() {}
    disconnect() {}
  } as unknown as typeof ResizeObserver;
});

afterEach(() => {
  cleanup();
  setTransport(null);
  exportDialogs.set(null);
  localStorage.clear();
});

function memoryStorage(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial));
  return { getItem: (k: string) => data.get(k) ?? null, setItem: (k: string, v: string) => void data.set(k, v), data };
}

describe("export options", () => {
  it.each([
    ["-00:00:01", -1],
    ["00:00:01.5", 1.5],
    ["1:02:03.04", 3723.04],
    ["-10:00:00.123", -36000.123],
    ["0:0:1", null],
    ["00:00:01.5000", null],
    ["", null],
    ["00:00:01,5", null],
  ])("offset text %j reads as %j", (text, seconds) => {
    expect(parseOffset(text)).toBe(seconds);
  });

  it.each([
    [0, "00:00:00.000"],
    [-1, "-00:00:01.000"],
    [3723.5, "01:02:03.500"],
    [1.0006, "00:00:01.001"],
    // Rounds to zero: no "-" in front of nothing.
    [-0.0004, "00:00:00.000"],
  ])("offset %j shows as %j", (seconds, text) => {
    expect(formatOffset(seconds)).toBe(text);
    expect(parseOffset(text)).toBeCloseTo(Math.round(seconds * 1000) / 1000, 6);
  });

  it("never remembers the full key, and reads damaged entries as the defaults", () => {
    const s = memoryStorage();
    saveExportOptions({ ...DEFAULT_EXPORT_OPTIONS, codeTable: "full", privacy: "original", offsetSeconds: -2 }, s);
    expect(loadExportOptions(s)).toEqual({ ...DEFAULT_EXPORT_OPTIONS, codeTable: "none", privacy: "original", offsetSeconds: -2 });
    expect(loadExportOptions(memoryStorage())).toEqual(DEFAULT_EXPORT_OPTIONS);
    expect(loadExportOptions(memoryStorage({ [EXPORT_OPTIONS_KEY]: "{not json" }))).toEqual(DEFAULT_EXPORT_OPTIONS);
    // Fields of the wrong kind keep their defaults; good ones are kept.
    const mixed = JSON.stringify({ privacy: "nobody", codeTable: 3, offsetSeconds: "5", colorSpeakers: false });
    expect(loadExportOptions(memoryStorage({ [EXPORT_OPTIONS_KEY]: mixed }))).toEqual({ ...DEFAULT_EXPORT_OPTIONS, colorSpeakers: false });
  });

  it("offers the subtitle formats to audio, subtitle and unknown kinds only", () => {
    expect(formatsForKind("document")).toEqual(["txt", "docx", "csv", "json", "pdf"]);
    for (const kind of ["audio", "subtitle", undefined]) expect(formatsForKind(kind)).toEqual(["txt", "srt", "vtt", "docx", "csv", "json", "pdf"]);
  });
});

describe("redacted copies", () => {
  it("lists five warnings and how many more", () => {
    const warnings = Array.from({ length: 7 }, (_, i) => ({ kind: "span_not_found", redaction_id: i + 1, detail: `d${i}` }));
    const lines = redactedWarningText(3, warnings)!.split("\n");
    expect(lines[0]).toBe("Redacted export wrote 3 span(s); 7 warnings:");
    expect(lines.slice(1, 3)).toEqual(["• span_not_found (#1): d0", "• span_not_found (#2): d1"]);
    expect(lines).toHaveLength(7);
    expect(lines[6]).toBe("• …and 2 more");
    expect(redactedWarningText(1, [{ kind: "unscanned_parts", detail: "headers" }])).toBe(
      "Redacted export wrote 1 span(s); 1 warning:\n• unscanned_parts: headers",
    );
    expect(redactedWarningText(4, [])).toBeNull();
  });

  it("names the copy as the back end does and offers the source's own format", () => {
    expect(redactedFileName({ suffix: "_redacted", base_name: "report.\u2588\u2588\u2588\u2588_redacted" }, "docx")).toBe(
      "report.\u2588\u2588\u2588\u2588_redacted.docx",
    );
    // Without the back end's name, nothing of the source's stands in the suggestion.
    for (const answer of [null, { suffix: "_redacted" }, { base_name: "" }, { base_name: 7 }]) expect(redactedFileName(answer, "txt")).toBe("redacted.txt");
    expect(redactedKinds("text/srt").map((k) => k.ext)).toEqual(["txt", "srt"]);
    expect(redactedKinds("application/pdf").map((k) => k.ext)).toEqual(["txt"]);
  });
});

// A back end that answers the folder picker with /out and writes every export there.
function backend(folder: string | null = "/out") {
  return fakeTransport((name, args) => {
    if (name === "plugin:dialog|open") return folder;
    if (name === "export_job") {
      const r = (args as { request: { job_id: string; format: string } }).request;
      return { path: `${folder}/${r.job_id}.${r.format}`, format: r.format };
    }
    if (name === "export_job_text") return "[00:00:00] Anna: hello";
    return null;
  });
}

function renderMenu(kind: string, fake = backend()) {
  setTransport(fake.transport);
  const errors: (string | null)[] = [];
  const notices: string[] = [];
  const client = createQueryClient();
  render(
    <QueryClientProvider client={client}>
      <ExportMenu jobIds={["j1"]} formats={formatsForKind(kind)} offerCopy offerQualitative projectOffset={kind === "audio" ? 3600 : null} />
      <ExportHost onError={(e) => errors.push(e)} onNotice={(n) => notices.push(n)} />
    </QueryClientProvider>,
  );
  return { fake, errors, notices };
}

async function openMenu() {
  const trigger = screen.getByRole("button", { name: "Export" });
  await act(async () => fireEvent.keyDown(trigger, { key: "Enter" }));
  return screen.findByRole("menu");
}

async function choose(name: string) {
  const menu = await openMenu();
  await act(async () => fireEvent.click(within(menu).getByRole("menuitem", { name })));
}

describe("export menu", () => {
  it.each([
    [
      "audio",
      ["Copy to clipboard", "Word (.docx)", "Plain text (.txt)", "PDF (.pdf)", "Qualitative analysis (MaxQDA / NVivo / ATLAS.ti)…", "CSV (.csv)", "JSON (.json)", "SubRip (.srt)", "WebVTT (.vtt)", "Export options…"],
      ["Document", "Structured data", "Subtitles"],
    ],
    [
      "document",
      ["Copy to clipboard", "Word (.docx)", "Plain text (.txt)", "PDF (.pdf)", "CSV (.csv)", "JSON (.json)", "Export options…"],
      ["Document", "Structured data"],
    ],
  ])("for a %s job lists its entries in order", async (kind, items, labels) => {
    renderMenu(kind);
    const menu = await openMenu();
    expect(within(menu).getAllByRole("menuitem").map((i) => i.textContent)).toEqual(items);
    expect([...menu.querySelectorAll(".menu-label")].map((l) => l.textContent)).toEqual(labels);
  });

  it("exports into the picked folder with the saved options and reveals the file", async () => {
    saveExportOptions({ ...DEFAULT_EXPORT_OPTIONS, offsetSeconds: 2.5, includeSpeakerNames: false });
    const { fake, errors, notices } = renderMenu("audio");
    await choose("SubRip (.srt)");
    await waitFor(() => expect(fake.calls.map((c) => c.name)).toContain("plugin:opener|reveal_item_in_dir"));
    expect(notices).toEqual(["Saved to /out/j1.srt"]);
    const exp = fake.calls.find((c) => c.name === "export_job")!;
    expect(exp.args).toEqual({
      request: { job_id: "j1", format: "srt", dest_dir: "/out", options: { ...DEFAULT_EXPORT_OPTIONS, offsetSeconds: 2.5, includeSpeakerNames: false } },
    });
    expect(fake.calls.find((c) => c.name === "plugin:opener|reveal_item_in_dir")!.args).toEqual({ paths: "/out/j1.srt" });
    expect(errors.filter((e) => e !== null)).toEqual([]);
  });

  it("does nothing when the folder picker is cancelled, and shows a failed export in the banner", async () => {
    const cancelled = renderMenu("audio", backend(null));
    await choose("Word (.docx)");
    await waitFor(() => expect(cancelled.fake.calls.map((c) => c.name)).toEqual(["plugin:dialog|open"]));
    cleanup();

    const failing = fakeTransport((name) => {
      if (name === "plugin:dialog|open") return "/out";
      if (name === "export_job") throw "job j1 has no segments to export (status: done)";
      return null;
    });
    const { errors } = renderMenu("audio", failing);
    await choose("CSV (.csv)");
    await waitFor(() => expect(errors.at(-1)).toBe("job j1 has no segments to export (status: done)"));
    expect(failing.calls.map((c) => c.name)).not.toContain("plugin:opener|reveal_item_in_dir");
  });

  it("exports several jobs in turn into one folder, reporting a failure and revealing the last file", async () => {
    const fake = fakeTransport((name, args) => {
      if (name === "plugin:dialog|open") return "/out";
      if (name !== "export_job") return null;
      const r = (args as { request: { job_id: string } }).request;
      if (r.job_id === "b") throw "job b has no segments to export (status: error)";
      // "c" met a file of its name in the folder.
      return { path: r.job_id === "c" ? "/out/c (2).pdf" : `/out/${r.job_id}.pdf`, format: "pdf" };
    });
    setTransport(fake.transport);
    const errors: (string | null)[] = [];
    const notices: string[] = [];
    setExportErrorSink((e) => errors.push(e));
    setExportNoticeSink((n) => notices.push(n));
    const written = await exportJobsToFolder(createQueryClient(), ["a", "b", "c"], "pdf");
    setExportErrorSink(null);
    setExportNoticeSink(null);
    expect(written).toEqual(["/out/a.pdf", "/out/c (2).pdf"]);
    expect(notices).toEqual(["Saved 2 files: /out/a.pdf, /out/c (2).pdf"]);
    expect(fake.calls.filter((c) => c.name === "plugin:dialog|open")).toHaveLength(1);
    expect(errors).toEqual([null, "job b has no segments to export (status: error)"]);
    expect(fake.calls.filter((c) => c.name === "plugin:opener|reveal_item_in_dir").map((c) => c.args)).toEqual([{ paths: "/out/c (2).pdf" }]);
  });

  it("copies the text with the saved options and says so in the entry", async () => {
    const written: string[] = [];
    Object.defineProperty(navigator, "clipboard", { value: { writeText: async (t: string) => void written.push(t) }, configurable: true });
    const { fake } = renderMenu("audio");
    const menu = await openMenu();
    await act(async () => fireEvent.click(within(menu).getByRole("menuitem", { name: "Copy to clipboard" })));
    await within(menu).findByRole("menuitem", { name: "Copied to clipboard" });
    expect(written).toEqual(["[00:00:00] Anna: hello"]);
    expect(fake.calls.find((c) => c.name === "export_job_text")!.args).toEqual({ request: { job_id: "j1", options: DEFAULT_EXPORT_OPTIONS } });
  });
});

describe("redacted copy of one job", () => {
  it("proposes the back end's name, writes the copy, lists the warnings in the banner and reveals the file", async () => {
    const warnings = Array.from({ length: 6 }, (_, i) => ({ kind: "span_not_found", redaction_id: i + 1, detail: "moved" }));
    const fake = fakeTransport((name) => {
      if (name === "get_redact_export_defaults") return { marker_style: "labeled_bracket", suffix: "_clean", base_name: "talk.\u2588\u2588\u2588\u2588_clean" };
      if (name === "plugin:dialog|save") return "/out/talk.final_redacted.srt";
      // The back end wrote beside a file that appeared after the dialog closed.
      if (name === "export_redacted_job") return { output_path: "/out/talk.final_redacted (2).srt", applied_count: 2, warnings };
      return null;
    });
    setTransport(fake.transport);
    const errors: (string | null)[] = [];
    const notices: string[] = [];
    render(
      <QueryClientProvider client={createQueryClient()}>
        <ExportMenu jobIds={["j1"]} formats={formatsForKind("subtitle")} redacted={{ sourceFormat: "text/srt", originalPath: "/docs/talk.Anna.srt", offerReveal: true }} />
        <ExportHost onError={(e) => errors.push(e)} onNotice={(n) => notices.push(n)} />
      </QueryClientProvider>,
    );
    const menu = await openMenu();
    const labels = within(menu).getAllByRole("menuitem").map((i) => i.textContent);
    expect(labels.slice(labels.indexOf("WebVTT (.vtt)") + 1)).toEqual(["Redacted plain text (.txt)", "Redacted SubRip (.srt)", "View original in folder", "Export options…"]);
    await act(async () => fireEvent.click(within(menu).getByRole("menuitem", { name: "Redacted SubRip (.srt)" })));
    await waitFor(() => expect(fake.calls.map((c) => c.name)).toContain("plugin:opener|reveal_item_in_dir"));
    // The name is asked for with the export's own fields, so it is redacted as the copy will be.
    expect(fake.calls.find((c) => c.name === "get_redact_export_defaults")!.args).toEqual({
      request: { job_id: "j1", marker_style: "black_box", include_suggested: false },
    });
    expect(fake.calls.find((c) => c.name === "plugin:dialog|save")!.args).toEqual({
      options: { defaultPath: "talk.\u2588\u2588\u2588\u2588_clean.srt", filters: [{ name: "SRT", extensions: ["srt"] }] },
    });
    // The save dialog asked before handing over a taken path, so the back end may replace it.
    expect(fake.calls.find((c) => c.name === "export_redacted_job")!.args).toEqual({
      request: { job_id: "j1", output_path: "/out/talk.final_redacted.srt", marker_style: "black_box", include_suggested: false, replace_existing: true },
    });
    expect(errors.at(-1)?.split("\n").at(-1)).toBe("• …and 1 more");
    // The user is told the file written, and that is the one revealed.
    expect(notices).toEqual(["Saved to /out/talk.final_redacted (2).srt"]);
    expect(fake.calls.find((c) => c.name === "plugin:opener|reveal_item_in_dir")!.args).toEqual({ paths: "/out/talk.final_redacted (2).srt" });
  });

  it("suggests a neutral name when the back end cannot name the copy", async () => {
    const fake = fakeTransport((name) => {
      if (name === "get_redact_export_defaults") throw "job not found: j1";
      return null;
    });
    setTransport(fake.transport);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    render(
      <QueryClientProvider client={createQueryClient()}>
        <ExportMenu jobIds={["j1"]} formats={formatsForKind("document")} redacted={{ sourceFormat: "text/plain", originalPath: "/docs/Anna Berg.txt" }} />
      </QueryClientProvider>,
    );
    const menu = await openMenu();
    await act(async () => fireEvent.click(within(menu).getByRole("menuitem", { name: "Redacted plain text (.txt)" })));
    await waitFor(() => expect(fake.calls.map((c) => c.name)).toContain("plugin:dialog|save"));
    expect(fake.calls.find((c) => c.name === "plugin:dialog|save")!.args).toMatchObject({ options: { defaultPath: "redacted.txt" } });
    // The dialog was cancelled: nothing is written.
    expect(fake.calls.map((c) => c.name)).not.toContain("export_redacted_job");
    expect(warn).toHaveBeenCalledWith("[export] redacted copy name:", "job not found: j1");
    warn.mockRestore();
  });
});

describe("export options dialog", () => {
  async function openOptions(kind = "audio", fake = backend()) {
    const r = renderMenu(kind, fake);
    await choose("Export options…");
    return { ...r, dialog: await screen.findByRole("dialog", { name: "Export options" }) };
  }

  it("checks the offset, says where it does not apply, and exports with what was chosen", async () => {
    const { dialog, fake } = await openOptions();
    const field = within(dialog).getByLabelText("Time offset") as HTMLInputElement;
    const exportButton = within(dialog).getByRole("button", { name: "Export" });
    expect(field.value).toBe("00:00:00.000");
    expect(within(dialog).getByTestId("offset-help").textContent).toBe("Added to this project's 01:00:00.000 offset.");
    // Word is the initial format.
    expect((within(dialog).getByLabelText("Format") as HTMLSelectElement).value).toBe("docx");

    fireEvent.change(field, { target: { value: "0:0:1" } });
    expect(within(dialog).getByTestId("offset-help").textContent).toBe("Enter a timecode like 00:00:02.500 or -00:00:01.000");
    expect(exportButton).toHaveProperty("disabled", true);

    fireEvent.change(within(dialog).getByLabelText("Format"), { target: { value: "json" } });
    expect(field.disabled).toBe(true);
    expect(within(dialog).getByTestId("offset-help").textContent).toBe("Not used for this format.");
    expect(within(dialog).getByLabelText("Include speaker names")).toHaveProperty("disabled", true);
    expect(exportButton).toHaveProperty("disabled", false);

    fireEvent.change(within(dialog).getByLabelText("Format"), { target: { value: "srt" } });
    expect(within(dialog).getByText("Subtitles always have both.")).toBeTruthy();
    expect(within(dialog).getByLabelText(/Colour-code speakers/)).toHaveProperty("disabled", true);
    fireEvent.change(field, { target: { value: "-00:00:01.5" } });
    await act(async () => fireEvent.click(exportButton));
    await waitFor(() => expect(fake.calls.map((c) => c.name)).toContain("export_job"));
    const exp = fake.calls.find((c) => c.name === "export_job")!.args as { request: { format: string; options: { offsetSeconds: number } } };
    expect(exp.request.format).toBe("srt");
    expect(exp.request.options.offsetSeconds).toBe(-1.5);
    expect(loadExportOptions().offsetSeconds).toBe(-1.5);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("offers the privacy choices only for coded personal data and forgets the full key", async () => {
    const { dialog } = await openOptions();
    expect(within(dialog).queryByText("Personal data")).toBeNull();
    cleanup();

    // The personal-data state decides; a back end without the registry refuses the question.
    const pii = fakeTransport((name, args) => {
      if (name !== "get_pii_state") return null;
      const jobId = (args as { request: { job_id: string } }).request.job_id;
      if (jobId === "old") throw "Command get_pii_state not found";
      return { has_registry: true, entities: [{ id: "e1", code: "P1" }] };
    });
    setTransport(pii.transport);
    const client = createQueryClient();
    render(
      <QueryClientProvider client={client}>
        <ExportHost onError={() => {}} onNotice={() => {}} />
      </QueryClientProvider>,
    );
    const open = (jobId = "j1") =>
      act(async () => exportDialogs.set({ kind: "options", target: { jobIds: [jobId], formats: formatsForKind("audio"), piiJobId: jobId } }));
    await open("old");
    await waitFor(() => expect(pii.calls.map((c) => c.name)).toContain("get_pii_state"));
    expect(within(screen.getByRole("dialog")).queryByText("Personal data")).toBeNull();
    await act(async () => exportDialogs.set(null));
    await open();
    let d = await screen.findByRole("dialog", { name: "Export options" });
    await within(d).findByText("Personal data");
    fireEvent.click(within(d).getByLabelText("Original text"));
    expect(within(d).getByText("Includes real names.")).toBeTruthy();
    fireEvent.click(within(d).getByLabelText("Full key with names"));
    expect(within(d).getByText("Saved as _code-table.csv. It re-identifies everyone.")).toBeTruthy();
    await act(async () => fireEvent.click(within(d).getByRole("button", { name: "Export" })));

    await open();
    d = screen.getByRole("dialog", { name: "Export options" });
    expect(within(d).getByLabelText("None")).toHaveProperty("checked", true);
    expect(within(d).getByLabelText("Original text")).toHaveProperty("checked", true);
  });

  it("says how many mentions wait for a decision before a coded export, and opens them", async () => {
    const span = (entity_id: string, confidence: string) => ({ entity_id, char_start: 0, char_end: 4, surface: "anna", surface_norm: "anna", ordinal: 0, confidence, accepted: false });
    const pii = fakeTransport((name) => {
      if (name !== "get_pii_state") return null;
      return {
        has_registry: true,
        entities: [
          { id: "e1", code: "P1", status: "coded" },
          { id: "e2", code: "P2", status: "suggested" },
        ],
        occurrences: [
          { segment_id: 1, spans: [span("e1", "exact"), span("e1", "lowercased"), span("e2", "lowercased")] },
          { segment_id: 2, spans: [span("e1", "unsafe_form"), span("e1", "suffix")] },
        ],
      };
    });
    setTransport(pii.transport);
    resetPiiViews();
    updatePiiView("j1", { panelOpen: false });
    render(
      <QueryClientProvider client={createQueryClient()}>
        <ExportHost onError={() => {}} onNotice={() => {}} />
      </QueryClientProvider>,
    );
    await act(async () => exportDialogs.set({ kind: "options", target: { jobIds: ["j1"], formats: formatsForKind("audio"), piiJobId: "j1" } }));
    const d = await screen.findByRole("dialog", { name: "Export options" });
    fireEvent.click(await within(d).findByLabelText("Codes (P1, ORG2)"));
    const waiting = await within(d).findByTestId("export-pii-waiting");
    expect(waiting.textContent).toContain("3 mentions wait for your decision and will be exported as written.");
    fireEvent.click(within(d).getByLabelText("Blocked out (██)"));
    expect(within(d).getByTestId("export-pii-waiting")).toBeTruthy();
    fireEvent.click(within(d).getByLabelText("Original text"));
    expect(within(d).queryByTestId("export-pii-waiting")).toBeNull();
    fireEvent.click(within(d).getByLabelText("Codes (P1, ORG2)"));
    await act(async () => fireEvent.click(within(d).getByRole("button", { name: "Review them" })));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(getPiiView("j1").panelOpen).toBe(true);
    expect(pii.calls.filter((c) => c.name === "export_job")).toEqual([]);
    resetPiiViews();
  });

  it("exports the qualitative formats from their dialog", async () => {
    const { fake } = renderMenu("audio");
    await choose("Qualitative analysis (MaxQDA / NVivo / ATLAS.ti)…");
    const dialog = await screen.findByRole("dialog", { name: "Qualitative analysis export" });
    await act(async () => fireEvent.click(within(dialog).getByRole("button", { name: /Export \.csv/ })));
    await waitFor(() => expect(fake.calls.map((c) => c.name)).toContain("export_job"));
    expect((fake.calls.find((c) => c.name === "export_job")!.args as { request: { format: string } }).request.format).toBe("nvivo_csv");
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("redacted copies of several jobs", () => {
  const job = (id: string, kind: string, redactions = 1) => ({
    job: { id, name: `Job ${id}`, status: "done" as const, folder_id: null, source_kind: kind, origin: "batch" as const, original_path: `/f/${id}`, pipeline_profile_json: null },
    segment_count: 1,
    speaker_count: 0,
    redaction_count: redactions,
    preview_text: null,
  });

  it.each([
    [{ status: "ok", applied_count: 1, warnings: [] }, "1 redaction"],
    [{ status: "ok", applied_count: 3, warnings: [{ kind: "unscanned_parts", detail: "" }, { kind: "span_not_found", detail: "" }] }, "3 redactions, 1 warning"],
    [{ status: "skipped_audio", applied_count: 0, warnings: [] }, "Skipped — audio job"],
    [{ status: "skipped_no_confirmed", applied_count: 0, warnings: [] }, "Skipped — no confirmed redactions"],
    [{ status: "error", applied_count: 0, warnings: [], error: "" }, "Error"],
    [{ status: "later", applied_count: 0, warnings: [] }, "later"],
  ])("summarises %j as %j", (r, text) => {
    expect(resultSummary({ job_id: "a", job_name: "A", error: null, output_path: null, ...r })).toBe(text);
  });

  it("exports the documents only, with the saved defaults, and shows the outcome", async () => {
    const fake = fakeTransport((name) => {
      if (name === "get_redact_export_defaults") return { marker_style: "labeled_bracket", suffix: "_clean" };
      if (name === "plugin:dialog|open") return "/out";
      if (name === "bulk_export_redacted_jobs") {
        fake.emit("transcription-event", { event: "progress", job_id: "d", stage: "redact-export", percent: 66.6 });
        return {
          results: [
            { job_id: "a1", job_name: "Job a1", status: "skipped_audio", applied_count: 0, warnings: [], error: null, output_path: null },
            { job_id: "a2", job_name: "Job a2", status: "skipped_audio", applied_count: 0, warnings: [], error: null, output_path: null },
            { job_id: "d", job_name: "Job d", status: "ok", applied_count: 2, warnings: [{ kind: "unscanned_parts", detail: "x" }], error: null, output_path: "/out/d_clean (2).docx" },
          ],
        };
      }
      return null;
    });
    setTransport(fake.transport);
    const opened: string[] = [];
    render(<BulkRedactedDialog items={[job("a1", "audio", 0), job("a2", "audio", 0), job("d", "document", 2)]} onClose={() => {}} onOpenJob={(id) => opened.push(id)} />);
    const dialog = screen.getByRole("dialog", { name: "Export redacted copies" });
    expect(dialog.getAttribute("aria-describedby")).toBeTruthy();
    expect(within(dialog).getByText(/Skips 2 audio jobs: only documents and subtitles can be redacted\./)).toBeTruthy();
    const exportButton = within(dialog).getByRole("button", { name: "Export 1 job" });
    expect(exportButton).toHaveProperty("disabled", true);
    await waitFor(() => expect((within(dialog).getByLabelText("Filename suffix") as HTMLInputElement).value).toBe("_clean"));
    expect(within(dialog).getByLabelText("[REDACTED] labels")).toHaveProperty("checked", true);

    await act(async () => fireEvent.click(within(dialog).getByRole("button", { name: "Pick…" })));
    await act(async () => fireEvent.click(exportButton));
    const results = await screen.findByRole("dialog", { name: "Export results" });
    expect(within(results).getByText("3 jobs processed.")).toBeTruthy();
    expect(within(results).getByText("1 ok · 2 skipped · 0 errors")).toBeTruthy();
    // Warnings about unscanned parts are not counted, but listed.
    expect(within(results).getByText("2 redactions")).toBeTruthy();
    // Where the copy went, with the " (2)" a name in use gave it.
    expect(within(results).getByText("Saved to /out/d_clean (2).docx")).toBeTruthy();
    fireEvent.click(within(results).getByRole("button", { name: "Show details" }));
    expect(within(results).getByText("Headers, footers and footnotes in this file aren't redacted.")).toBeTruthy();

    const sent = fake.calls.find((c) => c.name === "bulk_export_redacted_jobs")!.args;
    expect(sent).toEqual({
      request: { job_ids: ["a1", "a2", "d"], output_folder: "/out", suffix: "_clean", marker_style: "labeled_bracket", include_suggested: false, skip_clean: true },
    });
    await waitFor(() => expect(fake.calls.map((c) => c.name)).toContain("set_redact_export_defaults"));
    fireEvent.click(within(results).getByRole("button", { name: "Job d" }));
    expect(opened).toEqual(["d"]);
  });

  it("shows a running export's first report, even one sent as the export starts", async () => {
    const fake = fakeTransport((name) => {
      if (name === "plugin:dialog|open") return "/out";
      if (name === "bulk_export_redacted_jobs") {
        fake.emit("transcription-event", { event: "progress", job_id: "d", stage: "redact-export", percent: 66.6 });
        return new Promise(() => {});
      }
      return null;
    });
    setTransport(fake.transport);
    render(<BulkRedactedDialog items={[job("d", "document", 2)]} onClose={() => {}} onOpenJob={() => {}} />);
    const dialog = screen.getByRole("dialog", { name: "Export redacted copies" });
    await act(async () => fireEvent.click(within(dialog).getByRole("button", { name: "Pick…" })));
    await act(async () => fireEvent.click(within(dialog).getByRole("button", { name: "Export 1 job" })));
    const bar = await screen.findByRole("progressbar", { name: "Redacted export progress" });
    await waitFor(() => expect(bar.getAttribute("aria-valuenow")).toBe("67"));
    expect(within(dialog).getByText("Processing (Job d)")).toBeTruthy();
  });
});

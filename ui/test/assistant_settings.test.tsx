// The "AI assistants" category against a fake back end: every change sends the whole record with one
// field replaced and shows what the back end stored, shared folders lock their subfolders, the
// follow-up command saves trimmed and only when changed, the registration texts, and the activity
// list's labels and edit summaries.
import { QueryClientProvider } from "@tanstack/react-query";
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { SettingsScreen } from "../src/features/settings/SettingsScreen";
import { editSummary, entryLine, folderRows, serverConfig, toolLabel, type ActivityEntry } from "../src/features/assistant/settingsLogic";
import { setTransport } from "../src/ipc/transport";
import { createQueryClient } from "../src/query/client";
import { fakeTransport } from "./fake_transport";

afterEach(() => {
  cleanup();
  setTransport(null);
  vi.unstubAllGlobals();
});

const FOLDERS = [
  { id: "f-b", name: "Beta", parent_id: null },
  { id: "f-a", name: "Alpha", parent_id: null },
  { id: "f-a2", name: "Zed child", parent_id: "f-a" },
  { id: "f-a1", name: "Alpha child", parent_id: "f-a" },
  { id: "f-x", name: "Orphan", parent_id: "gone" },
];

const ENTRY: ActivityEntry = {
  tool: "propose_edits",
  status: "ok",
  at_ms: 1_766_000_000_000,
  client: "claude-code",
  chars: 12345,
  job_ids: ["job-1", "abcdef0123456789"],
  note: "2 corrections",
  edits: [
    { old: "teh", new: "the", outcome: "applied", reason: null },
    { old: "six", new: "6", outcome: "proposed", reason: "number" },
    { old: "a", new: "an", outcome: "applied" },
  ],
};

function open(initial: Record<string, unknown>, { fail = false, readFails = false, activity = [ENTRY] as unknown[] } = {}) {
  let stored = { ...initial };
  const fake = fakeTransport((name, args) => {
    if (name === "get_assistant_access") return readFails ? Promise.reject("settings.json: Permission denied") : stored;
    if (name === "set_assistant_access") {
      if (fail) return Promise.reject("settings.json is read-only");
      stored = { ...(args.access as Record<string, unknown>) };
      return stored;
    }
    if (name === "list_folders") return FOLDERS;
    if (name === "list_jobs") return [{ job: { id: "job-1", name: "Harbour talk" }, segment_count: 1, speaker_count: 0, redaction_count: 0, preview_text: null }];
    if (name === "assistant_server_path") return "/usr/bin/talvora-offline";
    if (name === "assistant_extension_path") return "/usr/share/talvora/morvane.mcpb";
    if (name === "list_assistant_activity") return activity;
    return null;
  });
  setTransport(fake.transport);
  render(
    <QueryClientProvider client={createQueryClient()}>
      <SettingsScreen initialCategory="assistants" platform="Linux x86_64" onBack={() => {}} />
    </QueryClientProvider>,
  );
  return fake;
}

const sent = (fake: ReturnType<typeof fakeTransport>) =>
  fake.calls.filter((c) => c.name === "set_assistant_access").map((c) => (c.args as { access: Record<string, unknown> }).access);

describe("assistant access", () => {
  it("turns access on with the whole record, then shares folders; a shared folder locks its subfolders", async () => {
    const fake = open({ enabled: false, folder_ids: ["f-b"], all_folders: false, unfiled: true, edit_profile: "clean", meeting_follow_up: false, follow_up_command: "" });
    const main = await screen.findByRole("switch", { name: /Allow AI assistants/ });
    await waitFor(() => expect(main).toHaveProperty("disabled", false));
    expect(screen.queryByText("What assistants can see")).toBeNull();
    fireEvent.click(main);
    await screen.findByText("What assistants can see");
    expect(sent(fake)).toEqual([
      { enabled: true, folder_ids: ["f-b"], all_folders: false, unfiled: true, edit_profile: "clean", meeting_follow_up: false, follow_up_command: "" },
    ]);

    const alpha = screen.getByRole("checkbox", { name: "Alpha" });
    await waitFor(() => expect(alpha).toHaveProperty("disabled", false));
    fireEvent.click(alpha);
    await waitFor(() => expect(sent(fake).at(-1)!.folder_ids).toEqual(["f-b", "f-a"]));
    const child = await screen.findByRole("checkbox", { name: /Alpha child/ });
    await waitFor(() => expect(child).toHaveProperty("checked", true));
    expect(child).toHaveProperty("disabled", true);
    expect(within(child.closest("label")!).getByText("included")).toBeTruthy();

    // Everything hides the tree and "Unfiled" but leaves the record's folders and unfiled alone.
    await waitFor(() => expect(screen.getByRole("checkbox", { name: "Everything, new folders too" })).toHaveProperty("disabled", false));
    fireEvent.click(screen.getByRole("checkbox", { name: "Everything, new folders too" }));
    await waitFor(() => expect(screen.queryByRole("checkbox", { name: "Unfiled" })).toBeNull());
    expect(sent(fake).at(-1)).toMatchObject({ all_folders: true, folder_ids: ["f-b", "f-a"], unfiled: true });
    expect(screen.queryByRole("checkbox", { name: "Alpha" })).toBeNull();
  });

  it("keeps the stored record and shows the error when a save fails", async () => {
    open({ enabled: false }, { fail: true });
    const main = await screen.findByRole("switch", { name: /Allow AI assistants/ });
    await waitFor(() => expect(main).toHaveProperty("disabled", false));
    fireEvent.click(main);
    expect((await screen.findByText("settings.json is read-only")).getAttribute("role")).toBe("alert");
    expect(main).toHaveProperty("checked", false);
    expect(screen.queryByText("What assistants can see")).toBeNull();
  });

  it("offers no change over the defaults when the stored record could not be read", async () => {
    const fake = open({ enabled: true, all_folders: true }, { readFails: true });
    await screen.findByText("settings.json: Permission denied");
    const main = screen.getByRole("switch", { name: /Allow AI assistants/ });
    expect(main).toHaveProperty("disabled", true);
    fireEvent.click(main);
    expect(sent(fake)).toEqual([]);
  });

  it("saves the follow-up command trimmed, and only when it changed", async () => {
    const fake = open({ enabled: true, meeting_follow_up: true, follow_up_command: "notes {meeting}" });
    const field = await screen.findByLabelText("When a meeting is ready, run");
    await waitFor(() => expect(field).toHaveProperty("value", "notes {meeting}"));
    await waitFor(() => expect(field).toHaveProperty("disabled", false));
    fireEvent.change(field, { target: { value: "  notes {meeting}  " } });
    fireEvent.blur(field);
    expect(sent(fake)).toEqual([]);
    fireEvent.change(field, { target: { value: "  claude -p {meeting} " } });
    fireEvent.blur(field);
    await waitFor(() => expect(sent(fake).map((a) => a.follow_up_command)).toEqual(["claude -p {meeting}"]));
  });

  it("copies the server entry and says when nothing is shared", async () => {
    const writeText = vi.fn(() => Promise.resolve());
    vi.stubGlobal("navigator", { ...navigator, clipboard: { writeText } });
    open({ enabled: true });
    expect(await screen.findByText("Nothing shared yet.")).toBeTruthy();
    fireEvent.click(await screen.findByRole("button", { name: "Copy config" }));
    await screen.findByRole("button", { name: "Copied" });
    expect(writeText).toHaveBeenCalledWith(serverConfig("/usr/bin/talvora-offline"));
    expect(JSON.parse(serverConfig("/x"))).toEqual({ mcpServers: { morvane: { command: "/x", args: ["--mcp"] } } });
    expect(serverConfig("/x")).toContain('\n  "mcpServers"');
  });
});

describe("activity list", () => {
  it("shows each request with its tool, client, characters, jobs and edits", async () => {
    open({ enabled: false });
    const list = await screen.findByTestId("assistant-activity");
    expect(within(list).getByText("Propose corrections")).toBeTruthy();
    expect(within(list).getByText("Claude · 12,345 characters sent · Harbour talk, abcdef01")).toBeTruthy();
    expect(within(list).getByText("2 applied · 1 to review")).toBeTruthy();
    expect(within(list).getByText("“six” → “6” · to review (changes a number)")).toBeTruthy();
    expect(within(list).getByText("“teh” → “the” · applied")).toBeTruthy();
  });

  it.each([
    [[{ outcome: "applied" }, { outcome: "applied" }], "2 applied"],
    [[{ outcome: "skipped" }, { outcome: "demoted" }, { outcome: "dropped" }], "1 to review (audio check) · 1 left out · 1 not placed"],
    [[{ outcome: "odd" }, { outcome: "proposed" }], "1 to review · 1 odd"],
  ])("edits %j sum up as %j", (outcomes, text) => {
    expect(editSummary(outcomes.map((o) => ({ old: "a", new: "b", ...o })))).toBe(text);
  });

  it("shows unknown tools and clients as they are, and an empty list as such", async () => {
    expect(toolLabel("new_tool")).toBe("new_tool");
    expect(toolLabel("constructor")).toBe("constructor");
    expect(entryLine({ ...ENTRY, client: "zed", chars: 5, job_ids: [] }, new Map())).toBe("zed · 5 characters sent");
    expect(entryLine({ ...ENTRY, client: "", chars: 0, job_ids: [] }, new Map())).toBe("0 characters sent");
    open({ enabled: false }, { activity: [] });
    expect(await screen.findByText("No requests yet.")).toBeTruthy();
  });
});

describe("shared folder tree", () => {
  it("sorts each level by name under its parent, treats orphans as roots, and marks what a shared folder includes", () => {
    const rows = folderRows(FOLDERS, ["f-a"]);
    expect(rows.map((r) => [r.folder.name, r.depth, r.checked, r.included])).toEqual([
      ["Alpha", 0, true, false],
      ["Alpha child", 1, false, true],
      ["Zed child", 1, false, true],
      ["Beta", 0, false, false],
      ["Orphan", 0, false, false],
    ]);
  });
});

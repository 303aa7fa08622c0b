// The MCP server mode as an assistant program runs it: the official MCP TypeScript SDK client
// spawns `talvora-offline --mcp`, which relays every tool call over the bridge socket to a running
// back end (the dev server, or the headless application it starts itself). Both find the socket
// through the same XDG_DATA_HOME.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import net from "node:net";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

import { devserverPath, lsanOptions, startDevServer, until, workFolder } from "./lib/harness.mjs";
import { insertTranscriptJob } from "./lib/seed.mjs";
import { hostPath } from "./lib/window.mjs";

const ACCESS_OFF = "AI assistant access is turned off in Morvane. The user can turn it on in Morvane → Settings → AI assistants.";
const TOOLS = [
  "transcribe", "job_status", "get_transcript", "search", "review_transcript", "propose_edits", "highlight", "replace_all",
  "rename_speaker", "list_meetings", "get_meeting", "prepare_meeting", "save_meeting_notes", "save_user_notes", "save_context",
];
const READ_ONLY = ["job_status", "get_transcript", "search", "review_transcript", "list_meetings", "get_meeting"];
const ADDITIVE = ["transcribe", "highlight"];

const missing = [devserverPath, hostPath].filter((p) => !existsSync(p));

function supportDir(xdg) {
  return path.join(xdg, "com.talvora.offline");
}

function envFor(work, extra = {}) {
  const env = {
    ...process.env,
    XDG_DATA_HOME: path.join(work, "xdg"),
    XDG_STATE_HOME: path.join(work, "state"),
    XDG_CONFIG_HOME: path.join(work, "config"),
    LSAN_OPTIONS: lsanOptions(work),
    ...extra,
  };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  return env;
}

async function mcpClient(env, name = "talvora-e2e") {
  const transport = new StdioClientTransport({ command: hostPath, args: ["--mcp"], env, stderr: "pipe" });
  const client = new Client({ name, version: "1.0.0" });
  await client.connect(transport);
  return { client, transport };
}

const text = (result) => result.content.map((c) => c.text).join("");

// Running, and not a zombie waiting for a parent that never reaps it.
function alive(pid) {
  try {
    return readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1][0] !== "Z";
  } catch {
    return false;
  }
}

// Processes of the built executable started with --background under this XDG_DATA_HOME.
function backgroundApps(xdg) {
  const found = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const cmdline = readFileSync(`/proc/${entry}/cmdline`, "utf8").split("\0");
      if (!cmdline.includes("--background")) continue;
      const environ = readFileSync(`/proc/${entry}/environ`, "utf8").split("\0");
      if (environ.includes(`XDG_DATA_HOME=${xdg}`)) found.push(Number(entry));
    } catch {
      // a process that ended meanwhile
    }
  }
  return found;
}

const sessionOf = (pid) => Number(readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ")[3]);

// A raw bridge connection: { lines, closed, send, socket }.
function rawBridge(sock) {
  return new Promise((resolve, reject) => {
    const socket = net.createConnection(sock);
    const lines = [];
    let buffer = "";
    let bytes = 0;
    const closed = new Promise((r) => socket.on("close", r));
    socket.on("data", (d) => {
      bytes += d.length;
      buffer += d;
      for (let cut; (cut = buffer.indexOf("\n")) >= 0; buffer = buffer.slice(cut + 1)) lines.push(buffer.slice(0, cut));
    });
    socket.once("error", reject);
    socket.once("connect", () => resolve({ lines, closed, socket, bytes: () => bytes, send: (s) => socket.write(s) }));
  });
}

describe("MCP server against a running application", { skip: missing.length ? `not built: ${missing.join(", ")}` : false }, () => {
  let work;
  let env;
  let server;
  let jobId;
  let segmentIds;

  before(async () => {
    work = workFolder("mcp");
    env = envFor(work);
    server = await startDevServer({ env: { XDG_DATA_HOME: env.XDG_DATA_HOME, LSAN_OPTIONS: env.LSAN_OPTIONS } });
    jobId = "7a1e0000-0000-4000-8000-000000000001";
    segmentIds = insertTranscriptJob(server.dataDir, {
      id: jobId, name: "Budget review", media: "/recordings/budget.wav", duration: 20, speakers: ["Anna", "Bram"],
      paragraphs: [[0, "SPEAKER_00", "The budget for the harbour project grows by ten percent."], [4, "SPEAKER_01", "Then the harbour plan needs a new timeline."]],
    });
  });

  after(async () => {
    if (server) await server.stop();
    rmSync(work, { recursive: true, force: true });
  });

  test("tools, calls and the activity list through the SDK client", { timeout: 120_000 }, async () => {
    const sock = path.join(supportDir(env.XDG_DATA_HOME), "bridge.sock");
    // Access off: every call is a tool error with the refusal, and nothing is started.
    {
      const { client } = await mcpClient(env);
      for (const name of ["search", "get_transcript", "list_meetings"]) {
        const r = await client.callTool({ name, arguments: { query: "harbour", job_id: jobId } });
        assert.equal(r.isError, true);
        assert.equal(text(r), ACCESS_OFF);
      }
      await client.close();
      assert.deepEqual(backgroundApps(env.XDG_DATA_HOME), []);
    }

    const stored = await server.invoke("set_assistant_access", { access: { enabled: true, all_folders: true } });
    assert.equal(stored.status, 200, JSON.stringify(stored.body));
    assert.equal(statSync(sock).mode & 0o777, 0o600);

    const { client, transport } = await mcpClient(env);
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), TOOLS);
    for (const t of tools) {
      const want = READ_ONLY.includes(t.name)
        ? { readOnlyHint: true, openWorldHint: false }
        : { readOnlyHint: false, destructiveHint: !ADDITIVE.includes(t.name), openWorldHint: false };
      assert.deepEqual(t.annotations, want, t.name);
      assert.equal(t.inputSchema.type, "object");
    }
    const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
    assert.deepEqual(byName.propose_edits.inputSchema.required, ["job_id", "base_version", "edits"]);
    assert.deepEqual(byName.propose_edits.inputSchema.properties.edits.items.required, ["segment_id", "w", "old", "new"]);
    assert.equal("required" in byName.list_meetings.inputSchema, false);
    assert.deepEqual(byName.highlight.inputSchema.properties.color.enum, ["yellow", "green", "blue", "pink", "violet", "orange"]);

    const transcript = await client.callTool({ name: "get_transcript", arguments: { job_id: jobId } });
    assert.equal(transcript.isError, false, text(transcript));
    assert.match(text(transcript), /harbour project/);
    assert.match(text(transcript), /End of transcript\./);
    const search = await client.callTool({ name: "search", arguments: { query: "harbour" } });
    assert.equal(search.isError, false, text(search));
    const meetings = await client.callTool({ name: "list_meetings", arguments: {} });
    assert.equal(meetings.isError, false, text(meetings));
    const meeting = await client.callTool({ name: "get_meeting", arguments: { id: jobId } });
    assert.equal(typeof text(meeting), "string");
    // A correction read with review_transcript and sent back with its base_version.
    const review = await client.callTool({ name: "review_transcript", arguments: { job_id: jobId } });
    assert.equal(review.isError, false, text(review));
    const baseVersion = /base_version="([^"]+)"/.exec(text(review))?.[1];
    assert.ok(baseVersion, text(review));
    const proposed = await client.callTool({
      name: "propose_edits",
      arguments: { job_id: jobId, base_version: baseVersion, edits: [{ segment_id: segmentIds[1], w: 3, old: "plan", new: "planning" }] },
    });
    assert.equal(proposed.isError, false, text(proposed));

    const pid = transport.pid;
    await client.close();
    await until(() => !alive(pid), "the MCP process to end");

    const activity = await server.invoke("list_assistant_activity", { limit: 4 });
    assert.equal(activity.status, 200);
    assert.deepEqual(activity.body.map((e) => e.tool), ["propose_edits", "review_transcript", "get_meeting", "list_meetings"]);
    assert.ok(activity.body.every((e) => e.client === "talvora-e2e"));
    assert.ok(activity.body[0].at_ms >= activity.body[3].at_ms);

    const serverPath = await server.invoke("assistant_server_path", {});
    assert.equal(serverPath.body, execFileSync("readlink", ["-f", devserverPath], { encoding: "utf8" }).trim());
  });

  test("access off closes a connection mid-request and removes the socket; on again listens at 0600; a failed save changes nothing", { timeout: 60_000 }, async () => {
    const sock = path.join(supportDir(env.XDG_DATA_HOME), "bridge.sock");
    assert.equal((await server.invoke("set_assistant_access", { access: { enabled: true, all_folders: true } })).status, 200);
    const conn = await rawBridge(sock);
    conn.send('{"jsonrpc":"2.0","id":1,"method":"hello","params":{"client":"raw","protocol":1}}\n{"jsonrpc":"2.0","id":2,"method":"assistant.call');
    await until(() => conn.lines.length === 1, "the hello answer");
    assert.equal((await server.invoke("set_assistant_access", { access: { enabled: false } })).status, 200);
    await conn.closed;
    assert.equal(conn.lines.length, 1);
    assert.equal(existsSync(sock), false);

    assert.equal((await server.invoke("set_assistant_access", { access: { enabled: true, all_folders: true } })).status, 200);
    assert.equal(statSync(sock).mode & 0o777, 0o600);

    // settings.json.tmp as a folder makes the save fail: the bridge stays as it was.
    const blocker = path.join(server.dataDir, "settings.json.tmp");
    mkdirSync(path.join(blocker, "x"), { recursive: true });
    const failed = await server.invoke("set_assistant_access", { access: { enabled: false } });
    assert.notEqual(failed.status, 200);
    rmSync(blocker, { recursive: true, force: true });
    const still = await rawBridge(sock);
    still.socket.destroy();
    assert.ok(existsSync(sock));
  });

  test("another user cannot connect, and the server's own check refuses one that reaches the socket", { skip: process.getuid() !== 0 ? "needs root for runuser" : false, timeout: 60_000 }, async () => {
    const sock = path.join(supportDir(env.XDG_DATA_HOME), "bridge.sock");
    assert.equal((await server.invoke("set_assistant_access", { access: { enabled: true, all_folders: true } })).status, 200);
    // Connects and waits without writing: what comes back before the end of the stream is counted.
    const probe = `const s=require("net").createConnection(process.argv[1]);let n=0;s.on("data",d=>n+=d.length);s.on("error",e=>{console.log("error "+e.code);process.exit(0)});s.on("close",()=>{console.log("closed "+n);process.exit(0)});`;
    const asNobody = () => execFileSync("runuser", ["-u", "nobody", "--", process.execPath, "-e", probe, sock], { encoding: "utf8" }).trim();
    assert.equal(asNobody(), "error EACCES");

    // Loosened folders and socket: the connection stands, and the peer check closes it unanswered.
    const dirs = [];
    for (let dir = supportDir(env.XDG_DATA_HOME); dir.startsWith(work); dir = path.dirname(dir)) dirs.push(dir);
    try {
      for (const dir of dirs) chmodSync(dir, 0o711);
      chmodSync(sock, 0o666);
      assert.equal(asNobody(), "closed 0");
      await until(() => /bridge refused a connection from another user.*peer_uid/.test(server.log()), "the refusal in the log");
    } finally {
      for (const dir of dirs) chmodSync(dir, 0o700);
    }
  });

  test("a leftover socket of a killed run is replaced", { timeout: 60_000 }, async () => {
    const sock = path.join(supportDir(env.XDG_DATA_HOME), "bridge.sock");
    assert.equal((await server.invoke("set_assistant_access", { access: { enabled: true, all_folders: true } })).status, 200);
    process.kill(server.pid, "SIGKILL");
    await until(() => !alive(server.pid), "the killed dev server to end");
    assert.ok(existsSync(sock), "a killed server leaves its socket file");
    const killed = server;
    server = await startDevServer({ env: { XDG_DATA_HOME: env.XDG_DATA_HOME, LSAN_OPTIONS: env.LSAN_OPTIONS } });
    assert.equal((await server.invoke("set_assistant_access", { access: { enabled: true, all_folders: true } })).status, 200);
    assert.match(server.log(), /local bridge listening/);
    const conn = await rawBridge(sock);
    conn.send('{"jsonrpc":"2.0","id":1,"method":"hello","params":{"client":"raw","protocol":1}}\n');
    await until(() => conn.lines.length === 1, "the hello answer");
    assert.equal(conn.lines[0], '{"jsonrpc":"2.0","id":1,"result":{"protocol":1}}');
    conn.socket.destroy();
    // The killed server has ended: its stop removes its folder.
    await killed.stop();
  });
});

describe("MCP server starting the application", { skip: missing.length ? `not built: ${missing.join(", ")}` : false }, () => {
  let work;

  before(() => {
    work = workFolder("mcp-launch");
  });
  after(() => rmSync(work, { recursive: true, force: true }));

  function writeAccess(env, enabled) {
    const dir = supportDir(env.XDG_DATA_HOME);
    mkdirSync(dir, { recursive: true, mode: 0o700 });
    writeFileSync(path.join(dir, "settings.json"), JSON.stringify({ assistant_access: { enabled, all_folders: true } }));
  }

  test("without a settings file, or with access off, nothing is started", { timeout: 60_000 }, async () => {
    for (const enabled of [null, false]) {
      const env = envFor(path.join(work, `off-${enabled}`));
      mkdirSync(env.XDG_DATA_HOME, { recursive: true, mode: 0o700 });
      if (enabled === false) writeAccess(env, false);
      const { client } = await mcpClient(env);
      const r = await client.callTool({ name: "job_status", arguments: { job_ids: [] } });
      assert.equal(text(r), ACCESS_OFF);
      await client.close();
      assert.deepEqual(backgroundApps(env.XDG_DATA_HOME), []);
    }
  });

  test("the first calls start it once in its own session, and it outlives the MCP process", { timeout: 180_000 }, async () => {
    const env = envFor(path.join(work, "on"));
    writeAccess(env, true);
    const { client, transport } = await mcpClient(env);
    let apps = [];
    try {
      const answers = await Promise.all([0, 1, 2].map(() => client.callTool({ name: "list_meetings", arguments: {} })));
      for (const r of answers) assert.notEqual(text(r), ACCESS_OFF);
      apps = backgroundApps(env.XDG_DATA_HOME);
      assert.equal(apps.length, 1, `one application, found ${apps}`);
      assert.equal(sessionOf(apps[0]), apps[0], "the application leads its own session");

      process.kill(transport.pid, "SIGKILL");
      await until(() => !alive(transport.pid), "the MCP process to end");
      assert.ok(alive(apps[0]), "the application outlives the MCP process");
    } finally {
      await client.close().catch(() => {});
      for (const pid of apps) process.kill(pid, "SIGTERM");
      await until(() => apps.every((pid) => !alive(pid)), "the application to stop");
    }
  });
});

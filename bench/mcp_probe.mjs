// Times `job_status` calls through the official MCP SDK client against an MCP server it spawns
// (`<exe> --mcp`, which relays them over the bridge socket of the running back end named by
// XDG_DATA_HOME, or any other command, such as bridge_bench's trivial server). Prints one JSON
// array of per-call milliseconds. Used by bridge_bench; run from the repository.
//   node bench/mcp_probe.mjs <calls> <command> [args...]
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const sdk = (p) => pathToFileURL(path.join(root, "tests/e2e/node_modules/@modelcontextprotocol/sdk/dist/esm", p)).href;
const { Client } = await import(sdk("client/index.js"));
const { StdioClientTransport } = await import(sdk("client/stdio.js"));

const [calls, command, ...args] = process.argv.slice(2);
const transport = new StdioClientTransport({ command, args, env: { ...process.env }, stderr: "inherit" });
const client = new Client({ name: "bridge-bench", version: "1.0.0" });
await client.connect(transport);
const times = [];
for (let i = 0; i < Number(calls) + 3; i++) {
  const start = process.hrtime.bigint();
  const r = await client.callTool({ name: "job_status", arguments: { job_ids: [] } });
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  if (r.isError && /turned off/.test(r.content[0].text)) throw new Error(r.content[0].text);
  if (i >= 3) times.push(ms);  // the first calls warm the connection path
}
await client.close();
console.log(JSON.stringify(times));

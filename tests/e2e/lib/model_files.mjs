// A stand-in model server for downloads: HTTPS on the loopback address with its own certificate
// authority (handed to the dev server through TALVORA_MODEL_CA_FILE), serving every catalogue file
// the tests ask for. A file is a few hundred kilobytes of bytes made from its name, sent in slow
// pieces so the progress shows, with its digest published beside it as "<file>.sha256"; the voice
// detector, whose digest the catalogue carries, is the real file from the dependency cache.
import { createHash } from "node:crypto";
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { createServer } from "node:https";
import { homedir } from "node:os";
import path from "node:path";

const PIECES = 48;
const PIECE_BYTES = 4096;

function realSileroVad() {
  const cache = path.join(homedir(), ".cache/talvora-deps");
  if (!existsSync(cache)) return null;
  for (const d of readdirSync(cache)) {
    const p = path.join(cache, d, "models/silero_vad_v5.onnx");
    if (existsSync(p)) return readFileSync(p);
  }
  return null;
}

function bytesFor(name) {
  const out = Buffer.alloc(PIECES * PIECE_BYTES);
  let block = createHash("sha256").update(name).digest();
  for (let at = 0; at < out.length; at += block.length) {
    block.copy(out, at);
    block = createHash("sha256").update(block).digest();
  }
  return out;
}

// `dir`: a folder of the test's own for the certificate. Answers { base, caFile, requested, close() }.
export async function startModelFiles(dir, { pauseMs = 25 } = {}) {
  const key = path.join(dir, "model-server-key.pem");
  const cert = path.join(dir, "model-server-cert.pem");
  execFileSync("openssl", [
    "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "1",
    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-addext", "basicConstraints=critical,CA:TRUE",
  ], { stdio: "ignore" });
  const silero = realSileroVad();
  const requested = [];
  const server = createServer({ key: readFileSync(key), cert: readFileSync(cert) }, (req, res) => {
    const name = decodeURIComponent(new URL(req.url, "https://127.0.0.1").pathname.slice(1));
    requested.push(name);
    const file = name.replace(/\.sha256$/, "");
    const body = file === "silero-vad-v5.onnx" && silero ? silero : bytesFor(file);
    if (name.endsWith(".sha256")) {
      res.writeHead(200, { "Content-Type": "text/plain" });
      res.end(`${createHash("sha256").update(body).digest("hex")}  ${file}\n`);
      return;
    }
    res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": body.length });
    const step = Math.ceil(body.length / PIECES);
    let at = 0;
    const next = () => {
      if (res.destroyed) return;
      if (at >= body.length) {
        res.end();
        return;
      }
      res.write(body.subarray(at, at + step));
      at += step;
      setTimeout(next, pauseMs);
    };
    next();
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    base: `https://127.0.0.1:${server.address().port}`,
    caFile: cert,
    requested,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(resolve);
      }),
  };
}

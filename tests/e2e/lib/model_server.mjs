// A stand-in OpenAI-compatible server on the loopback address, for tests that point the language
// model at it. It lists one model, "stand-in-model". A chat request asking for a stream gets
// `answer.current` in pieces of `chunk` characters as server-sent events, 80 ms apart; any other
// chat request gets the plain reply `reply`. Every request is recorded in `seen` (method, address,
// authorization header, body) and the parsed body of every streamed request in `streamed`.
import assert from "node:assert/strict";
import { createServer } from "node:http";

export async function startModelServer({ answer = { current: "" }, reply = "[]", chunk = 12 } = {}) {
  const seen = [];
  const streamed = [];
  const pieces = new RegExp(`.{1,${chunk}}`, "gs");
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      seen.push({ method: req.method, url: req.url, authorization: req.headers.authorization ?? null, body });
      if (req.method === "GET" && req.url === "/v1/models") {
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ object: "list", data: [{ id: "stand-in-model", object: "model" }] }));
        return;
      }
      if (req.method !== "POST" || req.url !== "/v1/chat/completions") {
        res.writeHead(404).end();
        return;
      }
      const request = JSON.parse(body);
      if (!request.stream) {
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ choices: [{ index: 0, message: { role: "assistant", content: reply }, finish_reason: "stop" }] }));
        return;
      }
      streamed.push(request);
      res.writeHead(200, { "Content-Type": "text/event-stream" });
      const chunks = answer.current.match(pieces) ?? [];
      let i = 0;
      const next = () => {
        if (i < chunks.length) {
          res.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: chunks[i++] } }] })}\n\n`);
          setTimeout(next, 80);
        } else {
          res.write("data: [DONE]\n\n");
          res.end();
        }
      };
      next();
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { base: `http://127.0.0.1:${server.address().port}/v1`, seen, streamed, close: () => new Promise((r) => server.close(r)) };
}

// Points the dev server's language model at the stand-in.
export async function useModelServer(server, models) {
  const set = await server.invoke("set_llm_settings", {
    request: { config: { kind: "openai_compatible", base_url: models.base, model: "stand-in-model", api_key_ref: null } },
  });
  assert.equal(set.status, 200, JSON.stringify(set.body));
}

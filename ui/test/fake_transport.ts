import type { Transport } from "../src/ipc/transport";

export interface RecordedCall {
  name: string;
  args: unknown;
}

// A transport that records each call as it would travel (through JSON, so undefined fields vanish
// just as they do on the wire) and lets a test emit events.
export function fakeTransport(answer: (name: string, args: Record<string, unknown>) => unknown = () => null) {
  const calls: RecordedCall[] = [];
  const handlers = new Map<string, Set<(payload: unknown) => void>>();
  const transport: Transport = {
    kind: "desktop",
    async invoke(name, args) {
      calls.push({ name, args: JSON.parse(JSON.stringify(args)) });
      return answer(name, args);
    },
    listen(event, handler) {
      const set = handlers.get(event) ?? new Set();
      const h = (p: unknown) => handler(p);
      set.add(h);
      handlers.set(event, set);
      return () => void set.delete(h);
    },
    mediaUrl: (path) => `media:${path}`,
  };
  return {
    transport,
    calls,
    emit(event: string, payload: unknown = null) {
      for (const h of [...(handlers.get(event) ?? [])]) h(payload);
    },
    listenerCount: (event: string) => handlers.get(event)?.size ?? 0,
  };
}

// The wrappers against the command contract (command_contract.json), which the back end's own test
// holds to its command table: "back_end" is every command the back end registers with the argument
// keys its body reads; "front_end_only" is the reviewed list of wrappers whose command the back end
// does not have yet. A wrapper must match one of the two, name and keys; a listed entry must have a
// wrapper. So a renamed key, a new wrapper or a command the back end gained fails here or there until
// the contract says so. Its "events" section is every kind of `transcription-event` with the keys
// the back end writes ("key?" where it may leave the key out), which `TranscriptionEvent` is held to.
import { afterEach, describe, expect, it } from "vitest";

import contract from "./command_contract.json";
import type { TranscriptionEvent } from "../src/ipc/events";
import { setTransport, type Transport } from "../src/ipc/transport";
import { wrapperModules } from "./wrappers";

type Signatures = Record<string, string[]>;

interface Sent {
  wrapper: string;
  command: string;
  keys: string[];
}

// Runs every wrapper once with stand-in arguments and records what it sends. Keys are read before
// the arguments travel, so a key whose value is undefined (dropped on the wire) still counts: it is
// a key the wrapper may send.
async function sentByWrappers(): Promise<Sent[]> {
  const sent: Sent[] = [];
  for (const [file, mod] of Object.entries(wrapperModules)) {
    for (const [wrapper, fn] of Object.entries(mod)) {
      if (typeof fn !== "function") continue;
      const calls: { command: string; keys: string[] }[] = [];
      const recorder: Transport = {
        kind: "desktop",
        invoke: async (command, args) => {
          calls.push({ command, keys: Object.keys(args).sort() });
          return null;
        },
        listen: () => () => {},
        mediaUrl: () => null,
      };
      setTransport(recorder);
      await (fn as (...args: unknown[]) => Promise<unknown>)({}, {}, {}, {});
      expect(calls, `${file}: ${wrapper} makes one call`).toHaveLength(1);
      sent.push({ wrapper: `${file}: ${wrapper}`, ...calls[0] });
    }
  }
  return sent;
}

describe("command contract", () => {
  afterEach(() => setTransport(null));

  it("lists each command once", () => {
    const backEnd: Signatures = contract.back_end;
    const frontEndOnly: Signatures = contract.front_end_only;
    const inBoth = Object.keys(frontEndOnly).filter((name) => name in backEnd);
    expect(inBoth, "commands the back end has belong in back_end only").toEqual([]);
  });

  it("every wrapper sends a command of the contract with its keys", async () => {
    const backEnd: Signatures = contract.back_end;
    const frontEndOnly: Signatures = contract.front_end_only;
    const sent = await sentByWrappers();
    expect(sent.length).toBeGreaterThan(0);

    const problems: string[] = [];
    const wrapped = new Map<string, string>();
    for (const { wrapper, command, keys } of sent) {
      const other = wrapped.get(command);
      if (other !== undefined) problems.push(`${command}: wrapped twice (${other}, ${wrapper})`);
      wrapped.set(command, wrapper);
      const listed = backEnd[command] ?? frontEndOnly[command];
      if (listed === undefined) {
        problems.push(`${command} (${wrapper}): not in the contract; add it to front_end_only if the back end lacks it`);
      } else if (JSON.stringify([...listed].sort()) !== JSON.stringify(keys)) {
        problems.push(`${command} (${wrapper}): sends ${JSON.stringify(keys)}, the contract says ${JSON.stringify(listed)}`);
      }
    }
    for (const command of Object.keys(frontEndOnly)) {
      if (!wrapped.has(command)) problems.push(`${command}: listed in front_end_only but no wrapper sends it`);
    }
    expect(problems).toEqual([]);
  });
});

// The kinds and keys of `TranscriptionEvent`, as a value the test can compare. The compiler holds
// this table to the type both ways: a key listed that the type lacks, or one of the type not listed
// (or listed as required when the type has it optional, or the other way), does not compile.
type Kind = TranscriptionEvent["event"];
type OfKind<K extends Kind> = TranscriptionEvent extends infer E ? (E extends { event: infer T } ? (K extends T ? E : never) : never) : never;
type FieldsOf<E> = {
  [P in Exclude<keyof E, "event">]-?: object extends Pick<E, P> ? `${P & string}?` : P & string;
}[Exclude<keyof E, "event">];
type EventFields = { [K in Kind]: readonly FieldsOf<OfKind<K>>[] };

const FRONT_END_EVENTS = {
  progress: ["job_id?", "percent", "stage"],
  download_progress: ["model_id", "percent"],
  log: ["job_id?", "level", "message"],
  done: ["job_id?"],
  cancelled: ["job_id?"],
  cancelling: ["job_id?"],
  exported: ["job_id?", "path"],
  error: ["code", "job_id?", "message"],
  recording_tick: ["elapsed_ms", "free_bytes_remaining?", "mic_level", "recording_id", "system_audio_stalled", "system_level"],
  recording_stopped: ["bytes_written?", "outcome", "output_path?", "recording_id"],
  recording_auto_stopped: ["reason", "recording_id"],
} as const satisfies EventFields;
type Unlisted = { [K in Kind]: Exclude<FieldsOf<OfKind<K>>, (typeof FRONT_END_EVENTS)[K][number]> }[Kind];
// Names the unlisted key when there is one.
const everyKeyListed: [Unlisted] extends [never] ? true : Unlisted = true;

describe("event contract", () => {
  it("the front end's transcription event has the kinds and keys the back end emits", () => {
    expect(everyKeyListed).toBe(true);
    const emitted: Record<string, string[]> = contract.events["transcription-event"];
    const typed = Object.fromEntries(Object.entries(FRONT_END_EVENTS).map(([kind, keys]) => [kind, [...keys].sort()]));
    const sorted = Object.fromEntries(Object.entries(emitted).map(([kind, keys]) => [kind, [...keys].sort()]));
    expect(typed).toEqual(sorted);
  });
});

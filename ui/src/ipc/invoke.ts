import { transport, type Unlisten } from "./transport";

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

// Every wrapper ends here: one command name, one argument object, the command's result.
// No handling of our own: the back end's error value reaches the calling view unchanged.
export function call<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return transport().invoke(name, args) as Promise<T>;
}

export function listen<T = unknown>(event: string, handler: (payload: T) => void): Unlisten {
  return transport().listen(event, handler as (payload: unknown) => void);
}

// Fills the fields a caller left out (undefined) with the wrapper's defaults. A field the caller
// set to null stays null: null is a value the back end distinguishes from a default.
export function fill<T extends object, D extends object>(given: T, defaults: D): T & D {
  const out = { ...given } as Record<string, unknown>;
  for (const [key, value] of Object.entries(defaults)) {
    if (out[key] === undefined) out[key] = value;
  }
  return out as T & D;
}

// The text a view shows for a failed command: an error object's message, else the value's string
// form (the back end mostly fails with a plain string).
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

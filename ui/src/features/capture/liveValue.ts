// A value that changes several times a second (a recording's clock, its levels). It lives outside
// React's state: only the small components that show it subscribe, so a change redraws them and
// nothing around them.
import { useSyncExternalStore } from "react";

export class LiveValue<T> {
  private value: T;
  private readonly listeners = new Set<() => void>();

  constructor(value: T) {
    this.value = value;
  }

  get = (): T => this.value;

  set(value: T): void {
    if (Object.is(value, this.value)) return;
    this.value = value;
    for (const l of [...this.listeners]) l();
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };
}

// The part of a live value a component shows: it redraws only when that part changes, so `select`
// returns a plain value (a number, a string), never a fresh object.
export function useLiveSelect<T, S>(live: LiveValue<T>, select: (value: T) => S): S {
  const read = () => select(live.get());
  return useSyncExternalStore(live.subscribe, read, read);
}

// Every module of command wrappers, by file, so tests that cover all wrappers need no list of them.
export const wrapperModules: Record<string, Record<string, unknown>> = import.meta.glob(
  ["../src/ipc/commands/*.ts", "!../src/ipc/commands/index.ts"],
  { eager: true },
);

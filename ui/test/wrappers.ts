// Every feature's command wrappers (src/features/<feature>/api.ts), by file, so tests that cover all wrappers need no list of them.
export const wrapperModules: Record<string, Record<string, unknown>> = import.meta.glob(
  "../src/features/*/api.ts",
  { eager: true },
);

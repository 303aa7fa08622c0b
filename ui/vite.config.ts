import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

// The build output is embedded in the executable and served under a strict content-security
// policy: every file is addressed from the root ("/assets/..."), nothing is inlined as a data:
// address, no code is evaluated from strings, and the command and event layer (with every feature's
// command wrappers) shares one chunk.
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        manualChunks(id) {
          if (id.includes("/src/ipc/") || /\/src\/features\/[^/]+\/(api|stream)\.ts$/.test(id)) return "x";
          return undefined;
        },
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["test/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    // Component tests render real dialogs and menus; on a busy machine the first render of a file
    // can take several seconds.
    testTimeout: 20_000,
    setupFiles: ["test/setup.ts"],
  },
});

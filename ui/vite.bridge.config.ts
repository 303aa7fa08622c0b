import { defineConfig } from "vite";

// The desktop host's page script (src/bridge) as one classic script, dist/bridge.js, beside the
// front end's own build output (built after it, so nothing is emptied). The host takes it from the
// table of embedded files and injects it into every page of ours at document start.
export default defineConfig({
  publicDir: false,
  build: {
    outDir: "dist",
    emptyOutDir: false,
    target: "es2022",
    minify: false,
    lib: {
      entry: "src/bridge/main.ts",
      formats: ["iife"],
      name: "TalvoraBridge",
      fileName: () => "bridge.js",
    },
  },
});

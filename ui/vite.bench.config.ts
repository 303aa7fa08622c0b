// Builds the notes typing benchmark's page (bench/) into the folder NOTES_BENCH_OUT names.
import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";

export default defineConfig({
  plugins: [react()],
  root: "bench",
  base: "./",
  logLevel: "warn",
  build: { outDir: process.env.NOTES_BENCH_OUT ?? "../build-bench", emptyOutDir: true },
});

import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The shell serves these files from its own origin and admits no inline script or style, so the
// build keeps everything in files: no inlined assets, no module-preload polyfill snippet.
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: true,
  },
  test: {
    environment: "jsdom",
    globals: true,
    setupFiles: ["src/testSetup.ts"],
    include: ["src/**/*.test.{ts,tsx}"],
  },
});

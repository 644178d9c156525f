import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The page is written against React's interface but runs on Preact's compatibility layer: the
// same components in a fraction of the script, which the web view parses on every start. The
// tests run against the same renderer as the build.
const preactCompat = [
  { find: /^react-dom\/test-utils$/, replacement: "preact/test-utils" },
  { find: /^react-dom\/client$/, replacement: "preact/compat/client" },
  { find: /^react-dom$/, replacement: "preact/compat" },
  { find: /^react\/jsx-runtime$/, replacement: "preact/jsx-runtime" },
  { find: /^react\/jsx-dev-runtime$/, replacement: "preact/jsx-runtime" },
  { find: /^react$/, replacement: "preact/compat" },
];

// The shell serves these files from its own origin and admits no inline script or style, so the
// build keeps everything in files: no inlined assets, no module-preload polyfill snippet.
export default defineConfig({
  plugins: [react()],
  resolve: { alias: preactCompat },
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
    // Testing Library and the icons import React themselves: their module builds, inlined, get
    // the same renderer as the page (their CommonJS builds would load React behind its back).
    alias: [
      { find: /^lucide-react$/, replacement: "lucide-react/dist/esm/lucide-react.mjs" },
      {
        find: /^@testing-library\/react$/,
        replacement: "@testing-library/react/dist/@testing-library/react.esm.js",
      },
    ],
    server: { deps: { inline: [/@testing-library\/react/, /lucide-react/] } },
  },
});

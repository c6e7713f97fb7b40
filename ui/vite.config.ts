import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The desktop shell embeds dist/ as a handful of files: one page, one script bundle, one stylesheet,
// the drag-and-drop chunk that loads on demand, and the images. Keep it that way.
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2020",
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 800,
  },
  test: {
    environment: "jsdom",
    globals: true,
    setupFiles: ["./src/test/setup.ts"],
    include: ["src/**/*.test.{ts,tsx}"],
    // Only the stylesheet test reads CSS (as text); every other import of a stylesheet stays empty.
    css: { include: [/styles\.css/] },
    // jsdom renders of whole screens are slow on a loaded machine; nothing here waits on real time.
    testTimeout: 20000,
  },
});

import { readFileSync } from "node:fs";
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import { BUILD_TIME, makerUrl } from "./buildSettings";

// The product's version is set once, in the top CMakeLists.txt's project();
// the page gets it as a build constant (src/version.ts).
export function productVersion(): string {
  const cmake = readFileSync(new URL("../CMakeLists.txt", import.meta.url), "utf8");
  const found = /^project\(\s*\S+\s+VERSION\s+([0-9][0-9.]*)\b/m.exec(cmake);
  if (!found) throw new Error("no VERSION in the top CMakeLists.txt's project()");
  return found[1];
}

export const define = {
  __KIV_VERSION__: JSON.stringify(productVersion()),
  __KIV_BUILD_TIME__: JSON.stringify(BUILD_TIME),
  __KIV_MAKER_URL__: JSON.stringify(makerUrl()),
};

export default defineConfig({
  plugins: [react()],
  base: "/",
  define,
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // One style sheet, and fonts as files: the page's policy takes only its own files.
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
    rollupOptions: {
      output: {
        // The single style sheet is named after the entry, like the entry script.
        assetFileNames: (info) =>
          info.names.some((n) => n.endsWith(".css")) ? "assets/index-[hash][extname]" : "assets/[name]-[hash][extname]",
      },
    },
  },
});

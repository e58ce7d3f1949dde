import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { define } from "./vite.config";

export default defineConfig({
  plugins: [react()],
  define,
  test: {
    environment: "happy-dom",
    // Tests sit beside the code they test; the page is built from main.ts, so
    // they never reach the bundle.
    include: ["src/**/*.test.{ts,tsx}", "*.test.ts"],
    setupFiles: ["src/testing/setup.ts"],
    // Screen tests drive user-event through many renders; ctest runs this
    // suite beside the C++ tests, where 5 s is too tight on a busy machine.
    testTimeout: 30_000,
  },
});

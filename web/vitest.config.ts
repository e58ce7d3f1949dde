import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { define } from "./vite.config";

export default defineConfig({
  plugins: [react()],
  define,
  test: {
    environment: "happy-dom",
    include: ["tests/**/*.test.ts", "tests/**/*.test.tsx"],
    setupFiles: ["tests/setup.ts"],
    // Screen tests drive user-event through many renders; ctest runs this
    // suite beside the C++ tests, where 5 s is too tight on a busy machine.
    testTimeout: 30_000,
  },
});

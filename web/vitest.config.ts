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
  },
});

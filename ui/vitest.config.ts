import { defineConfig } from "vitest/config";

export default defineConfig({
  cacheDir: process.env.AMBREL_VITE_CACHE ?? "node_modules/.vite",
  test: {
    include: ["tests/unit/**/*.test.ts"],
    environment: "node",
  },
});

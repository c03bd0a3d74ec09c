import { defineConfig } from "vitest/config";
import { appVersionDefine } from "./app-version";

// Browser suite: the built page in Debian's Chromium (see tests/browser/harness.ts).
export default defineConfig({
  define: appVersionDefine(),
  cacheDir: process.env.AMBREL_VITE_CACHE ?? "node_modules/.vite",
  test: {
    include: ["tests/browser/**/*.test.ts"],
    environment: "node",
    testTimeout: 90_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});

import { defineConfig } from "vitest/config";
import { appVersionDefine } from "./app-version";

export default defineConfig({
  define: appVersionDefine(),
  cacheDir: process.env.AMBREL_VITE_CACHE ?? "node_modules/.vite",
  test: {
    include: ["tests/unit/**/*.test.ts"],
    environment: "node",
  },
});

import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The desktop shell embeds exactly these file names, so the build emits one script and
// one stylesheet under fixed names (no content hashes, no code splitting).
export const SCRIPT_ASSET = "assets/index-CjLgqJTq.js";
export const STYLE_ASSET = "assets/index-IQqkm0IT.css";

export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    target: "es2020",
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: SCRIPT_ASSET,
        chunkFileNames: SCRIPT_ASSET,
        assetFileNames: (asset) => {
          const names = asset.names ?? [];
          if (names.some((name) => name.endsWith(".css"))) return STYLE_ASSET;
          return "assets/[name][extname]";
        },
      },
    },
  },
});

import { fileURLToPath } from "node:url";
import { createServer, defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";

// The desktop shell embeds exactly these file names, so the build emits one script and
// one stylesheet under fixed names (no content hashes, no code splitting).
export const SCRIPT_ASSET = "assets/index-CjLgqJTq.js";
export const STYLE_ASSET = "assets/index-IQqkm0IT.css";

const UI_ROOT = fileURLToPath(new URL(".", import.meta.url));

/**
 * Renders the wizard's first screen into the built index.html (src/prerender.tsx, loaded
 * through Vite's server-side module loader), so the page paints from HTML and CSS alone
 * and the script hydrates what is already there. Build only; adds no file.
 */
function prerenderFirstScreen(): Plugin {
  return {
    name: "ambrel-prerender-first-screen",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      async handler(html) {
        const loader = await createServer({
          configFile: false,
          root: UI_ROOT,
          logLevel: "error",
          appType: "custom",
          plugins: [react()],
          server: { middlewareMode: true, hmr: false, ws: false },
          optimizeDeps: { noDiscovery: true, include: [] },
        });
        try {
          const { prerenderIndex } = (await loader.ssrLoadModule("/src/prerender.tsx")) as {
            prerenderIndex: (page: string) => string;
          };
          return prerenderIndex(html);
        } finally {
          await loader.close();
        }
      },
    },
  };
}

export default defineConfig({
  plugins: [react(), prerenderFirstScreen()],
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

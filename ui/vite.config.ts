import { readFileSync, writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { createServer, defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";
import { appVersionDefine } from "./app-version";
import { debianCopyright, type BundledPackage } from "./debian-copyright";

// The desktop shell embeds exactly these file names, so the build emits one script and
// one stylesheet under fixed names (no content hashes, no code splitting).
export const SCRIPT_ASSET = "assets/index-CjLgqJTq.js";
export const STYLE_ASSET = "assets/index-IQqkm0IT.css";

const UI_ROOT = fileURLToPath(new URL(".", import.meta.url));

// Vite's list of the npm packages the bundle holds, with their licences (`build.license`).
const LICENCE_LIST = ".vite/licenses.json";
const COPYRIGHT_HEADER = fileURLToPath(new URL("../packaging/copyright", import.meta.url));

/**
 * Turns Vite's licence list into the Debian package's copyright file (debian-copyright.ts)
 * at the path AMBREL_COPYRIGHT_FILE names (the CMake build sets it; without it no file is
 * written). The list itself is taken out of the output: everything there is embedded in
 * the program.
 */
function debianCopyrightFile(): Plugin {
  return {
    name: "ambrel-debian-copyright",
    apply: "build",
    generateBundle: {
      order: "post",
      handler(_options, bundle) {
        const list = bundle[LICENCE_LIST];
        if (list?.type !== "asset") {
          this.error(`Vite wrote no ${LICENCE_LIST}`);
        }
        delete bundle[LICENCE_LIST];
        const target = process.env.AMBREL_COPYRIGHT_FILE;
        if (!target) return;
        const text = typeof list.source === "string" ? list.source : new TextDecoder().decode(list.source);
        const packages = JSON.parse(text) as BundledPackage[];
        try {
          writeFileSync(target, debianCopyright(readFileSync(COPYRIGHT_HEADER, "utf8"), packages));
        } catch (error) {
          this.error(`the Debian copyright file ${target}: ${error instanceof Error ? error.message : String(error)}`);
        }
      },
    },
  };
}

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
          define: appVersionDefine(),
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
  plugins: [react(), prerenderFirstScreen(), debianCopyrightFile()],
  base: "/",
  define: appVersionDefine(),
  build: {
    target: "es2020",
    license: { fileName: LICENCE_LIST },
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

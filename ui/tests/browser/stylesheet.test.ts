// The page imports only the library stylesheets of the components it uses (src/main.tsx).
// Guards: no used component lost its rules, the wizard's rules still come last, and the
// page looks exactly as it did with the library's full stylesheet.
import { describe, expect, it } from "vitest";
import { execFileSync } from "node:child_process";
import { readFileSync, readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import type { Browser, Page } from "playwright-core";
import { STEPS, STEP_LABELS } from "../../src/steps";
import { DIST_DIR, goToStep, openPage, useBrowserSuite } from "./harness";

const here = dirname(fileURLToPath(import.meta.url));
const UI = join(here, "..", "..");
const LIBRARY_STYLES = join(UI, "node_modules", "@mantine", "core", "styles");
const BUILT_SCRIPT = readFileSync(join(DIST_DIR, "assets", "index-CjLgqJTq.js"), "utf8");
const BUILT_STYLE = readFileSync(join(DIST_DIR, "assets", "index-IQqkm0IT.css"), "utf8");
// The stylesheet the page had before: the library's full sheet, then the wizard's own.
const FULL_STYLE =
  readFileSync(join(UI, "node_modules", "@mantine", "core", "styles.css"), "utf8") +
  "\n" +
  readFileSync(join(UI, "src", "styles.css"), "utf8");

const classesOf = (css: string) => new Set(css.match(/\bm_[0-9a-f]{8}\b/g) ?? []);

let url: string;
let browser: Browser;

useBrowserSuite((suite) => ({ url, browser } = suite));

describe("page stylesheet", () => {
  it("holds every rule of each library component the script uses, before the wizard's rules", () => {
    const used = classesOf(BUILT_SCRIPT);
    const built = classesOf(BUILT_STYLE);
    const missing: string[] = [];
    for (const file of readdirSync(LIBRARY_STYLES).filter((f) => f.endsWith(".css") && !f.endsWith(".layer.css"))) {
      const classes = [...classesOf(readFileSync(join(LIBRARY_STYLES, file), "utf8"))];
      if (classes.some((c) => used.has(c))) missing.push(...classes.filter((c) => !built.has(c)).map((c) => `${file}: ${c}`));
    }
    expect(missing).toEqual([]);
    const lastLibraryRule = Math.max(...[...built].map((c) => BUILT_STYLE.lastIndexOf(c)));
    expect(BUILT_STYLE.indexOf(".app-bg")).toBeGreaterThan(lastLibraryRule);
  });

  it("every font stack names an installed face with Chinese glyphs, so no text waits for the fallback search", () => {
    const last = (re: RegExp) => [...BUILT_STYLE.matchAll(re)].map((m) => m[1]).at(-1) ?? "";
    const stacks = {
      root: last(/:root\{color:#172033;[^}]*font-family:([^;}]+)/g),
      body: last(/--mantine-font-family:([^;}]+)/g),
      headings: last(/--mantine-font-family-headings:([^;}]+)/g),
    };
    // Every family that has a glyph for 选 (fontconfig lists each face's names, comma-separated).
    const han = new Set(
      execFileSync("fc-list", [":charset=9009", "family"], { encoding: "utf8" })
        .split("\n")
        .flatMap((line) => line.split(","))
        .map((name) => name.trim())
        .filter(Boolean),
    );
    const found = Object.fromEntries(
      Object.entries(stacks).map(([name, stack]) => [
        name,
        stack
          .split(",")
          .map((family) => family.trim().replace(/^["']|["']$/g, ""))
          .filter((family) => han.has(family)),
      ]),
    );
    expect(found).toEqual({ root: ["Noto Sans CJK SC"], body: ["Noto Sans CJK SC"], headings: ["Noto Sans CJK SC"] });
  });

  it("renders every step exactly as with the library's full stylesheet", async () => {
    const shots = async (page: Page) => {
      const out: Buffer[] = [];
      for (const step of STEPS) {
        await goToStep(page, STEP_LABELS[step]);
        await page.mouse.move(0, 0);
        out.push(await page.screenshot({ fullPage: true, animations: "disabled" }));
      }
      return out;
    };
    const walk = async (stylesheet?: string) => {
      const { context, page } = await openPage(browser, url, { stylesheet });
      const out = await shots(page);
      await context.close();
      return out;
    };
    const withBuilt = await walk();
    const withFull = await walk(FULL_STYLE);
    expect(withBuilt.length).toBe(STEPS.length);
    withBuilt.forEach((shot, i) => expect(shot.equals(withFull[i]), `step ${STEPS[i]}`).toBe(true));
  });
});

// Build-time only (loaded by the pre-render step in vite.config.ts, never bundled into the
// page): the wizard's first screen as HTML, so the window paints it before the script runs.
import { renderToString } from "react-dom/server";
import { mantineHtmlProps } from "@mantine/core";
import { FirstScreen } from "./firstScreen";

const EMPTY_ROOT = '<div id="root"></div>';
const MODULE_SCRIPT = '<script type="module" crossorigin';

/**
 * index.html with the first screen inside its root, the colour-scheme attribute that the
 * library would otherwise set on <html> only once the script has run, and the page script
 * marked async: the engine then paints the pre-rendered screen before it evaluates the
 * script, instead of after (main.tsx waits for the end of parsing before it hydrates).
 */
export function prerenderIndex(html: string): string {
  const once = (part: string) => {
    if (html.split(part).length !== 2) throw new Error(`index.html must hold exactly one ${part}`);
  };
  once(EMPTY_ROOT);
  once(MODULE_SCRIPT);
  if (!/<html\b[^>]*>/.test(html)) throw new Error("index.html has no <html> element");
  const scheme = mantineHtmlProps["data-mantine-color-scheme"];
  return html
    .replace(/<html\b([^>]*)>/, `<html$1 data-mantine-color-scheme="${scheme}">`)
    .replace(MODULE_SCRIPT, '<script type="module" async crossorigin')
    .replace(EMPTY_ROOT, `<div id="root">${renderToString(<FirstScreen />)}</div>`);
}

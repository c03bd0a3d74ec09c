// Build-time only (loaded by the pre-render step in vite.config.ts, never bundled into the
// page): the wizard's first screen as HTML, so the window paints it before the script runs.
import { renderToString } from "react-dom/server";
import { mantineHtmlProps } from "@mantine/core";
import { FirstScreen } from "./firstScreen";

const EMPTY_ROOT = '<div id="root"></div>';

/** index.html with the first screen inside its root and the colour-scheme attribute that the
 *  library would otherwise set on <html> only once the script has run. */
export function prerenderIndex(html: string): string {
  if (html.split(EMPTY_ROOT).length !== 2) throw new Error(`index.html must hold exactly one ${EMPTY_ROOT}`);
  if (!/<html\b[^>]*>/.test(html)) throw new Error("index.html has no <html> element");
  const scheme = mantineHtmlProps["data-mantine-color-scheme"];
  return html
    .replace(/<html\b([^>]*)>/, `<html$1 data-mantine-color-scheme="${scheme}">`)
    .replace(EMPTY_ROOT, `<div id="root">${renderToString(<FirstScreen />)}</div>`);
}

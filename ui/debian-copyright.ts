/**
 * The Debian copyright file of the package (machine-readable format): the header paragraph
 * that packaging/copyright holds, then a Files paragraph for every npm package that the page's
 * bundle holds, with the package's own licence notice. The list of packages is the one that
 * Vite's `build.license` writes as JSON (name, version, the licence named in package.json,
 * the text of the package's licence file), so it follows what the bundle holds on each build.
 */

/** One entry of Vite's licence list. */
export interface BundledPackage {
  name: string;
  version: string;
  identifier?: string;
  text?: string;
}

/** A field's text over continuation lines: each line indented by one space, an empty one " .". */
function continuation(text: string): string {
  return text
    .split("\n")
    .map((line) => (line.trim() === "" ? " ." : ` ${line.trimEnd()}`))
    .join("\n");
}

/** The lines of a licence text that state a copyright, as the package states them. */
function copyrightLines(text: string): string[] {
  return text
    .split("\n")
    .map((line) => line.trim())
    .filter((line) => /^(Copyright\b|\(c\)|©)/.test(line));
}

function filesParagraph(pkg: BundledPackage): string {
  const identifier = pkg.identifier?.trim();
  if (!identifier) {
    throw new Error(
      `the page's bundle holds ${pkg.name} ${pkg.version}, whose package.json names no licence: ` +
        "decide whether it may be shipped, and state its licence in the Debian copyright file by hand",
    );
  }
  const text = (pkg.text ?? "").replace(/\r\n?/g, "\n").trim();
  const statements = copyrightLines(text);
  const lines = [
    `Files: ui/node_modules/${pkg.name}/*`,
    `Copyright: ${statements.length > 0 ? statements.join("\n ") : "none stated in the package"}`,
    `License: ${identifier}`,
    text !== ""
      ? continuation(text)
      : continuation(`${pkg.name} ${pkg.version} names its licence (${identifier}) in its package.json and ships no licence text.`),
    `Comment: ${pkg.name} ${pkg.version}, in the page that /usr/bin/ambrel-codex embeds.`,
  ];
  return lines.join("\n");
}

/** The whole file: the header as given, then one paragraph for each package in Vite's order. */
export function debianCopyright(header: string, bundled: readonly BundledPackage[]): string {
  return [header.trimEnd(), ...bundled.map(filesParagraph)].join("\n\n") + "\n";
}

/**
 * The Debian copyright file of the package (machine-readable format): the header paragraph
 * that packaging/copyright holds, then a Files paragraph for every npm package that the page's
 * bundle holds, with the package's own licence notice. The list of packages is the one that
 * Vite's `build.license` writes as JSON (name, version, the licence named in package.json,
 * the text of the package's licence file), so it follows what the bundle holds on each build.
 * A package that ships no licence text gets its licence's standard text, once, in a stand-alone
 * License paragraph after the Files paragraphs, under the licence's name in Debian's format.
 */

/** One entry of Vite's licence list. */
export interface BundledPackage {
  name: string;
  version: string;
  identifier?: string;
  text?: string;
}

/**
 * The standard texts of the licences that a package may name in its package.json without
 * shipping the text, by that name: Debian's name for the licence and its text as Debian's
 * format gives it (the MIT licence that npm packages name is the form Debian calls Expat).
 */
const STANDARD_LICENCES: Readonly<Record<string, { name: string; text: string }>> = {
  MIT: {
    name: "Expat",
    text: `Permission is hereby granted, free of charge, to any person obtaining a copy
of this software and associated documentation files (the "Software"), to deal
in the Software without restriction, including without limitation the rights
to use, copy, modify, merge, publish, distribute, sublicense, and/or sell
copies of the Software, and to permit persons to whom the Software is
furnished to do so, subject to the following conditions:

The above copyright notice and this permission notice shall be included in
all copies or substantial portions of the Software.

THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,
FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE
AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER
LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,
OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN
THE SOFTWARE.`,
  },
};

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

/**
 * The package's Files paragraph, with the licence's text as the package ships it; for one that
 * ships none, the name of the standard licence whose text a stand-alone paragraph gives
 * (added to `standard`).
 */
function filesParagraph(pkg: BundledPackage, standard: Set<string>): string {
  const identifier = pkg.identifier?.trim();
  if (!identifier) {
    throw new Error(
      `the page's bundle holds ${pkg.name} ${pkg.version}, whose package.json names no licence: ` +
        "decide whether it may be shipped, and state its licence in the Debian copyright file by hand",
    );
  }
  const text = (pkg.text ?? "").replace(/\r\n?/g, "\n").trim();
  const statements = copyrightLines(text);
  const head = [
    `Files: ui/node_modules/${pkg.name}/*`,
    `Copyright: ${statements.length > 0 ? statements.join("\n ") : "none stated in the package"}`,
  ];
  const comment = `Comment: ${pkg.name} ${pkg.version}, in the page that /usr/bin/ambrel-codex embeds.`;
  if (text !== "") {
    return [...head, `License: ${identifier}`, continuation(text), comment].join("\n");
  }
  if (!Object.hasOwn(STANDARD_LICENCES, identifier)) {
    throw new Error(
      `the page's bundle holds ${pkg.name} ${pkg.version}, whose package.json names the licence ` +
        `${identifier} and which ships no licence text: give that licence's standard text in ` +
        "debian-copyright.ts (STANDARD_LICENCES)",
    );
  }
  const licence = STANDARD_LICENCES[identifier];
  standard.add(identifier);
  return [
    ...head,
    `License: ${licence.name}`,
    comment,
    ` The package names its licence (${identifier}) in its package.json and ships no licence text;`,
    ` the licence's standard text is given below.`,
  ].join("\n");
}

/** A stand-alone License paragraph with the standard text of the licence npm names so. */
function licenceParagraph(identifier: string): string {
  const licence = STANDARD_LICENCES[identifier];
  return [`License: ${licence.name}`, continuation(licence.text)].join("\n");
}

/**
 * The whole file: the header as given, then one paragraph for each package in Vite's order,
 * then a stand-alone License paragraph for each standard licence those paragraphs name.
 */
export function debianCopyright(header: string, bundled: readonly BundledPackage[]): string {
  const standard = new Set<string>();
  const files = bundled.map((pkg) => filesParagraph(pkg, standard));
  return [header.trimEnd(), ...files, ...[...standard].map(licenceParagraph)].join("\n\n") + "\n";
}

import { describe, expect, it } from "vitest";
import { debianCopyright } from "../../debian-copyright";

const HEADER = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n";

describe("debianCopyright", () => {
  it.each([
    [
      "a licence text with Windows line ends, blank lines and indented lines",
      { name: "a", version: "1.0.0", identifier: " 0BSD ", text: "Copyright (c) A\r\n\r\n  Indented.  \r\n\r\n\r\nEnd" },
      [
        "Files: ui/node_modules/a/*",
        "Copyright: Copyright (c) A",
        "License: 0BSD",
        " Copyright (c) A",
        " .",
        "   Indented.",
        " .",
        " .",
        " End",
        "Comment: a 1.0.0, in the page that /usr/bin/ambrel-codex embeds.",
      ],
    ],
    [
      "every copyright line, none of the lines that only mention copyright",
      {
        name: "@s/b",
        version: "2.0.0",
        identifier: "MIT",
        text: "MIT License\n\nCopyright (c) 2020 B\n(c) 2021 C\nTHE AUTHORS OR COPYRIGHT HOLDERS\nThe above copyright notice",
      },
      [
        "Files: ui/node_modules/@s/b/*",
        "Copyright: Copyright (c) 2020 B\n (c) 2021 C",
        "License: MIT",
        " MIT License\n .\n Copyright (c) 2020 B\n (c) 2021 C\n THE AUTHORS OR COPYRIGHT HOLDERS\n The above copyright notice",
        "Comment: @s/b 2.0.0, in the page that /usr/bin/ambrel-codex embeds.",
      ],
    ],
    [
      "a package that ships no licence text",
      { name: "c", version: "3.0.0", identifier: "MIT" },
      [
        "Files: ui/node_modules/c/*",
        "Copyright: none stated in the package",
        "License: MIT",
        " c 3.0.0 names its licence (MIT) in its package.json and ships no licence text.",
        "Comment: c 3.0.0, in the page that /usr/bin/ambrel-codex embeds.",
      ],
    ],
  ])("%s", (_what, pkg, paragraph) => {
    expect(debianCopyright(HEADER, [pkg])).toBe(`${HEADER}\n${paragraph.join("\n")}\n`);
  });

  it.each([
    ["no licence named", { name: "d", version: "4.0.0", text: "Copyright (c) D" }],
    ["a blank licence name", { name: "d", version: "4.0.0", identifier: "  " }],
  ])("refuses a bundled package with %s", (_what, pkg) => {
    expect(() => debianCopyright(HEADER, [pkg])).toThrow(/d 4\.0\.0, whose package\.json names no licence/);
  });
});

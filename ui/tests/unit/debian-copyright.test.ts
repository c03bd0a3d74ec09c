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
  ])("%s", (_what, pkg, paragraph) => {
    expect(debianCopyright(HEADER, [pkg])).toBe(`${HEADER}\n${paragraph.join("\n")}\n`);
  });

  it("gives the standard Expat text once, after the Files paragraphs, for the packages naming MIT without its text", () => {
    const file = debianCopyright(HEADER, [
      { name: "c", version: "3.0.0", identifier: "MIT" },
      { name: "e", version: "5.0.0", identifier: "MIT", text: "Copyright (c) E\n\nPermission is hereby granted" },
      { name: "f", version: "6.0.0", identifier: " MIT ", text: " \r\n " },
    ]);
    const paragraphs = file.trimEnd().split("\n\n").slice(1);
    expect(paragraphs.map((p) => p.split("\n").slice(0, 3).join("|"))).toEqual([
      "Files: ui/node_modules/c/*|Copyright: none stated in the package|License: Expat",
      "Files: ui/node_modules/e/*|Copyright: Copyright (c) E|License: MIT",
      "Files: ui/node_modules/f/*|Copyright: none stated in the package|License: Expat",
      "License: Expat| Permission is hereby granted, free of charge, to any person obtaining a copy| of this software and associated documentation files (the \"Software\"), to deal",
    ]);
    expect(paragraphs[0]).toBe(
      [
        "Files: ui/node_modules/c/*",
        "Copyright: none stated in the package",
        "License: Expat",
        "Comment: c 3.0.0, in the page that /usr/bin/ambrel-codex embeds.",
        " The package names its licence (MIT) in its package.json and ships no licence text;",
        " the licence's standard text is given below.",
      ].join("\n"),
    );
    const text = paragraphs[3].split("\n").slice(1);
    expect(text.every((line) => line === " ." || /^ \S/.test(line))).toBe(true);
    expect(text.filter((line) => line === " .")).toHaveLength(2);
    expect(text.at(-1)).toBe(" THE SOFTWARE.");
  });

  it.each([
    ["no licence named", { name: "d", version: "4.0.0", text: "Copyright (c) D" }],
    ["a blank licence name", { name: "d", version: "4.0.0", identifier: "  " }],
  ])("refuses a bundled package with %s", (_what, pkg) => {
    expect(() => debianCopyright(HEADER, [pkg])).toThrow(/d 4\.0\.0, whose package\.json names no licence/);
  });

  it.each([["ISC"], ["Apache-2.0"], ["constructor"], ["MIT OR Apache-2.0"]])(
    "refuses a package naming %s with no licence text, whose standard text it does not hold",
    (identifier) => {
      expect(() => debianCopyright(HEADER, [{ name: "g", version: "7.0.0", identifier }])).toThrow(
        `g 7.0.0, whose package.json names the licence ${identifier} and which ships no licence text`,
      );
    },
  );
});

import { describe, expect, it } from "vitest";
import { formatBytes, formatUpdateProgress, isNewerVersion, parseUpdateManifest } from "../../src/update";

describe("isNewerVersion", () => {
  it.each([
    ["0.3.2", "0.3.2", false],
    ["0.3.2", "0.3.2.0", false],
    ["0.3.2.0", "0.3.2", false],
    ["0.3.2", "0.3.1", false],
    ["0.3.2", "0.3.10", true],
    ["0.3.2", "0.3.3", true],
    ["0.3.2", "0.4.0-beta", true],
    ["0.3.2", "0.3.2-beta", false],
    ["0.3.2", "v0.4.0", true],
    ["0.3.2", "v1.0.0", false],
    ["0.3.2", "", false],
    ["0.3.2", "1..0", true],
    ["0.3.2", "0.3.2.1", true],
    ["0.3.2", " 0.3.3", true],
    ["0.3.2", "0.-1.9", false],
    ["0.3.2", "1", true],
    ["1.0", "0.9.9.9", false],
    ["", "0.0.1", true],
  ])("current %j, candidate %j → %s", (current, candidate, expected) => {
    expect(isNewerVersion(current, candidate)).toBe(expected);
  });
});

describe("parseUpdateManifest", () => {
  it.each([
    ["undefined", undefined, "更新清单格式不正确"],
    ["null", null, "更新清单格式不正确"],
    ["false", false, "更新清单格式不正确"],
    ["0", 0, "更新清单格式不正确"],
    ["an empty text", "", "更新清单格式不正确"],
    ["a text", "0.4.0", "更新清单格式不正确"],
    ["a number", 4, "更新清单格式不正确"],
    ["true", true, "更新清单格式不正确"],
    ["an array", ["0.4.0", "https://d.example/x"], "更新清单缺少版本号或下载地址"],
    ["a numeric version", { version: 4, downloadUrl: "https://d.example/x" }, "更新清单缺少版本号或下载地址"],
    ["no downloadUrl", { version: "0.4.0" }, "更新清单缺少版本号或下载地址"],
    ["a null downloadUrl", { version: "0.4.0", downloadUrl: null }, "更新清单缺少版本号或下载地址"],
  ])("fails for %s", (_name, value, message) => {
    expect(() => parseUpdateManifest(value)).toThrowError(new Error(message));
  });

  it.each([
    [
      "keeps texts and drops downloads and unknown members",
      {
        version: "0.4.0",
        downloadUrl: "https://d.example/a.exe",
        sha256: "ab",
        notes: "n",
        downloads: { "windows-x64": { downloadUrl: "https://d.example/b.exe", sha256: null } },
        extra: 1,
      },
      { version: "0.4.0", downloadUrl: "https://d.example/a.exe", sha256: "ab", notes: "n" },
    ],
    [
      "leaves out null members",
      { version: "0.4.0", downloadUrl: "https://d.example/a.exe", sha256: null, notes: null, downloads: null },
      { version: "0.4.0", downloadUrl: "https://d.example/a.exe" },
    ],
    ["leaves out non-text members", { version: "", downloadUrl: "", sha256: 12, notes: {} }, { version: "", downloadUrl: "" }],
  ])("%s", (_name, value, expected) => {
    const parsed = parseUpdateManifest(value);
    expect(parsed).toStrictEqual(expected);
    expect(Object.keys(JSON.parse(JSON.stringify(parsed)))).toEqual(Object.keys(expected));
  });
});

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1075, "1.0 KB"],
    [1126, "1.1 KB"],
    [2304, "2.3 KB"],
    [1_048_575, "1024.0 KB"],
    [1_048_576, "1.0 MB"],
    [2_097_152, "2.0 MB"],
    // 1.15 MB is 1,205,862.4 bytes: just below the tie goes down, just above goes up.
    [1_205_862, "1.1 MB"],
    [1_205_863, "1.2 MB"],
    [1_310_720, "1.3 MB"],
    [5_000_000_000, "4768.4 MB"],
  ])("%d → %s", (count, text) => {
    expect(formatBytes(count)).toBe(text);
  });
});

describe("formatUpdateProgress", () => {
  it.each([
    ["no payload yet", null, "正在连接更新服务器..."],
    ["a total and a percent", { downloaded: 1_048_576, total: 2_097_152, percent: 50 }, "1.0 MB / 2.0 MB（50%）"],
    ["no total", { downloaded: 2304, total: null, percent: null }, "已下载 2.3 KB"],
    ["a zero total", { downloaded: 10, total: 0, percent: null }, "已下载 10 B"],
    ["a total without percent", { downloaded: 10, total: 100, percent: null }, "已下载 10 B"],
  ])("%s", (_name, progress, text) => {
    expect(formatUpdateProgress(progress)).toBe(text);
  });
});

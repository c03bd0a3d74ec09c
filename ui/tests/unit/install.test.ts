import { describe, expect, it } from "vitest";
import {
  MAC_PLATFORM,
  WINDOWS_PLATFORM,
  detectPlatform,
  downloadPercent,
  findCodexPackage,
  formatInstallBytes,
  type MirrorManifest,
} from "../../src/install";

describe("formatInstallBytes", () => {
  it.each([
    [0, "0 KB"],
    [511, "0 KB"],
    [512, "1 KB"],
    [1023, "1 KB"],
    [1535, "1 KB"],
    [1536, "2 KB"],
    [1_048_575, "1024 KB"],
    [1_048_576, "1.0 MB"],
    [1_101_004, "1.0 MB"],
    [1_101_005, "1.1 MB"],
    [1_310_720, "1.3 MB"],
    [1_572_864, "1.5 MB"],
    [10_485_760, "10.0 MB"],
    [157_286_400, "150.0 MB"],
    [-5, "0 KB"],
  ])("%d bytes → %s", (count, text) => {
    expect(formatInstallBytes(count)).toBe(text);
  });
});

describe("downloadPercent", () => {
  const p = (downloadedBytes: number, totalBytes: number | null) => ({ phase: "正在下载", downloadedBytes, totalBytes });
  it.each([
    ["23 of 40 rounds half up", p(23, 40), 58],
    ["29 of 200 rounds half up", p(29, 200), 15],
    ["1 of 3", p(1, 3), 33],
    ["2 of 3", p(2, 3), 67],
    ["1 of 200 (0.5) goes up", p(1, 200), 1],
    ["nothing yet", p(0, 1000), 0],
    ["complete", p(1000, 1000), 100],
    ["more than announced is capped", p(5000, 1000), 100],
    ["large sizes stay exact", p(123_456_789, 246_913_578), 50],
    ["no total", p(10, null), null],
    ["zero total", p(10, 0), null],
  ])("%s", (_name, progress, expected) => {
    expect(downloadPercent(progress)).toBe(expected);
  });

  it("is none without progress", () => {
    expect(downloadPercent(null)).toBeNull();
  });
});

describe("findCodexPackage", () => {
  const pkg = (toolId: string, platform: string, version: string) => ({
    toolId,
    platform,
    version,
    packageUrl: `https://m.example/${toolId}-${platform}-${version}`,
    checksumSha256: "x",
  });
  const manifest: MirrorManifest = {
    tools: [
      pkg("openclaw", "windows-x64", "9"),
      pkg("codex", "macos-arm64", "1"),
      pkg("codex", "windows-x64", "2"),
      pkg("codex", "windows-x64", "3"),
      pkg("Codex", "macos-x64", "4"),
    ],
  };
  it.each([
    ["the first Windows Codex package", "windows-x64", "2"],
    ["the Mac one", "macos-arm64", "1"],
    ["tool ids compare exactly", "macos-x64", undefined],
    ["platform ids compare exactly", "Windows-x64", undefined],
    ["no such platform", "linux-x64", undefined],
  ])("%s", (_name, platform, version) => {
    expect(findCodexPackage(manifest, platform)?.version).toBe(version);
  });

  it("finds nothing in an empty or missing list", () => {
    expect(findCodexPackage({ tools: [] }, "windows-x64")).toBeUndefined();
    expect(findCodexPackage(null, "windows-x64")).toBeUndefined();
  });
});

describe("detectPlatform", () => {
  it.each([
    ["Win32", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Edg/120", WINDOWS_PLATFORM],
    ["MacIntel", "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15", MAC_PLATFORM],
    ["Linux x86_64", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", WINDOWS_PLATFORM],
    ["", "Mozilla/5.0 (Macintosh)", MAC_PLATFORM],
    ["MACINTEL", "", MAC_PLATFORM],
  ])("%j / %j", (platform, userAgent, expected) => {
    expect(detectPlatform({ platform, userAgent })).toBe(expected);
  });
});

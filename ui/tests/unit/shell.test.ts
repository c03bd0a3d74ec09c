import { describe, expect, it } from "vitest";
import { STEPS, STEP_GUIDE, STEP_PROGRESS, errorText, nextStep } from "../../src/steps";
import * as config from "../../src/config";
import { changelogVersion } from "../../app-version";

describe("nextStep", () => {
  it.each([
    ["tool", "install"],
    ["install", "provider"],
    ["provider", "complete"],
    ["complete", "style"],
    ["style", "feedback"],
    ["feedback", "feedback"],
    ["", "tool"],
    ["Tool", "tool"],
    ["finish", "tool"],
  ])("%j → %j", (step, expected) => {
    expect(nextStep(step)).toBe(expected);
  });
});

describe("errorText", () => {
  class CustomError extends Error {}
  it.each([
    ["a plain string", "保存失败", "保存失败"],
    ["an Error", new Error("boom"), "boom"],
    ["an Error subclass", new CustomError("custom"), "custom"],
    ["a TypeError", new TypeError("Failed to fetch"), "Failed to fetch"],
    ["a number", 42, "42"],
    ["null", null, "null"],
    ["undefined", undefined, "undefined"],
    ["an object that only looks like an error", { message: "x" }, "[object Object]"],
  ])("%s", (_name, value, expected) => {
    expect(errorText(value)).toBe(expected);
  });
});

describe("step table", () => {
  it("covers every step in order with rising progress and the finish action on the last", () => {
    expect(STEPS).toEqual(["tool", "install", "provider", "complete", "style", "feedback"]);
    expect(STEPS.map((s) => STEP_PROGRESS[s])).toEqual([16, 32, 50, 66, 84, 100]);
    expect(STEPS.map((s) => STEP_GUIDE[s].label)).toEqual(["01", "02", "03", "04", "05", "06"]);
    expect(STEPS.map((s) => STEP_GUIDE[s].action)).toEqual(["下一步", "下一步", "下一步", "下一步", "下一步", "完成"]);
  });
});

describe("configuration", () => {
  it("keeps the values the native side and the deployment rely on", () => {
    expect(config.APP_VERSION).toBe(changelogVersion());
    expect(config.OPENAI_BASE_URL).toBe("https://api.openai.com/v1");
    expect(config.DEFAULT_CODEX_PACKAGE_URL).toBe("https://download.tessaly.example/latest/win");
    expect(new URL(config.DEFAULT_PROVIDER_BASE_URL).pathname).toBe("/v1");
    expect(new URL(config.PROVIDER_SITE_URL).pathname).toBe("/");
    expect(new URL(config.PROVIDER_SITE_URL).host).toBe(config.PROVIDER_SITE_HOST);
    expect(new URL(config.UPDATE_MANIFEST_URL).pathname).toBe("/tessaly/latest.json");
    expect(new URL(config.FEEDBACK_ENDPOINT_URL).pathname).toBe("/tessaly/feedback");
    expect(new URL(config.WINDOWS_PACKAGE_URL).pathname).toBe("/tessaly/latest/Tessaly_x64-setup.exe");
    expect(new URL(config.MAC_PACKAGE_URL).pathname).toBe("/tessaly/latest/Tessaly_aarch64.dmg");
    // Relay URLs share one host; the mirror URLs share the default package's host.
    for (const u of [config.DEFAULT_PROVIDER_BASE_URL, config.UPDATE_MANIFEST_URL, config.FEEDBACK_ENDPOINT_URL]) {
      expect(new URL(u).host).toBe(config.PROVIDER_SITE_HOST);
    }
    for (const u of [config.WINDOWS_PACKAGE_URL, config.MAC_PACKAGE_URL]) {
      expect(new URL(u).host).toBe(new URL(config.DEFAULT_CODEX_PACKAGE_URL).host);
    }
  });
});

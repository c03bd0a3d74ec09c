import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser } from "playwright-core";
import type { Server } from "node:http";
import {
  calls,
  closeServer,
  goToStep,
  launchChromium,
  openPage,
  screenshot,
  startStaticServer,
} from "./harness";

let server: Server;
let url: string;
let browser: Browser;

beforeAll(async () => {
  ({ server, url } = await startStaticServer());
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  if (server) await closeServer(server);
});

const WALK = [
  { label: "01", eyebrow: "第 1 步", title: "选择工具", progress: 16, action: "下一步", shot: "step-1-tool" },
  { label: "02", eyebrow: "第 2 步", title: "安装 Codex", progress: 32, action: "下一步", shot: "step-2-install" },
  { label: "03", eyebrow: "第 3 步", title: "配置 API 供应商", progress: 50, action: "下一步", shot: "step-3-provider" },
  { label: "04", eyebrow: null, title: "完成配置，打开 Codex 桌面 App", progress: 66, action: "下一步", shot: "step-4-complete" },
  { label: "05", eyebrow: "第 5 步", title: "设置风格", progress: 84, action: "下一步", shot: "step-5-style" },
  { label: "06", eyebrow: "第 6 步", title: "意见反馈", progress: 100, action: "完成", shot: "step-6-feedback" },
];

describe("wizard shell", () => {
  it("first show: step tool, bar at 16, guide 01, no command, nothing stored", async () => {
    const { context, page, errors } = await openPage(browser, url);
    expect(await page.locator("nav.steps button.active").count()).toBe(1);
    expect(await page.locator("nav.steps button.active").innerText()).toContain("选择工具");
    expect(await page.locator(".guide-index").innerText()).toBe("01");
    expect(await page.getAttribute(".hero-card .mantine-Progress-section", "aria-valuenow")).toBe("16");
    expect(await page.locator(".hero-badges").innerText()).toContain("中文增强已开启");
    await page.waitForTimeout(200);
    expect(await calls(page)).toEqual([]);
    const stored = await page.evaluate(() => ({
      local: localStorage.length,
      session: sessionStorage.length,
      cookie: document.cookie,
    }));
    expect(stored).toEqual({ local: 0, session: 0, cookie: "" });
    expect(errors).toEqual([]);
    await context.close();
  });

  it("the guide button walks all six steps and stays on feedback", async () => {
    const { context, page, errors } = await openPage(browser, url);
    for (const [index, step] of WALK.entries()) {
      expect(await page.locator(".guide-index").innerText()).toBe(step.label);
      expect(await page.locator(".guide-next-button").innerText()).toBe(step.action);
      expect(await page.getAttribute(".hero-card .mantine-Progress-section", "aria-valuenow")).toBe(String(step.progress));
      const active = page.locator("nav.steps button.active");
      expect(await active.locator(".step-number").innerText()).toBe(String(index + 1));
      if (step.eyebrow) expect(await page.locator(".panel .eyebrow").first().innerText()).toBe(step.eyebrow);
      expect(await page.locator(".panel h2").first().innerText()).toBe(step.title);
      await page.mouse.move(0, 0);
      await screenshot(page, step.shot);
      await page.locator(".guide-next-button").click();
    }
    expect(await page.locator(".guide-index").innerText()).toBe("06");
    expect(errors).toEqual([]);
    await context.close();
  });

  it("any step can be reached directly; the header badge never changes", async () => {
    const { context, page } = await openPage(browser, url);
    await goToStep(page, "打开 Codex");
    expect(await page.locator(".finish-hero h2").innerText()).toBe("完成配置，打开 Codex 桌面 App");
    expect(await page.locator(".panel").innerText()).toContain("Base URL：https://ambrel-api.example/v1");
    await goToStep(page, "打开 Codex");
    expect(await page.locator(".guide-index").innerText()).toBe("04");
    expect(await page.locator(".hero-badges").innerText()).toContain("中文增强已开启");
    await context.close();
  });
});

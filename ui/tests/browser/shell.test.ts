import { describe, expect, it } from "vitest";
import type { Browser } from "playwright-core";
import type { Page } from "playwright-core";
import {
  calls,
  emit,
  settle,
  waitForCall,
  goToStep,
  openPage,
  screenshot,
  useBrowserSuite,
  WINDOW,
} from "./harness";

let url: string;
let browser: Browser;

useBrowserSuite((suite) => ({ url, browser } = suite));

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

  it("the start page already shows the first screen; the script takes it over without a warning", async () => {
    const plain = await browser.newContext({ viewport: WINDOW, javaScriptEnabled: false, locale: "zh-CN" });
    const unscripted = await plain.newPage();
    await unscripted.goto(url);
    expect(await unscripted.locator("#app-title").innerText({ timeout: 5_000 })).toBe("Ambrel Codex（聚合安装）");
    expect(await unscripted.locator("nav.steps button.active").innerText()).toContain("选择工具");
    const before = await unscripted.screenshot({ fullPage: true, animations: "disabled" });
    await plain.close();

    const { context, page, errors, warnings } = await openPage(browser, url);
    // Hydrated: React's props sit on the last interactive element of the first screen.
    await page.waitForFunction(() => {
      const button = document.querySelector(".guide-next-button");
      return !!button && Object.keys(button).some((key) => key.startsWith("__reactProps$"));
    });
    await page.waitForTimeout(200);
    const after = await page.screenshot({ fullPage: true, animations: "disabled" });
    expect(after.equals(before)).toBe(true);
    expect(await calls(page)).toEqual([]);
    expect(errors).toEqual([]);
    expect(warnings).toEqual([]);
    await goToStep(page, "安装 Codex");
    expect(await page.locator(".guide-index").innerText()).toBe("02");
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

  it("a listen reply that arrives after the step was left is unsubscribed exactly once", async () => {
    const { context, page, errors } = await openPage(browser, url);
    await page.evaluate(() => ((window as any).__STUB__.holdListen = true));
    await goToStep(page, "安装 Codex");
    const listenCall = await waitForCall(page, "plugin:event|listen");
    const args = (await calls(page))[listenCall].args;
    expect(args).toMatchObject({ event: "codex-download-progress", target: { kind: "Any" } });
    expect(typeof args.handler).toBe("number");
    await goToStep(page, "选择工具");
    await page.waitForTimeout(100);
    expect((await calls(page)).map((c) => c.command)).toEqual(["plugin:event|listen"]);

    await settle(page, listenCall, true, 41);
    const unlistenCall = await waitForCall(page, "plugin:event|unlisten");
    expect((await calls(page))[unlistenCall].args).toStrictEqual({ event: "codex-download-progress", eventId: 41 });
    await emit(page, "codex-download-progress", { phase: "正在下载", downloadedBytes: 1, totalBytes: 2 });
    await page.waitForTimeout(200);
    const log = await page.evaluate(() => (window as any).__STUB__.log as unknown[][]);
    const removals = log.filter((entry) => entry[0] === "unregisterListener");
    expect(removals).toEqual([["unregisterListener", "codex-download-progress", 41]]);
    // The page-side removal comes before the native unlisten call.
    const removalAt = log.findIndex((entry) => entry[0] === "unregisterListener");
    const unlistenAt = log.findIndex((entry) => entry[0] === "invoke" && entry[1] === "plugin:event|unlisten");
    expect(removalAt).toBeLessThan(unlistenAt);
    expect((await calls(page)).filter((c) => c.command === "plugin:event|unlisten")).toHaveLength(1);

    // A refused subscription shows nothing and is never unsubscribed.
    await goToStep(page, "打开 Codex");
    const refused = await waitForCall(page, "plugin:event|listen", 2);
    await settle(page, refused, false, "Command plugin:event|listen not allowed by ACL");
    await goToStep(page, "中文增强");
    await page.waitForTimeout(100);
    expect((await calls(page)).filter((c) => c.command === "plugin:event|unlisten")).toHaveLength(1);
    expect(errors).toEqual([]);
    await context.close();
  });
});

async function layout(page: Page) {
  return page.evaluate(() => {
    const css = (sel: string) => getComputedStyle(document.querySelector(sel)!);
    const width = (sel: string) => document.querySelector(sel)!.getBoundingClientRect().width;
    const heroRow = document.querySelector(".hero-badges")!.parentElement!;
    const guideRow = document.querySelector(".guide-next-button")!.parentElement!;
    return {
      stepColumns: css(".steps").gridTemplateColumns.split(" ").length,
      stepWidths: [...document.querySelectorAll(".step")].map((e) => Math.round(e.getBoundingClientRect().width)),
      stepJustify: css(".step").justifyContent,
      brandMark: width(".brand-mark"),
      badgesFull: Math.abs(width(".hero-badges") - heroRow.clientWidth) < 1,
      guideButtonFull: Math.abs(width(".guide-next-button") - guideRow.clientWidth) < 1,
      guideWrap: getComputedStyle(guideRow).flexWrap,
    };
  });
}

describe("narrow layout", () => {
  it("applies at 760 px and not at 761 px", async () => {
    const wide = await openPage(browser, url, { width: 761 });
    const w = await layout(wide.page);
    expect(w).toMatchObject({ stepColumns: 6, stepJustify: "center", brandMark: 72, badgesFull: false, guideButtonFull: false, guideWrap: "nowrap" });
    expect(new Set(w.stepWidths).size).toBe(1);
    await screenshot(wide.page, "layout-761");
    await goToStep(wide.page, "打开 Codex");
    const openWide = await wide.page.locator(".open-codex-button").boundingBox();
    expect(openWide!.width).toBeLessThan(400);
    await goToStep(wide.page, "配置 API");
    expect(await wide.page.locator(".tutorial-panel").evaluate((e) => getComputedStyle(e).position)).toBe("sticky");
    await wide.context.close();

    const narrow = await openPage(browser, url, { width: 760 });
    const n = await layout(narrow.page);
    expect(n).toMatchObject({ stepColumns: 2, stepJustify: "flex-start", brandMark: 58, badgesFull: true, guideButtonFull: true, guideWrap: "wrap" });
    await screenshot(narrow.page, "layout-760");
    await goToStep(narrow.page, "打开 Codex");
    const hero = await narrow.page.locator(".finish-hero .open-codex-button").evaluate((e) => [
      e.getBoundingClientRect().width,
      e.parentElement!.clientWidth,
    ]);
    expect(Math.abs(hero[0] - hero[1])).toBeLessThan(1);
    await goToStep(narrow.page, "配置 API");
    expect(await narrow.page.locator(".tutorial-panel").evaluate((e) => getComputedStyle(e).position)).toBe("static");
    await narrow.context.close();
  });

  it("the brand mark's text stays inside the mark, clear of the title, at 980 and 760 px", async () => {
    for (const [width, side] of [[980, 72], [760, 58]]) {
      const { context, page } = await openPage(browser, url, { width });
      const box = await page.evaluate(() => {
        const mark = document.querySelector(".brand-mark")!;
        const text = document.createRange();
        text.selectNodeContents(mark);
        const t = text.getBoundingClientRect();
        const m = mark.getBoundingClientRect();
        // The mark's face: its box less the border.
        const face = {
          left: m.left + mark.clientLeft,
          top: m.top + mark.clientTop,
          right: m.left + mark.clientLeft + mark.clientWidth,
          bottom: m.top + mark.clientTop + mark.clientHeight,
        };
        const title = document.querySelector("#app-title")!.getBoundingClientRect();
        return { mark: m.width, text: { left: t.left, top: t.top, right: t.right, bottom: t.bottom }, face, titleLeft: title.left };
      });
      expect(box.mark, `${width} px`).toBe(side);
      expect(box.text.left, `${width} px`).toBeGreaterThanOrEqual(box.face.left);
      expect(box.text.top, `${width} px`).toBeGreaterThanOrEqual(box.face.top);
      expect(box.text.right, `${width} px`).toBeLessThanOrEqual(box.face.right);
      expect(box.text.bottom, `${width} px`).toBeLessThanOrEqual(box.face.bottom);
      expect(box.text.right, `${width} px`).toBeLessThan(box.titleLeft);
      await screenshot(page, `header-${width}`, ".hero-card");
      await context.close();
    }
  });

  it("the 980 px window shows the tutorial panel below the provider panel", async () => {
    const { context, page } = await openPage(browser, url);
    await goToStep(page, "配置 API");
    const form = await page.locator(".provider-panel").boundingBox();
    const tutorial = await page.locator(".tutorial-panel").boundingBox();
    expect(tutorial!.y).toBeGreaterThan(form!.y + form!.height - 1);
    expect(Math.round(tutorial!.width)).toBe(Math.round(form!.width));
    await context.close();
  });
});

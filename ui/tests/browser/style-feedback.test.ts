import { afterEach, describe, expect, it } from "vitest";
import { changelogVersion } from "../../app-version";
import type { Browser, BrowserContext, Page } from "playwright-core";
import {
  calls,
  commandCalls,
  goToStep,
  openPage,
  screenshot,
  settle,
  waitForCall,
  useBrowserSuite,
} from "./harness";

// The page shows the version of the changelog's latest entry.
const VERSION = changelogVersion();

let url: string;
let browser: Browser;
let context: BrowserContext | undefined;

useBrowserSuite((suite) => ({ url, browser } = suite));

afterEach(async () => {
  await context?.close();
  context = undefined;
});

async function openAt(label: string): Promise<Page> {
  const opened = await openPage(browser, url);
  context = opened.context;
  await goToStep(opened.page, label);
  return opened.page;
}

const badges = async (page: Page) => (await page.getByTestId("style-summary").locator(".mantine-Badge-label").allInnerTexts());
const badgeColors = async (page: Page) =>
  page.getByTestId("style-summary").locator(".mantine-Badge-root").evaluateAll((els) => els.map((e) => (e as HTMLElement).style.getPropertyValue("--badge-bg")));

describe("style step", () => {
  it("switches and style drive the summary badges only; leaving resets them", async () => {
    const page = await openAt("中文增强");
    expect(await badges(page)).toEqual(["中文增强 开启", "新手指引 开启", "风格：新手清晰"]);
    await page.getByRole("switch", { name: "Codex 中文增强" }).click({ force: true });
    await page.getByRole("switch", { name: "显示进度指引" }).click({ force: true });
    await page.getByText("简洁专业").click();
    expect(await badges(page)).toEqual(["中文增强 关闭", "新手指引 关闭", "风格：简洁专业"]);
    const colors = await badgeColors(page);
    expect(colors[0]).toContain("gray");
    expect(colors[1]).toContain("gray");
    expect(colors[2]).toContain("teal");
    await page.getByText("诊断优先").click();
    expect((await badges(page))[2]).toBe("风格：诊断优先");
    // Clicking the current step's button changes nothing: the panel keeps its state.
    await goToStep(page, "中文增强");
    expect(await badges(page)).toEqual(["中文增强 关闭", "新手指引 关闭", "风格：诊断优先"]);
    await screenshot(page, "style-changed");
    // Nothing else follows the switches: the header badge, the guide and the complete step.
    expect(await page.locator(".hero-badges").innerText()).toContain("中文增强已开启");
    expect(await page.locator(".guide-card").isVisible()).toBe(true);
    await goToStep(page, "打开 Codex");
    expect(await page.getByRole("switch", { name: "Codex 中文增强" }).isChecked()).toBe(true);
    await goToStep(page, "中文增强");
    expect(await badges(page)).toEqual(["中文增强 开启", "新手指引 开启", "风格：新手清晰"]);
    expect(await commandCalls(page)).toEqual([]);
  });

  it("shows the log path, or the failure text alone; each press asks again", async () => {
    const page = await openAt("中文增强");
    const line = page.getByTestId("log-path");
    expect(await line.innerText()).toBe("尚未读取日志位置。");
    const button = page.getByRole("button", { name: "查看日志位置" });
    await button.click();
    let i = await waitForCall(page, "get_diagnostic_log_path");
    expect((await calls(page))[i].args).toStrictEqual({});
    await settle(page, i, true, "/home/ann/.local/share/Ambrel Codex/logs/codex-open.jsonl");
    await page.getByText("/home/ann/.local/share/Ambrel Codex/logs/codex-open.jsonl").waitFor();
    await button.click();
    i = await waitForCall(page, "get_diagnostic_log_path", 2);
    await settle(page, i, false, "Command get_diagnostic_log_path not allowed");
    await page.getByText("Command get_diagnostic_log_path not allowed", { exact: true }).waitFor();
  });
});

describe("feedback step", () => {
  const form = (page: Page) => ({
    category: page.getByRole("textbox", { name: "问题类型" }),
    contact: page.getByRole("textbox", { name: "联系方式" }),
    message: page.getByRole("textbox", { name: "反馈内容" }),
    submit: page.getByRole("button", { name: "提交反馈" }),
    status: page.getByTestId("feedback-status"),
  });

  it("sends the form verbatim; success clears only the message", async () => {
    const page = await openAt("反馈更新");
    const f = form(page);
    expect(await f.category.inputValue()).toBe("安装问题");
    expect(await f.status.innerText()).toBe("填写后点击提交，反馈会发送到后台。");
    await f.category.click();
    await page.getByRole("option", { name: "Codex 中文显示" }).click();
    await f.contact.fill("  ann@example.org ");
    await f.message.fill("  菜单没有汉化，\n  设置页仍是英文。 ");
    await f.submit.click();
    const i = await waitForCall(page, "submit_feedback");
    expect((await calls(page))[i].args).toStrictEqual({
      feedback: {
        endpointUrl: "https://ambrel-api.example/tessaly/feedback",
        category: "Codex 中文显示",
        contact: "  ann@example.org ",
        message: "  菜单没有汉化，\n  设置页仍是英文。 ",
        appVersion: VERSION,
      },
    });
    expect(await f.status.innerText()).toBe("正在提交反馈...");
    expect(await f.submit.getAttribute("data-loading")).not.toBeNull();
    await screenshot(page, "feedback-submitting");
    await settle(page, i, true, { ok: true, message: "反馈已提交，感谢你的建议。" });
    await page.getByText("反馈已提交，感谢你的建议。").waitFor();
    expect(await f.message.inputValue()).toBe("");
    expect(await f.contact.inputValue()).toBe("  ann@example.org ");
    expect(await f.category.inputValue()).toBe("Codex 中文显示");
  });

  it("an empty message is still sent; a refusal keeps the form", async () => {
    const page = await openAt("反馈更新");
    const f = form(page);
    await f.message.fill("   ");
    await f.submit.click();
    const i = await waitForCall(page, "submit_feedback");
    expect(((await calls(page))[i].args.feedback as Record<string, string>).message).toBe("   ");
    await settle(page, i, false, "请填写更具体的反馈内容。");
    await page.getByText("提交失败：请填写更具体的反馈内容。").waitFor();
    expect(await f.message.inputValue()).toBe("   ");
    expect(await f.submit.getAttribute("data-loading")).toBeNull();
  });

  it("choosing the selected category again makes it 其他建议", async () => {
    const page = await openAt("反馈更新");
    const f = form(page);
    await f.category.click();
    await page.getByRole("option", { name: "安装问题" }).click();
    expect(await f.category.inputValue()).toBe("其他建议");
    await f.submit.click();
    const i = await waitForCall(page, "submit_feedback");
    expect(((await calls(page))[i].args.feedback as Record<string, string>).category).toBe("其他建议");
  });

  it("a result with ok false shows its message and keeps the text", async () => {
    const page = await openAt("反馈更新");
    const f = form(page);
    await f.message.fill("这是一段足够长的反馈");
    await f.submit.click();
    const i = await waitForCall(page, "submit_feedback");
    await settle(page, i, true, { ok: false, message: "稍后再试" });
    await page.getByText("稍后再试").waitFor();
    expect(await f.message.inputValue()).toBe("这是一段足够长的反馈");
  });
});

import { afterEach, describe, expect, it } from "vitest";
import { changelogVersion } from "../../app-version";
import type { Browser, BrowserContext, Page } from "playwright-core";
import {
  activeListeners,
  calls,
  commandCalls,
  emit,
  goToStep,
  openPage,
  screenshot,
  settle,
  waitForCall,
  useBrowserSuite,
} from "./harness";

// The page shows the version of the changelog's latest entry.
const VERSION = changelogVersion();

const EVENT = "update-download-progress";
let url: string;
let browser: Browser;
let context: BrowserContext | undefined;

useBrowserSuite((suite) => ({ url, browser } = suite));

afterEach(async () => {
  await context?.close();
  context = undefined;
});

async function openComplete(): Promise<{ page: Page; errors: string[] }> {
  const opened = await openPage(browser, url);
  context = opened.context;
  await goToStep(opened.page, "打开 Codex");
  await opened.page.waitForFunction((e) => (window as any).__STUB__.activeListeners(e) === 1, EVENT);
  return { page: opened.page, errors: opened.errors };
}

/** The status box's lines, blank lines between paragraphs removed. */
const status = async (page: Page) =>
  (await page.getByTestId("complete-status").innerText())
    .split("\n")
    .filter((line) => line.trim() !== "")
    .join("\n");
const checkButton = (page: Page) => page.getByRole("button", { name: "检查更新" });
const updateButton = (page: Page) => page.getByRole("button", { name: "立即更新" });
const openButton = (page: Page) => page.getByRole("button", { name: "打开 Codex 桌面 App" });

const MANIFEST = {
  version: "0.4.0",
  downloadUrl: "https://download.tessaly.example/tessaly/0.4.0/Tessaly_x64-setup.exe",
  sha256: null,
  notes: "修复安装问题",
  downloads: { "windows-x64": { downloadUrl: "https://download.tessaly.example/w.exe", sha256: null } },
};

async function checkWith(page: Page, n: number, ok: boolean, value: unknown) {
  await checkButton(page).click();
  const i = await waitForCall(page, "check_update", n);
  await settle(page, i, ok, value);
  await page.waitForFunction(() => !document.querySelector("button[data-loading]"));
}

describe("complete step", () => {
  it("first show subscribes only; opening Codex sends the switch and shows the outcome", async () => {
    const { page, errors } = await openComplete();
    expect(await commandCalls(page)).toEqual([]);
    expect(await status(page)).toBe(`最后一步：点击按钮打开 Codex 桌面 App。\n当前版本：${VERSION}。尚未检查更新。`);
    expect(await updateButton(page).count()).toBe(0);

    await openButton(page).click();
    let i = await waitForCall(page, "open_codex");
    expect((await calls(page))[i].args).toStrictEqual({ enhancedMenu: true });
    expect(await status(page)).toContain("正在打开 Codex 桌面 App...");
    await settle(page, i, true, null);
    await page.getByText("已尝试打开 Codex。如果没有看到窗口，请确认 Codex 已安装完成。").waitFor();

    await page.getByRole("switch", { name: "Codex 中文增强" }).click({ force: true });
    await openButton(page).click();
    i = await waitForCall(page, "open_codex", 2);
    expect((await calls(page))[i].args).toStrictEqual({ enhancedMenu: false });
    await settle(page, i, false, "没有找到 Codex 可执行文件，请先完成安装。");
    await page.getByText("没有找到 Codex 可执行文件，请先完成安装。").waitFor();
    expect((await status(page)).split("\n")[0]).toBe("没有找到 Codex 可执行文件，请先完成安装。");
    expect(errors).toEqual([]);
  });

  it("checks and installs an update with held replies and progress", async () => {
    const { page } = await openComplete();
    await checkButton(page).click();
    const check = await waitForCall(page, "check_update");
    expect((await calls(page))[check].args).toStrictEqual({ manifestUrl: "https://ambrel-api.example/tessaly/latest.json" });
    expect(await checkButton(page).getAttribute("data-loading")).not.toBeNull();
    expect(await status(page)).toContain(`当前版本：${VERSION}。正在检查新版本...`);
    await settle(page, check, true, MANIFEST);
    await updateButton(page).waitFor();
    expect(await status(page)).toBe(
      `最后一步：点击按钮打开 Codex 桌面 App。\n当前版本：${VERSION}。发现新版本 0.4.0。\n更新说明：修复安装问题`,
    );
    await screenshot(page, "complete-update-found");

    await updateButton(page).click();
    const install = await waitForCall(page, "download_and_install_update");
    // Handed back as validated: no downloads, no sha256 (it was null), notes kept.
    expect((await calls(page))[install].args).toStrictEqual({
      manifest: { version: "0.4.0", downloadUrl: MANIFEST.downloadUrl, notes: "修复安装问题" },
    });
    const box = page.getByTestId("update-progress");
    const bar = box.locator(".mantine-Progress-section");
    expect(await box.innerText()).toContain("正在连接更新服务器...");
    expect(await bar.getAttribute("aria-valuenow")).toBe("0");
    expect(await status(page)).toContain("正在下载新版本 0.4.0...");
    expect(await updateButton(page).getAttribute("data-loading")).not.toBeNull();
    expect(await checkButton(page).isEnabled()).toBe(true);

    await emit(page, EVENT, { downloaded: 1_048_576, total: 2_097_152, percent: 50 });
    await page.getByText("1.0 MB / 2.0 MB（50%）").waitFor();
    expect(await bar.getAttribute("aria-valuenow")).toBe("50");
    await screenshot(page, "complete-update-downloading");
    await emit(page, EVENT, { downloaded: 2304, total: null, percent: null });
    await page.getByText("已下载 2.3 KB").waitFor();
    expect(await bar.getAttribute("aria-valuenow")).toBe("0");

    await settle(page, install, true, { version: "0.4.0", path: "/tmp/x.exe", reusedCachedFile: false });
    await box.waitFor({ state: "detached" });
    expect(await status(page)).toContain(`当前版本：${VERSION}。新版本 0.4.0 下载完成，正在启动安装程序。`);

    // Offered again; a failure keeps it offered and a cached installer has its own text.
    await updateButton(page).click();
    let i = await waitForCall(page, "download_and_install_update", 2);
    await settle(page, i, false, "无法下载新版本安装包：timed out");
    await page.getByText(`当前版本：${VERSION}。在线更新失败：无法下载新版本安装包：timed out`).waitFor();
    await updateButton(page).click();
    i = await waitForCall(page, "download_and_install_update", 3);
    await settle(page, i, true, { version: "0.4.0", path: "/tmp/x.exe", reusedCachedFile: true });
    await page.getByText(`当前版本：${VERSION}。已使用缓存安装包，正在启动 0.4.0 安装程序。`).waitFor();
  });

  it("a check during an install hides the update button; the box stays until the install ends", async () => {
    const { page } = await openComplete();
    await checkWith(page, 1, true, { version: "1.0.0", downloadUrl: "https://d.example/a", sha256: "AB" });
    await updateButton(page).click();
    const install = await waitForCall(page, "download_and_install_update");
    expect((await calls(page))[install].args).toStrictEqual({
      manifest: { version: "1.0.0", downloadUrl: "https://d.example/a", sha256: "AB" },
    });
    await checkButton(page).click();
    const check = await waitForCall(page, "check_update", 2);
    expect(await updateButton(page).count()).toBe(0);
    expect(await page.getByTestId("update-progress").count()).toBe(1);
    await settle(page, install, true, { version: "1.0.0", path: "/p", reusedCachedFile: false });
    await page.getByTestId("update-progress").waitFor({ state: "detached" });
    await settle(page, check, true, { version: VERSION, downloadUrl: "https://d.example/a" });
    await page.getByText(`当前已经是最新版本 ${VERSION}。`, { exact: false }).waitFor();
  });

  it.each([
    ["the same version", { version: VERSION, downloadUrl: "u" }, `当前已经是最新版本 ${VERSION}。`, false],
    [`${VERSION}.0`, { version: `${VERSION}.0`, downloadUrl: "u", notes: "" }, `当前已经是最新版本 ${VERSION}。`, false],
    ["an older version", { version: "0.3.1", downloadUrl: "u", notes: "旧" }, `当前已经是最新版本 ${VERSION}。`, false],
    ["0.3.10", { version: "0.3.10", downloadUrl: "u" }, "发现新版本 0.3.10。", true],
    ["null", null, "检查更新失败：更新清单格式不正确", false],
    ["a text", "0.4.0", "检查更新失败：更新清单格式不正确", false],
    ["a numeric version", { version: 4, downloadUrl: "u" }, "检查更新失败：更新清单缺少版本号或下载地址", false],
  ])("a manifest with %s", async (_name, manifest, message, offered) => {
    const { page } = await openComplete();
    await checkWith(page, 1, true, manifest);
    expect((await status(page)).split("\n")[1]).toBe(`当前版本：${VERSION}。${message}`);
    expect(await updateButton(page).count()).toBe(offered ? 1 : 0);
    const notes = manifest && typeof manifest === "object" && "notes" in manifest ? manifest.notes : "";
    expect((await status(page)).includes("更新说明")).toBe(Boolean(notes) && !String(message).startsWith("检查更新失败"));
  });

  it("a failed check clears the earlier manifest; leaving the step resets everything", async () => {
    const { page } = await openComplete();
    await checkWith(page, 1, true, MANIFEST);
    await updateButton(page).waitFor();
    await checkWith(page, 2, false, "无法连接更新服务器：connection refused");
    expect(await updateButton(page).count()).toBe(0);
    expect((await status(page)).split("\n")).toEqual([
      "最后一步：点击按钮打开 Codex 桌面 App。",
      `当前版本：${VERSION}。检查更新失败：无法连接更新服务器：connection refused`,
    ]);
    await page.getByRole("switch", { name: "Codex 中文增强" }).click({ force: true });
    await goToStep(page, "中文增强");
    await goToStep(page, "打开 Codex");
    expect(await status(page)).toBe(`最后一步：点击按钮打开 Codex 桌面 App。\n当前版本：${VERSION}。尚未检查更新。`);
    expect(await page.getByRole("switch", { name: "Codex 中文增强" }).isChecked()).toBe(true);
    expect(await activeListeners(page, EVENT)).toBe(1);
  });
});

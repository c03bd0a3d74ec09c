import { describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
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

const WINDOWS_URL = "https://download.tessaly.example/tessaly/latest/Tessaly_x64-setup.exe";
const MAC_URL = "https://download.tessaly.example/tessaly/latest/Tessaly_aarch64.dmg";
const EVENT = "codex-download-progress";

let url: string;
let browser: Browser;

useBrowserSuite((suite) => ({ url, browser } = suite));

/** The status box's lines, blank lines between paragraphs removed. */
const statusText = async (page: Page) =>
  (await page.getByTestId("install-status").innerText())
    .split("\n")
    .filter((line) => line.trim() !== "")
    .join("\n");

async function progressState(page: Page) {
  const block = page.getByTestId("install-progress");
  const bar = block.locator(".mantine-Progress-section");
  return {
    text: (await block.innerText()).replace(/\s+/g, " ").trim(),
    value: await bar.getAttribute("aria-valuenow"),
    animated: (await bar.getAttribute("data-animated")) !== null,
  };
}

describe("install step", () => {
  it("shows the install progress through every phase and the result", async () => {
    const { context, page, errors } = await openPage(browser, url);
    expect(await activeListeners(page, EVENT)).toBe(0);
    await goToStep(page, "安装 Codex");
    await page.waitForFunction((e) => (window as any).__STUB__.activeListeners(e) === 1, EVENT);
    expect(await page.getByLabel("默认下载线路").inputValue()).toBe(WINDOWS_URL);
    expect(await statusText(page)).toBe("本地状态：尚未执行安装。可以直接点击“下载并安装 Codex”。");
    expect(await commandCalls(page)).toEqual([]);

    await page.getByRole("button", { name: "下载并安装 Codex" }).click();
    const install = await waitForCall(page, "download_and_open_codex");
    expect((await calls(page))[install].args).toEqual({ baseUrl: WINDOWS_URL });
    expect(await page.getByRole("button", { name: "下载并安装 Codex" }).getAttribute("data-loading")).not.toBeNull();
    expect(await page.getByRole("button", { name: "检查安装包" }).isEnabled()).toBe(true);
    expect(await progressState(page)).toEqual({ text: "准备下载 请稍等 已下载 0 KB", value: "35", animated: true });
    await screenshot(page, "install-preparing");

    const phases: Array<[unknown, { text: string; value: string; animated: boolean }]> = [
      [{ phase: "准备下载", downloadedBytes: 0, totalBytes: null }, { text: "准备下载 请稍等 已下载 0 KB", value: "35", animated: true }],
      [{ phase: "正在下载", downloadedBytes: 23, totalBytes: 40 }, { text: "正在下载 58% 已下载 0 KB / 0 KB", value: "58", animated: false }],
      [{ phase: "正在下载", downloadedBytes: 1_048_576, totalBytes: 7_340_032 }, { text: "正在下载 14% 已下载 1.0 MB / 7.0 MB", value: "14", animated: false }],
      [{ phase: "正在下载", downloadedBytes: 3_932_160, totalBytes: 7_340_032 }, { text: "正在下载 54% 已下载 3.8 MB / 7.0 MB", value: "54", animated: false }],
      [{ phase: "正在下载", downloadedBytes: 600_000, totalBytes: null }, { text: "正在下载 请稍等 已下载 586 KB", value: "35", animated: true }],
      [{ phase: "正在下载", downloadedBytes: 9_000_000, totalBytes: 7_340_032 }, { text: "正在下载 100% 已下载 8.6 MB / 7.0 MB", value: "100", animated: false }],
      [{ phase: "正在校验", downloadedBytes: 7_340_032, totalBytes: 7_340_032 }, { text: "正在校验 100% 已下载 7.0 MB / 7.0 MB", value: "100", animated: false }],
      [{ phase: "正在安装", downloadedBytes: 0, totalBytes: null }, { text: "正在安装 请稍等 已下载 0 KB", value: "35", animated: true }],
      [{ phase: "安装完成", downloadedBytes: 0, totalBytes: null }, { text: "安装完成 请稍等 已下载 0 KB", value: "35", animated: true }],
    ];
    for (const [payload, expected] of phases) {
      await emit(page, EVENT, payload);
      expect(await progressState(page)).toEqual(expected);
      if ((payload as { downloadedBytes: number }).downloadedBytes === 3_932_160) await screenshot(page, "install-downloading");
    }

    await settle(page, install, true, {
      installed: false,
      installed_version: null,
      available_version: "latest",
      message: "已下载 Codex latest 并打开安装程序，请按安装向导完成安装。",
    });
    await page.getByTestId("install-progress").waitFor({ state: "detached" });
    expect(await statusText(page)).toBe(
      "已下载 Codex latest 并打开安装程序，请按安装向导完成安装。\n可用版本：Codex latest（windows-x64）",
    );
    await screenshot(page, "install-done");

    // Events while no install runs are kept but not shown.
    await emit(page, EVENT, { phase: "正在下载", downloadedBytes: 5, totalBytes: 10 });
    expect(await page.getByTestId("install-progress").count()).toBe(0);
    expect(errors).toEqual([]);
    await context.close();
  });

  it("check: a direct package, a manifest without this platform, a failure in red", async () => {
    const { context, page } = await openPage(browser, url);
    await goToStep(page, "安装 Codex");
    const check = page.getByRole("button", { name: "检查安装包" });
    const pkg = (toolId: string, platform: string, version: string) => ({
      toolId,
      version,
      platform,
      packageUrl: "https://m.example/p",
      checksumSha256: "0".repeat(64),
    });

    await check.click();
    let i = await waitForCall(page, "read_mirror_manifest", 1);
    expect(await check.getAttribute("data-loading")).not.toBeNull();
    await settle(page, i, true, { tools: [pkg("codex", "windows-x64", "latest")] });
    await page.getByText("可用版本：Codex latest（windows-x64）").waitFor();

    await check.click();
    i = await waitForCall(page, "read_mirror_manifest", 2);
    // A new check clears the previous outcome at once.
    expect(await statusText(page)).not.toContain("可用版本");
    await settle(page, i, true, { tools: [pkg("codex", "macos-arm64", "2"), pkg("openclaw", "windows-x64", "3")] });
    await page.getByText("清单中没有找到当前系统可用的 Codex 安装包。").waitFor();

    await page.getByLabel("默认下载线路").fill("");
    await check.click();
    i = await waitForCall(page, "read_mirror_manifest", 3);
    expect((await calls(page))[i].args).toEqual({ baseUrl: "" });
    await settle(page, i, false, "镜像地址无效，请填写完整的 http(s) 地址。");
    await page.getByText("镜像地址无效，请填写完整的 http(s) 地址。").waitFor();
    expect(await statusText(page)).toBe("镜像地址无效，请填写完整的 http(s) 地址。");
    expect(await page.getByTestId("install-status").getAttribute("style")).toContain("red");
    await screenshot(page, "install-failed");
    await context.close();
  });

  it("keeps the known manifest during an install and a failed install shows only its text", async () => {
    const { context, page } = await openPage(browser, url);
    await goToStep(page, "安装 Codex");
    await page.getByRole("button", { name: "检查安装包" }).click();
    let i = await waitForCall(page, "read_mirror_manifest");
    await settle(page, i, true, {
      tools: [{ toolId: "codex", version: "1.2.3", platform: "windows-x64", packageUrl: "u", checksumSha256: "c" }],
    });
    await page.getByText("可用版本：Codex 1.2.3（windows-x64）").waitFor();
    await page.getByRole("button", { name: "下载并安装 Codex" }).click();
    i = await waitForCall(page, "download_and_open_codex");
    expect(await statusText(page)).toContain("可用版本：Codex 1.2.3（windows-x64）");
    expect(await statusText(page)).toContain("准备下载");
    await settle(page, i, false, "安装包校验失败，请检查镜像文件是否完整。");
    await page.getByText("安装包校验失败，请检查镜像文件是否完整。").waitFor();
    expect(await statusText(page)).toBe("安装包校验失败，请检查镜像文件是否完整。");

    // A reply without a version keeps the known manifest.
    await page.getByRole("button", { name: "下载并安装 Codex" }).click();
    i = await waitForCall(page, "download_and_open_codex", 2);
    await settle(page, i, true, { installed: false, installed_version: null, available_version: null, message: "完成" });
    await page.getByText("可用版本：Codex 1.2.3（windows-x64）").waitFor();
    expect(await statusText(page)).toBe("完成\n可用版本：Codex 1.2.3（windows-x64）");
    await context.close();
  });

  it("leaving during an install unsubscribes once; the late reply changes nothing", async () => {
    const { context, page } = await openPage(browser, url);
    await goToStep(page, "安装 Codex");
    await page.waitForFunction((e) => (window as any).__STUB__.activeListeners(e) === 1, EVENT);
    await page.getByRole("button", { name: "下载并安装 Codex" }).click();
    const i = await waitForCall(page, "download_and_open_codex");
    await goToStep(page, "选择工具");
    await waitForCall(page, "plugin:event|unlisten");
    expect(await activeListeners(page, EVENT)).toBe(0);
    await settle(page, i, true, { installed: false, installed_version: null, available_version: "9", message: "done" });
    await goToStep(page, "安装 Codex");
    expect(await statusText(page)).toBe("本地状态：尚未执行安装。可以直接点击“下载并安装 Codex”。");
    const all = await calls(page);
    expect(all.filter((c) => c.command === "plugin:event|unlisten")).toHaveLength(1);
    expect(all.filter((c) => c.command === "plugin:event|listen")).toHaveLength(2);
    await context.close();
  });

  it("a Mac web view gets the Mac line, label and notice", async () => {
    const { context, page } = await openPage(browser, url, {
      userAgent: "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_4) AppleWebKit/605.1.15 (KHTML, like Gecko)",
    });
    await goToStep(page, "安装 Codex");
    expect(await page.getByLabel("默认下载线路").inputValue()).toBe(MAC_URL);
    expect(await page.getByText("当前识别：macOS · Apple Silicon。").count()).toBe(1);
    const notice = await page.getByTestId("mac-notice").innerText();
    expect(notice).toContain("Mac 提示“App 已损坏”时");
    expect(notice).toContain('xattr -dr com.apple.quarantine "/Applications/Ambrel Codex.app"');
    await screenshot(page, "install-mac");
    await context.close();
  });
});

import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import type { Browser, BrowserContext, Page } from "playwright-core";
import {
  calls,
  closeServer,
  commandCalls,
  goToStep,
  openPage,
  screenshot,
  settle,
  startProviderServer,
  waitForCall,
  useBrowserSuite,
} from "./harness";

let url: string;
let browser: Browser;
let provider: Awaited<ReturnType<typeof startProviderServer>>;
let context: BrowserContext | undefined;

useBrowserSuite((suite) => ({ url, browser } = suite));

beforeAll(async () => {
  provider = await startProviderServer();
});

afterAll(async () => {
  if (provider) await closeServer(provider.server);
});

afterEach(async () => {
  await context?.close();
  context = undefined;
  provider.requests.length = 0;
});

async function openProvider(): Promise<{ page: Page; errors: string[] }> {
  const opened = await openPage(browser, url);
  context = opened.context;
  await goToStep(opened.page, "配置 API");
  return { page: opened.page, errors: opened.errors };
}

const baseUrlField = (page: Page) => page.getByRole("textbox", { name: "Base URL", exact: true });
const keyField = (page: Page) => page.locator(".provider-panel input[type=password]");
const modelField = (page: Page) => page.getByRole("textbox", { name: "默认模型" });
const hint = (page: Page) => page.getByTestId("model-hint").innerText();
const saveStatus = (page: Page) => page.getByTestId("save-status").innerText();
const preset = (page: Page, id: string) => page.locator(`.provider-card[data-preset="${id}"]`);
const fetchButton = (page: Page) => page.getByRole("button", { name: "一键获取上游模型" });
const saveButton = (page: Page) => page.getByRole("button", { name: "保存 API 配置" });

async function useCustomProvider(page: Page, key = "sk-test") {
  await preset(page, "custom").click();
  await baseUrlField(page).fill(`${provider.url}/v1//`);
  await keyField(page).fill(key);
}

describe("provider step", () => {
  it("first show: Ambrel API preset, fixed URL and protocol, empty key, default model", async () => {
    const { page, errors } = await openProvider();
    expect(await preset(page, "ambrel_api").getAttribute("class")).toBe("provider-card selected");
    expect(await baseUrlField(page).inputValue()).toBe("https://ambrel-api.example/v1");
    expect(await baseUrlField(page).isDisabled()).toBe(true);
    expect(await page.getByLabel("Responses API").isChecked()).toBe(true);
    expect(await page.getByLabel("Chat Completions").isDisabled()).toBe(true);
    expect(await keyField(page).inputValue()).toBe("");
    expect(await modelField(page).inputValue()).toBe("gpt-5.5");
    expect(await hint(page)).toBe("粘贴 API Key 后，可以一键获取上游模型列表。");
    expect(await saveStatus(page)).toBe("API 配置尚未保存。");
    const link = page.locator(".provider-panel a", { hasText: "ambrel-api.example" });
    expect(await link.getAttribute("href")).toBe("https://ambrel-api.example/");
    expect(await link.getAttribute("target")).toBe("_blank");
    expect(await link.getAttribute("rel")).toBe("noreferrer");
    expect(await commandCalls(page)).toEqual([]);
    expect(errors).toEqual([]);
  });

  it("validation comes first, URL before key, and sends nothing", async () => {
    const { page } = await openProvider();
    const cases: Array<[() => Promise<void>, string]> = [
      [async () => keyField(page).fill("   "), "API Key（密钥）不能为空"],
      [async () => { await preset(page, "custom").click(); await baseUrlField(page).fill(""); }, "Base URL（接口地址）格式不正确"],
      [async () => baseUrlField(page).fill("ftp://files.example/v1"), "Base URL（接口地址）必须以 http 或 https 开头"],
      [async () => { await baseUrlField(page).fill("https://api.example/v1"); await keyField(page).fill(""); }, "API Key（密钥）不能为空"],
    ];
    for (const [arrange, message] of cases) {
      await arrange();
      await fetchButton(page).click();
      expect(await hint(page)).toBe(message);
      await saveButton(page).click();
      expect(await saveStatus(page)).toBe(message);
    }
    expect(await commandCalls(page)).toEqual([]);
    expect(provider.requests).toEqual([]);
  });

  it("presets fill the form; the key survives every change", async () => {
    const { page } = await openProvider();
    await keyField(page).fill("  sk-keep  ");
    await preset(page, "openai").click();
    await preset(page, "custom").click();
    expect(await baseUrlField(page).inputValue()).toBe("https://api.openai.com/v1");
    expect(await baseUrlField(page).isEnabled()).toBe(true);
    expect(await page.getByLabel("Responses API").isChecked()).toBe(true);
    expect(await modelField(page).inputValue()).toBe("gpt-5.5");
    expect(await hint(page)).toBe("已切换供应商，粘贴 Key 后可重新获取上游模型。");
    await preset(page, "deepseek").click();
    expect(await baseUrlField(page).inputValue()).toBe("https://api.deepseek.com");
    expect(await page.getByLabel("Chat Completions").isChecked()).toBe(true);
    expect(await modelField(page).inputValue()).toBe("deepseek-chat");
    expect(await keyField(page).inputValue()).toBe("  sk-keep  ");
    await preset(page, "zhipu").click();
    expect(await modelField(page).inputValue()).toBe("glm-4.5");
    await screenshot(page, "provider-zhipu");
  });

  it("saves in order with the exact snake_case arguments", async () => {
    const { page } = await openProvider();
    await preset(page, "deepseek").click();
    await keyField(page).fill(" sk-live ");
    await saveButton(page).click();
    const first = await waitForCall(page, "save_provider_record");
    const expected = {
      provider: {
        name: "DeepSeek 官方",
        base_url: "https://api.deepseek.com",
        api_key: "sk-live",
        protocol: "chat_completions",
        default_model: "deepseek-chat",
        user_agent: "Tessaly/1.0",
      },
    };
    expect((await calls(page))[first].args).toStrictEqual(expected);
    expect(await keyField(page).inputValue()).toBe("sk-live");
    expect(await saveStatus(page)).toBe("API 配置尚未保存。");
    await page.waitForTimeout(100);
    expect((await commandCalls(page)).map((c) => c.command)).toEqual(["save_provider_record"]);
    await settle(page, first, true, null);
    const second = await waitForCall(page, "write_provider_config");
    expect((await calls(page))[second].args).toStrictEqual(expected);
    await settle(page, second, true, null);
    await page.getByText("配置已保存到 Codex。本次保存已自动备份旧配置。").waitFor();
    await screenshot(page, "provider-saved");
  });

  it("a failed first command stops the sequence; a failed second one is shown too", async () => {
    const { page } = await openProvider();
    await keyField(page).fill("sk-1");
    await saveButton(page).click();
    let i = await waitForCall(page, "save_provider_record");
    await settle(page, i, false, "保存 API Key 到系统凭据失败: locked");
    await page.getByText("保存失败：保存 API Key 到系统凭据失败: locked").waitFor();
    await page.waitForTimeout(100);
    expect((await commandCalls(page)).map((c) => c.command)).toEqual(["save_provider_record"]);

    await saveButton(page).click();
    i = await waitForCall(page, "save_provider_record", 2);
    await settle(page, i, true, null);
    i = await waitForCall(page, "write_provider_config");
    await settle(page, i, false, "写入 auth.json 失败: disk full");
    await page.getByText("保存失败：写入 auth.json 失败: disk full").waitFor();
  });

  it("fetches the model list cross-origin, keeps first occurrences of duplicate ids", async () => {
    const { page, errors } = await openProvider();
    await useCustomProvider(page);
    provider.json(200, {
      data: [{ id: "gpt-5" }, { id: "gpt-5-mini" }, { id: "gpt-5" }, { id: "" }, { id: 3 }, "x", { id: "o3" }, { id: "claude" }, { id: "gpt-5-mini" }],
    });
    await fetchButton(page).click();
    await page.getByText("已获取 4 个模型，请选择要写入 Codex 的默认模型。").waitFor();
    expect(provider.requests).toHaveLength(1);
    expect(provider.requests[0]).toMatchObject({ method: "GET", path: "/v1/models", authorization: "Bearer sk-test" });
    expect(provider.requests[0].origin).toBe(url);
    expect(await modelField(page).inputValue()).toBe("gpt-5");
    await screenshot(page, "provider-fetched", ".provider-panel");

    // Opening the field offers every fetched id, whatever the field shows; typing filters.
    const options = page.getByRole("option");
    const offered = async () => {
      await options.first().waitFor();
      return options.allInnerTexts();
    };
    const all = ["gpt-5", "gpt-5-mini", "o3", "claude"];
    await modelField(page).click();
    expect(await offered()).toEqual(all);
    await screenshot(page, "provider-models");
    await modelField(page).press("End");
    await modelField(page).pressSequentially("-m");
    expect(await offered()).toEqual(["gpt-5-mini"]);
    await modelField(page).fill("cl");
    expect(await offered()).toEqual(["claude"]);
    await options.filter({ hasText: "claude" }).click();
    expect(await modelField(page).inputValue()).toBe("claude");
    await modelField(page).click();
    expect(await offered()).toEqual(all);
    await page.keyboard.press("Escape");
    await modelField(page).click();
    expect(await offered()).toEqual(all);
    await keyField(page).click();
    expect(await modelField(page).inputValue()).toBe("claude");
    await saveButton(page).click();
    const i = await waitForCall(page, "save_provider_record");
    expect(((await calls(page))[i].args.provider as Record<string, string>).default_model).toBe("claude");
    expect(errors).toEqual([]);
  });

  it("blanks pasted around the URL and the key are taken off before the request and the save", async () => {
    const { page } = await openProvider();
    // U+3000 in front would make the URL unparsable, a blank before the key doubles the
    // one after "Bearer", a blank after the URL lands in the request path.
    const pasted = async () => {
      await baseUrlField(page).fill(`\u3000 ${provider.url}/v1 \t`);
      await keyField(page).fill(" sk-pad\u00a0 ");
    };
    const fieldsShowTrimmed = async () => {
      expect(await baseUrlField(page).inputValue()).toBe(`${provider.url}/v1`);
      expect(await keyField(page).inputValue()).toBe("sk-pad");
    };
    await preset(page, "custom").click();
    await pasted();
    provider.json(200, { data: [{ id: "pad-model" }] });
    await fetchButton(page).click();
    await page.getByText("已获取 1 个模型，请选择要写入 Codex 的默认模型。").waitFor();
    expect(provider.requests).toHaveLength(1);
    expect(provider.requests[0]).toMatchObject({ path: "/v1/models", authorization: "Bearer sk-pad" });
    await fieldsShowTrimmed();

    await pasted();
    await saveButton(page).click();
    const first = await waitForCall(page, "save_provider_record");
    expect((await calls(page))[first].args.provider).toMatchObject({ base_url: `${provider.url}/v1`, api_key: "sk-pad" });
    await fieldsShowTrimmed();
    await settle(page, first, true, null);
    const second = await waitForCall(page, "write_provider_config");
    expect((await calls(page))[second].args.provider).toMatchObject({ base_url: `${provider.url}/v1`, api_key: "sk-pad" });
  });

  it("an empty list, a 401 and a non-JSON body: fixed hints, no second attempt", async () => {
    const { page } = await openProvider();
    await useCustomProvider(page);
    await modelField(page).fill("typed-model");
    provider.json(200, { data: [] });
    await fetchButton(page).click();
    await page.getByText("上游返回空模型列表，可以手动填写模型后保存。").waitFor();
    expect(await modelField(page).inputValue()).toBe("typed-model");

    provider.json(401, { error: "bad key" });
    await fetchButton(page).click();
    await page.getByText("模型列表获取失败，可以手动填写模型后保存。").waitFor();
    provider.reply((res) => {
      res.writeHead(200, { "Content-Type": "text/html" }).end("<html>");
    });
    await fetchButton(page).click();
    await page.getByText("模型列表获取失败，可以手动填写模型后保存。").waitFor();
    expect(provider.requests).toHaveLength(3);
    expect(await modelField(page).inputValue()).toBe("typed-model");

    // The typed model is what gets saved: the hint's advice works.
    await saveButton(page).click();
    const i = await waitForCall(page, "save_provider_record");
    expect(((await calls(page))[i].args.provider as Record<string, string>).default_model).toBe("typed-model");
  });

  it("a network-level failure gets exactly one more attempt", async () => {
    const { page } = await openProvider();
    await useCustomProvider(page);
    provider.refuseCors();
    provider.json(200, { data: [{ id: "after-retry" }] });
    await fetchButton(page).click();
    await page.getByText("已获取 1 个模型，请选择要写入 Codex 的默认模型。").waitFor();
    expect(provider.requests.map((r) => r.path)).toEqual(["/v1/models", "/v1/models"]);

    provider.refuseCors();
    provider.refuseCors();
    await fetchButton(page).click();
    await page.getByText("模型列表获取失败，可以手动填写模型后保存。").waitFor();
    await page.waitForTimeout(200);
    expect(provider.requests).toHaveLength(4);
    expect(await modelField(page).inputValue()).toBe("after-retry");
  });

  it("a reply that arrives after the provider, URL or key changed changes nothing", async () => {
    const { page } = await openProvider();
    // The abandoned request's "connecting" hint gives way at once: to the switch hint for a
    // preset change, to the first-show hint for an edit of the URL or the key.
    const changes: Array<[string, () => Promise<void>, string]> = [
      ["preset", () => preset(page, "custom").click(), "已切换供应商，粘贴 Key 后可重新获取上游模型。"],
      ["base URL", () => baseUrlField(page).fill(`${provider.url}/other/v1`), "粘贴 API Key 后，可以一键获取上游模型列表。"],
      ["key", () => keyField(page).fill("sk-other"), "粘贴 API Key 后，可以一键获取上游模型列表。"],
    ];
    await useCustomProvider(page);
    for (const [name, change, hintAfterChange] of changes) {
      const release = provider.hold(200, { data: [{ id: `stale-${name}` }] });
      const before = provider.requests.length;
      await fetchButton(page).click();
      await expect.poll(() => provider.requests.length).toBe(before + 1);
      expect(await fetchButton(page).getAttribute("data-loading")).not.toBeNull();
      expect(await hint(page)).toBe("正在连接上游并读取模型列表...");
      const modelBefore = await modelField(page).inputValue();
      await change();
      expect(await hint(page), name).toBe(hintAfterChange);
      expect(await fetchButton(page).getAttribute("data-loading")).toBeNull();
      release();
      await page.waitForTimeout(300);
      expect(await hint(page), name).toBe(hintAfterChange);
      expect(await modelField(page).inputValue()).toBe(modelBefore);
      expect(await page.getByText(`stale-${name}`).count()).toBe(0);
    }
  });

  it("leaving the step forgets list, hint and status but keeps the form; a late reply changes nothing", async () => {
    const { page } = await openProvider();
    await useCustomProvider(page, "sk-stay");
    await modelField(page).fill("my-model");
    await page.getByLabel("Chat Completions").check();
    const release = provider.hold(200, { data: [{ id: "late-model" }] });
    await fetchButton(page).click();
    await expect.poll(() => provider.requests.length).toBe(1);
    await goToStep(page, "安装 Codex");
    release();
    await page.waitForTimeout(300);
    await goToStep(page, "配置 API");
    expect(await preset(page, "custom").getAttribute("class")).toBe("provider-card selected");
    expect(await keyField(page).inputValue()).toBe("sk-stay");
    expect(await modelField(page).inputValue()).toBe("my-model");
    expect(await page.getByLabel("Chat Completions").isChecked()).toBe(true);
    expect(await hint(page)).toBe("粘贴 API Key 后，可以一键获取上游模型列表。");
    expect(await saveStatus(page)).toBe("API 配置尚未保存。");
    await goToStep(page, "打开 Codex");
    const summary = await page.locator(".panel").innerText();
    expect(summary).toContain(`Base URL：${provider.url}/v1//`);
    expect(summary).toContain("默认模型：my-model");
    expect(summary).toContain("协议：Chat Completions");
  });
});

import { describe, expect, it } from "vitest";
import {
  INITIAL_PROVIDER_FORM,
  PROVIDER_PRESETS,
  buildModelHeaders,
  distinctIds,
  effectiveModel,
  fetchUpstreamModels,
  findPreset,
  modelsUrl,
  parseModelIds,
  toCodexProviderConfig,
  toProviderRecord,
  validateProvider,
  type FetchLike,
  type ProviderForm,
} from "../../src/provider";

const form = (patch: Partial<ProviderForm>): ProviderForm => ({ ...INITIAL_PROVIDER_FORM, ...patch });
const record = (baseUrl: string, apiKey: string) => toProviderRecord(form({ providerPresetId: "custom", baseUrl, apiKey }));

describe("validateProvider", () => {
  it.each([
    ["an empty base URL", "", "k", "Base URL（接口地址）格式不正确"],
    ["a relative base URL", "api.example/v1", "k", "Base URL（接口地址）格式不正确"],
    ["an unparsable URL is reported before an empty key", "http://", "", "Base URL（接口地址）格式不正确"],
    ["an ftp URL", "ftp://files.example/v1", "k", "Base URL（接口地址）必须以 http 或 https 开头"],
    ["the scheme is checked before the key", "file:///tmp", "  ", "Base URL（接口地址）必须以 http 或 https 开头"],
    ["an empty key", "https://api.example/v1", "", "API Key（密钥）不能为空"],
    ["a key of blanks", "https://api.example/v1", " \t\n ", "API Key（密钥）不能为空"],
    ["a key of Unicode blanks", "https://api.example/v1", "\u0085\u3000\u2007", "API Key（密钥）不能为空"],
  ])("%s", (_name, baseUrl, apiKey, message) => {
    expect(validateProvider(record(baseUrl, apiKey))).toEqual({ ok: false, message });
  });

  it.each([
    ["https", "https://api.example/v1", "sk-1"],
    ["plain http with a port", "http://127.0.0.1:8080/v1", "sk-1"],
    ["upper-case scheme", "HTTPS://API.EXAMPLE/v1", "sk-1"],
    ["a key with blanks around it", "https://api.example/v1", "  sk-1  "],
    ["a URL with blanks around it", "\u3000 https://api.example/v1 \u00a0", "sk-1"],
  ])("accepts %s", (_name, baseUrl, apiKey) => {
    expect(validateProvider(record(baseUrl, apiKey))).toEqual({ ok: true });
  });
});

describe("records", () => {
  it.each([
    ["ambrel_api", "Ambrel API"],
    ["openai", "OpenAI 官方"],
    ["deepseek", "DeepSeek 官方"],
    ["zhipu", "智谱官方"],
    ["custom", "custom"],
    ["unknown-id", "Ambrel API"],
  ])("preset %s is stored as %j", (id, name) => {
    expect(toProviderRecord(form({ providerPresetId: id })).name).toBe(name);
  });

  it.each([
    ["the form's model", form({ selectedModel: "m1" }), "m1"],
    ["the preset default when empty", form({ providerPresetId: "deepseek", selectedModel: "" }), "deepseek-chat"],
    ["the global default for presets without one", form({ providerPresetId: "custom", selectedModel: "" }), "gpt-5.5"],
  ])("the effective model is %s", (_name, f, model) => {
    expect(effectiveModel(f)).toBe(model);
    expect(toProviderRecord(f).defaultModel).toBe(model);
  });

  it("sends the URL and the key without the blanks around them, with snake_case keys", () => {
    // Unicode White_Space at both ends goes (U+0085 and U+3000 included); blanks inside,
    // and characters outside that set (U+200B), stay.
    const f = form({
      providerPresetId: "custom",
      baseUrl: "\u3000 http://x.example/v1/\t\u0085",
      apiKey: "\u00a0 sk key\u200b \u2028\r\n",
      protocol: "chat_completions",
      selectedModel: "",
    });
    expect(toCodexProviderConfig(toProviderRecord(f))).toEqual({
      name: "custom",
      base_url: "http://x.example/v1/",
      api_key: "sk key\u200b",
      protocol: "chat_completions",
      default_model: "gpt-5.5",
      user_agent: "Tessaly/1.0",
    });
  });

  it("has five presets in display order; only custom is editable", () => {
    expect(PROVIDER_PRESETS.map((p) => p.id)).toEqual(["ambrel_api", "openai", "deepseek", "zhipu", "custom"]);
    expect(PROVIDER_PRESETS.filter((p) => p.editable).map((p) => p.id)).toEqual(["custom"]);
    expect(findPreset("openai").baseUrl).toBe("https://api.openai.com/v1");
    expect(findPreset("nope").id).toBe("ambrel_api");
  });
});

describe("modelsUrl", () => {
  it.each([
    ["https://api.example/v1", "https://api.example/v1/models"],
    ["https://api.example/v1/", "https://api.example/v1/models"],
    ["https://api.example/v1///", "https://api.example/v1/models"],
    ["https://api.deepseek.com", "https://api.deepseek.com/models"],
    ["https://api.example/v1?x=1", "https://api.example/v1?x=1/models"],
    ["", "/models"],
  ])("%j → %j", (base, url) => {
    expect(modelsUrl(base)).toBe(url);
  });
});

describe("parseModelIds", () => {
  it.each([
    [
      "the mixed fixture keeps x1 and x2",
      { data: [{ id: "x1" }, { id: "" }, { id: 7 }, "bare", { id: "x2" }] },
      ["x1", "x2"],
    ],
    ["an empty data list", { data: [] }, []],
    ["no data member", { models: [{ id: "a" }] }, []],
    ["data that is not an array", { data: { id: "a" } }, []],
    ["a body that is an array", [{ id: "a" }], []],
    ["null", null, []],
    ["a text", "x", []],
    ["null elements", { data: [null, { id: "a" }] }, ["a"]],
    ["order follows data; duplicates are left for the caller", { data: [{ id: "b" }, { id: "a" }, { id: "b" }] }, ["b", "a", "b"]],
  ])("%s", (_name, body, ids) => {
    expect(parseModelIds(body)).toEqual(ids);
  });

  it("distinctIds keeps first occurrences in order", () => {
    expect(distinctIds(["b", "a", "b", "c", "a"])).toEqual(["b", "a", "c"]);
  });
});

describe("buildModelHeaders", () => {
  it("adds the bearer key and, when asked, the product User-Agent", () => {
    const withUa = buildModelHeaders("sk-1", true);
    expect(withUa.get("Authorization")).toBe("Bearer sk-1");
    expect(withUa.get("User-Agent")).toBe("Tessaly/1.0");
    const without = buildModelHeaders("sk-1", false);
    expect(without.get("User-Agent")).toBeNull();
  });
});

/** A fake fetch that plays a script of outcomes and records each request. */
function scriptedFetch(outcomes: Array<() => Promise<Response>>) {
  const requests: Array<{ url: string; userAgent: string | null; authorization: string | null }> = [];
  const impl: FetchLike = async (url, init) => {
    const headers = init?.headers as Headers;
    requests.push({ url, userAgent: headers.get("User-Agent"), authorization: headers.get("Authorization") });
    const next = outcomes.shift();
    if (!next) throw new Error("unexpected request");
    return next();
  };
  return { impl, requests };
}

const json = (status: number, body: unknown) => () => Promise.resolve(new Response(JSON.stringify(body), { status }));
const text = (status: number, body: string) => () => Promise.resolve(new Response(body, { status }));
const networkError = () => () => Promise.reject(new TypeError("Failed to fetch"));
const abortError = () => () => Promise.reject(new DOMException("aborted", "AbortError"));

describe("fetchUpstreamModels", () => {
  const ok = json(200, { data: [{ id: "m1" }, { id: "m2" }] });
  it.each([
    ["success on the first attempt", [ok], { ids: ["m1", "m2"] }, [true]],
    ["network failure, then success without User-Agent", [networkError(), ok], { ids: ["m1", "m2"] }, [true, false]],
    ["network failure twice is final", [networkError(), networkError()], { error: TypeError }, [true, false]],
    ["network failure, then 500 is final", [networkError(), json(500, {})], { error: Error }, [true, false]],
    ["a 401 is final, no second attempt", [json(401, { error: "no" })], { error: Error }, [true]],
    ["a 302-less 404 is final", [json(404, {})], { error: Error }, [true]],
    ["a body that is not JSON is final", [text(200, "<html>")], { error: SyntaxError }, [true]],
    ["an abort is final", [abortError()], { error: DOMException }, [true]],
    ["an empty list is a success", [json(200, { data: [] })], { ids: [] }, [true]],
    ["a 204-style 2xx with JSON body still parses", [json(201, { data: [{ id: "z" }] })], { ids: ["z"] }, [true]],
  ] as const)("%s", async (_name, outcomes, expected, userAgents) => {
    const { impl, requests } = scriptedFetch([...outcomes]);
    const result = fetchUpstreamModels("https://api.example/v1//", "sk-9", impl);
    if ("ids" in expected) await expect(result).resolves.toEqual(expected.ids);
    else await expect(result).rejects.toBeInstanceOf(expected.error);
    expect(requests.map((r) => r.userAgent !== null)).toEqual(userAgents);
    for (const r of requests) {
      expect(r.url).toBe("https://api.example/v1/models");
      expect(r.authorization).toBe("Bearer sk-9");
    }
  });

  it("makes no second attempt once the request was abandoned", async () => {
    const controller = new AbortController();
    const { impl, requests } = scriptedFetch([
      () => {
        controller.abort();
        return Promise.reject(new TypeError("Failed to fetch"));
      },
    ]);
    await expect(fetchUpstreamModels("https://api.example/v1", "k", impl, controller.signal)).rejects.toBeInstanceOf(TypeError);
    expect(requests).toHaveLength(1);
  });
});

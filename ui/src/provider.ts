// Provider presets and the provider step's pure logic: the form, validation, records and
// the model-list request made by the page itself.
import {
  DEEPSEEK_BASE_URL,
  DEFAULT_MODEL,
  DEFAULT_PROTOCOL,
  DEFAULT_PROVIDER_BASE_URL,
  OPENAI_BASE_URL,
  PROVIDER_USER_AGENT,
  ZHIPU_BASE_URL,
} from "./config";

export interface ProviderForm {
  providerPresetId: string;
  baseUrl: string;
  apiKey: string;
  protocol: string;
  selectedModel: string;
}

export const INITIAL_PROVIDER_FORM: ProviderForm = {
  providerPresetId: "ambrel_api",
  baseUrl: DEFAULT_PROVIDER_BASE_URL,
  apiKey: "",
  protocol: DEFAULT_PROTOCOL,
  selectedModel: DEFAULT_MODEL,
};

export interface ProviderPreset {
  id: string;
  name: string;
  description: string;
  baseUrl: string;
  protocol: string;
  defaultModel: string;
  editable: boolean;
}

export const PROVIDER_PRESETS: readonly ProviderPreset[] = [
  {
    id: "ambrel_api",
    name: "Ambrel API",
    description: "2 折 GPT 模型聚合，推荐新手使用",
    baseUrl: DEFAULT_PROVIDER_BASE_URL,
    protocol: DEFAULT_PROTOCOL,
    defaultModel: DEFAULT_MODEL,
    editable: false,
  },
  {
    id: "openai",
    name: "OpenAI 官方",
    description: "使用 OpenAI 官方 API Key 直连",
    baseUrl: OPENAI_BASE_URL,
    protocol: "responses",
    defaultModel: DEFAULT_MODEL,
    editable: false,
  },
  {
    id: "deepseek",
    name: "DeepSeek 官方",
    description: "DeepSeek 官方 OpenAI 兼容接口",
    baseUrl: DEEPSEEK_BASE_URL,
    protocol: "chat_completions",
    defaultModel: "deepseek-chat",
    editable: false,
  },
  {
    id: "zhipu",
    name: "智谱官方",
    description: "智谱官方 OpenAI 兼容接口",
    baseUrl: ZHIPU_BASE_URL,
    protocol: "chat_completions",
    defaultModel: "glm-4.5",
    editable: false,
  },
  {
    id: "custom",
    name: "自定义",
    description: "手动填写 Base URL、协议和模型",
    baseUrl: "",
    protocol: "responses",
    defaultModel: DEFAULT_MODEL,
    editable: true,
  },
];

export const PROTOCOL_OPTIONS = [
  { value: "responses", label: "Responses API" },
  { value: "chat_completions", label: "Chat Completions" },
] as const;

export interface ProviderRecord {
  name: string;
  baseUrl: string;
  apiKey: string;
  protocol: string;
  defaultModel: string;
  userAgent: string;
}

/** The record as the provider-configuration commands read it (snake_case keys). */
export interface CodexProviderConfig {
  name: string;
  base_url: string;
  api_key: string;
  protocol: string;
  default_model: string;
  user_agent: string;
}

export type ValidationResult = { ok: true } | { ok: false; message: string };

export function findPreset(id: string): ProviderPreset {
  return PROVIDER_PRESETS.find((preset) => preset.id === id) ?? PROVIDER_PRESETS[0];
}

/** The form's model when set, else its preset's default, else the global default. */
export function effectiveModel(form: ProviderForm): string {
  return form.selectedModel || findPreset(form.providerPresetId).defaultModel || DEFAULT_MODEL;
}

const OUTER_WHITE_SPACE = /^\p{White_Space}+|\p{White_Space}+$/gu;

/** The text without the characters of the Unicode White_Space set at either end. */
export function trimWhiteSpace(text: string): string {
  return text.replace(OUTER_WHITE_SPACE, "");
}

/**
 * The record that is validated, requested with and saved. Blanks pasted around the base
 * URL or the key would reach Codex inside its request path or after "Bearer ": both go.
 */
export function toProviderRecord(form: ProviderForm): ProviderRecord {
  const preset = findPreset(form.providerPresetId);
  return {
    name: preset.id === "custom" ? "custom" : preset.name,
    baseUrl: trimWhiteSpace(form.baseUrl),
    apiKey: trimWhiteSpace(form.apiKey),
    protocol: form.protocol,
    defaultModel: effectiveModel(form),
    userAgent: PROVIDER_USER_AGENT,
  };
}

export function toCodexProviderConfig(record: ProviderRecord): CodexProviderConfig {
  return {
    name: record.name,
    base_url: record.baseUrl,
    api_key: record.apiKey,
    protocol: record.protocol,
    default_model: record.defaultModel,
    user_agent: record.userAgent,
  };
}

/** URL first (parse, then scheme), then the key. Nothing is changed. */
export function validateProvider(record: ProviderRecord): ValidationResult {
  let url: URL;
  try {
    url = new URL(record.baseUrl);
  } catch {
    return { ok: false, message: "Base URL（接口地址）格式不正确" };
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") {
    return { ok: false, message: "Base URL（接口地址）必须以 http 或 https 开头" };
  }
  if (trimWhiteSpace(record.apiKey) === "") {
    return { ok: false, message: "API Key（密钥）不能为空" };
  }
  return { ok: true };
}

export function modelsUrl(baseUrl: string): string {
  return `${baseUrl.replace(/\/+$/, "")}/models`;
}

/** Bearer authorization and, when asked, the product User-Agent (dropped if refused). */
export function buildModelHeaders(apiKey: string, withUserAgent: boolean): Headers {
  const headers = new Headers();
  headers.set("Authorization", `Bearer ${apiKey}`);
  if (withUserAgent) {
    try {
      headers.set("User-Agent", PROVIDER_USER_AGENT);
    } catch {
      // A web view that forbids this header simply goes without it.
    }
  }
  return headers;
}

/** Model ids from an OpenAI-style list body: `data[].id` texts in order, others dropped. */
export function parseModelIds(body: unknown): string[] {
  if (body === null || typeof body !== "object") return [];
  const data = (body as { data?: unknown }).data;
  if (!Array.isArray(data)) return [];
  const ids: string[] = [];
  for (const element of data) {
    if (element === null || typeof element !== "object") continue;
    const id = (element as { id?: unknown }).id;
    if (typeof id === "string" && id !== "") ids.push(id);
  }
  return ids;
}

/** Keeps the first occurrence of every id (the model field offers each id once). */
export function distinctIds(ids: readonly string[]): string[] {
  return [...new Set(ids)];
}

export type FetchLike = (input: string, init?: RequestInit) => Promise<Response>;

/** Thrown for a reply outside 200–299; not a network failure, so it is never retried. */
export class ModelListStatusError extends Error {
  constructor(readonly status: number) {
    super(`HTTP ${status}`);
    this.name = "ModelListStatusError";
  }
}

/**
 * GETs `<base>/models`. A TypeError of the first attempt (network failure, cross-origin
 * refusal, a header that cannot be sent) gets exactly one more attempt without the
 * User-Agent; a bad status or a body that is not JSON is final.
 */
export async function fetchUpstreamModels(
  baseUrl: string,
  apiKey: string,
  fetchImpl: FetchLike = (input, init) => fetch(input, init),
  signal?: AbortSignal,
): Promise<string[]> {
  const url = modelsUrl(baseUrl);
  const attempt = async (withUserAgent: boolean): Promise<string[]> => {
    const response = await fetchImpl(url, { headers: buildModelHeaders(apiKey, withUserAgent), signal });
    if (response.status < 200 || response.status > 299) {
      throw new ModelListStatusError(response.status);
    }
    return parseModelIds(await response.json());
  };
  try {
    return await attempt(true);
  } catch (err) {
    if (err instanceof TypeError && !signal?.aborted) {
      return attempt(false);
    }
    throw err;
  }
}

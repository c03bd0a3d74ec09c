// The wizard's step table and the page-wide helpers every panel uses.

export const STEPS = ["tool", "install", "provider", "complete", "style", "feedback"] as const;
export type StepId = (typeof STEPS)[number];

export const STEP_LABELS: Record<StepId, string> = {
  tool: "选择工具",
  install: "安装 Codex",
  provider: "配置 API",
  complete: "打开 Codex",
  style: "中文增强",
  feedback: "反馈更新",
};

export const STEP_PROGRESS: Record<StepId, number> = {
  tool: 16,
  install: 32,
  provider: 50,
  complete: 66,
  style: 84,
  feedback: 100,
};

export interface StepGuide {
  label: string;
  current: string;
  next: string;
  action: string;
}

export const STEP_GUIDE: Record<StepId, StepGuide> = {
  tool: {
    label: "01",
    current: "选择工具：第一版主打 Codex 一键安装和 API 配置。",
    next: "下一步：下载并安装 Codex 桌面 App。",
    action: "下一步",
  },
  install: {
    label: "02",
    current: "安装 Codex：使用默认线路下载安装包。",
    next: "下一步：配置 API 供应商和令牌。",
    action: "下一步",
  },
  provider: {
    label: "03",
    current: "配置 API：选择供应商、粘贴 Key，并一键获取上游模型。",
    next: "下一步：保存配置后打开 Codex 桌面 App。",
    action: "下一步",
  },
  complete: {
    label: "04",
    current: "完成配置：打开 Codex 桌面 App。",
    next: "下一步：可继续设置中文增强和界面风格。",
    action: "下一步",
  },
  style: {
    label: "05",
    current: "设置风格：管理 Codex 中文增强和诊断信息。",
    next: "下一步：提交使用反馈，方便后续版本更新。",
    action: "下一步",
  },
  feedback: {
    label: "06",
    current: "意见反馈：提交安装、配置、中文显示或更新问题。",
    next: "反馈会进入后台，后续用于版本更新排期。",
    action: "完成",
  },
};

/** The step after `step`; the last step gives itself, an unknown id the first step. */
export function nextStep(step: string): StepId {
  const index = (STEPS as readonly string[]).indexOf(step);
  if (index < 0) return STEPS[0];
  return STEPS[Math.min(index + 1, STEPS.length - 1)];
}

/** The text a panel shows for a failure: an error object's message, else the value as text. */
export function errorText(value: unknown): string {
  if (value instanceof Error) return value.message;
  return String(value);
}

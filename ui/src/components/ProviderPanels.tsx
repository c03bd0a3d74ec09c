import { useEffect, useRef, useState } from "react";
import {
  Alert,
  Anchor,
  Autocomplete,
  Badge,
  Box,
  Button,
  Group,
  Paper,
  PasswordInput,
  Radio,
  SimpleGrid,
  Stack,
  Text,
  TextInput,
  Title,
} from "@mantine/core";
import { invoke } from "../bridge";
import { DEFAULT_PROVIDER_BASE_URL, PROVIDER_SITE_HOST, PROVIDER_SITE_URL, SUPPORT_CONTACT_ID } from "../config";
import {
  PROTOCOL_OPTIONS,
  PROVIDER_PRESETS,
  distinctIds,
  effectiveModel,
  fetchUpstreamModels,
  findPreset,
  toCodexProviderConfig,
  toProviderRecord,
  validateProvider,
  type ProviderForm,
  type ProviderPreset,
} from "../provider";
import { errorText } from "../steps";
import { PanelHeading } from "./PanelHeading";

const INITIAL_MODEL_HINT = "粘贴 API Key 后，可以一键获取上游模型列表。";
const INITIAL_SAVE_STATUS = "API 配置尚未保存。";

export function ProviderStepPanel({
  form,
  onFormChange,
}: {
  form: ProviderForm;
  onFormChange: (form: ProviderForm) => void;
}) {
  const [models, setModels] = useState<string[]>([]);
  const [loadingModels, setLoadingModels] = useState(false);
  const [modelHint, setModelHint] = useState(INITIAL_MODEL_HINT);
  const [saveStatus, setSaveStatus] = useState(INITIAL_SAVE_STATUS);
  // Text of the model field while the user types in it; null shows the effective model.
  const [modelDraft, setModelDraft] = useState<string | null>(null);
  // Whether the user typed since the model list was opened: only typing narrows the list,
  // so opening the field offers every model whatever the field shows.
  const [modelTyped, setModelTyped] = useState(false);

  // The form as of the latest render, so a late reply changes the form that is current then.
  const formRef = useRef(form);
  formRef.current = form;
  // The running model-list request. Changing the provider, base URL or key, or leaving the
  // step, abandons it: its reply must never show one provider's models under another.
  const requestRef = useRef<AbortController | null>(null);
  // Returns whether a request was running.
  const abandonModelRequest = (): boolean => {
    if (!requestRef.current) return false;
    requestRef.current.abort();
    requestRef.current = null;
    setLoadingModels(false);
    return true;
  };
  useEffect(
    () => () => {
      requestRef.current?.abort();
      requestRef.current = null;
    },
    [],
  );

  const preset = findPreset(form.providerPresetId);
  const model = effectiveModel(form);
  const modelOptions = models.length > 0 ? models : [model];

  const changeField = <K extends keyof ProviderForm>(key: K, value: ProviderForm[K]) => {
    // The "connecting" hint must not outlive its request.
    if ((key === "baseUrl" || key === "apiKey") && abandonModelRequest()) setModelHint(INITIAL_MODEL_HINT);
    onFormChange({ ...formRef.current, [key]: value });
  };

  const selectPreset = (next: ProviderPreset) => {
    abandonModelRequest();
    setModels([]);
    setModelHint("已切换供应商，粘贴 Key 后可重新获取上游模型。");
    setModelDraft(null);
    const current = formRef.current;
    onFormChange({
      providerPresetId: next.id,
      baseUrl: next.baseUrl !== "" ? next.baseUrl : current.baseUrl,
      apiKey: current.apiKey,
      protocol: next.protocol,
      selectedModel: next.defaultModel !== "" ? next.defaultModel : current.selectedModel,
    });
  };

  const chooseModel = (value: string) => {
    setModelDraft(value);
    const current = formRef.current;
    onFormChange({ ...current, selectedModel: value !== "" ? value : findPreset(current.providerPresetId).defaultModel });
  };

  // The record of the current form; the fields then show its base URL and key, without
  // the blanks that were pasted around them.
  const takeRecord = () => {
    const current = formRef.current;
    const record = toProviderRecord(current);
    if (record.baseUrl !== current.baseUrl || record.apiKey !== current.apiKey) {
      onFormChange({ ...current, baseUrl: record.baseUrl, apiKey: record.apiKey });
    }
    return record;
  };

  const loadModels = async () => {
    const record = takeRecord();
    const validation = validateProvider(record);
    if (!validation.ok) {
      setModelHint(validation.message);
      return;
    }
    abandonModelRequest();
    const request = new AbortController();
    requestRef.current = request;
    setLoadingModels(true);
    setModelHint("正在连接上游并读取模型列表...");
    let ids: string[] | null = null;
    try {
      ids = distinctIds(await fetchUpstreamModels(record.baseUrl, record.apiKey, undefined, request.signal));
    } catch {
      ids = null;
    }
    if (requestRef.current !== request) return; // abandoned: the reply changes nothing
    requestRef.current = null;
    if (ids === null) {
      setModels([]);
      setModelHint("模型列表获取失败，可以手动填写模型后保存。");
    } else {
      setModels(ids);
      setModelDraft(null);
      onFormChange({ ...formRef.current, selectedModel: ids.length > 0 ? ids[0] : record.defaultModel });
      setModelHint(
        ids.length > 0
          ? `已获取 ${ids.length} 个模型，请选择要写入 Codex 的默认模型。`
          : "上游返回空模型列表，可以手动填写模型后保存。",
      );
    }
    setLoadingModels(false);
  };

  const saveProvider = async () => {
    const record = takeRecord();
    const validation = validateProvider(record);
    if (!validation.ok) {
      setSaveStatus(validation.message);
      return;
    }
    const provider = toCodexProviderConfig(record);
    try {
      await invoke<null>("save_provider_record", { provider });
      await invoke<null>("write_provider_config", { provider });
      setSaveStatus("配置已保存到 Codex。本次保存已自动备份旧配置。");
    } catch (err) {
      setSaveStatus(`保存失败：${errorText(err)}`);
    }
  };

  return (
    <Paper className="panel provider-panel" radius="md" p="xl">
      <Stack gap="md">
        <PanelHeading
          eyebrow="第 3 步"
          title="配置 API 供应商"
          description="新手默认选择 Ambrel API。选择供应商后会自动填写 Base URL、协议和推荐模型，你只需要粘贴 Key。"
        />
        <Alert color="blue" variant="light">
          Ambrel API 是 2 折 GPT 模型聚合入口。
          <Anchor href={PROVIDER_SITE_URL} target="_blank" rel="noreferrer" ml={4}>
            {PROVIDER_SITE_HOST}
          </Anchor>
          ：充值后创建令牌，把 Key 粘贴到这里。
        </Alert>
        <SimpleGrid cols={{ base: 1, sm: 2, md: 4 }} spacing="sm">
          {PROVIDER_PRESETS.map((p) => (
            <button
              key={p.id}
              type="button"
              className={p.id === preset.id ? "provider-card selected" : "provider-card"}
              aria-pressed={p.id === preset.id}
              data-preset={p.id}
              onClick={() => selectPreset(p)}
            >
              <span className="provider-icon">{Array.from(p.name)[0]}</span>
              <Text fw={900}>{p.name}</Text>
              <Text size="sm" c="dimmed">
                {p.description}
              </Text>
            </button>
          ))}
        </SimpleGrid>
        <SimpleGrid cols={{ base: 1, sm: 2 }} spacing="sm">
          <TextInput
            label="Base URL"
            description={preset.editable ? "自定义供应商需要填写接口地址。" : "已根据供应商自动填写。"}
            value={form.baseUrl}
            placeholder={DEFAULT_PROVIDER_BASE_URL}
            disabled={!preset.editable}
            onChange={(event) => changeField("baseUrl", event.currentTarget.value)}
          />
          <Radio.Group label="协议类型" value={form.protocol} onChange={(value) => changeField("protocol", value)}>
            <Group>
              {PROTOCOL_OPTIONS.map((option) => (
                <Radio key={option.value} value={option.value} label={option.label} disabled={!preset.editable} />
              ))}
            </Group>
          </Radio.Group>
        </SimpleGrid>
        <PasswordInput
          label="API Key"
          description="这里只保存到本机 Codex 配置中，不会显示完整 Key。"
          placeholder="粘贴你创建的 API Key"
          value={form.apiKey}
          onChange={(event) => changeField("apiKey", event.currentTarget.value)}
        />
        <Autocomplete
          label="默认模型"
          description="点击一键获取上游模型后，可以从供应商返回的模型列表中选择。"
          value={modelDraft ?? model}
          data={modelOptions}
          filter={modelTyped ? undefined : ({ options }) => options}
          onInput={() => setModelTyped(true)}
          onDropdownClose={() => setModelTyped(false)}
          onChange={chooseModel}
          onBlur={() => setModelDraft(null)}
        />
        <Alert color="gray" variant="light" data-testid="model-hint">
          {modelHint}
        </Alert>
        <Group>
          <Button className="primary-action" loading={loadingModels} onClick={loadModels}>
            一键获取上游模型
          </Button>
          <Button className="success-action" onClick={saveProvider}>
            保存 API 配置
          </Button>
        </Group>
        <Alert color="green" variant="light">
          自动识别配置写入位置：Windows 写入 %USERPROFILE%\.codex；Mac 写入 ~/.codex。
        </Alert>
        <Text c="dimmed" data-testid="save-status">
          {saveStatus}
        </Text>
      </Stack>
    </Paper>
  );
}

const TUTORIAL_STEPS = [
  { number: "1", title: "打开网站", line: `进入 ${PROVIDER_SITE_HOST}，登录后到充值页面。` },
  { number: "2", title: "创建令牌", line: "充值后在后台创建 API 令牌，复制生成的 Key。" },
  { number: "3", title: "回到软件填写", line: "粘贴 Key，点击“一键获取上游模型”。" },
  { number: "4", title: "保存并打开 Codex", line: "选择模型后保存配置，再打开 Codex 桌面 App。" },
];

export function ProviderTutorialPanel() {
  return (
    <Paper className="panel tutorial-panel" radius="md" p="xl">
      <Stack gap="md">
        <Group justify="space-between">
          <Box>
            <Text className="eyebrow">新手教程</Text>
            <Title order={2}>Ambrel API 配置步骤</Title>
          </Box>
          <Badge color="green" variant="light">
            Ambrel API
          </Badge>
        </Group>
        <Box className="tutorial-hero">
          <Text fw={900}>Ambrel API 是什么</Text>
          <Text size="sm" c="dimmed">
            2 折 GPT 模型聚合入口，适合国内用户快速配置 Codex 代理 API。
          </Text>
        </Box>
        <Stack className="tutorial-steps" gap="sm">
          {TUTORIAL_STEPS.map((s) => (
            <Box key={s.number} className="tutorial-step">
              <span className="tutorial-step-number">{s.number}</span>
              <div>
                <b>{s.title}</b>
                <span>{s.line}</span>
              </div>
            </Box>
          ))}
        </Stack>
        <Paper className="write-path-card" radius="md" p="md">
          <Text fw={800}>自动写入位置</Text>
          <Text size="sm" c="dimmed">
            Windows：%USERPROFILE%\.codex
          </Text>
          <Text size="sm" c="dimmed">
            Mac：~/.codex
          </Text>
        </Paper>
        <Paper className="support-card">
          <Text fw={800}>客服联系方式</Text>
          <Text c="dimmed">{SUPPORT_CONTACT_ID}</Text>
        </Paper>
      </Stack>
    </Paper>
  );
}

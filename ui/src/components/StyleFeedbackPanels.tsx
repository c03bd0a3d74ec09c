import { useState } from "react";
import { Alert, Badge, Button, Group, Paper, SegmentedControl, Select, SimpleGrid, Stack, Switch, Text, TextInput, Textarea } from "@mantine/core";
import { invoke } from "../bridge";
import { APP_VERSION, FEEDBACK_ENDPOINT_URL, SUPPORT_CONTACT_ID } from "../config";
import { errorText } from "../steps";
import { PanelHeading } from "./PanelHeading";

export const INTERFACE_STYLES = [
  { value: "beginner", label: "新手清晰" },
  { value: "compact", label: "简洁专业" },
  { value: "diagnostic", label: "诊断优先" },
];

/** The label of an interface style; any other value reads as "diagnostic", the table's last row. */
export function interfaceStyleLabel(value: string): string {
  return (INTERFACE_STYLES.find((style) => style.value === value) ?? INTERFACE_STYLES[INTERFACE_STYLES.length - 1]).label;
}

function SwitchCard({
  title,
  line,
  checked,
  onChange,
}: {
  title: string;
  line: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
}) {
  return (
    <Paper withBorder radius="md" p="md">
      <Group justify="space-between" align="center" wrap="nowrap">
        <div>
          <Text fw={800}>{title}</Text>
          <Text size="sm" c="dimmed" mt={4}>
            {line}
          </Text>
        </div>
        <Switch checked={checked} onChange={(event) => onChange(event.currentTarget.checked)} aria-label={title} />
      </Group>
    </Paper>
  );
}

export function StyleStepPanel() {
  const [chineseEnhancement, setChineseEnhancement] = useState(true);
  const [showGuide, setShowGuide] = useState(true);
  const [interfaceStyle, setInterfaceStyle] = useState("beginner");
  const [logPathMessage, setLogPathMessage] = useState("尚未读取日志位置。");

  const showLogPath = async () => {
    try {
      setLogPathMessage(await invoke<string>("get_diagnostic_log_path", {}));
    } catch (err) {
      setLogPathMessage(errorText(err));
    }
  };

  return (
    <Paper className="panel" radius="md" p="xl">
      <Stack gap="md">
        <PanelHeading
          eyebrow="第 5 步"
          title="设置风格"
          description="这里先放新手最容易理解的显示与诊断设置，默认推荐项已经选好。"
        />
        <SimpleGrid cols={{ base: 1, sm: 2 }} spacing="md">
          <SwitchCard
            title="Codex 中文增强"
            line="打开 Codex 时自动尝试汉化菜单、侧边栏、首页和插件页。"
            checked={chineseEnhancement}
            onChange={setChineseEnhancement}
          />
          <SwitchCard
            title="显示进度指引"
            line="保留顶部步骤和下一步提示，适合第一次使用的用户。"
            checked={showGuide}
            onChange={setShowGuide}
          />
        </SimpleGrid>
        <Paper withBorder radius="md" p="md">
          <Text fw={800}>界面风格</Text>
          <SegmentedControl mt="sm" data={INTERFACE_STYLES} value={interfaceStyle} onChange={setInterfaceStyle} />
          <Text size="sm" c="dimmed" mt="sm">
            当前版本先保存为页面状态；后续可扩展为全局主题和持久化偏好。
          </Text>
        </Paper>
        <Alert color="blue" variant="light">
          <Group justify="space-between" align="center" gap="sm" wrap="nowrap">
            <div>
              <Text fw={700}>诊断日志</Text>
              <Text size="sm" mt={4} data-testid="log-path">
                {logPathMessage}
              </Text>
            </div>
            <Button variant="light" onClick={showLogPath}>
              查看日志位置
            </Button>
          </Group>
        </Alert>
        <Paper withBorder radius="md" p="md">
          <Group gap="xs" data-testid="style-summary">
            <Badge color={chineseEnhancement ? "green" : "gray"}>中文增强 {chineseEnhancement ? "开启" : "关闭"}</Badge>
            <Badge color={showGuide ? "blue" : "gray"}>新手指引 {showGuide ? "开启" : "关闭"}</Badge>
            <Badge color="teal">风格：{interfaceStyleLabel(interfaceStyle)}</Badge>
          </Group>
        </Paper>
      </Stack>
    </Paper>
  );
}

export const FEEDBACK_CATEGORIES = ["安装问题", "API 配置", "Codex 中文显示", "版本更新", "OpenClaw 预留", "其他建议"];

interface FeedbackResult {
  ok: boolean;
  message: string;
}

export function FeedbackStepPanel() {
  const [category, setCategory] = useState("安装问题");
  const [contact, setContact] = useState("");
  const [message, setMessage] = useState("");
  const [statusMessage, setStatusMessage] = useState("填写后点击提交，反馈会发送到后台。");
  const [submitting, setSubmitting] = useState(false);

  const submit = async () => {
    setSubmitting(true);
    setStatusMessage("正在提交反馈...");
    try {
      const result = await invoke<FeedbackResult>("submit_feedback", {
        feedback: { endpointUrl: FEEDBACK_ENDPOINT_URL, category, contact, message, appVersion: APP_VERSION },
      });
      setStatusMessage(result.message);
      if (result.ok === true) setMessage("");
    } catch (err) {
      setStatusMessage(`提交失败：${errorText(err)}`);
    } finally {
      setSubmitting(false);
    }
  };

  return (
    <Paper className="panel" radius="md" p="xl">
      <Stack gap="md">
        <PanelHeading
          eyebrow="第 6 步"
          title="意见反馈"
          description="遇到安装、API、中文显示或更新问题，可以直接在这里提交。后台会保留版本和诊断信息，方便后续修复。"
        />
        <Select
          label="问题类型"
          data={FEEDBACK_CATEGORIES}
          value={category}
          searchable={false}
          onChange={(value) => setCategory(value ?? "其他建议")}
        />
        <TextInput
          label="联系方式"
          description="可填写微信、手机号或邮箱，方便需要时联系你。"
          placeholder={`例如：${SUPPORT_CONTACT_ID}`}
          value={contact}
          onChange={(event) => setContact(event.currentTarget.value)}
        />
        <Textarea
          label="反馈内容"
          minRows={6}
          autosize
          placeholder="请描述你点了哪里、看到什么提示、希望怎么改。"
          value={message}
          onChange={(event) => setMessage(event.currentTarget.value)}
        />
        <Alert color="gray" variant="light">
          当前版本：{APP_VERSION}。提交时会附带系统类型和诊断日志路径，不会上传 API Key。
        </Alert>
        <Group justify="space-between" wrap="nowrap">
          <Text c="dimmed" data-testid="feedback-status">
            {statusMessage}
          </Text>
          <Button className="primary-action" loading={submitting} onClick={submit}>
            提交反馈
          </Button>
        </Group>
      </Stack>
    </Paper>
  );
}

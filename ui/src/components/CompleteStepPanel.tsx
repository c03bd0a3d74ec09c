import { useState } from "react";
import { Alert, Anchor, Badge, Button, Group, List, Paper, Progress, SimpleGrid, Stack, Switch, Text, ThemeIcon, Title } from "@mantine/core";
import { invoke } from "../bridge";
import { APP_VERSION, DEFAULT_MODEL, PROVIDER_SITE_HOST, PROVIDER_SITE_URL, UPDATE_MANIFEST_URL, SUPPORT_CONTACT_ID } from "../config";
import type { ProviderForm } from "../provider";
import { errorText } from "../steps";
import {
  formatUpdateProgress,
  isNewerVersion,
  parseUpdateManifest,
  type UpdateDownloadProgress,
  type UpdateInstallResult,
  type ValidatedManifest,
} from "../update";
import { useBridgeEvent } from "../useBridgeEvent";

export function CompleteStepPanel({ providerForm }: { providerForm: ProviderForm }) {
  const [launchMessage, setLaunchMessage] = useState("最后一步：点击按钮打开 Codex 桌面 App。");
  const [updateMessage, setUpdateMessage] = useState("尚未检查更新。");
  const [latestManifest, setLatestManifest] = useState<ValidatedManifest | null>(null);
  const [checkingUpdate, setCheckingUpdate] = useState(false);
  const [installingUpdate, setInstallingUpdate] = useState(false);
  const [updateProgress, setUpdateProgress] = useState<UpdateDownloadProgress | null>(null);
  const [enhancedMenu, setEnhancedMenu] = useState(true);

  useBridgeEvent<UpdateDownloadProgress>("update-download-progress", setUpdateProgress);

  const openCodex = async () => {
    setLaunchMessage("正在打开 Codex 桌面 App...");
    try {
      await invoke("open_codex", { enhancedMenu });
      setLaunchMessage("已尝试打开 Codex。如果没有看到窗口，请确认 Codex 已安装完成。");
    } catch (err) {
      setLaunchMessage(errorText(err));
    }
  };

  const checkUpdate = async () => {
    setCheckingUpdate(true);
    setUpdateMessage("正在检查新版本...");
    setLatestManifest(null);
    try {
      const manifest = parseUpdateManifest(await invoke("check_update", { manifestUrl: UPDATE_MANIFEST_URL }));
      setLatestManifest(manifest);
      setUpdateMessage(
        isNewerVersion(APP_VERSION, manifest.version)
          ? `发现新版本 ${manifest.version}。`
          : `当前已经是最新版本 ${APP_VERSION}。`,
      );
    } catch (err) {
      setUpdateMessage(`检查更新失败：${errorText(err)}`);
    } finally {
      setCheckingUpdate(false);
    }
  };

  const installUpdate = async (manifest: ValidatedManifest) => {
    setInstallingUpdate(true);
    setUpdateProgress(null);
    setUpdateMessage(`正在下载新版本 ${manifest.version}...`);
    try {
      const result = await invoke<UpdateInstallResult>("download_and_install_update", { manifest });
      setUpdateMessage(
        result.reusedCachedFile
          ? `已使用缓存安装包，正在启动 ${result.version} 安装程序。`
          : `新版本 ${result.version} 下载完成，正在启动安装程序。`,
      );
    } catch (err) {
      setUpdateMessage(`在线更新失败：${errorText(err)}`);
    } finally {
      setInstallingUpdate(false);
    }
  };

  const offerUpdate = latestManifest !== null && isNewerVersion(APP_VERSION, latestManifest.version);

  return (
    <Paper className="panel" radius="md" p="xl">
      <Stack gap="md">
        <Paper className="finish-hero" radius="md" p="lg">
          <Group justify="space-between" align="center" gap="md">
            <div>
              <Badge color="green" variant="filled">
                第 4 步 / 最后一步
              </Badge>
              <Title order={2} mt={8}>
                完成配置，打开 Codex 桌面 App
              </Title>
              <Text c="dimmed" mt={6}>
                API 保存后，点击右侧按钮启动 Codex，并开始使用你选择的模型。
              </Text>
            </div>
            <Button className="open-codex-button success-action" size="xl" onClick={openCodex}>
              打开 Codex 桌面 App
            </Button>
          </Group>
        </Paper>

        <SimpleGrid cols={{ base: 1, sm: 2 }} spacing="md">
          <Paper withBorder radius="md" p="md">
            <Text fw={700}>当前 API 设置</Text>
            <Text size="sm" c="dimmed" mt={8}>
              Base URL：{providerForm.baseUrl}
            </Text>
            <Text size="sm" c="dimmed">
              默认模型：{providerForm.selectedModel || DEFAULT_MODEL}
            </Text>
            <Text size="sm" c="dimmed">
              协议：{providerForm.protocol === "responses" ? "Responses API" : "Chat Completions"}
            </Text>
          </Paper>
          <Paper withBorder radius="md" p="md">
            <Text fw={700}>配置写入位置</Text>
            <Text size="sm" c="dimmed" mt={8}>
              Windows：%USERPROFILE%\.codex
            </Text>
            <Text size="sm" c="dimmed">
              Mac：~/.codex
            </Text>
            <Text size="sm" c="dimmed">
              保存前会自动备份旧配置。
            </Text>
          </Paper>
        </SimpleGrid>

        <Paper withBorder radius="md" p="md">
          <Group justify="space-between" align="center" gap="md">
            <div>
              <Text fw={700}>Codex 中文增强</Text>
              <Text size="sm" c="dimmed" mt={4}>
                默认开启，不修改官方安装包；打开 Codex 时运行时尝试汉化页面和原生菜单。
              </Text>
            </div>
            <Switch
              checked={enhancedMenu}
              onChange={(event) => setEnhancedMenu(event.currentTarget.checked)}
              aria-label="Codex 中文增强"
            />
          </Group>
        </Paper>

        <Paper withBorder radius="md" p="md">
          <Text fw={700}>Ambrel API 配置教程</Text>
          <List
            mt="sm"
            spacing="xs"
            icon={
              <ThemeIcon color="blue" size={20} radius="xl">
                ✓
              </ThemeIcon>
            }
          >
            <List.Item>
              打开{" "}
              <Anchor href={PROVIDER_SITE_URL} target="_blank" rel="noreferrer">
                {PROVIDER_SITE_HOST}
              </Anchor>
              。
            </List.Item>
            <List.Item>充值后创建令牌，把令牌复制到“配置 API”的 API Key。</List.Item>
            <List.Item>点击“一键获取上游模型”，选择模型后保存配置。</List.Item>
            <List.Item>客服联系方式：{SUPPORT_CONTACT_ID}。</List.Item>
          </List>
        </Paper>

        <Alert color="yellow" variant="light">
          下载后提示“不安全程序”通常是因为安装包没有认证，允许安装即可。
        </Alert>

        <Group>
          <Button variant="default" loading={checkingUpdate} onClick={checkUpdate}>
            检查更新
          </Button>
          {offerUpdate && latestManifest && (
            <Button variant="light" loading={installingUpdate} onClick={() => installUpdate(latestManifest)}>
              立即更新
            </Button>
          )}
        </Group>

        {installingUpdate && (
          <Paper withBorder radius="md" p="md" data-testid="update-progress">
            <Text fw={700}>正在下载新版本安装包</Text>
            <Progress mt="sm" striped animated value={updateProgress?.percent ?? 0} aria-label="更新下载进度" />
            <Text size="sm" c="dimmed" mt={6}>
              {formatUpdateProgress(updateProgress)}
            </Text>
          </Paper>
        )}

        <Alert color="gray" variant="light" data-testid="complete-status">
          <Text>{launchMessage}</Text>
          <Text mt={6}>
            当前版本：{APP_VERSION}。{updateMessage}
          </Text>
          {latestManifest?.notes ? <Text mt={6}>更新说明：{latestManifest.notes}</Text> : null}
        </Alert>
      </Stack>
    </Paper>
  );
}

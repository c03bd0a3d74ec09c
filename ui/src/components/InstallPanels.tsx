import { useMemo, useState } from "react";
import { Alert, Badge, Box, Button, Code, Group, Paper, Progress, SimpleGrid, Stack, Text, TextInput, Title } from "@mantine/core";
import { invoke } from "../bridge";
import {
  detectPlatform,
  downloadPercent,
  findCodexPackage,
  formatInstallBytes,
  type CodexDownloadProgress,
  type InstallStatus,
  type MirrorManifest,
} from "../install";
import { errorText } from "../steps";
import { useBridgeEvent } from "../useBridgeEvent";
import { PanelHeading } from "./PanelHeading";

export function ToolStepPanel() {
  return (
    <Paper className="panel" radius="md" p="xl">
      <Stack gap="md">
        <Group justify="space-between" align="flex-start">
          <PanelHeading
            eyebrow="第 1 步"
            title="选择工具"
            description="第一版主打 Codex 一键安装和 API 配置。OpenClaw 入口先预留，后续版本上线。"
          />
          <Badge color="green" variant="light">
            Codex 当前可用
          </Badge>
        </Group>
        <SimpleGrid cols={{ base: 1, sm: 2 }}>
          <Paper className="tool-card selected" radius="md" p="lg">
            <Group wrap="nowrap">
              <Box className="tool-icon">C</Box>
              <Box className="tool-copy">
                <Title order={3}>Codex</Title>
                <Text c="dimmed">下载安装 + API 配置 + 打开桌面 App。</Text>
              </Box>
              <Badge color="blue">已选择</Badge>
            </Group>
          </Paper>
          <Paper className="tool-card disabled" radius="md" p="lg">
            <Group wrap="nowrap">
              <Box className="tool-icon muted">O</Box>
              <Box className="tool-copy">
                <Title order={3}>OpenClaw</Title>
                <Text c="dimmed">预留入口，后续加入一键安装和代理 API 配置。</Text>
              </Box>
              <Badge color="yellow" variant="light">
                预留
              </Badge>
            </Group>
          </Paper>
        </SimpleGrid>
      </Stack>
    </Paper>
  );
}

function ProgressBlock({ progress }: { progress: CodexDownloadProgress }) {
  const percent = downloadPercent(progress);
  const total = progress.totalBytes;
  return (
    <Stack gap={6} data-testid="install-progress">
      <Group justify="space-between">
        <Text fw={700}>{progress.phase}</Text>
        <Text>{percent === null ? "请稍等" : `${percent}%`}</Text>
      </Group>
      {percent === null ? (
        <Progress value={35} striped animated aria-label="下载进度" />
      ) : (
        <Progress value={percent} aria-label="下载进度" />
      )}
      <Text size="sm" c="dimmed">
        已下载 {formatInstallBytes(progress.downloadedBytes)}
        {typeof total === "number" && total !== 0 ? ` / ${formatInstallBytes(total)}` : ""}
      </Text>
    </Stack>
  );
}

export function InstallStepPanel() {
  const detected = useMemo(() => detectPlatform(), []);
  const [downloadLine, setDownloadLine] = useState(detected.defaultUrl);
  const [packageManifest, setPackageManifest] = useState<MirrorManifest | null>(null);
  const [failureText, setFailureText] = useState("");
  const [resultMessage, setResultMessage] = useState("");
  const [checkingPackage, setCheckingPackage] = useState(false);
  const [installingCodex, setInstallingCodex] = useState(false);
  const [progress, setProgress] = useState<CodexDownloadProgress | null>(null);

  useBridgeEvent<CodexDownloadProgress>("codex-download-progress", setProgress);

  const matchedPackage = packageManifest ? findCodexPackage(packageManifest, detected.platform) : undefined;

  const checkPackage = async () => {
    setFailureText("");
    setResultMessage("");
    setPackageManifest(null);
    setCheckingPackage(true);
    try {
      setPackageManifest(await invoke<MirrorManifest>("read_mirror_manifest", { baseUrl: downloadLine }));
    } catch (err) {
      setFailureText(errorText(err));
    } finally {
      setCheckingPackage(false);
    }
  };

  const installCodex = async () => {
    const line = downloadLine;
    setFailureText("");
    setResultMessage("");
    setProgress({ phase: "准备下载", downloadedBytes: 0, totalBytes: null });
    setInstallingCodex(true);
    try {
      const status = await invoke<InstallStatus>("download_and_open_codex", { baseUrl: line });
      setResultMessage(status.message);
      if (typeof status.available_version === "string" && status.available_version !== "") {
        setPackageManifest({
          tools: [
            {
              toolId: "codex",
              version: status.available_version,
              platform: detected.platform,
              packageUrl: line,
              checksumSha256: "",
            },
          ],
        });
      }
    } catch (err) {
      setFailureText(errorText(err));
    } finally {
      setInstallingCodex(false);
    }
  };

  const failed = failureText !== "";
  return (
    <Paper className="panel" radius="md" p="xl">
      <Stack gap="md">
        <PanelHeading
          eyebrow="第 2 步"
          title="安装 Codex"
          description="软件会自动识别当前系统并填入对应下载线路。Windows 使用 x64 安装包，Mac 使用 Apple Silicon DMG。"
        />
        <Alert color="blue" variant="light">
          当前识别：{detected.label}。如果识别不准，可以手动替换下面的下载地址。
        </Alert>
        <TextInput
          label="默认下载线路"
          description="Windows 和 Mac 分别使用不同安装包；这里默认使用当前系统对应线路。"
          value={downloadLine}
          placeholder={detected.defaultUrl}
          onChange={(event) => setDownloadLine(event.currentTarget.value)}
        />
        <Group>
          <Button variant="default" loading={checkingPackage} onClick={checkPackage}>
            检查安装包
          </Button>
          <Button className="primary-action" loading={installingCodex} onClick={installCodex}>
            下载并安装 Codex
          </Button>
        </Group>
        {detected.platform === "macos-arm64" && (
          <Alert color="yellow" variant="light" data-testid="mac-notice">
            <Stack gap={4}>
              <Text fw={700}>Mac 提示“App 已损坏”时</Text>
              <Text size="sm">1. 先将 Ambrel Codex.app 拖入“应用程序”文件夹。</Text>
              <Text size="sm">2. 打开“终端”，粘贴下面命令并按回车。</Text>
              <Code block>xattr -dr com.apple.quarantine "/Applications/Ambrel Codex.app"</Code>
              <Text size="sm">3. 回到“应用程序”，重新打开 Ambrel Codex.app。</Text>
            </Stack>
          </Alert>
        )}
        <Alert color={failed ? "red" : "blue"} variant="light" data-testid="install-status">
          {failed ? (
            <Text style={{ whiteSpace: "pre-line" }}>{failureText}</Text>
          ) : (
            <Stack gap="xs">
              {installingCodex && progress && <ProgressBlock progress={progress} />}
              {resultMessage !== "" && <Text>{resultMessage}</Text>}
              {matchedPackage && (
                <Text>
                  可用版本：Codex {matchedPackage.version}（{matchedPackage.platform}）
                </Text>
              )}
              {packageManifest && !matchedPackage && <Text>清单中没有找到当前系统可用的 Codex 安装包。</Text>}
              {!packageManifest && resultMessage === "" && !installingCodex && (
                <Text>本地状态：尚未执行安装。可以直接点击“下载并安装 Codex”。</Text>
              )}
            </Stack>
          )}
        </Alert>
      </Stack>
    </Paper>
  );
}

import { useState } from "react";
import {
  AppShell,
  Badge,
  Box,
  Button,
  Container,
  Group,
  MantineProvider,
  Paper,
  Progress,
  SimpleGrid,
  Stack,
  Text,
  Title,
  type MantineColorSchemeManager,
} from "@mantine/core";
import { APP_VERSION } from "../config";
import { INITIAL_PROVIDER_FORM, type ProviderForm } from "../provider";
import { STEPS, STEP_GUIDE, STEP_LABELS, STEP_PROGRESS, nextStep, type StepId } from "../steps";
import { ToolStepPanel, InstallStepPanel } from "./InstallPanels";
import { ProviderStepPanel, ProviderTutorialPanel } from "./ProviderPanels";
import { CompleteStepPanel } from "./CompleteStepPanel";
import { FeedbackStepPanel, StyleStepPanel } from "./StyleFeedbackPanels";

/** The page stores nothing: the colour scheme is forced to light and never persisted. */
const noStorageColorScheme: MantineColorSchemeManager = {
  get: () => "light",
  set: () => undefined,
  subscribe: () => undefined,
  unsubscribe: () => undefined,
  clear: () => undefined,
};

function StepContent({
  step,
  providerForm,
  onProviderFormChange,
}: {
  step: StepId;
  providerForm: ProviderForm;
  onProviderFormChange: (form: ProviderForm) => void;
}) {
  switch (step) {
    case "tool":
      return <ToolStepPanel />;
    case "install":
      return <InstallStepPanel />;
    case "provider":
      return (
        <SimpleGrid cols={{ base: 1, md: 2 }} spacing="md">
          <ProviderStepPanel form={providerForm} onFormChange={onProviderFormChange} />
          <ProviderTutorialPanel />
        </SimpleGrid>
      );
    case "complete":
      return <CompleteStepPanel providerForm={providerForm} />;
    case "style":
      return <StyleStepPanel />;
    case "feedback":
      return <FeedbackStepPanel />;
  }
}

export function App() {
  const [step, setStep] = useState<StepId>("tool");
  const [providerForm, setProviderForm] = useState<ProviderForm>(INITIAL_PROVIDER_FORM);
  const guide = STEP_GUIDE[step];

  return (
    <MantineProvider forceColorScheme="light" defaultColorScheme="light" colorSchemeManager={noStorageColorScheme}>
      <AppShell className="app-bg">
        <Container size={1120} py="xl" className="app-frame">
          <Stack gap="md">
            <Paper className="hero-card" radius="md" p="lg">
              <Group justify="space-between" align="center" gap="md">
                <Group gap="md" wrap="nowrap">
                  <Box className="brand-mark" aria-hidden="true">
                    Ambrel
                  </Box>
                  <div>
                    <Title order={1} id="app-title">
                      Ambrel Codex（聚合安装）
                    </Title>
                    <Text c="dimmed">一键安装 Codex，并完成代理 API 配置。按步骤操作即可。</Text>
                  </div>
                </Group>
                <Group className="hero-badges" gap="xs">
                  <Text size="sm" c="dimmed">
                    当前版本 {APP_VERSION}
                  </Text>
                  <Badge size="lg" color="green" variant="light">
                    中文增强已开启
                  </Badge>
                </Group>
              </Group>
              <Progress radius="xl" size="sm" mt="md" value={STEP_PROGRESS[step]} aria-label="安装进度" />
            </Paper>

            <nav className="steps" aria-label="安装步骤">
              {STEPS.map((id, index) => (
                <button
                  key={id}
                  type="button"
                  className={id === step ? "step active" : "step"}
                  aria-current={id === step ? "step" : undefined}
                  onClick={() => setStep(id)}
                >
                  <span className="step-number">{index + 1}</span>
                  <span>{STEP_LABELS[id]}</span>
                </button>
              ))}
            </nav>

            <Paper className="guide-card" radius="md" p="md">
              <Group gap="md" align="center" wrap="nowrap">
                <Box className="guide-index">{guide.label}</Box>
                <Box className="guide-copy">
                  <Text fw={800}>{guide.current}</Text>
                  <Text c="dimmed" size="sm">
                    {guide.next}
                  </Text>
                </Box>
                <Button className="guide-next-button" radius="xl" onClick={() => setStep(nextStep(step))}>
                  {guide.action}
                </Button>
              </Group>
            </Paper>

            <StepContent step={step} providerForm={providerForm} onProviderFormChange={setProviderForm} />
          </Stack>
        </Container>
      </AppShell>
    </MantineProvider>
  );
}

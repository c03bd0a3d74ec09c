import { Box, Text, Title } from "@mantine/core";

/** The heading block that opens a panel: eyebrow, level-2 title and a dimmed line. */
export function PanelHeading({ eyebrow, title, description }: { eyebrow: string; title: string; description: string }) {
  return (
    <Box>
      <Text className="eyebrow">{eyebrow}</Text>
      <Title order={2}>{title}</Title>
      <Text c="dimmed">{description}</Text>
    </Box>
  );
}

import { describe, expect, it } from "vitest";
import { interfaceStyleLabel } from "../../src/components/StyleFeedbackPanels";

describe("interfaceStyleLabel", () => {
  it.each([
    ["beginner", "新手清晰"],
    ["compact", "简洁专业"],
    ["diagnostic", "诊断优先"],
    // Any value outside the table reads as the diagnostic style.
    ["", "诊断优先"],
    ["Compact", "诊断优先"],
    ["新手清晰", "诊断优先"],
  ])("%j → %s", (value, label) => {
    expect(interfaceStyleLabel(value)).toBe(label);
  });
});

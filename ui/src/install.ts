// Pure logic of the install step: platform detection, package lookup and progress figures.
import { MAC_PACKAGE_URL, WINDOWS_PACKAGE_URL } from "./config";
import { halfUpTenths } from "./format";

export interface DetectedPlatform {
  label: string;
  platform: "macos-arm64" | "windows-x64";
  defaultUrl: string;
}

export const MAC_PLATFORM: DetectedPlatform = {
  label: "macOS · Apple Silicon",
  platform: "macos-arm64",
  defaultUrl: MAC_PACKAGE_URL,
};

export const WINDOWS_PLATFORM: DetectedPlatform = {
  label: "Windows · x64",
  platform: "windows-x64",
  defaultUrl: WINDOWS_PACKAGE_URL,
};

/** Picks the Mac value when the platform or user-agent text mentions "mac", else Windows. */
export function detectPlatform(nav: { platform: string; userAgent: string } = navigator): DetectedPlatform {
  const text = `${nav.platform} ${nav.userAgent}`.toLowerCase();
  return text.includes("mac") ? MAC_PLATFORM : WINDOWS_PLATFORM;
}

export interface MirrorToolPackage {
  toolId: string;
  version: string;
  platform: string;
  packageUrl: string;
  checksumSha256: string;
  releaseNotes?: string;
}

export interface MirrorManifest {
  tools: MirrorToolPackage[];
}

export interface InstallStatus {
  installed: boolean;
  installed_version: string | null;
  available_version: string | null;
  message: string;
}

export interface CodexDownloadProgress {
  phase: string;
  downloadedBytes: number;
  totalBytes: number | null;
}

/** The first Codex package of the manifest for exactly this platform id. */
export function findCodexPackage(manifest: MirrorManifest | null | undefined, platform: string): MirrorToolPackage | undefined {
  const tools = manifest && Array.isArray(manifest.tools) ? manifest.tools : [];
  return tools.find((pkg) => pkg != null && pkg.toolId === "codex" && pkg.platform === platform);
}

const MIB = 1_048_576;

/** Below 1 MiB whole KB (halves up, never below 0), from 1 MiB on MB with one decimal. */
export function formatInstallBytes(count: number): string {
  const bytes = Math.max(0, Math.floor(count));
  if (bytes < MIB) {
    return `${Math.floor((bytes + 512) / 1024)} KB`;
  }
  return `${halfUpTenths(bytes, MIB)} MB`;
}

/**
 * Download percentage, computed in integers: nearest whole number with halves upward,
 * capped at 100. None when no progress or no non-zero total is known.
 */
export function downloadPercent(progress: CodexDownloadProgress | null | undefined): number | null {
  if (!progress) return null;
  const total = progress.totalBytes;
  if (typeof total !== "number" || total <= 0) return null;
  const done = Math.max(0, progress.downloadedBytes);
  const percent = Math.floor((done * 200 + total) / (total * 2));
  return Math.min(100, percent);
}

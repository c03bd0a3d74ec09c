// Pure logic of the self-update: manifest check, version order and progress texts.
import { halfUpTenths } from "./format";

export interface UpdateDownload {
  downloadUrl: string;
  sha256?: string | null;
}

/** The manifest as `check_update` answers it. */
export interface UpdateManifest {
  version: string;
  downloadUrl: string;
  sha256?: string | null;
  notes?: string | null;
  downloads?: Record<string, UpdateDownload> | null;
}

/** What the page keeps and hands back: absent members are left out, never `downloads`. */
export interface ValidatedManifest {
  version: string;
  downloadUrl: string;
  sha256?: string;
  notes?: string;
}

export interface UpdateInstallResult {
  version: string;
  path: string;
  reusedCachedFile: boolean;
}

export interface UpdateDownloadProgress {
  downloaded: number;
  total: number | null;
  percent: number | null;
}

export const MANIFEST_NOT_OBJECT = "更新清单格式不正确";
export const MANIFEST_MISSING_FIELDS = "更新清单缺少版本号或下载地址";

export function parseUpdateManifest(value: unknown): ValidatedManifest {
  if (!value || typeof value !== "object") {
    throw new Error(MANIFEST_NOT_OBJECT);
  }
  const record = value as Record<string, unknown>;
  if (typeof record.version !== "string" || typeof record.downloadUrl !== "string") {
    throw new Error(MANIFEST_MISSING_FIELDS);
  }
  const manifest: ValidatedManifest = { version: record.version, downloadUrl: record.downloadUrl };
  if (typeof record.sha256 === "string") manifest.sha256 = record.sha256;
  if (typeof record.notes === "string") manifest.notes = record.notes;
  return manifest;
}

/** Leading base-10 integer of a piece as a plain integer parse reads it; none gives 0. */
function versionNumber(piece: string): number {
  const value = Number.parseInt(piece, 10);
  return Number.isNaN(value) ? 0 : value;
}

/** True when dotted `candidate` is higher than `current`; missing positions count as 0. */
export function isNewerVersion(current: string, candidate: string): boolean {
  const a = current.split(".").map(versionNumber);
  const b = candidate.split(".").map(versionNumber);
  const length = Math.max(a.length, b.length);
  for (let i = 0; i < length; i += 1) {
    const mine = a[i] ?? 0;
    const theirs = b[i] ?? 0;
    if (theirs > mine) return true;
    if (theirs < mine) return false;
  }
  return false;
}

export function formatBytes(count: number): string {
  if (count >= 1_048_576) return `${halfUpTenths(count, 1_048_576)} MB`;
  if (count >= 1024) return `${halfUpTenths(count, 1024)} KB`;
  return `${Math.trunc(count)} B`;
}

export function formatUpdateProgress(progress: UpdateDownloadProgress | null | undefined): string {
  if (!progress) return "正在连接更新服务器...";
  if (typeof progress.total === "number" && progress.total !== 0 && typeof progress.percent === "number") {
    return `${formatBytes(progress.downloaded)} / ${formatBytes(progress.total)}（${progress.percent}%）`;
  }
  return `已下载 ${formatBytes(progress.downloaded)}`;
}

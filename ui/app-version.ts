import { execFileSync } from "node:child_process";
import { fileURLToPath } from "node:url";

/** The Debian changelog, whose latest entry is the program's version (the one source of it). */
export const CHANGELOG = fileURLToPath(new URL("../packaging/changelog", import.meta.url));

/**
 * The version of the changelog's latest entry, read by Debian's own parser (as the CMake
 * build reads it); the page is built with it as APP_VERSION.
 */
export function changelogVersion(path: string = CHANGELOG): string {
  let version: string;
  try {
    version = execFileSync("dpkg-parsechangelog", ["-l", path, "-S", "Version"], { encoding: "utf8" }).trim();
  } catch (error) {
    throw new Error(`dpkg-parsechangelog could not read ${path}: ${error instanceof Error ? error.message : String(error)}`);
  }
  if (!/^[0-9]+\.[0-9]+\.[0-9]+$/.test(version)) {
    throw new Error(`the latest entry of ${path} is for version "${version}", not MAJOR.MINOR.PATCH`);
  }
  return version;
}

/** Vite's `define` that puts the version into the page (src/config.ts). */
export function appVersionDefine(): Record<string, string> {
  return { __AMBREL_APP_VERSION__: JSON.stringify(changelogVersion()) };
}

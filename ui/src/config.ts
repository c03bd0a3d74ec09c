// Every build-time constant of the page: product identity, provider defaults and the
// URLs of the relay service and the download mirror. Nothing here is read at run time.

// The version of the Debian changelog's latest entry, put in by the build (app-version.ts).
declare const __AMBREL_APP_VERSION__: string;
export const APP_VERSION: string = __AMBREL_APP_VERSION__;

export const DEFAULT_MODEL = "gpt-5.5";
export const DEFAULT_PROTOCOL = "responses";
export const PROVIDER_USER_AGENT = "Tessaly/1.0";

/** Web host of the relay service: API base, web site, update manifest and feedback. */
export const PROVIDER_SITE_HOST = "ambrel-api.example";
export const PROVIDER_SITE_URL = `https://${PROVIDER_SITE_HOST}/`;
export const DEFAULT_PROVIDER_BASE_URL = `https://${PROVIDER_SITE_HOST}/v1`;
export const UPDATE_MANIFEST_URL = `https://${PROVIDER_SITE_HOST}/tessaly/latest.json`;
export const FEEDBACK_ENDPOINT_URL = `https://${PROVIDER_SITE_HOST}/tessaly/feedback`;

/** The download mirror; the native installer's built-in default package URL is on it too. */
export const DOWNLOAD_MIRROR_ORIGIN = "https://download.tessaly.example";
export const DEFAULT_CODEX_PACKAGE_URL = `${DOWNLOAD_MIRROR_ORIGIN}/latest/win`;
export const WINDOWS_PACKAGE_URL = `${DOWNLOAD_MIRROR_ORIGIN}/tessaly/latest/Tessaly_x64-setup.exe`;
export const MAC_PACKAGE_URL = `${DOWNLOAD_MIRROR_ORIGIN}/tessaly/latest/Tessaly_aarch64.dmg`;

/** Public API bases of the direct-provider presets. OpenAI's equals the native side's constant. */
export const OPENAI_BASE_URL = "https://api.openai.com/v1";
export const DEEPSEEK_BASE_URL = "https://api.deepseek.com";
export const ZHIPU_BASE_URL = "https://open.bigmodel.cn/api/coding/paas/v4";

export const SUPPORT_CONTACT_ID = "AmbrelKF01";

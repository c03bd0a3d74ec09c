// Test harness: serves the built page from a loopback static server and drives Debian's
// Chromium through playwright-core, with the stub bridge injected before the page script.
import { afterAll, beforeAll } from "vitest";
import { createServer, type Server } from "node:http";
import { mkdirSync, readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import type { AddressInfo } from "node:net";
import sirv from "sirv";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));

export const DIST_DIR = resolve(process.env.AMBREL_UI_DIST ?? join(here, "..", "..", "dist"));
export const SCREENSHOT_DIR = resolve(process.env.AMBREL_UI_SCREENSHOTS ?? join(here, "..", "..", "screenshots"));
export const CHROMIUM = process.env.AMBREL_CHROMIUM ?? "/usr/bin/chromium";
export const WINDOW = { width: 980, height: 720 };

const STUB_SOURCE = readFileSync(join(here, "stubBridge.js"), "utf8");

export async function listenOnLoopback(server: Server): Promise<string> {
  await new Promise<void>((ok, fail) => {
    server.once("error", fail);
    server.listen(0, "127.0.0.1", () => ok());
  });
  const { port } = server.address() as AddressInfo;
  return `http://127.0.0.1:${port}`;
}

export async function closeServer(server: Server): Promise<void> {
  server.closeAllConnections();
  await new Promise<void>((ok) => server.close(() => ok()));
}

/** A static server of the built page; unknown paths get the start page, as the shell does. */
export async function startStaticServer(): Promise<{ url: string; server: Server }> {
  const serve = sirv(DIST_DIR, { single: true, dev: false, etag: false });
  const server = createServer((req, res) => serve(req, res));
  const url = await listenOnLoopback(server);
  return { url, server };
}

export async function launchChromium(): Promise<Browser> {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    // playwright-core adds a fresh temporary --user-data-dir itself.
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

/**
 * Starts the static server of the built page and Chromium once for a test file,
 * hands both to `onReady`, and stops them after the file's last test.
 */
export function useBrowserSuite(onReady: (suite: { url: string; browser: Browser }) => void): void {
  let server: Server | undefined;
  let browser: Browser | undefined;
  beforeAll(async () => {
    const started = await startStaticServer();
    server = started.server;
    browser = await launchChromium();
    onReady({ url: started.url, browser });
  });
  afterAll(async () => {
    await browser?.close();
    if (server) await closeServer(server);
  });
}

export async function openPage(
  browser: Browser,
  url: string,
  options: { width?: number; height?: number; userAgent?: string; stylesheet?: string } = {},
): Promise<{ context: BrowserContext; page: Page; errors: string[]; warnings: string[] }> {
  const context = await browser.newContext({
    viewport: { width: options.width ?? WINDOW.width, height: options.height ?? WINDOW.height },
    userAgent: options.userAgent,
    locale: "zh-CN",
  });
  await context.addInitScript({ content: STUB_SOURCE });
  const page = await context.newPage();
  if (options.stylesheet !== undefined) {
    const body = options.stylesheet;
    await page.route("**/assets/index-IQqkm0IT.css", (route) => route.fulfill({ contentType: "text/css", body }));
  }
  const errors: string[] = [];
  const warnings: string[] = [];
  page.on("pageerror", (err) => errors.push(String(err)));
  page.on("console", (msg) => {
    if (msg.type() === "error") errors.push(msg.text());
    if (msg.type() === "warning") warnings.push(msg.text());
  });
  await page.goto(url);
  await page.locator("#app-title").waitFor();
  return { context, page, errors, warnings };
}

export interface CallRecord {
  command: string;
  args: Record<string, unknown>;
  state: "pending" | "resolved" | "rejected";
}

/** Every call the page made so far, in order. */
export function calls(page: Page): Promise<CallRecord[]> {
  return page.evaluate(() => (window as any).__STUB__.snapshot());
}

/** Calls other than the event subscriptions. */
export async function commandCalls(page: Page): Promise<CallRecord[]> {
  return (await calls(page)).filter((c) => !c.command.startsWith("plugin:event|"));
}

/** Waits until the page has made `count` calls of `command`; returns the index of the last. */
export async function waitForCall(page: Page, command: string, count = 1): Promise<number> {
  const handle = await page.waitForFunction(
    ([name, n]) => {
      const all = (window as any).__STUB__.calls as { command: string }[];
      const indexes = all.map((c, i) => (c.command === name ? i : -1)).filter((i) => i >= 0);
      // +1 so that index 0 counts as found (waitForFunction waits for a truthy value).
      return indexes.length >= (n as number) ? indexes[(n as number) - 1] + 1 : false;
    },
    [command, count] as const,
    { timeout: 15_000 },
  );
  return ((await handle.jsonValue()) as number) - 1;
}

export function settle(page: Page, index: number, ok: boolean, value?: unknown): Promise<void> {
  return page.evaluate(([i, o, v]) => (window as any).__STUB__.settle(i, o, v), [index, ok, value] as const);
}

export function emit(page: Page, event: string, payload: unknown): Promise<void> {
  return page.evaluate(([e, p]) => (window as any).__STUB__.emit(e, p), [event, payload] as const);
}

export function activeListeners(page: Page, event: string): Promise<number> {
  return page.evaluate((e) => (window as any).__STUB__.activeListeners(e), event);
}

/** Saves the whole page, or only the element of `selector`, as `name`.png for a human to look at. */
export async function screenshot(page: Page, name: string, selector?: string): Promise<void> {
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  const path = join(SCREENSHOT_DIR, `${name}.png`);
  if (selector) await page.locator(selector).screenshot({ path });
  else await page.screenshot({ path, fullPage: true });
}

/** Clicks a step button of the step bar by its label. */
export async function goToStep(page: Page, label: string): Promise<void> {
  await page.locator("nav.steps button", { hasText: label }).click();
}

export interface ProviderRequest {
  method: string;
  path: string;
  authorization: string | undefined;
  userAgent: string | undefined;
  origin: string | undefined;
}

const REFUSE_CORS: ProviderReply = () => undefined;

type ProviderReply = (res: import("node:http").ServerResponse, req: import("node:http").IncomingMessage) => void | Promise<void>;

/**
 * A loopback stand-in for a provider's HTTP API on its own port (so the page's request is
 * cross-origin, with a real CORS preflight). GET replies are taken from a queue.
 */
export async function startProviderServer() {
  const requests: ProviderRequest[] = [];
  const replies: ProviderReply[] = [];
  const server = createServer((req, res) => {
    const cors = {
      "Access-Control-Allow-Origin": "*",
      "Access-Control-Allow-Headers": "authorization, user-agent",
      "Access-Control-Allow-Methods": "GET",
    };
    if (req.method === "OPTIONS") {
      res.writeHead(204, cors).end();
      return;
    }
    requests.push({
      method: req.method ?? "",
      path: req.url ?? "",
      authorization: req.headers.authorization,
      userAgent: req.headers["user-agent"],
      origin: req.headers.origin,
    });
    const reply = replies.shift();
    if (!reply) {
      res.writeHead(404, cors).end("{}");
      return;
    }
    if (reply === REFUSE_CORS) {
      // An answer without the CORS grant: the page's fetch fails with a TypeError.
      res.writeHead(200, { "Content-Type": "application/json" }).end('{"data":[{"id":"hidden"}]}');
      return;
    }
    for (const [k, v] of Object.entries(cors)) res.setHeader(k, v);
    void reply(res, req);
  });
  const url = await listenOnLoopback(server);
  return {
    url,
    requests,
    server,
    reply(fn: ProviderReply) {
      replies.push(fn);
    },
    json(status: number, body: unknown) {
      replies.push((res) => {
        res.writeHead(status, { "Content-Type": "application/json" }).end(JSON.stringify(body));
      });
    },
    /** Answers without the CORS grant: a network-level failure (TypeError) for the page. */
    refuseCors() {
      replies.push(REFUSE_CORS);
    },
    /** Answers only when the returned release function is called. */
    hold(status: number, body: unknown): () => void {
      let release!: () => void;
      const released = new Promise<void>((ok) => (release = ok));
      replies.push(async (res) => {
        await released;
        if (!res.destroyed && !res.writableEnded) {
          res.writeHead(status, { "Content-Type": "application/json" }).end(JSON.stringify(body));
        }
      });
      return release;
    },
  };
}

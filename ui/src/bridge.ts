// The only module that touches the desktop shell's bridge global. The shell injects
// `window.__AMBREL_BRIDGE__` before any page script runs; everything else in the page
// goes through `invoke`, `listen` and `unlisten` below.

/** The event object handed to a listener: `payload` holds the event's record. */
export interface BridgeEvent<T> {
  event: string;
  id: number;
  payload: T;
}

interface AmbrelBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  transformCallback(fn: (data: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
  runCallback(id: number, data: unknown): void;
  unregisterListener(event: string, eventId: number): void;
}

declare global {
  interface Window {
    __AMBREL_BRIDGE__?: AmbrelBridge;
  }
}

/** Failure text when the page runs outside the desktop shell (e.g. opened in a browser). */
export const BRIDGE_MISSING_TEXT = "无法连接桌面程序，请在 Ambrel Codex 窗口中打开本页面。";

function bridge(): AmbrelBridge {
  const found = typeof window === "undefined" ? undefined : window.__AMBREL_BRIDGE__;
  if (!found) throw new Error(BRIDGE_MISSING_TEXT);
  return found;
}

/** Calls a native command; resolves with its decoded reply, rejects with its failure value. */
export function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return bridge().invoke(command, args) as Promise<T>;
  } catch (err) {
    return Promise.reject(err);
  }
}

export type Unsubscribe = () => Promise<void>;

/**
 * Subscribes `handler` to a native event. Resolves with the unsubscribe operation once the
 * native side has answered with the event id.
 */
export async function listen<T>(event: string, handler: (event: BridgeEvent<T>) => void): Promise<Unsubscribe> {
  const b = bridge();
  const callbackId = b.transformCallback((data) => handler(data as BridgeEvent<T>));
  let eventId: number;
  try {
    eventId = await invoke<number>("plugin:event|listen", {
      event,
      target: { kind: "Any" },
      handler: callbackId,
    });
  } catch (err) {
    b.unregisterCallback(callbackId);
    throw err;
  }
  let done = false;
  return async () => {
    if (done) return;
    done = true;
    try {
      await unlisten(event, eventId);
    } finally {
      b.unregisterCallback(callbackId);
    }
  };
}

/** Removes the page-side registration of a listener, then tells the native side. */
export async function unlisten(event: string, eventId: number): Promise<void> {
  const b = bridge();
  b.unregisterListener(event, eventId);
  await invoke<null>("plugin:event|unlisten", { event, eventId });
}

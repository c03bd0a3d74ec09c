import { useEffect, useRef } from "react";
import { listen, type BridgeEvent, type Unsubscribe } from "./bridge";

/**
 * Subscribes to a native event for as long as the calling panel is shown. When the
 * subscription's reply arrives after the panel is gone, it is unsubscribed at once,
 * exactly once. A failed subscription leaves the panel without updates.
 */
export function useBridgeEvent<T>(event: string, onPayload: (payload: T) => void): void {
  const handlerRef = useRef(onPayload);
  handlerRef.current = onPayload;

  useEffect(() => {
    let disposed = false;
    let unsubscribe: Unsubscribe | null = null;
    const drop = (stop: Unsubscribe) => {
      stop().catch(() => {
        // The native side already forgot the listener; nothing to show.
      });
    };
    listen<T>(event, (e: BridgeEvent<T>) => {
      if (!disposed) handlerRef.current(e.payload);
    }).then(
      (stop) => {
        if (disposed) drop(stop);
        else unsubscribe = stop;
      },
      () => {
        // No progress updates for this panel.
      },
    );
    return () => {
      disposed = true;
      if (unsubscribe) {
        drop(unsubscribe);
        unsubscribe = null;
      }
    };
  }, [event]);
}

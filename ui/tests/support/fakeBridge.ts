// A bridge whose commands answer from a table; every call and every event
// the page sends is recorded.
import { setBridge, type Bridge, type EventHandler } from '../../src/bridge';

export type Handler = (args: Record<string, unknown>) => unknown;

export function fakeBridge(handlers: Record<string, Handler>) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const listeners = new Map<string, Set<EventHandler>>();
  const sent: { event: string; payload: unknown }[] = [];
  const bridge: Bridge = {
    async invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
      calls.push({ cmd, args });
      const h = handlers[cmd];
      if (!h) throw `backend: not implemented: ${cmd}`;
      return (await h(args)) as T;
    },
    listen: async (event, handler) => {
      const handlers = listeners.get(event) ?? new Set<EventHandler>();
      handlers.add(handler as EventHandler);
      listeners.set(event, handlers);
      return () => handlers.delete(handler as EventHandler);
    },
    emit: async (event, payload) => void sent.push({ event, payload }),
    getWindow: async () => null,
    availableMonitors: async () => [],
    convertFileSrc: (p) => p,
  };
  setBridge(bridge);
  const named = (cmd: string) => calls.filter((c) => c.cmd === cmd);
  // Hands an event from the back end to the current listeners.
  const fire = (event: string, payload: unknown) => {
    for (const h of [...(listeners.get(event) ?? [])]) h({ event, payload });
  };
  return { calls, named, fire, sent };
}

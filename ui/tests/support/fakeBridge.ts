// A bridge whose commands answer from a table; every call is recorded.
import { setBridge, type Bridge } from '../../src/bridge';

export type Handler = (args: Record<string, unknown>) => unknown;

export function fakeBridge(handlers: Record<string, Handler>) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const bridge: Bridge = {
    async invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
      calls.push({ cmd, args });
      const h = handlers[cmd];
      if (!h) throw `backend: not implemented: ${cmd}`;
      return (await h(args)) as T;
    },
    listen: async () => () => {},
    emit: async () => {},
    getWindow: async () => null,
    availableMonitors: async () => [],
    convertFileSrc: (p) => p,
  };
  setBridge(bridge);
  const named = (cmd: string) => calls.filter((c) => c.cmd === cmd);
  return { calls, named };
}

import { beforeEach, describe, expect, it } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { setBridge, type Bridge } from '../src/bridge';
import { useUpdaterStore, type UpdateInfo } from '../src/stores/updater';

type Handler = (args: Record<string, unknown>) => unknown;
function bridgeWith(handlers: Record<string, Handler>) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const listeners = new Map<string, (e: { payload: unknown }) => void>();
  const bridge: Bridge = {
    async invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
      calls.push({ cmd, args });
      const h = handlers[cmd];
      if (!h) throw `backend: not implemented: ${cmd}`;
      return (await h(args)) as T;
    },
    listen: (async (name: string, handler: (e: { payload: unknown }) => void) => {
      listeners.set(name, handler);
      return () => listeners.delete(name);
    }) as Bridge['listen'],
    emit: async () => {},
    getWindow: async () => null,
    availableMonitors: async () => [],
    convertFileSrc: (p) => p,
  };
  setBridge(bridge);
  const emit = (name: string, payload: unknown) => listeners.get(name)?.({ payload });
  return { calls, emit, named: (cmd: string) => calls.filter((c) => c.cmd === cmd) };
}

const info = (over: Partial<UpdateInfo> = {}): UpdateInfo => ({
  available: true,
  current: '0.1.25',
  latest: '0.1.26',
  notes: '',
  latest_is_stable: true,
  stable_version: '0.1.26',
  stable_notes: null,
  stable_is_downgrade: false,
  auto_blocked: false,
  ...over,
});

describe('the updater store', () => {
  beforeEach(() => setActivePinia(createPinia()));

  it.each([
    ['a stable release, automatic updates on, no recording', info(), true, false, true],
    ['a pre-release', info({ latest_is_stable: false }), true, false, false],
    ['automatic updates off', info(), false, false, false],
    ['a recording runs', info(), true, true, false],
    ['nothing new', info({ available: false }), true, false, false],
    ['a copy that is no installed layout', info({ install_blocked: 'not_installed_layout' }), true, false, false],
    ['a build without a public key', info({ install_blocked: 'no_public_key' }), true, false, false],
  ])('start-up check with %s', async (_name, answer, autoUpdate, recording, installs) => {
    const bridge = bridgeWith({
      check_update: () => answer,
      get_settings: () => ({ auto_update: autoUpdate }),
      get_recording_status: () => recording,
      install_update: () => null,
    });
    const updater = useUpdaterStore();
    await updater.check(true);
    expect(updater.info).toEqual(answer);
    expect(bridge.named('install_update').map((c) => c.args)).toEqual(installs ? [{ auto: true }] : []);
    expect(updater.checking).toBe(false);
  });

  it('installs nothing unattended outside the start-up check, and a failed recording query counts as none', async () => {
    const bridge = bridgeWith({
      check_update: () => info(),
      get_settings: () => ({ auto_update: true }),
      get_recording_status: () => {
        throw 'backend: no recorder';
      },
      install_update: () => null,
    });
    const updater = useUpdaterStore();
    await updater.check(false);
    expect(bridge.named('install_update')).toEqual([]);
    await updater.check(true);
    expect(bridge.named('install_update').map((c) => c.args)).toEqual([{ auto: true }]);
  });

  it('tells its caller what a check found, and that a failed one could not ask', async () => {
    let answer: () => unknown = () => info();
    bridgeWith({ check_update: () => answer() });
    const updater = useUpdaterStore();
    expect(await updater.check(false)).toBe('found');
    answer = () => info({ available: false });
    expect(await updater.check(false)).toBe('none');
    answer = () => {
      throw 'backend: update server unreachable';
    };
    expect(await updater.check(false)).toBe('failed');
    // The last answer stays for the rest of the page.
    expect(updater.info?.available).toBe(false);
    answer = () => new Promise(() => {});
    void updater.check(false);
    expect(await updater.check(false)).toBe('busy');
  });

  it('follows the download and shows a refused install', async () => {
    let refuse: (e: unknown) => void = () => {};
    const bridge = bridgeWith({
      install_update: () => new Promise((_, reject) => (refuse = reject)),
    });
    const updater = useUpdaterStore();
    await Promise.resolve();
    const running = updater.install(false);
    expect(updater.installing).toBe(true);
    expect(updater.downloadPct).toBe(0);
    bridge.emit('update:progress', { downloaded: 50, total: 200 });
    expect(updater.downloadPct).toBe(25);
    bridge.emit('update:progress', { downloaded: 80, total: 0 });
    bridge.emit('update:progress', { downloaded: 90, total: null });
    expect(updater.downloadPct).toBe(25);
    void updater.install(false);
    expect(bridge.named('install_update')).toHaveLength(1);
    refuse('backend: Recording_In_Progress');
    await running;
    expect(updater.installing).toBe(false);
    expect(updater.downloadPct).toBe(null);
    expect(updater.error).toBe("Can't update while a recording is running, stop the recording first.");
  });
});

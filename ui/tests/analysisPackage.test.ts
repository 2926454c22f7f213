import { beforeEach, describe, expect, it } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { setBridge, type Bridge } from '../src/bridge';
import { useAnalysisPackageStore } from '../src/stores/analysisPackage';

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
  return { calls, emit, listening: (name: string) => listeners.has(name), named: (cmd: string) => calls.filter((c) => c.cmd === cmd) };
}

beforeEach(() => setActivePinia(createPinia()));

describe('analysis package store', () => {
  it('reads a failing status as missing and loads the count and failure only where they matter', async () => {
    const cases: { answer: unknown; status: string; failure: boolean; count: boolean }[] = [
      { answer: 'ready', status: 'ready', failure: false, count: false },
      { answer: 'legacy', status: 'legacy', failure: false, count: true },
      { answer: 'failed', status: 'failed', failure: true, count: true },
      { answer: new Error('boom'), status: 'missing', failure: false, count: false },
    ];
    for (const c of cases) {
      setActivePinia(createPinia());
      const b = bridgeWith({
        analysis_package: () => {
          if (c.answer instanceof Error) throw c.answer;
          return c.answer;
        },
        analysis_failure: () => ({ code: 'log_missing', detail: 'gone' }),
        analysis_legacy_count: () => 3,
      });
      const store = useAnalysisPackageStore();
      expect(await store.check('r1')).toBe(c.status);
      expect(store.state.r1).toBe(c.status);
      expect(b.named('analysis_failure').length > 0).toBe(c.failure);
      expect(store.legacyCount).toBe(c.count ? 3 : null);
    }
  });

  it('follows a single build step by step and marks the recording ready', async () => {
    let finish: (v: unknown) => void = () => {};
    const b = bridgeWith({
      analysis_export: () => new Promise((r) => (finish = r)),
      analysis_package: () => 'legacy',
      analysis_legacy_count: () => 2,
    });
    const store = useAnalysisPackageStore();
    await store.check('r1');
    const running = store.convertOne('r1');
    await new Promise((r) => setTimeout(r, 0));
    expect(store.converting).toBe('r1');
    b.emit('analysis-progress', { id: 'r1', step: 'found', bytes: 0 });
    b.emit('analysis-progress', { id: 'other', step: 'found', bytes: 0 });
    b.emit('analysis-progress', { id: 'r1', step: 'read', bytes: 2_500_000 });
    expect(store.steps.r1).toEqual([
      { step: 'found', bytes: 0 },
      { step: 'read', bytes: 2_500_000 },
    ]);
    finish({});
    await running;
    expect(store.state.r1).toBe('ready');
    expect(store.rev.r1).toBe(1);
    expect(store.legacyCount).toBe(1);
    expect(store.converting).toBeNull();
    expect('r1' in store.steps).toBe(false);
    expect(b.listening('analysis-progress')).toBe(false);
  });

  it('checks again after a failed build so the notice follows the new status', async () => {
    let status = 'legacy';
    bridgeWith({
      analysis_export: () => {
        status = 'failed';
        throw new Error('parse');
      },
      analysis_package: () => status,
      analysis_failure: () => ({ code: 'parse_error', detail: 'bad line' }),
      analysis_legacy_count: () => 1,
    });
    const store = useAnalysisPackageStore();
    await store.check('r1');
    await store.convertOne('r1');
    expect(store.failed).toBe(true);
    expect(store.state.r1).toBe('failed');
    expect(store.failures.r1?.code).toBe('parse_error');
    expect(store.rev.r1).toBeUndefined();
  });

  it('a closed log dialog changes nothing', async () => {
    bridgeWith({ analysis_pick_log: () => false, analysis_package: () => 'failed', analysis_failure: () => null, analysis_legacy_count: () => 1 });
    const store = useAnalysisPackageStore();
    await store.check('r1');
    await store.pickLog('r1');
    expect(store.state.r1).toBe('failed');
    expect(store.failed).toBe(false);
    expect(store.rev.r1).toBeUndefined();
  });

  it('a bulk build copies its progress, marks built pulls and reloads the count, also when cancelled', async () => {
    const cases = [
      { result: { converted: 2, failed: 0, cancelled: false }, failed: false },
      { result: { converted: 1, failed: 1, cancelled: false }, failed: true },
      { result: { converted: 0, failed: 0, cancelled: true }, failed: false },
    ];
    for (const c of cases) {
      setActivePinia(createPinia());
      let count = 3;
      const b = bridgeWith({
        analysis_legacy_count: () => count,
        analysis_package: () => 'legacy',
        analysis_convert_legacy_all: async () => {
          b.emit('analysis-convert', { id: 'r2', done: 1, total: 3 });
          count = 1;
          return c.result;
        },
      });
      const store = useAnalysisPackageStore();
      await store.check('r1');
      const result = await store.convertAll();
      expect(result).toEqual(c.result);
      expect(store.failed).toBe(c.failed);
      expect(store.state.r2).toBe('ready');
      expect(store.progress).toBeNull();
      expect(store.legacyCount).toBe(1);
    }
  });
});

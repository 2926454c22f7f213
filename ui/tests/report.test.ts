import { createPinia, setActivePinia } from 'pinia';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { setBridge, type Bridge } from '../src/bridge';
import { reportUiError } from '../src/lib/report';
import { useToastStore } from '../src/stores/toast';

describe('reportUiError', () => {
  afterEach(() => setBridge(null));

  it('logs every occurrence but shows one toast per 30 s for the same error', () => {
    setActivePinia(createPinia());
    const lines: string[] = [];
    const fake: Bridge = {
      invoke: async (_cmd, args) => {
        lines.push(String(args?.line));
        return null as never;
      },
      listen: async () => () => {},
      emit: async () => {},
      getWindow: async () => null,
      availableMonitors: async () => [],
      convertFileSrc: (p) => p,
    };
    setBridge(fake);
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    const error = new Error('boom');
    for (let i = 0; i < 10; i++) reportUiError('vue', error, 1000 + i * 1000);
    reportUiError('promise', error, 12_000);
    reportUiError('vue', error, 45_000);
    expect(lines).toHaveLength(12);
    expect(lines[0].startsWith('[ui:vue] Error: boom')).toBe(true);
    expect(useToastStore().toasts).toHaveLength(3);
    err.mockRestore();
  });
});

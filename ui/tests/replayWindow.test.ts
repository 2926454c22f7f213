// Opening the replay window from the main window: the command's arguments,
// and an open window brought forward with the new target instead.
import { afterEach, describe, expect, it } from 'vitest';
import { openReplayWindow } from '../src/api';
import { setBridge } from '../src/bridge';
import { fakeBridge } from './support/fakeBridge';

const target = { recordingId: 'rec-1', encounterId: 2902, title: 'Boss', lang: 'de', phaseStarts: [95000] };

afterEach(() => setBridge(null));

describe('openReplayWindow', () => {
  it('asks the back end for a window with the target in its query', async () => {
    const fake = fakeBridge({ open_replay_window: () => null });
    await openReplayWindow(target);
    const [call] = fake.named('open_replay_window');
    expect(call.args).toMatchObject({ title: 'Replay · Boss', x: null, y: null, width: 1100, height: 760 });
    const query = new URLSearchParams(String(call.args.query));
    expect(Object.fromEntries(query)).toEqual({ id: 'rec-1', enc: '2902', lang: 'de', title: 'Boss' });
  });

  it('brings an open window forward and hands it the target', async () => {
    const fake = fakeBridge({});
    const emitted: [string, unknown][] = [];
    const focused: string[] = [];
    const b = (await import('../src/bridge')).bridge();
    b.getWindow = async (label: string) => ({
      label,
      isMinimized: async () => true,
      unminimize: async () => void focused.push('unminimize'),
      setFocus: async () => void focused.push('focus'),
    });
    b.emit = async (event: string, payload: unknown) => void emitted.push([event, payload]);
    await openReplayWindow(target);
    expect(fake.named('open_replay_window')).toEqual([]);
    expect(focused).toEqual(['unminimize', 'focus']);
    expect(emitted).toEqual([['replay-window:target', target]]);
  });
});

import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { effectScope, nextTick, ref } from 'vue';
import { useClipActions } from '../src/composables/useClipActions';
import { useClipSelection } from '../src/composables/useClipSelection';
import { i18n } from '../src/i18n';
import { deathClipWindow } from '../src/lib/library/clip';
import type { RunDetailInfo } from '../src/lib/library/runs';
import { useLibraryStore } from '../src/stores/library';
import { useToastStore } from '../src/stores/toast';
import { fakeBridge } from './support/fakeBridge';

i18n().global.locale.value = 'en';
const stored = new Map<string, string>();
globalThis.localStorage = {
  getItem: (k: string) => stored.get(k) ?? null,
  setItem: (k: string, v: string) => void stored.set(k, v),
  removeItem: (k: string) => void stored.delete(k),
} as Storage;

describe('the clip selection', () => {
  let scope = effectScope();
  const make = (playing = true) => {
    const seeks: number[] = [];
    scope = effectScope();
    const sel = scope.run(() => useClipSelection({ seekTo: (s) => seeks.push(s), playing: ref(playing) }))!;
    return { sel, seeks };
  };
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    scope.stop();
    vi.useRealTimers();
  });

  it('commits the window once the ends have stood still for 150 ms, and drops an empty one', async () => {
    const { sel } = make();
    sel.selectWindow([10, 20]);
    await nextTick();
    vi.advanceTimersByTime(100);
    sel.selEnd.value = 30;
    await nextTick();
    vi.advanceTimersByTime(149);
    expect(sel.committed.value).toBeNull();
    expect([sel.inSel(5), sel.inSel(40)]).toEqual([true, true]);
    vi.advanceTimersByTime(1);
    expect(sel.committed.value).toEqual({ start: 10, end: 30 });
    expect([sel.inSel(9.9), sel.inSel(10), sel.inSel(30), sel.inSel(30.1)]).toEqual([false, true, true, false]);
    sel.selectWindow(null);
    await nextTick();
    vi.advanceTimersByTime(150);
    expect([sel.hasSel.value, sel.committed.value]).toEqual([false, null]);
  });

  it('resets at once for another run, and a pending commit dies with its scope', async () => {
    const { sel } = make();
    sel.selectWindow([1, 2]);
    await nextTick();
    vi.advanceTimersByTime(150);
    sel.reset();
    expect([sel.selStart.value, sel.selEnd.value, sel.committed.value]).toEqual([0, 0, null]);
    sel.selectWindow([3, 4]);
    await nextTick();
    scope.stop();
    vi.advanceTimersByTime(150);
    expect(sel.committed.value).toBeNull();
  });

  it('loops the selection while playing until cleared', () => {
    const { sel, seeks } = make();
    sel.selectWindow([10, 20]);
    sel.follow(25);
    expect(seeks).toEqual([]);
    sel.playSelection();
    sel.follow(19.9);
    sel.follow(19.96);
    expect(seeks).toEqual([10, 10]);
    sel.clearSelection();
    sel.follow(25);
    expect([seeks, sel.looping.value]).toEqual([[10, 10], false]);
  });

  it('does not loop while paused', () => {
    const { sel, seeks } = make(false);
    sel.selectWindow([10, 20]);
    sel.playSelection();
    sel.follow(21);
    expect(seeks).toEqual([10]);
  });
});

describe('a death clip', () => {
  it.each([
    ['8 s before to 5 s after', 60, 300, { start: 52, end: 65 }],
    ['starts at the video start', 3, 300, { start: 0, end: 8 }],
    ['ends at the video end', 298, 300, { start: 290, end: 300 }],
    ['an unknown length cuts nothing', 298, 0, { start: 290, end: 303 }],
    ['nothing left past the end', 320, 300, null],
  ])('%s', (_, time, duration, want) => {
    expect(deathClipWindow(time, duration)).toEqual(want);
  });

  const detail = { title: 'Pull 4', filePath: '/rec/a.mp4' } as RunDetailInfo;
  function actions(handlers: Parameters<typeof fakeBridge>[0]) {
    setActivePinia(createPinia());
    const bridge = fakeBridge({ list_recording_index: () => [], get_identity: () => ({ name: 'Ayla' }), get_settings: () => ({}), ...handlers });
    const made = vi.fn();
    const a = useClipActions({
      t: (key, params) => String(i18n().global.t(key, params ?? {})),
      detail: () => detail,
      duration: () => 300,
      localId: () => 'rec-a',
      cloudId: () => null,
      selStart: ref(65),
      selEnd: ref(125),
      made,
    });
    return { a, bridge, made };
  }

  it('cuts the played recording, shows the clips and selects the new one', async () => {
    let release = () => {};
    const { a, bridge, made } = actions({ create_clip: () => new Promise((r) => (release = () => r('clip-1'))) });
    const first = a.clipDeath({ player: 'Ayla', time: 60 } as never);
    // a second click while the first is made does nothing
    await a.clipDeath({ player: 'Ayla', time: 90 } as never);
    expect(a.deathClipping.value).toBe(true);
    release();
    await first;
    expect(bridge.named('create_clip').map((c) => c.args)).toEqual([{ recordingId: 'rec-a', title: expect.stringContaining('Ayla'), startSecs: 52, endSecs: 65, audioTracks: null }]);
    const library = useLibraryStore();
    expect([library.selectedId, a.deathClipping.value, made.mock.calls.length]).toEqual(['clip-1', false, 1]);
  });

  it('reports a failed cut and keeps the selection', async () => {
    const { a, made } = actions({ create_clip: () => Promise.reject({ code: 'io', message: 'disk full' }) });
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    await a.clipDeath({ player: 'Ayla', time: 60 } as never);
    logged.mockRestore();
    expect([a.deathClipping.value, made.mock.calls.length, useToastStore().toasts.length]).toEqual([false, 0, 1]);
  });

  it('names the selection clip by the run and the selection', () => {
    const { a } = actions({});
    expect(a.clipName.value).toBe('Pull 4 01:05–02:05');
    a.openClip();
    expect([a.clipOpen.value, a.clipMode.value]).toEqual([true, 'clip']);
  });
});

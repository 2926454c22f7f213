import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setBridge } from '../src/bridge';
import { resetSpellInfo, resetTables, setNames, spellInfo, spellLabel, spellTooltip } from '../src/gamedata';
import { setLanguage } from '../src/i18n';
import { fakeBridge } from './support/fakeBridge';

// The service knows every spell id below 10000 except those in `unknown`.
function spellService(unknown: number[] = [], fail = false) {
  return fakeBridge({
    cloud_gamedata_spells: ({ ids, lang }) => {
      if (fail) throw { kind: 'network', message: 'offline' };
      const out: Record<string, unknown> = {};
      for (const id of ids as number[]) {
        if (id < 10000 && !unknown.includes(id)) out[id] = { name: `${lang} spell ${id}`, subtext: 'Rank 1', desc: '', aura: 'An aura' };
      }
      return out;
    },
  });
}

beforeEach(() => {
  vi.useFakeTimers();
  resetSpellInfo();
  resetTables();
  setLanguage('en');
});
afterEach(() => {
  vi.useRealTimers();
  setBridge(null);
});

describe('spell details', () => {
  it('asks for 450 missing spells in three requests after one 30 ms delay', async () => {
    const bridge = spellService();
    for (let id = 1; id <= 450; id++) expect(spellInfo(id)).toBeUndefined();
    // asking again while waiting queues nothing new
    spellInfo(7);
    await vi.advanceTimersByTimeAsync(29);
    expect(bridge.calls).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(bridge.calls.map((c) => (c.args.ids as number[]).length)).toEqual([200, 200, 50]);
    expect(bridge.calls[0].args).toMatchObject({ lang: 'en', spec: null });
    expect(spellInfo(450)).toEqual({ name: 'en spell 450', subtext: 'Rank 1', desc: '', aura: 'An aura' });
  });

  it('stores a spell the answer lacks as null and does not ask again', async () => {
    const bridge = spellService([77]);
    spellInfo(77);
    await vi.advanceTimersByTimeAsync(30);
    expect(spellInfo(77)).toBeNull();
    await vi.advanceTimersByTimeAsync(100);
    expect(bridge.calls).toHaveLength(1);
  });

  it('forgets the waiting marks of a failed request, so a later request asks again', async () => {
    const bridge = spellService([], true);
    spellInfo(5);
    await vi.advanceTimersByTimeAsync(30);
    expect(spellInfo(5)).toBeUndefined();
    await vi.advanceTimersByTimeAsync(30);
    expect(bridge.calls).toHaveLength(2);
  });

  it('keeps languages and specialisations apart', async () => {
    const bridge = spellService();
    spellInfo(10, 62);
    spellInfo(10, 0);
    setLanguage('de');
    spellInfo(10, 62);
    await vi.advanceTimersByTimeAsync(30);
    expect(bridge.calls.map((c) => [c.args.lang, c.args.spec])).toEqual([
      ['en', 62],
      ['en', null],
      ['de', 62],
    ]);
    expect(spellInfo(10, 62)?.name).toBe('de spell 10');
  });
});

describe('spell tooltips and labels', () => {
  it('prefer the looked-up name, then the game data, and say nothing without either', async () => {
    spellService([20, 21]);
    setNames('spells', 'en', { 20: 'Known Spell' });
    expect(spellTooltip(null)).toBeNull();
    expect(spellTooltip(20)).toEqual({ title: 'Known Spell', sub: '', text: '' });
    expect(spellTooltip(21)).toBeNull();
    expect(spellTooltip(1)?.title).toBe('Melee');
    await vi.advanceTimersByTimeAsync(30);
    expect(spellTooltip(1)).toEqual({ title: 'en spell 1', sub: 'Rank 1', text: 'An aura' });
    expect(spellTooltip(20)?.title).toBe('Known Spell');
  });

  it('read spell 0 as the melee swing and name unknown spells by id', () => {
    expect(spellLabel(0)).toBe('Melee');
    expect(spellLabel(999)).toBe('#999');
  });
});

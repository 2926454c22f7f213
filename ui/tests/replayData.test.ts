// The replay loader's package message, the mechanic labels and the log texts.
import { describe, expect, it } from 'vitest';
import { nextTick, ref } from 'vue';
import { logClock, logRowText, mechanicLabel, mechanicSpells, packageState, useReplayData, type LogEntry } from '../src/replay/data';
import type { Mechanic } from '../src/replay/geometry';
import { fakeBridge } from './support/fakeBridge';

async function until(ok: () => boolean): Promise<void> {
  for (let i = 0; i < 200 && !ok(); i++) await new Promise((r) => setTimeout(r, 0));
  expect(ok()).toBe(true);
}

describe('package state of a pull without positions', () => {
  // analysis_package writes its state as a JSON text: the bridge hands over a plain string.
  it.each([
    ['"ready"', false],
    ['"legacy"', true],
    ['"failed"', true],
    ['"missing"', true],
    ['failure', true],
  ])('answer %s gives noPackage %s', async (answer, noPackage) => {
    fakeBridge({
      analysis_positions: () => [],
      analysis_npc_casts: () => [],
      replay_evaluate: () => ({ mechanics: [], instances: [], tracks: [], logs: [] }),
      analysis_spell_events: () => [],
      analysis_package: () => {
        if (answer === 'failure') throw 'backend: db lock';
        return JSON.parse(answer);
      },
    });
    const id = ref<string | null>(`r-${answer}`);
    const { data, loading } = useReplayData(id, ref(null), ref([]));
    await nextTick();
    await until(() => !loading.value && data.value !== null);
    expect(data.value!.noPackage).toBe(noPackage);
  });

  it.each([
    ['ready', 'ready'],
    ['legacy', 'legacy'],
    [{ state: 'ready' }, 'missing'],
    [null, 'missing'],
    ['', 'missing'],
  ])('reads %j as %s', (answer, state) => expect(packageState(answer)).toBe(state));
});

describe('two views of one window', () => {
  it('both get the pull of a map without an image (the stage and the log pane)', async () => {
    let loads = 0;
    fakeBridge({
      analysis_positions: () => (loads++, [{ actor: 1, name: 'Ayla', kind: 'player', t: [0, 1000], x: [1, 2], y: [1, 2], hp: [100, 100], map: [1807, 1807] }]),
      analysis_npc_casts: () => [],
      replay_evaluate: () => ({ mechanics: [{ id: 'm' }], instances: [{ mech: 0, start: 500, end: 900, src: 1 }], tracks: [], logs: [] }),
      analysis_spell_events: () => [],
      replay_maps: () => [],
    });
    const id = ref<string | null>('r-no-map');
    const stage = useReplayData(id, ref(7), ref([]));
    const pane = useReplayData(id, ref(7), ref([]));
    await until(() => !stage.loading.value && !pane.loading.value && stage.data.value !== null && pane.data.value !== null);
    expect([stage.data.value!.map, stage.data.value!.mapId, pane.data.value!.instances.length]).toEqual([null, 1807, 1]);
    expect(loads).toBe(1);
  });
});

describe('mechanic labels', () => {
  const names: Record<number, string> = { 11: '#11', 22: 'Welle', 33: 'Ursache' };
  const name = (id: number) => names[id];
  it.each<[string, Partial<Mechanic>, string, string]>([
    ['own label of the language', { labels: { de: 'Eigene' }, trigger: { spells: [22] } }, 'de', 'Eigene'],
    ['a wave spell of a found trigger without spells', { trigger: { type: 'found', waves: { spells: [22] } } as Mechanic['trigger'] }, 'de', 'Welle'],
    ['the label when the first spell has only an id', { label: 'Wave', trigger: { type: 'found', spells: [11], waves: { spells: [22] } } as Mechanic['trigger'] }, 'de', 'Wave'],
    ['the spell of a cast end', { trigger: { type: 'hit' }, ends: [{ type: 'cast', spells: [22] }] }, 'de', 'Welle'],
    ['the spell of a cause', { trigger: { type: 'hit' }, causes: [{ fail: true, spells: [33] }] }, 'de', 'Ursache'],
    ['the label in English', { label: 'Wave', trigger: { type: 'found', spells: [22] } }, 'en', 'Wave'],
    ['all spell ids without a label', { trigger: { type: 'aura', spells: [11], caster_casts: [40] } as Mechanic['trigger'], fail_auras: [{ spells: [41, 11] }] }, 'en', '11, 40, 41'],
  ])('%s', (_w, over, lang, want) => {
    expect(mechanicLabel({ id: 'm', ...over } as Mechanic, lang, name)).toBe(want);
  });

  it('lists the spells in order: trigger, waves, caster casts, ends, count, causes, fail auras', () => {
    const m = {
      id: 'm',
      trigger: { type: 'aura', spells: [1], caster_casts: [2] },
      ends: [{ type: 'pickup', spells: [3] }, { type: 'replaced', spells: [99] }, { type: 'burned', spells: [4] }],
      count: { exclude_auras: [5], damage_spells: [6], applied_aura: 7 },
      causes: [{ spells: [8] }],
      fail_auras: [{ spells: [9, 1] }],
    } as unknown as Mechanic;
    expect(mechanicSpells(m)).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9]);
  });
});

describe('log row texts', () => {
  const name = (a: number | null | undefined) => (a === 7 ? 'Ayla' : '?');
  it.each<[string, LogEntry, { key: string | null; what: string; from?: string }]>([
    ['a death', { t: 0, kind: 'death', who: 7, what: '' }, { key: 'replay.log.row.death', what: '' }],
    ['a pickup', { t: 0, kind: 'pickup', who: 7, what: 'Orb' }, { key: 'replay.log.row.pickup', what: 'Orb' }],
    ['a line from its source', { t: 0, kind: 'mechanic', who: 3, from: 7, what: 'Tether' }, { key: 'replay.log.row.link', what: 'Tether', from: 'Ayla' }],
    ['a mechanic cast by its anchor', { t: 0, kind: 'mechanic', who: 7, what: 'Nova', byWho: true }, { key: 'replay.log.row.cast', what: 'Nova' }],
    ['a mechanic on its target', { t: 0, kind: 'mechanic', who: 7, what: 'Brand', byWho: false }, { key: null, what: 'Brand' }],
    ['a boss channel', { t: 0, kind: 'cast', who: 9, what: 'Storm' }, { key: 'replay.log.row.cast', what: 'Storm' }],
  ])('%s', (_w, e, want) => expect(logRowText(e, name)).toEqual(want));
  // The log's m:ss is the whole second the pull's records store: a death at
  // 12.6 s of the fight is stored at 12 s and reads 0:12 here too.
  it.each([
    [12_600, '0:12'],
    [12_400, '0:12'],
    [12_999.7, '0:13'],
    [59_500, '0:59'],
    [754_000, '12:34'],
    [-200, '0:00'],
  ])('writes %i ms as %s', (ms, want) => expect(logClock(ms)).toBe(want));
});
